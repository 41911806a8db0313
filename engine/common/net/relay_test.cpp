#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/asio.h"
#include "common/net/buffered_conn.h"
#include "common/net/forward_conn.h"
#include "common/net/relay.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "tests/support/net_util.h"

namespace vantorel::net {
namespace {

using namespace std::chrono_literals;
using nettest::Bytes;
using nettest::ReadAll;
using nettest::ReadN;
using nettest::RunTask;

// client <-> left | Relay | right <-> server, all on real loopback sockets.
struct Topology {
  // A test keeps its own references to left and right, so it can still ask whether they are closed
  // after the relay has let go of them.
  std::shared_ptr<TcpConn> client, left, right, server;
};
Task<Topology> topology() {
  auto clientLeftPair = co_await nettest::TcpPair();
  auto client = std::move(clientLeftPair.first);
  auto left = std::move(clientLeftPair.second);
  auto rightServerPair = co_await nettest::TcpPair();
  auto right = std::move(rightServerPair.first);
  auto server = std::move(rightServerPair.second);
  co_return Topology{client, left, right, server};
}

// Starts the relay; `done` turns true when it has returned.
void startRelay(asio::any_io_executor ex, ConnPtr l, ConnPtr r, std::shared_ptr<std::atomic<bool>> done) {
  // The captures are copies because startRelay returns while the relay is still running.
  Spawn(ex, [l, r, done]() -> Task<> {
    co_await Relay(l, r);
    done->store(true);
  });
}

// Polls up to 500 times with 10 ms sleeps, about five seconds, and returns either way, so callers
// must check the flag afterwards. Sleeping with co_await lets the relay run on the same context
// meanwhile.
Task<> waitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 500 && !flag.load(); ++i) co_await Sleep(10ms);
}

// Forwards everything and counts like a connection tracker; the relay may step over it only
// by counting through UnwrapReader/UnwrapWriter.
class Counting final : public Conn {
 public:
  explicit Counting(ConnPtr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto r = co_await c_->Read(b);
    // Only a successful read has a size to add. This path counts when the relay reads through the
    // wrapper; when it steps over, the hook below counts instead, so no byte is counted twice.
    if (r) down += *r;
    co_return r;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    auto r = co_await c_->Write(b);
    if (r) up += *r;
    co_return r;
  }
  Result<void> Close() override { return c_->Close(); }
  Result<void> CloseWrite() override { return c_->CloseWrite(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Conn* Upstream() const override { return c_.get(); }
  // A null function makes CopyConn stop at this wrapper; its cast to TcpConn then fails and
  // bufferCopy runs. The hook holds a plain this, so the wrapper must outlive the copy, which
  // Relay ensures by holding its ConnPtr until both directions end.
  CountFunc UnwrapReader() const override {
    return unwrap ? CountFunc([this](size_t n) { down += n; }) : nullptr;
  }
  CountFunc UnwrapWriter() const override {
    return unwrap ? CountFunc([this](size_t n) { up += n; }) : nullptr;
  }
  asio::any_io_executor Executor() const override { return c_->Executor(); }
  // Set this before the relay starts, because CopyConn asks for the hooks while walking the chain,
  // ahead of the bulk copy.
  bool unwrap = true;
  // Mutable because the hooks are made in const methods and still add to these totals.
  mutable std::atomic<size_t> up{0}, down{0};
  bool failWrites = false;

 private:
  ConnPtr c_;
};

TEST(RelayTest, HalfCloseFromTheServerSide) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto t = co_await topology();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The counters run on across tests in the process, so only the growth from here on means
    // anything.
    uint64_t splices = detail::SpliceCopies();
    startRelay(ex, t.left, t.right, done);

    EXPECT_TRUE(co_await t.server->Write(Bytes("response")));
    EXPECT_TRUE(t.server->CloseWrite());
    EXPECT_EQ(co_await ReadAll(*t.client), "response");  // end of stream passed on as a half-close
    // Relay waits for both directions, and the client has not ended its own yet.
    EXPECT_FALSE(done->load());
    // The other direction keeps running until the client ends too.
    EXPECT_TRUE(co_await t.client->Write(Bytes("late request")));
    EXPECT_EQ(co_await ReadN(*t.server, 12), "late request");
    EXPECT_TRUE(t.client->CloseWrite());
    EXPECT_EQ(co_await ReadAll(*t.server), "");
    co_await waitFor(*done);
    EXPECT_TRUE(done->load());
    EXPECT_TRUE(t.left->IsClosed());
    EXPECT_TRUE(t.right->IsClosed());
    EXPECT_EQ(detail::SpliceCopies(), splices + 2);  // two plain sockets: inside the kernel
  });
}

TEST(RelayTest, HalfCloseFromTheClientSideThroughWrappers) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto t = co_await topology();
    // The client's first bytes were peeked before the relay started.
    EXPECT_TRUE(co_await t.client->Write(Bytes("GET / HTTP/1.1\r\n")));
    auto left = NewBufferedConn(t.left);
    auto p = co_await left->Peek(3);
    EXPECT_EQ(nettest::Str(p.data), "GET");
    auto right = std::make_shared<Counting>(t.right);  // a tracker: counts, yet splice stays possible
    auto done = std::make_shared<std::atomic<bool>>(false);
    uint64_t splices = detail::SpliceCopies();
    startRelay(ex, left, right, done);

    EXPECT_TRUE(co_await t.client->Write(Bytes("\r\n")));
    EXPECT_TRUE(t.client->CloseWrite());
    EXPECT_EQ(co_await ReadAll(*t.server), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(co_await t.server->Write(Bytes("HTTP/1.1 200 OK\r\n\r\n")));
    EXPECT_TRUE(t.server->CloseWrite());
    EXPECT_EQ(co_await ReadAll(*t.client), "HTTP/1.1 200 OK\r\n\r\n");
    co_await waitFor(*done);
    EXPECT_TRUE(done->load());
    EXPECT_EQ(detail::SpliceCopies(), splices + 2);
    EXPECT_EQ(right->up.load(), 18u);  // cached bytes and spliced bytes both counted
    EXPECT_EQ(right->down.load(), 19u);
  });
}

TEST(RelayTest, LargeTransferBothWaysAndCopyPath) {
  for (bool splice : {true, false}) {
    asio::io_context io;
    RunTask(io, [splice]() -> Task<> {
      auto ex = co_await asio::this_coro::executor;
      auto t = co_await topology();
      auto right = std::make_shared<Counting>(t.right);
      right->unwrap = splice;  // without the counting hooks the wrapper must be copied through
      auto done = std::make_shared<std::atomic<bool>>(false);
      uint64_t splices = detail::SpliceCopies(), copies = detail::BufferCopies();
      startRelay(ex, t.left, right, done);

      // 8 MiB takes at least eight rounds through a 1 MiB pipe, so the loops run many times.
      constexpr size_t kSize = 8 << 20;
      std::string up(kSize, '\0'), down(kSize, '\0');
      for (size_t i = 0; i < kSize; ++i) {
        // The product alone repeats every 256 bytes; the added block number makes neighbouring 4
        // KiB blocks differ. Index 0 gives 0 and index 4096 gives 28672 + 1, which is 1 as a byte.
        // A lost or swapped block therefore shows.
        up[i] = static_cast<char>(i * 7 + i / 4096);
        down[i] = static_cast<char>(i * 13 + 1);
      }
      std::string gotUp, gotDown;
      // Writers and readers run side by side, so the transfer does not depend on socket buffers
      // holding 8 MiB.
      WaitGroup wg;
      wg.Add(4);
      Spawn(ex, [&]() -> Task<> {
        (void)co_await t.client->Write(Bytes(up));
        (void)t.client->CloseWrite();
        wg.Done();
      });
      Spawn(ex, [&]() -> Task<> {
        (void)co_await t.server->Write(Bytes(down));
        (void)t.server->CloseWrite();
        wg.Done();
      });
      Spawn(ex, [&]() -> Task<> {
        // ReadAll ends only at end of stream, so this also needs the relay to pass the client's
        // half-close on.
        gotUp = co_await ReadAll(*t.server);
        wg.Done();
      });
      Spawn(ex, [&]() -> Task<> {
        gotDown = co_await ReadAll(*t.client);
        wg.Done();
      });
      // The tasks capture the strings and the group by reference; waiting here keeps them alive
      // until all four have finished.
      co_await wg.Wait();
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 8 MiB strings.
      EXPECT_TRUE(gotUp == up);
      EXPECT_TRUE(gotDown == down);
      co_await waitFor(*done);
      EXPECT_TRUE(done->load());
      EXPECT_EQ(right->up.load(), kSize);
      EXPECT_EQ(right->down.load(), kSize);
      if (splice) {
        EXPECT_EQ(detail::SpliceCopies(), splices + 2);
      } else {
        EXPECT_EQ(detail::SpliceCopies(), splices);  // the wrapper is read and written through
        EXPECT_EQ(detail::BufferCopies(), copies + 2);
      }
    });
  }
}

// A writer that seals its writes in frames of 100 bytes, behind a wrapper that frames nothing: the
// copy loop reads whole multiples of 100 (32,700 of the 32,768 it would take), so no short frame
// is left for a remainder. The source fills every read.
TEST(RelayTest, ReadsWholeFramesOfTheWriter) {
  // Serves `left` bytes, then end of stream; records the size of each write; seals in `unit`.
  class End final : public Conn {
   public:
    End(asio::any_io_executor ex, size_t left, size_t unit) : ex_(std::move(ex)), left_(left), unit_(unit) {}
    Task<Result<size_t>> Read(std::span<std::byte> b) override {
      if (left_ == 0) co_return Fail(ErrEOF());
      size_t n = std::min(b.size(), left_);
      std::fill_n(b.begin(), n, std::byte{'s'});
      left_ -= n;
      co_return n;
    }
    Task<Result<size_t>> Write(std::span<const std::byte> b) override {
      writes.push_back(b.size());
      co_return b.size();
    }
    Result<void> Close() override { return {}; }
    NetAddr LocalAddr() const override { return {}; }
    NetAddr RemoteAddr() const override { return {}; }
    size_t WriteUnit() const override { return unit_; }
    asio::any_io_executor Executor() const override { return ex_; }
    std::vector<size_t> writes;

   private:
    asio::any_io_executor ex_;
    size_t left_, unit_;
  };
  asio::io_context io;
  auto framed = std::make_shared<End>(io.get_executor(), 0, 100);
  auto wrapped = std::make_shared<Counting>(framed);
  wrapped->unwrap = false;
  EXPECT_EQ(wrapped->WriteUnit(), 100u);
  RunTask(io,
          [&]() -> Task<> { co_await Relay(std::make_shared<End>(io.get_executor(), size_t{1} << 20, 0), wrapped); });
  ASSERT_FALSE(framed->writes.empty());
  size_t total = 0;
  for (size_t i = 0; i < framed->writes.size(); ++i) {
    total += framed->writes[i];
    if (i + 1 < framed->writes.size()) EXPECT_EQ(framed->writes[i], 32700u) << i;
  }
  EXPECT_EQ(total, size_t{1} << 20);
}

// An idle relay holds no chunk: it waits for its source to become readable first, and reads (into
// a chunk) only then. A wrapper that says when it would read shows where each direction waits.
TEST(RelayTest, AnIdleDirectionWaitsWithoutAChunk) {
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto t = co_await topology();
    auto gauged = std::make_shared<nettest::Gauged>(t.right);
    auto done = std::make_shared<std::atomic<bool>>(false);
    startRelay(co_await asio::this_coro::executor, t.left, gauged, done);
    // A first exchange, then nothing: the server's side waits to be readable, not in a read.
    EXPECT_TRUE(co_await t.client->Write(Bytes("hello")));
    EXPECT_EQ(co_await ReadN(*t.server, 5), "hello");
    EXPECT_TRUE(co_await t.server->Write(Bytes("hi")));
    EXPECT_EQ(co_await ReadN(*t.client, 2), "hi");
    co_await Sleep(50ms);
    EXPECT_EQ(gauged->reading.load(), 0);
    EXPECT_EQ(gauged->waiting.load(), 1);
    // Bytes that come end the wait and go through.
    EXPECT_TRUE(co_await t.server->Write(Bytes("later")));
    EXPECT_EQ(co_await ReadN(*t.client, 5), "later");
    (void)t.client->Close();
    (void)t.server->Close();
    co_await waitFor(*done);
    EXPECT_TRUE(done->load());
  });
}

// A wrapper whose writes fail.
class FailingWriter final : public Conn {
 public:
  explicit FailingWriter(ConnPtr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(Error::New("broken pipe")); }
  Result<void> Close() override {
    closed = true;
    return c_->Close();
  }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Conn* Upstream() const override { return c_.get(); }
  asio::any_io_executor Executor() const override { return c_->Executor(); }
  std::atomic<bool> closed{false};

 private:
  ConnPtr c_;
};

TEST(RelayTest, WriteErrorClosesBothSides) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto t = co_await topology();
    auto right = std::make_shared<FailingWriter>(t.right);
    auto done = std::make_shared<std::atomic<bool>>(false);
    startRelay(ex, t.left, right, done);
    // This write succeeds, since it only reaches the client's own socket; the failure happens
    // later, inside the relay.
    EXPECT_TRUE(co_await t.client->Write(Bytes("doomed")));
    // Right is closed, so the other direction fails and closes left: the client sees the end.
    EXPECT_EQ(co_await ReadAll(*t.client), "");
    EXPECT_EQ(co_await ReadAll(*t.server), "");
    co_await waitFor(*done);
    EXPECT_TRUE(done->load());
    EXPECT_TRUE(right->closed.load());
    EXPECT_TRUE(t.left->IsClosed());
  });
}

// A right side whose write fails with its own error (a multiplexed stream whose session ended
// under it) is closed by the relay, and its read then ends only as closed here: the write's error
// is what the relay reports, or the proxy's failure would go unlogged.
TEST(RelayTest, AWriteFailureOfTheRightSideIsReported) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto t = co_await topology();
    auto err = std::make_shared<std::optional<Error>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    Spawn(ex,
          [relay = RelayAndReport(t.left, std::make_shared<FailingWriter>(t.right)), err, done]() mutable -> Task<> {
            *err = co_await std::move(relay);
            done->store(true);
          });
    EXPECT_TRUE(co_await t.client->Write(Bytes("doomed")));
    co_await waitFor(*done);
    CO_ASSERT_TRUE(done->load());
    CO_ASSERT_TRUE(err->has_value());
    EXPECT_EQ((*err)->Message(), "broken pipe");
  });
}

// A target's reset is how a connection ends, not a fault of the proxy: the error the relay reports
// for it is one of the closed-or-cancelled kind (the socket's code is of the system category, the
// names of the list are std::errc's), as are the socket layer's other ends; a protocol's is not.
TEST(RelayTest, AResetIsAnEndNotABreak) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto t = co_await topology();
    auto relay = RelayAndReport(t.left, t.right);
    auto ex = co_await asio::this_coro::executor;
    auto err = std::make_shared<std::optional<Error>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    Spawn(ex, [relay = std::move(relay), err, done]() mutable -> Task<> {
      *err = co_await std::move(relay);
      done->store(true);
    });
    EXPECT_TRUE(co_await t.client->Write(Bytes("request")));
    EXPECT_EQ(co_await ReadN(*t.server, 7), "request");
    EXPECT_TRUE(t.server->Abort());
    co_await waitFor(*done);
    CO_ASSERT_TRUE(done->load());
    CO_ASSERT_TRUE(err->has_value());
    EXPECT_TRUE(ClosedOrCancelled(**err)) << (*err)->Message();
  });
  for (auto c : {asio::error::connection_reset, asio::error::broken_pipe, asio::error::operation_aborted,
                 asio::error::timed_out, asio::error::bad_descriptor, asio::error::connection_aborted})
    EXPECT_TRUE(ClosedOrCancelled(Error::FromCode(make_error_code(c)))) << make_error_code(c).message();
  EXPECT_FALSE(ClosedOrCancelled(Error::New("bad record mac")));
}

// A client that resets while a download runs: the relay may learn it from the failed write of the
// download before the upload's read sees it (a QUIC stream's reset can come after its write
// failed, and the close of the client then cancels that read). The target must read a reset all
// the same, not the end of an upload that was cut.
TEST(RelayTest, ABreakSeenByAWriteIsPassedOnAsAReset) {
  class ResetOnWrite final : public ForwardConn<> {
   public:
    using ForwardConn<>::ForwardConn;
    Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(reset()); }
    Task<Result<void>> WriteBuffer(buf::Buffer) override { co_return Fail(reset()); }
    static Error reset() { return Error::FromCode(make_error_code(asio::error::connection_reset)); }
  };
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto t = co_await topology();
    auto done = std::make_shared<std::atomic<bool>>(false);
    startRelay(ex, std::make_shared<ResetOnWrite>(t.left), t.right, done);
    EXPECT_TRUE(co_await t.server->Write(Bytes("download")));
    std::array<std::byte, 16> b;
    auto r = co_await t.server->Read(b);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(make_error_code(asio::error::connection_reset))) << r.error().Message();
    co_await waitFor(*done);
    EXPECT_TRUE(done->load());
  });
}

// Splice pipes are reused between relays on a thread: one cut off while bytes still sat in its
// pipe must not hand them to the next relay.
TEST(RelayTest, CutOffRelayLeavesNothingForTheNext) {
  // All three relays share one context, and so the thread-local pool their pipes come from.
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto t = co_await topology();
      auto right = std::make_shared<Counting>(t.right);
      auto done = std::make_shared<std::atomic<bool>>(false);
      uint64_t splices = detail::SpliceCopies();
      startRelay(ex, t.left, right, done);
      // The server sends far more than the buffers hold and the client never reads, so the relay
      // ends up waiting to write with a pipe full of bytes.
      auto server = t.server;
      // The task holds its own reference to the server, as its write may still be ending when the
      // block drops t.
      Spawn(ex, [server]() -> Task<> {
        std::vector<std::byte> big(size_t{16} << 20, std::byte{'x'});
        (void)co_await server->Write(big);
      });
      // Two equal, non-zero samples 20 ms apart count as stalled: 0, 3 MiB, 5 MiB, 5 MiB stops at
      // the fourth. Without the check for zero, the first sample could match the initial 0 and
      // stop before anything moved.
      size_t last = 0;
      for (int i = 0; i < 500; ++i) {
        co_await Sleep(20ms);
        size_t now = right->down.load();
        if (now > 0 && now == last) break;
        last = now;
      }
      EXPECT_GT(right->down.load(), 0u);
      (void)t.left->Close();
      // Closing left fails the pending write side of spliceCopy while its guard still marks the
      // pipe as not empty, so the pipe is closed rather than put back.
      co_await waitFor(*done);
      EXPECT_TRUE(done->load());
      EXPECT_EQ(detail::SpliceCopies(), splices + 2);
      (void)t.server->Close();
      (void)t.client->Close();
    }
    // Two rounds, because pipes that the first one returns to the pool are taken again by the
    // second. Leftover bytes would appear as x characters ahead of the message, in whichever
    // direction got the pipe.
    for (const char* msg : {"fresh", "again"}) {
      auto t = co_await topology();
      auto done = std::make_shared<std::atomic<bool>>(false);
      startRelay(ex, t.left, t.right, done);
      EXPECT_TRUE(co_await t.server->Write(Bytes(msg)));
      EXPECT_TRUE(t.server->CloseWrite());
      EXPECT_EQ(co_await ReadAll(*t.client), msg);
      EXPECT_TRUE(co_await t.client->Write(Bytes(msg)));
      EXPECT_TRUE(t.client->CloseWrite());
      EXPECT_EQ(co_await ReadAll(*t.server), msg);
      co_await waitFor(*done);
      EXPECT_TRUE(done->load());
    }
  });
}

}  // namespace
}  // namespace vantorel::net
