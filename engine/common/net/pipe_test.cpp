#include <gtest/gtest.h>
#include <unistd.h>

#include "common/asio.h"
#include "common/net/deadline_conn.h"
#include "common/net/pipe.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "tests/support/net_util.h"

namespace vantorel::net {
namespace {

using namespace std::chrono_literals;
using nettest::Bytes;
using nettest::RunTask;
using nettest::Str;

TEST(PipeTest, WriteCompletesAcrossShortReads) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto aBPair = Pipe(ex);
    auto a = std::move(aBPair.first);
    auto b = std::move(aBPair.second);
    std::optional<Result<size_t>> written;
    Spawn(ex, [&, a = a]() -> Task<> { written = co_await a->Write(Bytes("0123456789")); });
    std::vector<size_t> sizes;
    std::string got;
    while (got.size() < 10) {
      std::byte buf[4];
      auto r = co_await b->Read(buf);
      EXPECT_TRUE(r);
      if (!r) co_return;
      sizes.push_back(*r);
      got += Str(std::span(buf, *r));
    }
    // The writer resumes through a few handlers of its own: give it time, however late they run.
    for (int i = 0; i < 2000 && !written; ++i) co_await Sleep(1ms);
    EXPECT_EQ(got, "0123456789");
    EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
    CO_ASSERT_TRUE(written && *written);
    EXPECT_EQ(**written, 10u);
  });
}

TEST(PipeTest, CloseAndDeadlineErrors) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto aBPair = Pipe(ex);
    auto a = std::move(aBPair.first);
    auto b = std::move(aBPair.second);
    std::byte buf[8];

    // A passed read deadline: a network operation error on "pipe" around the time-out.
    EXPECT_TRUE(b->SetReadDeadline(Clock::now() - 1s));
    auto r = co_await b->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "read pipe: i/o timeout");
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
    EXPECT_TRUE(b->SetReadDeadline(kNoDeadline));

    // A deadline that passes while the read waits wakes it; moving the deadline on keeps it waiting.
    // Both deadlines count from one start, with room for a loaded machine between the steps.
    auto start = Clock::now();
    EXPECT_TRUE(b->SetReadDeadline(start + 150ms));
    Spawn(ex, [b = b, start]() -> Task<> {
      co_await Sleep(5ms);
      (void)b->SetReadDeadline(start + 400ms);
    });
    r = co_await b->Read(buf);
    EXPECT_FALSE(r);
    EXPECT_GE(Clock::now() - start, 400ms);
    EXPECT_TRUE(b->SetReadDeadline(kNoDeadline));

    // A blocked writer is released by its write deadline.
    EXPECT_TRUE(a->SetWriteDeadline(Clock::now() + 20ms));
    auto w = co_await a->Write(Bytes("x"));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "write pipe: i/o timeout");
    EXPECT_TRUE(a->SetWriteDeadline(kNoDeadline));

    EXPECT_TRUE(a->Close());
    EXPECT_TRUE(a->Close());
    r = co_await b->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrEOF()));
    w = co_await b->Write(Bytes("x"));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "io: read/write on closed pipe");
    r = co_await a->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrClosedPipe()));
    EXPECT_FALSE(b->SetDeadline(Clock::now()));
  });
}

TEST(PipeTest, CloseReleasesBlockedWriterAndReader) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto aBPair = Pipe(ex);
    auto a = std::move(aBPair.first);
    auto b = std::move(aBPair.second);
    std::optional<Result<size_t>> w;
    Spawn(ex, [&, a = a]() -> Task<> { w = co_await a->Write(Bytes("data")); });
    co_await Sleep(5ms);
    EXPECT_TRUE(b->Close());
    co_await Sleep(5ms);
    CO_ASSERT_TRUE(w);
    EXPECT_TRUE(!*w && w->error().Is(ErrClosedPipe()));
  });
}

TEST(PipeTest, ReadWaiterBuffers) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto aBPair = Pipe(ex);
    auto a = std::move(aBPair.first);
    auto b = std::move(aBPair.second);
    Spawn(ex, [a = a]() -> Task<> {
      std::string big(40000, 'z');
      (void)co_await a->Write(Bytes(big));
      (void)co_await a->Write(Bytes("0123456789"));
    });
    EXPECT_FALSE(b->InitializeReadWaiter(0, 0, 0));
    auto r = co_await b->WaitReadBuffer();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->Cap(), 32768u);
    EXPECT_EQ(r->Len(), 32768u);
    r = co_await b->WaitReadBuffer();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->Len(), 40000u - 32768u);
    // Headroom in front, rear headroom kept free.
    b->InitializeReadWaiter(8, 4, 6);
    r = co_await b->WaitReadBuffer();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->Start(), 8u);
    EXPECT_EQ(r->Cap(), 18u);
    EXPECT_EQ(Str(r->Bytes()), "012345");
  });
}

// A reader that asks whether a read would wait is answered when the other end writes (the write
// stays offered for the read), when an end closes or when the read deadline passes.
TEST(PipeTest, WaitReadableUntilAWriteAnEndOrTheDeadline) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = Pipe(ex);
    auto ready = std::make_shared<bool>(false);
    auto watch = [&ex, ready](std::shared_ptr<PipeConn> c) {
      *ready = false;
      Spawn(ex, [c, ready]() -> Task<> {
        (void)co_await c->WaitReadable();
        *ready = true;
      });
    };
    watch(b);
    co_await Sleep(20ms);
    EXPECT_FALSE(*ready);
    std::optional<Result<size_t>> written;
    Spawn(ex, [&, a = a]() -> Task<> { written = co_await a->Write(Bytes("hello")); });
    for (int i = 0; i < 100 && !*ready; ++i) co_await Sleep(1ms);
    EXPECT_TRUE(*ready);
    EXPECT_FALSE(written.has_value());
    EXPECT_EQ(co_await nettest::ReadN(*b, 5), "hello");

    EXPECT_TRUE(b->SetReadDeadline(Clock::now() + 20ms));
    watch(b);
    for (int i = 0; i < 200 && !*ready; ++i) co_await Sleep(1ms);
    EXPECT_TRUE(*ready);
    EXPECT_TRUE(b->SetReadDeadline(kNoDeadline));

    watch(b);
    co_await Sleep(10ms);
    EXPECT_FALSE(*ready);
    (void)a->Close();
    for (int i = 0; i < 100 && !*ready; ++i) co_await Sleep(1ms);
    EXPECT_TRUE(*ready);
  });
}

TEST(PipeDeadlineTest, SetAndWait) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    PipeDeadline d;
    d.Set(Clock::now() - 1ms);
    EXPECT_TRUE(d.Passed());
    co_await d.Wait();  // at once
    d.Set(kNoDeadline);
    EXPECT_FALSE(d.Passed());
    auto start = Clock::now();
    d.Set(start + 20ms);
    co_await d.Wait();
    EXPECT_GE(Clock::now() - start, 20ms);
  });
}

// An inner connection that a test feeds by hand through the other end of a pipe. Pipe ends honour
// deadlines themselves, so a plain wrapper hides them from NewDeadlineConn.
class Opaque final : public Conn {
 public:
  explicit Opaque(ConnPtr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    reads++;
    return c_->Read(b);
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetDeadline(TimePoint t) override {
    innerDeadlines++;
    return c_->SetDeadline(t);
  }
  Result<void> SetReadDeadline(TimePoint t) override {
    innerDeadlines++;
    return c_->SetReadDeadline(t);
  }
  asio::any_io_executor Executor() const override { return c_->Executor(); }
  int reads = 0;
  int innerDeadlines = 0;

 private:
  ConnPtr c_;
};

TEST(DeadlineConnTest, TimedOutReadKeepsItsBytesForTheNextRead) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto aBPair = Pipe(ex);
    auto a = std::move(aBPair.first);
    auto b = std::move(aBPair.second);
    auto inner = std::make_shared<Opaque>(b);
    auto dc = NewDeadlineConn(inner);
    CO_ASSERT_TRUE(dc.get() != inner.get());
    EXPECT_EQ(NewDeadlineConn(dc), dc);
    EXPECT_EQ(NewDeadlineConn(b), ConnPtr(b));
    EXPECT_TRUE(dc->ReaderReplaceable());

    Spawn(ex, [a = a]() -> Task<> {
      co_await Sleep(100ms);
      (void)co_await a->Write(Bytes("0123456789"));
    });
    EXPECT_TRUE(dc->SetReadDeadline(Clock::now() + 30ms));
    EXPECT_FALSE(dc->ReaderReplaceable());
    std::byte big[16];
    auto r = co_await dc->Read(big);  // the background read asks for 16 bytes
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
    EXPECT_EQ(inner->innerDeadlines, 0);
    std::byte buf[4];  // the inner connection's deadline is not touched

    EXPECT_TRUE(dc->SetReadDeadline(kNoDeadline));
    std::string got;
    std::vector<size_t> sizes;
    while (got.size() < 10) {
      auto r2 = co_await dc->Read(buf);
      CO_ASSERT_TRUE(r2);
      sizes.push_back(*r2);
      got += Str(std::span(buf, *r2));
    }
    EXPECT_EQ(got, "0123456789");
    EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
    EXPECT_EQ(inner->reads, 1);  // one background read brought all ten bytes
    EXPECT_TRUE(dc->ReaderReplaceable());
    (void)a->Close();
  });
}

TEST(DeadlineConnTest, DeadlineDuringPlainReadSwitchesToPassThrough) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto aBPair = Pipe(ex);
    auto a = std::move(aBPair.first);
    auto b = std::move(aBPair.second);
    auto inner = std::make_shared<Opaque>(b);
    auto dc = NewDeadlineConn(inner);
    Spawn(ex, [dc, inner]() -> Task<> {
      co_await Sleep(10ms);
      EXPECT_TRUE(dc->SetReadDeadline(Clock::now() + 10ms));
      EXPECT_EQ(inner->innerDeadlines, 1);
    });
    std::byte buf[4];
    auto r = co_await dc->Read(buf);  // blocked in the inner pipe until its own deadline
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
    EXPECT_TRUE(dc->ReaderReplaceable());
    // SetDeadline goes to the inner connection and does not arm the wrapper.
    EXPECT_TRUE(dc->SetDeadline(kNoDeadline));
    EXPECT_EQ(inner->innerDeadlines, 2);
    (void)a->Close();
  });
}

// A read that outlived its deadline waits for the peer without a buffer, and so does a reader
// that asks whether a read would wait: while a background read runs, for its result; without a
// deadline, in the connection below, as a plain read would (a deadline set meanwhile goes there).
TEST(DeadlineConnTest, WaitsForThePeerWithoutABuffer) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = co_await nettest::TcpPair();
    auto gauged = std::make_shared<nettest::Gauged>(b);
    auto dc = std::make_shared<DeadlineConn>(gauged);
    // A first exchange empties the socket: from then on it knows when it is readable.
    std::byte big[64];
    EXPECT_TRUE(co_await a->Write(Bytes("x")));
    auto first = co_await dc->Read(big);
    EXPECT_TRUE(first && *first == 1);
    EXPECT_TRUE(dc->SetReadDeadline(Clock::now() + 30ms));
    auto r = co_await dc->Read(big);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
    co_await Sleep(20ms);
    EXPECT_EQ(gauged->reading.load(), 0);
    EXPECT_EQ(gauged->waiting.load(), 1);

    EXPECT_TRUE(dc->SetReadDeadline(kNoDeadline));
    Spawn(ex, [a = a]() -> Task<> {
      co_await Sleep(50ms);
      (void)co_await a->Write(Bytes("late"));
    });
    auto t0 = Clock::now();
    EXPECT_TRUE(co_await dc->WaitReadable());
    EXPECT_GE(Clock::now() - t0, 40ms);
    EXPECT_EQ(co_await nettest::ReadN(*dc, 4), "late");

    auto woke = std::make_shared<std::optional<Result<void>>>();
    Spawn(ex, [dc, woke]() -> Task<> { *woke = co_await dc->WaitReadable(); });
    co_await Sleep(20ms);
    EXPECT_FALSE(woke->has_value());
    EXPECT_EQ(gauged->waiting.load(), 1);
    EXPECT_EQ(gauged->reading.load(), 0);
    EXPECT_TRUE(dc->SetReadDeadline(Clock::now() + 20ms));
    for (int i = 0; i < 100 && !woke->has_value(); ++i) co_await Sleep(10ms);
    CO_ASSERT_TRUE(woke->has_value());
    EXPECT_TRUE(!**woke && (*woke)->error().Is(ErrDeadlineExceeded()));
    (void)a->Close();
  });
}

// A packet connection fed by a channel of datagrams.
class FakePacketConn final : public PacketConn {
 public:
  explicit FakePacketConn(asio::any_io_executor ex) : ex_(ex), ch_(ex, 16) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    auto d = co_await ch_.Receive();
    if (!d) co_return Fail(ErrClosed());
    size_t n = std::min(b.size(), d->size());
    std::memcpy(b.data(), d->data(), n);
    co_return std::pair{n, NetAddr::Udp(*AddrPort::Parse("1.2.3.4:53"))};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr&) override { co_return b.size(); }
  Result<void> Close() override {
    ch_.Close();
    return {};
  }
  NetAddr LocalAddr() const override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }
  void Feed(std::string d) { ch_.TrySend(std::move(d)); }

 private:
  asio::any_io_executor ex_;
  Channel<std::string> ch_;
};

TEST(DeadlinePacketConnTest, WholeDatagramsAndKindsDoNotMix) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto inner = std::make_shared<FakePacketConn>(ex);
    auto pc = NewDeadlinePacketConn(inner);
    EXPECT_TRUE(pc->ReaderReplaceable());

    // Background ReadFrom with a 100-byte buffer: the rest of a 1500-byte datagram is gone.
    EXPECT_TRUE(pc->SetReadDeadline(Clock::now() + 20ms));
    std::byte small[100];
    auto r = co_await pc->ReadFrom(small);
    EXPECT_TRUE(!r && r.error().Is(ErrDeadlineExceeded()));
    inner->Feed(std::string(1500, 'a'));
    inner->Feed("second");
    EXPECT_TRUE(pc->SetReadDeadline(kNoDeadline));
    r = co_await pc->ReadFrom(small);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 100u);
    EXPECT_EQ(r->second.String(), "1.2.3.4:53");
    r = co_await pc->ReadFrom(small);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(Str(std::span(small, r->first)), "second");

    // A WaitReadFrom result left behind is not taken by ReadFrom: the ReadFrom waits until the
    // WaitReadFrom reader has it, then reads its own datagram.
    EXPECT_TRUE(pc->SetReadDeadline(Clock::now() + 20ms));
    auto w = co_await pc->WaitReadFrom();
    EXPECT_TRUE(!w && w.error().Is(ErrDeadlineExceeded()));
    inner->Feed("for-wait");
    EXPECT_TRUE(pc->SetReadDeadline(kNoDeadline));
    std::optional<Result<std::pair<size_t, NetAddr>>> fromResult;
    Spawn(ex, [&]() -> Task<> { fromResult = co_await pc->ReadFrom(small); });
    co_await Sleep(10ms);
    EXPECT_FALSE(fromResult.has_value());
    w = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(w);
    EXPECT_EQ(Str(w->data.Bytes()), "for-wait");
    inner->Feed("for-readfrom");
    co_await Sleep(10ms);
    CO_ASSERT_TRUE(fromResult && *fromResult);
    EXPECT_EQ(Str(std::span(small, (*fromResult)->first)), "for-readfrom");
    (void)pc->Close();
  });
}

// A deadline read whose data is already there completes inside the spawn of its background read,
// on the caller's own thread: it must not wait for the lock its caller holds.
TEST(DeadlinePacketConnTest, ReadsOfDataAlreadyThereDoNotDeadlock) {
  ::alarm(20);  // a deadlock ends the run instead of hanging it
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto inner = std::make_shared<FakePacketConn>(ex);
    auto pc = NewDeadlinePacketConn(inner);
    std::byte buf[16];
    for (int i = 0; i < 3; ++i) {
      inner->Feed("ready");
      EXPECT_TRUE(pc->SetReadDeadline(Clock::now() + 5s));
      if (i == 1) {
        auto w = co_await pc->WaitReadFrom();
        CO_ASSERT_TRUE(w);
        EXPECT_EQ(Str(w->data.Bytes()), "ready");
      } else {
        auto r = co_await pc->ReadFrom(buf);
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(Str(std::span(buf, r->first)), "ready");
      }
    }
    (void)pc->Close();

    auto [a, b] = Pipe(ex);
    auto dc = NewDeadlineConn(std::make_shared<Opaque>(b));
    Spawn(ex, [a = a]() -> Task<> { (void)co_await a->Write(Bytes("stream")); });
    co_await Sleep(10ms);
    EXPECT_TRUE(dc->SetReadDeadline(Clock::now() + 5s));
    auto r = co_await dc->Read(buf);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(Str(std::span(buf, *r)), "stream");
    (void)a->Close();
  });
  ::alarm(0);
}

}  // namespace
}  // namespace vantorel::net
