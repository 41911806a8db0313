/*
 * Checks that the callback wrappers run their function exactly once, at the right moment, and pass
 * the other calls through. Fakes that count calls stand at the bottom of each wrapper, so a test
 * can compare what the wrapper was asked with what reached the inner connection. Most cases need
 * no network; the last test puts the stream wrappers over real TCP pairs and lets the relay drive
 * them.
 */
#include "component/callback/callback.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/net/relay.h"
#include "tests/support/net_util.h"

namespace vantorel::callback {
namespace {

using net::nettest::Bytes;
using net::nettest::ReadAll;
using net::nettest::RunTask;
using net::nettest::TcpPair;

// A stream through an outbound over a real connection; counts closes and can fail writes.
class FakeConn final : public constant::Conn {
 public:
  explicit FakeConn(net::ConnPtr inner = nullptr) : inner_(std::move(inner)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // Without an inner connection the fake is a stream that has already ended, while its writes
    // below accept everything.
    if (inner_) co_return co_await inner_->Read(b);
    co_return Fail(net::ErrEOF());
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // Counted before the error check, so refused writes are included in the total.
    writes++;
    // Each queued error fails one write and is then removed; with the queue empty, writes succeed
    // again. That lets a case script outcomes in order.
    if (!writeErrors.empty()) {
      Error e = writeErrors.front();
      writeErrors.erase(writeErrors.begin());
      co_return Fail(e);
    }
    if (inner_) co_return co_await inner_->Write(b);
    co_return b.size();
  }
  Result<void> Close() override {
    closes++;
    if (inner_) return inner_->Close();
    return {};
  }
  Result<void> Abort() override {
    aborts++;
    if (inner_) return inner_->Abort();
    return {};
  }
  Result<void> CloseWrite() override { return inner_ ? inner_->CloseWrite() : Fail(net::ErrNotSupported()); }
  NetAddr LocalAddr() const override { return inner_ ? inner_->LocalAddr() : NetAddr{}; }
  NetAddr RemoteAddr() const override { return inner_ ? inner_->RemoteAddr() : NetAddr{}; }
  net::Conn* Upstream() const override { return inner_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  // An empty executor without an inner connection: tests using the bare fake must run their tasks
  // on an io_context of their own.
  asio::any_io_executor Executor() const override { return inner_ ? inner_->Executor() : asio::any_io_executor{}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"fake"}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return "example.com:443"; }

  int writes = 0;
  int closes = 0;
  int aborts = 0;
  std::vector<Error> writeErrors;

 private:
  net::ConnPtr inner_;
};

// Each case makes three writes: two in the loop and one that is made to fail afterwards. In the
// first case write 1 takes the queued error, write 2 succeeds and write 3 fails, yet the callback
// has run once, with "write refused". In the second case writes 1 and 2 succeed and write 3 brings
// the failure, which the callback must not see.
TEST(FirstWriteCallBackConnTest, CallbackRunsOnceWithTheFirstOutcome) {
  const Error bad = Error::New("write refused");
  struct Case {
    const char* name;
    std::vector<Error> errors;  // outcomes of the writes, in order
    bool useBuffer;
    std::optional<std::string> want;  // the error text the callback sees, none for success
  };
  std::vector<Case> cases = {
      {"first fails, second succeeds", {bad}, false, "write refused"},
      {"first succeeds, second fails", {}, false, std::nullopt},
      {"buffer write fails", {bad}, true, "write refused"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeConn>();
    fake->writeErrors = c.errors;
    int calls = 0;
    std::optional<Error> seen;
    auto conn = NewFirstWriteCallBackConn(fake, [&](const std::optional<Error>& e) {
      calls++;
      seen = e;
    });
    // Before any write the two directions differ: reads may already bypass the wrapper, writes may
    // not.
    EXPECT_FALSE(conn->WriterReplaceable());
    EXPECT_TRUE(conn->ReaderReplaceable());
    EXPECT_EQ(conn->Upstream(), fake.get());
    asio::io_context io;
    RunTask(io, [&]() -> Task<> {
      for (int i = 0; i < 2; ++i) {
        // Both entry points must report the outcome. The fake overrides Write only, and the count
        // of three below shows that buffer writes arrive there as well.
        if (c.useBuffer) {
          auto b = buf::Buffer::New(16);
          b.Write(Bytes("hello"));
          (void)co_await conn->WriteBuffer(std::move(b));
        } else {
          (void)co_await conn->Write(Bytes("hello"));
        }
      }
      // A failing later write does not call again either.
      fake->writeErrors = {bad};
      (void)co_await conn->Write(Bytes("x"));
    });
    EXPECT_EQ(fake->writes, 3);
    EXPECT_EQ(calls, 1);
    // Compares presence first, so that a missing error fails here and the text is read only when
    // both sides have one.
    EXPECT_EQ(seen.has_value(), c.want.has_value());
    if (seen && c.want) {
      EXPECT_EQ(seen->Message(), *c.want);
      // The error must keep its identity on the way through the wrapper, not just its text.
      EXPECT_TRUE(seen->Is(bad));
    }
    // True in the failing cases too: any finished first write, good or bad, frees the relay to go
    // around the wrapper.
    EXPECT_TRUE(conn->WriterReplaceable());
    EXPECT_EQ(conn->Chains(), constant::Chain{"fake"});
    EXPECT_EQ(conn->RemoteDestination(), "example.com:443");
  }
}

TEST(CloseCallbackConnTest, FunctionRunsOnceBeforeEveryInnerClose) {
  auto fake = std::make_shared<FakeConn>();
  int runs = 0;
  // Starts at -1 so that a function that never ran cannot pass for one that saw zero closes.
  int closesSeenByFunc = -1;
  auto conn = NewCloseCallbackConn(fake, [&] {
    runs++;
    closesSeenByFunc = fake->closes;
  });
  EXPECT_TRUE(conn->ReaderReplaceable());
  EXPECT_TRUE(conn->WriterReplaceable());
  EXPECT_TRUE(conn->Close());
  EXPECT_TRUE(conn->Close());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(closesSeenByFunc, 0);  // ran before the wrapped close
  // Two closes went in and two must come out: only the function is limited to one run, not the
  // inner close.
  EXPECT_EQ(fake->closes, 2);
}

TEST(CloseCallbackConnTest, AbortReachesTheWrappedConnection) {
  // The relay resets a target whose client reset: through either wrapper the wrapped connection
  // must be aborted, not closed in order (the target would read a clean end). The close function
  // runs once whichever comes first.
  for (bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst ? "close, then abort" : "abort, then close");
    auto fake = std::make_shared<FakeConn>();
    int runs = 0;
    auto conn = NewCloseCallbackConn(fake, [&] { runs++; });
    if (closeFirst) EXPECT_TRUE(conn->Close());
    EXPECT_TRUE(conn->Abort());
    if (!closeFirst) EXPECT_TRUE(conn->Close());
    EXPECT_EQ(runs, 1);
    // One abort and one close in either order show that neither call is turned into the other or
    // swallowed after the function has run.
    EXPECT_EQ(fake->aborts, 1);
    EXPECT_EQ(fake->closes, 1);
  }
  auto fake = std::make_shared<FakeConn>();
  // The null function is never reached, because an abort is not a write; a close count of zero
  // proves that the abort was not replaced by a close.
  EXPECT_TRUE(NewFirstWriteCallBackConn(fake, nullptr)->Abort());
  EXPECT_EQ(fake->aborts, 1);
  EXPECT_EQ(fake->closes, 0);
}

// Implements little more than the close test needs: reads fail as closed, writes claim full
// success and closes are counted.
class FakePacketConn final : public constant::PacketConn {
 public:
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte>) override { co_return Fail(net::ErrClosed()); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr&) override { co_return b.size(); }
  Result<void> Close() override {
    closes++;
    return {};
  }
  NetAddr LocalAddr() const override { return NetAddr::Udp(*AddrPort::Parse("127.0.0.1:53000")); }
  asio::any_io_executor Executor() const override { return {}; }
  Task<Result<void>> ResolveUDP(const Context&, constant::Metadata&) override { co_return Result<void>{}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return {}; }
  int closes = 0;
};

TEST(CloseCallbackPacketConnTest, FunctionRunsOnce) {
  auto fake = std::make_shared<FakePacketConn>();
  int runs = 0;
  auto pc = NewCloseCallbackPacketConn(fake, [&] { runs++; });
  // A fixed address that only the fake returns shows that the call was forwarded.
  EXPECT_EQ(pc->LocalAddr().String(), "127.0.0.1:53000");
  EXPECT_EQ(pc->Upstream(), fake.get());
  (void)pc->Close();
  (void)pc->Close();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(fake->closes, 2);
}

// The relay writes through a first-write wrapper until its first write is done, then reaches the
// sockets beneath it; the bytes arrive whole and the callback runs once without error.
TEST(FirstWriteCallBackConnTest, RelayThroughWrappers) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    // Bytes travel from client to inbound, through the relay into the wrapped outbound, and out at
    // server. The test holds the two far ends, the relay the two near ones.
    auto [client, inbound] = co_await TcpPair();
    auto [outbound, server] = co_await TcpPair();
    int calls = 0;
    bool failed = false;
    // Stacks both wrappers over the fake, so the relay has three layers to look through before it
    // finds the socket.
    auto out = NewFirstWriteCallBackConn(NewCloseCallbackConn(std::make_shared<FakeConn>(outbound), [] {}),
                                         [&](const std::optional<Error>& e) {
                                           calls++;
                                           failed = e.has_value();
                                         });
    auto ex = co_await asio::this_coro::executor;
    // The relay runs beside the test on the same executor. Awaiting it here instead would hang, as
    // the client has not yet sent or ended anything.
    asio::co_spawn(ex, net::Relay(inbound, out), asio::detached);
    std::string payload(100000, 'x');
    CO_ASSERT_TRUE(co_await client->Write(Bytes(payload)));
    (void)client->CloseWrite();
    auto got = co_await ReadAll(*server);
    EXPECT_EQ(got.size(), payload.size());
    // The payload of 100000 bytes may need several writes, but only the first one may call back.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(failed);
    (void)server->Close();
    (void)client->Close();
  });
}

}  // namespace
}  // namespace vantorel::callback
