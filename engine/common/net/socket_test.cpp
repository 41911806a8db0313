#include <gtest/gtest.h>
#include <netinet/in.h>

#include <optional>
#include <thread>

#include "common/asio.h"
#include "common/net/packet.h"
#include "common/net/udp_conn.h"
#include "common/pool/alloc.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "tests/support/net_util.h"

namespace vantorel::net {
namespace {

using namespace std::chrono_literals;
using nettest::Bytes;
using nettest::RunTask;
using nettest::Str;
using nettest::TcpPair;

TEST(TcpConnTest, DeadlineInterruptsOnlyItsDirection) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto aBPair = co_await TcpPair();
    auto a = std::move(aBPair.first);
    auto b = std::move(aBPair.second);
    std::byte buf[16];
    // A read deadline moved from far away to soon ends the pending read.
    EXPECT_TRUE(a->SetReadDeadline(Clock::now() + 1h));
    auto ex = co_await asio::this_coro::executor;
    Spawn(ex, [a = a]() -> Task<> {
      co_await Sleep(10ms);
      (void)a->SetReadDeadline(Clock::now() + 10ms);
    });
    auto r = co_await a->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
    // Still passed: fails at once. The write side is unaffected.
    EXPECT_FALSE(co_await a->Read(buf));
    EXPECT_TRUE(co_await a->Write(Bytes("ping")));
    EXPECT_EQ(co_await nettest::ReadN(*b, 4), "ping");
    // Cleared: reading works again.
    EXPECT_TRUE(a->SetReadDeadline(kNoDeadline));
    EXPECT_TRUE(co_await b->Write(Bytes("pong")));
    EXPECT_EQ(co_await nettest::ReadN(*a, 4), "pong");
  });
}

// Reads under one deadline share its timer, which outlives each read: a header taken in several
// reads still ends at its deadline; a deadline moved later or cleared between reads is not cut
// by the old timer; a deadline moved to now (how a wait is cut short) ends the pending read at
// once, set on the socket's thread or from another one.
TEST(TcpConnTest, DeadlinesAcrossReads) {
  struct Case {
    const char* name;
    std::optional<Clock::duration> next;  // the deadline set after the first read, from now; none: cleared
    bool sameDeadline;                    // keep the first read's deadline instead
    bool expectCut;                       // the second read ends at a deadline
  };
  const Case cases[] = {
      {"same deadline", std::nullopt, true, true},
      {"moved later", 1h, false, false},
      {"cleared", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunTask(io, [&c]() -> Task<> {
      auto pair = co_await TcpPair();
      auto a = std::move(pair.first);
      auto b = std::move(pair.second);
      std::byte buf[16];
      EXPECT_TRUE(a->SetReadDeadline(Clock::now() + 40ms));
      EXPECT_TRUE(co_await b->Write(Bytes("one")));
      EXPECT_EQ(co_await nettest::ReadN(*a, 3), "one");
      if (!c.sameDeadline) EXPECT_TRUE(a->SetReadDeadline(c.next ? Clock::now() + *c.next : kNoDeadline));
      // The data comes well after the first deadline.
      auto ex = co_await asio::this_coro::executor;
      Spawn(ex, [b = b]() -> Task<> {
        co_await Sleep(120ms);
        (void)co_await b->Write(Bytes("two"));
      });
      auto r = co_await a->Read(buf);
      if (c.expectCut) {
        CO_ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
      } else {
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(Str(std::span<const std::byte>(buf, *r)), "two");
      }
    });
  }
  for (bool fromThread : {false, true}) {
    SCOPED_TRACE(fromThread ? "cut from another thread" : "cut on the socket's thread");
    asio::io_context io;
    RunTask(io, [fromThread]() -> Task<> {
      auto pair = co_await TcpPair();
      auto a = std::move(pair.first);
      auto b = std::move(pair.second);
      std::byte buf[16];
      EXPECT_TRUE(a->SetReadDeadline(Clock::now() + 1h));
      auto ex = co_await asio::this_coro::executor;
      // Data that a read the cut missed would return instead of failing.
      Spawn(ex, [b = b]() -> Task<> {
        co_await Sleep(3s);
        (void)co_await b->Write(Bytes("late"));
      });
      std::thread other;
      Spawn(ex, [a = a, fromThread, &other]() -> Task<> {
        co_await Sleep(10ms);
        if (fromThread) {
          other = std::thread([a] { (void)a->SetReadDeadline(Clock::now()); });
        } else {
          (void)a->SetReadDeadline(Clock::now());
        }
      });
      auto r = co_await a->Read(buf);
      if (other.joinable()) other.join();
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
      (void)b->Close();
    });
  }
}

TEST(TcpConnTest, CloseWriteHalfClosesAndCloseIsIdempotent) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto aBPair = co_await TcpPair();
    auto a = std::move(aBPair.first);
    auto b = std::move(aBPair.second);
    EXPECT_TRUE(co_await a->Write(Bytes("last words")));
    EXPECT_TRUE(a->CloseWrite());
    EXPECT_EQ(co_await nettest::ReadAll(*b), "last words");
    // a still reads what b sends.
    EXPECT_TRUE(co_await b->Write(Bytes("reply")));
    EXPECT_EQ(co_await nettest::ReadN(*a, 5), "reply");
    EXPECT_GE(a->NativeHandle(), 0);
    EXPECT_TRUE(a->Close());
    EXPECT_TRUE(a->Close());
    EXPECT_EQ(a->NativeHandle(), -1);
    std::byte buf[4];
    auto r = co_await a->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrClosed()));
  });
}

// A read when the peer half-closes ends with end of stream, and so does every read after it, and
// a readiness wait answers at once: the reactor tries a socket again only on its next readiness
// edge after a read of nothing, and a socket at its end gives none (the deadline bounds the wait
// the fault would be). The end comes while the read waits, or was already here when it began
// under its deadline (the read then tries the socket before it arms a timer).
TEST(TcpConnTest, EndOfStreamStaysForLaterReads) {
  for (bool endFirst : {false, true}) {
    SCOPED_TRACE(endFirst ? "end already here" : "end while waiting");
    asio::io_context io;
    RunTask(io, [endFirst]() -> Task<> {
      auto [a, b] = co_await TcpPair();
      auto ex = co_await asio::this_coro::executor;
      if (endFirst) {
        EXPECT_TRUE(co_await b->Write(Bytes("tail")));
        EXPECT_TRUE(b->CloseWrite());
        co_await Sleep(20ms);
      } else {
        Spawn(ex, [b = b]() -> Task<> {
          co_await Sleep(20ms);
          (void)b->CloseWrite();
        });
      }
      EXPECT_TRUE(a->SetReadDeadline(Clock::now() + 5s));
      std::byte buf[16];
      if (endFirst) EXPECT_EQ(co_await nettest::ReadN(*a, 4), "tail");
      for (int i = 0; i < 3; ++i) {
        auto r = co_await a->Read(buf);
        CO_ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrEOF())) << i << ": " << r.error().Message();
      }
      EXPECT_TRUE(co_await a->WaitReadiness());
      EXPECT_TRUE(co_await a->WaitReadable());
      // The other direction still works.
      EXPECT_TRUE(co_await a->Write(Bytes("reply")));
      EXPECT_EQ(co_await nettest::ReadN(*b, 5), "reply");
    });
  }
}

// A copy loop asks whether a read would find something before it takes a buffer. A read that
// filled its buffer may have left bytes behind, for which no readiness edge comes again: the
// answer is then at once. A read that took less emptied the socket: the wait lasts until the
// peer's next bytes, and the answer after it holds until a read.
TEST(TcpConnTest, WaitReadableAfterFullAndShortReads) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto [a, b] = co_await TcpPair();
    EXPECT_TRUE(a->SetReadDeadline(Clock::now() + 5s));
    EXPECT_TRUE(co_await b->Write(Bytes(std::string(1000, 'x'))));
    co_await Sleep(20ms);
    std::byte small[100];
    auto n = co_await a->Read(small);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 100u);
    auto t0 = Clock::now();
    EXPECT_TRUE(co_await a->WaitReadable());  // 900 bytes wait, with no edge to come for them
    EXPECT_LT(Clock::now() - t0, 1s);
    std::byte big[4096];
    n = co_await a->Read(big);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 900u);
    auto ex = co_await asio::this_coro::executor;
    Spawn(ex, [b = b]() -> Task<> {
      co_await Sleep(50ms);
      (void)co_await b->Write(Bytes("more"));
    });
    t0 = Clock::now();
    EXPECT_TRUE(co_await a->WaitReadable());
    EXPECT_GE(Clock::now() - t0, 40ms);
    EXPECT_TRUE(co_await a->WaitReadable());  // taken already: no second edge is waited for
    EXPECT_EQ(co_await nettest::ReadN(*a, 4), "more");
    // The end (or a reset) that came with or after the last bytes, before the read that took
    // them: it brings no edge of its own again, and is answered at once all the same.
    EXPECT_TRUE(co_await b->Write(Bytes("last")));
    EXPECT_TRUE(b->CloseWrite());
    co_await Sleep(20ms);
    n = co_await a->Read(big);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 4u);
    t0 = Clock::now();
    EXPECT_TRUE(co_await a->WaitReadable());
    EXPECT_LT(Clock::now() - t0, 1s);
    auto end = co_await a->Read(big);
    EXPECT_TRUE(!end && end.error().Is(ErrEOF()));
  });
}

TEST(TcpConnTest, CloseFromAnotherThreadEndsPendingRead) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto aBPair = co_await TcpPair();
    auto a = std::move(aBPair.first);
    auto b = std::move(aBPair.second);
    std::thread t([a = a] {
      std::this_thread::sleep_for(30ms);
      (void)a->Close();
    });
    std::byte buf[16];
    auto r = co_await a->Read(buf);
    t.join();
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrClosed())) << r.error().Message();
    // The peer sees the connection go.
    EXPECT_EQ(co_await nettest::ReadAll(*b), "");
  });
}

// A write larger than the socket takes sends part at once and waits for room for the rest, which
// follows in order; the write deadline ends a write that waits; a write to a peer that has gone
// fails.
TEST(TcpConnTest, WritesThatWaitForRoom) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto [a, b] = co_await TcpPair();
    std::string big(32 << 20, '\0');  // more than both socket buffers hold
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i % 251);
    auto ex = co_await asio::this_coro::executor;
    bool done = false;
    Spawn(ex, [&]() -> Task<> {
      auto r = co_await a->Write(Bytes(big));
      EXPECT_TRUE(r && *r == big.size());
      done = true;
    });
    co_await Sleep(20ms);
    EXPECT_FALSE(done);  // waiting for room
    EXPECT_TRUE(co_await nettest::ReadN(*b, big.size()) == big);
    while (!done) co_await Sleep(1ms);

    // Nobody reads: the deadline ends the wait.
    EXPECT_TRUE(a->SetWriteDeadline(Clock::now() + 50ms));
    auto r = co_await a->Write(Bytes(big));
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Message();
    EXPECT_TRUE(a->SetWriteDeadline(kNoDeadline));

    // The peer has gone: writing fails (at once, or once its reset is in).
    (void)b->Close();
    std::optional<Error> failed;
    for (int i = 0; i < 100 && !failed; i++) {
      auto w = co_await a->Write(Bytes("after"));
      if (!w) failed = w.error();
      co_await Sleep(1ms);
    }
    EXPECT_TRUE(failed.has_value());
  });
}

TEST(TcpConnTest, OperationsFromAnotherExecutorHopToTheSocket) {
  asio::io_context sockIo, otherIo;
  auto work = asio::make_work_guard(sockIo);
  std::thread t([&] { sockIo.run(); });
  auto aBPair = RunTask(otherIo, [&]() -> Task<std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>>> {
    co_return co_await asio::co_spawn(sockIo, TcpPair(), asio::use_awaitable);
  });
  auto a = std::move(aBPair.first);
  auto b = std::move(aBPair.second);
  RunTask(otherIo, [a = a, b = b]() -> Task<> {
    EXPECT_TRUE(co_await a->Write(Bytes("hop")));
    EXPECT_EQ(co_await nettest::ReadN(*b, 3), "hop");
  });
  (void)a->Close();
  (void)b->Close();
  work.reset();
  t.join();
}

Task<std::pair<std::shared_ptr<UdpConn>, asio::ip::udp::socket>> udpPair() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket s(ex, {asio::ip::address_v4::loopback(), 0});
  asio::ip::udp::socket peer(ex, {asio::ip::address_v4::loopback(), 0});
  co_return std::pair{UdpConn::New(std::move(s)), std::move(peer)};
}

TEST(UdpConnTest, ZeroByteTruncatedAndNormalDatagrams) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto cPeerPair = co_await udpPair();
    auto c = std::move(cPeerPair.first);
    auto peer = std::move(cPeerPair.second);
    auto to = c->LocalAddr().ap.Udp();
    auto from = AddrPort::FromAsio(peer.local_endpoint()).String();

    // 0 bytes: no data, the sender, no error (not end of stream).
    co_await peer.async_send_to(asio::buffer("", 0), to, asio::use_awaitable);
    auto p = co_await c->WaitReadFrom();
    CO_ASSERT_TRUE(p);
    EXPECT_TRUE(p->data.IsNull());
    EXPECT_EQ(p->from.String(), from);

    // Too large for the 16384-byte buffer: dropped and counted, the next one is delivered.
    uint64_t before = TruncatedDatagrams();
    std::string big(20000, 'x');
    co_await peer.async_send_to(asio::buffer(big), to, asio::use_awaitable);
    std::string d(1500, 'y');
    co_await peer.async_send_to(asio::buffer(d), to, asio::use_awaitable);
    p = co_await c->WaitReadFrom();
    CO_ASSERT_TRUE(p);
    EXPECT_EQ(TruncatedDatagrams(), before + 1);
    EXPECT_EQ(p->data.Len(), 1500u);
    EXPECT_EQ(p->data.Cap(), 16384u);
    size_t idle = pool::LocalIdle(8);
    p->data.Release();
    EXPECT_EQ(pool::LocalIdle(8), idle + 1);

    // ReadFrom into a caller's buffer drops what does not fit too.
    co_await peer.async_send_to(asio::buffer(d), to, asio::use_awaitable);
    co_await peer.async_send_to(asio::buffer("ok", 2), to, asio::use_awaitable);
    std::byte small[100];
    auto r = co_await c->ReadFrom(small);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(Str(std::span(small, r->first)), "ok");
    EXPECT_EQ(TruncatedDatagrams(), before + 2);

    // WriteTo reaches the peer.
    EXPECT_TRUE(co_await c->WriteTo(Bytes("back"), NetAddr::Udp(AddrPort::FromAsio(peer.local_endpoint()))));
    char rb[8];
    auto n = co_await peer.async_receive(asio::buffer(rb), asio::use_awaitable);
    EXPECT_EQ(std::string(rb, n), "back");
  });
}

TEST(UdpConnTest, ReadDeadlineAndClose) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto cPeerPair = co_await udpPair();
    auto c = std::move(cPeerPair.first);
    auto peer = std::move(cPeerPair.second);
    EXPECT_TRUE(c->SetReadDeadline(Clock::now() + 20ms));
    auto p = co_await c->WaitReadFrom();
    EXPECT_TRUE(!p && p.error().Is(ErrDeadlineExceeded()));
    EXPECT_TRUE(c->SetReadDeadline(kNoDeadline));
    std::thread t([c = c] {
      std::this_thread::sleep_for(20ms);
      (void)c->Close();
    });
    p = co_await c->WaitReadFrom();
    t.join();
    EXPECT_TRUE(!p && p.error().Is(ErrClosed()));
  });
}

// A deadline moved while a read waits: a later one lets data that comes after the first time
// through and still cuts the read once it passes; an earlier one cuts it then.
TEST(UdpConnTest, ReadDeadlineMovedWhileWaiting) {
  struct Case {
    const char* name;
    Clock::duration first, moved;  // the deadline before and after the move (10 ms in), from the start
    std::optional<Clock::duration> dataAt;
    bool expectCut;
  };
  const Case cases[] = {
      {"later, data before it", 30ms, 400ms, 120ms, false},
      {"later, passes", 30ms, 120ms, std::nullopt, true},
      {"earlier", 1h, 40ms, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RunTask(io, [&c]() -> Task<> {
      auto cPeerPair = co_await udpPair();
      auto conn = std::move(cPeerPair.first);
      auto peer = std::make_shared<asio::ip::udp::socket>(std::move(cPeerPair.second));
      auto ex = co_await asio::this_coro::executor;
      auto start = Clock::now();
      EXPECT_TRUE(conn->SetReadDeadline(start + c.first));
      Spawn(ex, [conn, start, &c]() -> Task<> {
        co_await Sleep(10ms);
        (void)conn->SetReadDeadline(start + c.moved);
      });
      if (c.dataAt) {
        Spawn(ex, [peer, to = conn->LocalAddr().ap.Udp(), at = *c.dataAt]() -> Task<> {
          co_await Sleep(at);
          peer->send_to(asio::buffer("late", 4), to);
        });
      }
      auto p = co_await conn->WaitReadFrom();
      if (c.expectCut) {
        CO_ASSERT_FALSE(p);
        EXPECT_TRUE(p.error().Is(ErrDeadlineExceeded()));
        EXPECT_GE(Clock::now() - start, c.moved);
      } else {
        CO_ASSERT_TRUE(p);
        EXPECT_EQ(Str(p->data.Bytes()), "late");
      }
    });
  }
}

// A write from a thread other than the socket's goes out from that thread: the socket's own
// context never runs here, so a write that hopped there would never finish. Close and a passed
// deadline stop such a write as they stop one on the socket's thread.
TEST(UdpConnTest, WriteFromAnotherThreadSendsInPlace) {
  asio::io_context home;
  auto c = UdpConn::New(asio::ip::udp::socket(home.get_executor(), {asio::ip::address_v4::loopback(), 0}));
  asio::ip::udp::socket peer(home.get_executor(), {asio::ip::address_v4::loopback(), 0});
  auto to = NetAddr::Udp(AddrPort::FromAsio(peer.local_endpoint()));
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto w = co_await c->WriteTo(Bytes("direct"), to);
    CO_ASSERT_TRUE(w);
    EXPECT_EQ(*w, 6u);
    char rb[16];
    EXPECT_EQ(std::string(rb, peer.receive(asio::buffer(rb))), "direct");
    EXPECT_TRUE(c->SetWriteDeadline(Clock::now() - 1ms));
    auto late = co_await c->WriteTo(Bytes("late"), to);
    EXPECT_TRUE(!late && late.error().Is(ErrDeadlineExceeded()));
    EXPECT_TRUE(c->SetWriteDeadline(kNoDeadline));
    (void)c->Close();
    auto closed = co_await c->WriteTo(Bytes("closed"), to);
    EXPECT_TRUE(!closed && closed.error().Is(ErrClosed()));
  });
}

// TrySend: the connected peer gets the datagram from this thread; a passed deadline, an
// unconnected socket and Close give errors, never a send.
TEST(UdpConnTest, TrySendToTheConnectedPeer) {
  asio::io_context home;
  asio::ip::udp::socket peer(home.get_executor(), {asio::ip::address_v4::loopback(), 0});
  asio::ip::udp::socket s(home.get_executor(), {asio::ip::address_v4::loopback(), 0});
  s.connect(peer.local_endpoint());
  auto c = UdpConn::New(std::move(s));
  auto sent = c->TrySend(Bytes("direct"));
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(**sent, 6u);
  char rb[16];
  EXPECT_EQ(std::string(rb, peer.receive(asio::buffer(rb))), "direct");
  EXPECT_TRUE(c->SetWriteDeadline(Clock::now() - 1ms));
  auto late = c->TrySend(Bytes("late"));
  EXPECT_TRUE(late && !*late && late->error().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(c->SetWriteDeadline(kNoDeadline));
  auto unconnected = UdpConn::New(asio::ip::udp::socket(home.get_executor(), {asio::ip::address_v4::loopback(), 0}));
  auto nowhere = unconnected->TrySend(Bytes("nowhere"));
  EXPECT_TRUE(nowhere && !*nowhere);
  (void)c->Close();
  home.poll();
  auto closed = c->TrySend(Bytes("closed"));
  EXPECT_TRUE(closed && !*closed && closed->error().Is(ErrClosed()));
}

TEST(UdpAddrTest, SenderAddressForms) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(53);
  in6.sin6_addr.s6_addr[0] = 0xfe;
  in6.sin6_addr.s6_addr[1] = 0x80;
  in6.sin6_addr.s6_addr[15] = 1;
  auto a = detail::UdpAddrFromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  EXPECT_EQ(a.network, "udp");
  EXPECT_EQ(a.ap.addr.Zone(), "");
  in6.sin6_scope_id = 5;
  a = detail::UdpAddrFromSockaddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  EXPECT_EQ(a.ap.addr.Zone(), "5");
  EXPECT_EQ(a.String(), "[fe80::1%5]:53");
  sockaddr sa{};
  sa.sa_family = AF_UNIX;
  EXPECT_FALSE(detail::UdpAddrFromSockaddr(&sa, sizeof sa).IsValid());
}

// Records overlapping writes: each write suspends in the middle.
class SlowWriter final : public PacketConn {
 public:
  explicit SlowWriter(asio::any_io_executor ex) : ex_(ex) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrClosed()); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr&) override {
    if (++inside > 1) overlapped = true;
    co_await Sleep(2ms);
    --inside;
    co_return b.size();
  }
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }
  int inside = 0;
  bool overlapped = false;

 private:
  asio::any_io_executor ex_;
};

TEST(PacketAdapterTest, ThreadSafeSerialisesWritesAndRefKeepsOwner) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto inner = std::make_shared<SlowWriter>(ex);
    auto ts = NewThreadSafePacketConn(inner);
    EXPECT_FALSE(ts->WriterReplaceable());
    EXPECT_TRUE(ts->ReaderReplaceable());
    EXPECT_EQ(NewEnhancePacketConn(ts), ts);
    WaitGroup wg;
    for (int i = 0; i < 4; ++i) {
      wg.Add();
      Spawn(ex, [&, i]() -> Task<> {
        NetAddr to;
        if (i % 2) {
          (void)co_await ts->WriteTo(Bytes("abc"), to);
        } else {
          (void)co_await ts->WritePacket(buf::Buffer::New(8), to);
        }
        wg.Done();
      });
    }
    co_await wg.Wait();
    EXPECT_FALSE(inner->overlapped);

    auto owner = std::make_shared<int>(7);
    std::weak_ptr<int> w = owner;
    auto ref = NewRefPacketConn(inner, owner);
    owner.reset();
    EXPECT_FALSE(w.expired());
    EXPECT_EQ(ref->Upstream(), inner.get());
    ref.reset();
    EXPECT_TRUE(w.expired());
  });
}

}  // namespace
}  // namespace vantorel::net
