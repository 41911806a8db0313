/*
 * Drives the connection wrappers over in-memory pipes and loopback sockets, inside a fresh
 * io_context that RunTask runs to the end. In the pipe tests, a is the far end and b the end that
 * gets wrapped: bytes written on a must come out of the wrapper on b. Writes on a run as
 * background tasks, so the test body can go on to the read that takes them. The checks centre on
 * which bytes a wrapper still holds, because a reader may be replaced by the inner connection only
 * when nothing would be lost. The last tests cover resets, bound packet sockets and lookups that
 * pass through several layers.
 */
#include <gtest/gtest.h>

#include "common/asio.h"
#include "common/net/buffered_conn.h"
#include "common/net/pipe.h"
#include "common/net/relay.h"
#include "common/net/udp_conn.h"
#include "common/net/wrappers.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "tests/support/net_util.h"

namespace vantorel::net {
namespace {

using namespace std::chrono_literals;
using nettest::Bytes;
using nettest::RunTask;
using nettest::Str;

// Writes s on c in the background.
void feed(asio::any_io_executor ex, ConnPtr c, std::string s) {
  // Spawned rather than awaited, so the caller can go on to the read that consumes the bytes. c
  // and s are captured by value because feed returns without waiting for the write, whose result
  // is dropped.
  Spawn(ex, [c, s]() -> Task<> { (void)co_await c->Write(Bytes(s)); });
}

TEST(BufferedConnTest, PeekReadAndUnread) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto aBPair = Pipe(ex);
    auto a = std::move(aBPair.first);
    auto b = std::move(aBPair.second);
    auto bc = NewBufferedConn(b);
    // Wrapping a BufferedConn again gives back the same object, so buffers never stack and no
    // bytes hide in an inner one.
    EXPECT_EQ(NewBufferedConn(bc), bc);
    EXPECT_EQ(bc->Upstream(), b.get());
    feed(ex, a, "hello");
    // Peek asks for at least one byte but takes in all that arrives: data is just "h", while the
    // five bytes of "hello" sit in the buffer, as Buffered shows below.
    auto p = co_await bc->Peek(1);
    EXPECT_FALSE(p.err);
    EXPECT_EQ(Str(p.data), "h");
    EXPECT_TRUE(bc->Peeked());
    EXPECT_EQ(NewBufferedConn(bc)->Buffered(), 5u);  // the same object, bytes untouched
    // Going straight to the inner connection now would lose the five buffered bytes.
    EXPECT_FALSE(bc->ReaderReplaceable());
    EXPECT_FALSE(bc->UnreadByte());  // a peek is not a byte read
    auto c = co_await bc->ReadByte();
    CO_ASSERT_TRUE(c);
    EXPECT_EQ(*c, std::byte{'h'});
    // Puts the 'h' back, so the Read below returns "hello" and not "ello".
    EXPECT_TRUE(bc->UnreadByte());
    std::byte buf[8];
    auto r = co_await bc->Read(buf);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(Str(std::span(buf, *r)), "hello");
    // The peeked mark outlives the bytes: it is still set although the buffer has been drained,
    // and it takes ResetPeeked to clear it here.
    EXPECT_TRUE(bc->Peeked());
    bc->ResetPeeked();
    EXPECT_FALSE(bc->Peeked());
    EXPECT_TRUE(bc->ReaderReplaceable());

    // Peek beyond the buffer: what is there, with "buffer full".
    feed(ex, a, std::string(5000, 'x'));
    // Asks for more than the buffer can ever hold, so waiting for more input would not help. The
    // error comes together with a full buffer of kSize bytes.
    p = co_await bc->Peek(5000);
    CO_ASSERT_TRUE(p.err);
    EXPECT_TRUE(p.err->Is(ErrBufferFull()));
    EXPECT_EQ(p.data.size(), BufferedConn::kSize);
    // Discard is not bound by the buffer size: it drops the kSize bytes held, then reads and drops
    // the rest from the pipe. The count is exact, so the next part starts with an empty buffer.
    auto d = co_await bc->Discard(5000);
    CO_ASSERT_TRUE(d);
    EXPECT_EQ(*d, 5000u);

    // A read deadline ends a peek that waits for a silent client, with what was buffered.
    feed(ex, a, "ab");
    (void)co_await bc->Peek(2);
    // The Peek(2) above made sure both bytes are in the buffer before the clock starts. Peek(3)
    // then waits for a third byte that is never sent.
    EXPECT_TRUE(bc->SetReadDeadline(Clock::now() + 20ms));
    p = co_await bc->Peek(3);
    CO_ASSERT_TRUE(p.err);
    EXPECT_EQ(Str(p.data), "ab");
    (void)a->Close();
  });
}

TEST(BufferedConnTest, ReadCachedHandsOverOnceThenReadsInner) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto aBPair = Pipe(ex);
    auto a = std::move(aBPair.first);
    auto b = std::move(aBPair.second);
    auto bc = NewBufferedConn(b);
    feed(ex, a, "0123456789");
    (void)co_await bc->Peek(10);
    // Takes the whole buffer out at once. Nothing is left behind, so the reader becomes
    // replaceable, a second call gives none and the next Read goes to the pipe.
    auto cached = bc->ReadCached();
    CO_ASSERT_TRUE(cached);
    EXPECT_EQ(Str(cached->Bytes()), "0123456789");
    EXPECT_EQ(bc->Buffered(), 0u);
    EXPECT_TRUE(bc->ReaderReplaceable());
    EXPECT_FALSE(bc->ReadCached());
    feed(ex, a, "more");
    std::byte buf[8];
    auto r = co_await bc->Read(buf);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(Str(std::span(buf, *r)), "more");
    (void)a->Close();
  });
}

TEST(BufferedConnTest, AppendDataAndBioReader) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto aBPair = Pipe(ex);
    auto a = std::move(aBPair.first);
    auto b = std::move(aBPair.second);
    auto bc = NewBufferedConn(b);
    feed(ex, a, "xy");
    (void)co_await bc->Peek(2);
    EXPECT_FALSE(bc->AppendData(Bytes(std::string(4095, 'z'))));  // 4096 - 2 < 4095
    // An append that does not fit adds nothing at all, not a part. The three bytes of "abc" do fit
    // and queue up behind "xy".
    EXPECT_EQ(bc->Buffered(), 2u);
    EXPECT_TRUE(bc->AppendData(Bytes("abc")));
    EXPECT_EQ(co_await nettest::ReadN(*bc, 5), "xyabc");

    // With no early bytes there is nothing to replay, so the connection comes back unwrapped.
    EXPECT_EQ(WarpConnWithBioReader(b, {}), ConnPtr(b));
    // With early bytes the result is a BufferedConn that already holds them. It counts as peeked
    // although Peek was not called.
    auto w = std::dynamic_pointer_cast<BufferedConn>(WarpConnWithBioReader(b, Bytes("early")));
    CO_ASSERT_TRUE(w);
    EXPECT_TRUE(w->Peeked());
    EXPECT_EQ(co_await nettest::ReadN(*w, 5), "early");
    (void)a->Close();
  });
}

TEST(CachedConnTest, CachedBytesFirstNeverMixed) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto aBPair = Pipe(ex);
    auto a = std::move(aBPair.first);
    auto b = std::move(aBPair.second);
    auto cc = NewCachedConn(b, Bytes("12345"));
    EXPECT_FALSE(cc->ReaderReplaceable());
    feed(ex, a, "inner");
    std::byte buf[3];
    std::vector<std::string> reads;
    // Five cached bytes read through a three-byte buffer: "123", then "45" as a short read instead
    // of being topped up from the pipe, then "inn" from the pipe itself.
    for (int i = 0; i < 3; ++i) {
      auto r = co_await cc->Read(buf);
      CO_ASSERT_TRUE(r);
      reads.push_back(Str(std::span(buf, *r)));
      // The second read emptied the cache, so from here the inner connection can stand in for the
      // wrapper.
      if (i == 1) {
        EXPECT_TRUE(cc->ReaderReplaceable());
      }
    }
    EXPECT_EQ(reads, (std::vector<std::string>{"123", "45", "inn"}));
    // The pipe still has "ner" to give at this point, yet ReadCached returns just the five cached
    // bytes, and only once.
    auto fresh = NewCachedConn(b, Bytes("12345"));
    auto all = fresh->ReadCached();
    CO_ASSERT_TRUE(all);
    EXPECT_EQ(Str(all->Bytes()), "12345");
    EXPECT_FALSE(fresh->ReadCached());
    (void)a->Close();
  });
}

TEST(EarlyConnTest, FailedResponseFailsEveryReadButNotWrites) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    // Static and never freed, so the error outlives every task that reports it.
    static const Error& bad = *new Error(Error::New("bad upgrade response"));
    auto ex = co_await asio::this_coro::executor;
    auto aBPair = Pipe(ex);
    auto a = std::move(aBPair.first);
    auto b = std::move(aBPair.second);
    int runs = 0;
    // Counts its runs and sleeps first, so that both readers started below arrive while it is
    // still under way and have to share one result.
    auto ec = std::make_shared<EarlyConn>(b, [&]() -> Task<Result<void>> {
      ++runs;
      co_await Sleep(5ms);
      co_return Fail(bad);
    });
    EXPECT_TRUE(ec->ReaderPossiblyReplaceable());
    // Takes the four bytes at the far end, so the write below has a reader.
    Spawn(ex, [a = a]() -> Task<> { (void)co_await nettest::ReadN(*a, 4); });
    // The write succeeds although the response is going to be found bad.
    EXPECT_TRUE(co_await ec->Write(Bytes("data")));
    std::byte buf[4];
    WaitGroup wg;
    // Two reads at the same time must both get the error. The tasks use ec, buf and wg by
    // reference, so the Wait below has to finish before this frame goes away.
    for (int i = 0; i < 2; ++i) {
      wg.Add();
      Spawn(ex, [&]() -> Task<> {
        auto r = co_await ec->Read(buf);
        EXPECT_TRUE(!r && r.error().Is(bad));
        wg.Done();
      });
    }
    co_await wg.Wait();
    // A read that comes after the failure gets the same error again, without another run of the
    // callback: runs stays at 1.
    auto r = co_await ec->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(bad));
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(ec->Success());
    (void)a->Close();
  });
}

TEST(WrappersTest, AbortResetsThePeer) {
  // Each plain wrapper passes a reset on: the peer reads a reset, not the clean end a close gives.
  struct Case {
    const char* name;
    // Builds the wrapper under test around the given connection; name marks the case in a
    // failure's trace.
    std::function<ConnPtr(ConnPtr)> wrap;
  };
  std::vector<Case> cases = {
      {"cached", [](ConnPtr c) { return NewCachedConn(std::move(c), Bytes("x")); }},
      {"early",
       [](ConnPtr c) { return NewEarlyConn(std::move(c), []() -> Task<Result<void>> { co_return Result<void>{}; }); }},
      {"ref", [](ConnPtr c) { return NewRefConn(std::move(c), std::make_shared<int>(1)); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunTask(io, [&]() -> Task<> {
      // Real sockets are needed here, since ECONNRESET is the system's own report of a reset.
      auto [a, b] = co_await nettest::TcpPair();
      CO_ASSERT_TRUE(c.wrap(b)->Abort());
      std::byte buf[16];
      auto r = co_await a->Read(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(std::error_code(ECONNRESET, std::system_category()))) << r.error().Message();
      (void)a->Close();
    });
  }
}

TEST(BindPacketConnTest, AnySenderAndDefaultLocalAddr) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto sock = UdpConn::New(asio::ip::udp::socket(ex, {asio::ip::address_v4::loopback(), 0}));
    asio::ip::udp::socket other(ex, {asio::ip::address_v4::loopback(), 0});
    asio::ip::udp::socket peer(ex, {asio::ip::address_v4::loopback(), 0});
    // The peer is only the target for writes. Reads are not filtered by it, which is why the
    // datagram comes from a third socket.
    auto bind = NewBindPacketConn(sock, NetAddr::Udp(AddrPort::FromAsio(peer.local_endpoint())));
    co_await other.async_send_to(asio::buffer("from-other", 10), sock->LocalAddr().ap.Udp(), asio::use_awaitable);
    std::byte buf[32];
    auto r = co_await bind->Read(buf);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(Str(std::span(buf, *r)), "from-other");
    // Write takes no address: the datagram goes to the peer given when the wrapper was made.
    EXPECT_TRUE(co_await bind->Write(Bytes("to-peer")));
    char rb[16];
    auto n = co_await peer.async_receive(asio::buffer(rb), asio::use_awaitable);
    EXPECT_EQ(std::string(rb, n), "to-peer");
    EXPECT_EQ(bind->RemoteAddr().String(), AddrPort::FromAsio(peer.local_endpoint()).String());

    auto paPbPair = Pipe(ex);

    auto pa = std::move(paPbPair.first);

    auto pb = std::move(paPbPair.second);
    // A stub with an empty local address, there for the fallback checked below.
    struct NoAddr final : PacketConn {
      asio::any_io_executor ex;
      Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrClosed()); }
      Task<Result<size_t>> WriteTo(std::span<const std::byte>, const NetAddr&) override { co_return 0; }
      Result<void> Close() override { return {}; }
      NetAddr LocalAddr() const override { return {}; }
      asio::any_io_executor Executor() const override { return ex; }
    };
    auto na = std::make_shared<NoAddr>();
    na->ex = ex;
    // An empty NetAddr would print as "<nil>", so the text shows that the wrapper puts an
    // unspecified IPv4 endpoint in its place.
    EXPECT_EQ(NewBindPacketConn(na, {})->LocalAddr().String(), "0.0.0.0:0");
    (void)bind->Close();
  });
}

// A wrapper that answers nothing itself.
class Plain final : public Conn {
 public:
  explicit Plain(ConnPtr c, bool handshake = false) : c_(std::move(c)), handshake_(handshake) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Result<void> Close() override {
    // Records that Close came through this layer, which lets a test tell a full close from a
    // half-close.
    closed = true;
    return c_->Close();
  }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  // A borrowed pointer to the next layer down, which lookups follow; c_ keeps that layer alive.
  Conn* Upstream() const override { return c_.get(); }
  // A true flag settles the answer here, otherwise the base class decides.
  bool NeedHandshake() const override { return handshake_ || Conn::NeedHandshake(); }
  asio::any_io_executor Executor() const override { return c_->Executor(); }
  bool closed = false;

 private:
  ConnPtr c_;
  bool handshake_;
};

TEST(CapabilityTest, LookupsGoThroughUpstream) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto aBPair = Pipe(ex);
    auto a = std::move(aBPair.first);
    auto b = std::move(aBPair.second);
    EXPECT_FALSE(NeedHandshake(b.get()));
    auto lazy = std::make_shared<Plain>(b, true);
    // The chain is buffered, plain, lazy, pipe. Only lazy sets the flag, so a true answer for
    // outer has to come from two layers below it.
    auto outer = NewBufferedConn(std::make_shared<Plain>(lazy));
    EXPECT_TRUE(NeedHandshake(outer.get()));

    // No half-close anywhere in a pipe's chain: the connection is closed instead.
    auto wrapped = std::make_shared<Plain>(b);
    CloseWriteOrClose(*wrapped);
    EXPECT_TRUE(wrapped->closed);

    // A TCP socket under wrappers half-closes.
    auto t1T2Pair = co_await nettest::TcpPair();
    auto t1 = std::move(t1T2Pair.first);
    auto t2 = std::move(t1T2Pair.second);
    // The half-close has to be found beneath two wrappers, and neither of them may be closed on
    // the way.
    auto tw = std::make_shared<Plain>(NewBufferedConn(t1));
    CloseWriteOrClose(*tw);
    EXPECT_FALSE(tw->closed);
    // An empty result means t2 saw the end of the stream. The write that follows shows that the
    // other direction still carries data to t1.
    EXPECT_EQ(co_await nettest::ReadAll(*t2), "");
    EXPECT_TRUE(co_await t2->Write(Bytes("still open")));
    EXPECT_EQ(co_await nettest::ReadN(*t1, 10), "still open");
    (void)a->Close();
  });
}

}  // namespace
}  // namespace vantorel::net
