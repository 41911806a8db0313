// Our client against our server on loopback: streams, datagrams, closes and errors end to end.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/runtime.h"
#include "common/sync.h"
#include "component/ech/test_keys.h"
#include "component/tls/conn.h"
#include "tests/support/net_util.h"
#include "transport/quic/io_test_support.h"
#include "transport/quic/listener.h"
#include "transport/quic/quic.h"

namespace vantorel::quic {
namespace {

using net::nettest::RunTask;
using namespace std::chrono_literals;

std::vector<std::byte> pattern(size_t n, uint8_t seed) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<uint8_t>(seed + i * 13 + i / 509));
  return v;
}

// A server on loopback and a way to dial it.
struct LoopbackPair {
  std::shared_ptr<net::UdpConn> srvSock;
  ListenerPtr listener;
  std::shared_ptr<Config> serverCfg = std::make_shared<Config>();
  std::shared_ptr<Config> clientCfg = std::make_shared<Config>();

  Result<void> Listen(asio::any_io_executor ex) {
    srvSock = iotest::LoopbackUdp(ex);
    auto l = quic::Listen(srvSock, iotest::ServerTLS(), serverCfg);
    if (!l) return Fail(l.error());
    listener = *l;
    return {};
  }
  // wrapped: the client's socket hides behind a wrapper that reads and writes itself (a proxy).
  Task<Result<ConnectionPtr>> Dial(asio::any_io_executor ex, bool early = false,
                                   std::shared_ptr<tls::Config> tlsc = nullptr, bool wrapped = false) {
    if (!tlsc) tlsc = iotest::ClientTLS();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    net::PacketConnPtr pc = iotest::LoopbackUdp(ex);
    if (wrapped) pc = std::make_shared<iotest::Opaque>(pc);
    auto r = co_await quic::Dial(ctx, pc, true, srvSock->LocalAddr(), tlsc, clientCfg, early);
    cancel();
    co_return r;
  }
  void Close() {
    if (listener) (void)listener->Close();
    if (srvSock) (void)srvSock->Close();
  }
};

// Echoes every bidirectional stream of every connection until it ends.
Task<> echoServer(ListenerPtr l) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->Accept(Context::Background());
    if (!c) co_return;
    Spawn(ex, [c = *c, ex]() -> Task<> {
      for (;;) {
        auto s = co_await c->AcceptStream(Context::Background());
        if (!s) co_return;
        Spawn(ex, [s = *s]() -> Task<> { co_await iotest::EchoStream(s); });
      }
    });
  }
}

// Writes a stream's worth, half-closes, and checks what comes back.
Task<bool> echoOne(ConnectionPtr conn, int i) {
  auto s = co_await conn->OpenStreamSync(Context::Background());
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    co_return false;
  }
  auto data = pattern(300 * 1024, uint8_t(i));
  auto w = co_await (*s)->Write(data);
  if (!w) {
    ADD_FAILURE() << w.error().Message();
    co_return false;
  }
  (void)(*s)->CloseWrite();
  auto back = co_await iotest::ReadAll(**s);
  if (!back) {
    ADD_FAILURE() << back.error().Message();
    co_return false;
  }
  EXPECT_TRUE(*back == data) << "stream " << i;
  co_return *back == data;
}

// Over a plain socket (batched system calls) and over one behind a wrapper (one datagram at a time).
TEST(QuicConnTest, StreamsEchoInParallel) {
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "wrapped socket" : "plain socket");
    asio::io_context io;
    RunTask(io, [wrapped]() -> Task<> {
      auto ex = co_await asio::this_coro::executor;
      LoopbackPair p;
      CO_ASSERT_TRUE(p.Listen(ex));
      Spawn(ex, [l = p.listener]() -> Task<> { co_await echoServer(l); });
      auto c = co_await p.Dial(ex, false, nullptr, wrapped);
      if (!c) {
        ADD_FAILURE() << c.error().Message();
        co_return;
      }
      auto conn = *c;
      std::string alpn = conn->State().TLS.alpn;
      EXPECT_TRUE(alpn == "hq-interop") << alpn;
      const int kStreams = 8;
      WaitGroup wg;
      int ok = 0;
      for (int i = 0; i < kStreams; ++i) {
        wg.Add(1);
        Spawn(ex, [conn, i, &wg, &ok]() -> Task<> {
          if (co_await echoOne(conn, i)) ++ok;
          wg.Done();
        });
      }
      co_await wg.Wait();
      EXPECT_EQ(ok, kStreams);
      (void)conn->CloseWithError(0, "");
      p.Close();
    });
  }
}

// Waits to read s, to which nothing comes.
Task<> readWhatNeverComes(StreamPtr s, std::promise<void>* reading) {
  std::vector<std::byte> b(16);
  reading->set_value();
  (void)co_await s->Read(b);
}

// A task on another I/O thread than the connection's still reads a stream when the runtime stops:
// the task and the stream go while the connection's context still exists (the stream's last
// words to its connection, when the task went, reached into that context already freed).
TEST(QuicConnTest, StreamReadFromAnotherThreadWhenTheRuntimeStops) {
  Runtime rt(2, 1);
  // The connection on the first context (the one the runtime freed first), the reading task on the
  // second.
  auto connEx = rt.Context(0).get_executor();
  LoopbackPair p;
  ASSERT_TRUE(p.Listen(rt.Context(1).get_executor()));
  auto c = asio::co_spawn(connEx, p.Dial(connEx), asio::use_future).get();
  ASSERT_TRUE(c) << c.error().Message();
  auto s = asio::co_spawn(connEx, (*c)->OpenStream(), asio::use_future).get();
  ASSERT_TRUE(s) << s.error().Message();
  std::weak_ptr<Stream> seen = *s;
  std::promise<void> reading;
  Spawn(rt.Context(1), readWhatNeverComes(std::move(*s), &reading));
  reading.get_future().wait();
  rt.Stop();
  EXPECT_TRUE(seen.expired());
}

// Accepts one connection and its first stream (announced by the client's first byte).
Task<Result<std::pair<ConnectionPtr, StreamPtr>>> acceptFirst(ListenerPtr l) {
  auto c = co_await l->Accept(Context::Background());
  if (!c) co_return Fail(c.error());
  auto s = co_await (*c)->AcceptStream(Context::Background());
  if (!s) co_return Fail(s.error());
  co_return std::pair{*c, *s};
}

std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(QuicConnTest, StreamErrorsDeadlinesLimitsAndCloses) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    LoopbackPair p;
    p.serverCfg->MaxIncomingStreams = 2;
    p.serverCfg->EnableDatagrams = true;
    p.clientCfg->EnableDatagrams = true;
    CO_ASSERT_TRUE(p.Listen(ex));
    auto c = co_await p.Dial(ex);
    CO_ASSERT_TRUE(c);
    auto conn = *c;
    auto a = co_await conn->OpenStream();
    CO_ASSERT_TRUE(a);
    CO_ASSERT_TRUE(co_await (*a)->Write(bytesOf("x")));
    auto acc = co_await acceptFirst(p.listener);
    CO_ASSERT_TRUE(acc);
    auto [sconn, sa] = *acc;
    std::vector<std::byte> buf(64);
    auto first = co_await sa->Read(buf);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(*first, 1u);

    // Peek shows what Read then takes.
    CO_ASSERT_TRUE(co_await (*a)->Write(bytesOf("peek")));
    auto pk = co_await sa->Peek(buf);
    CO_ASSERT_TRUE(pk);
    auto rd = co_await sa->Read(std::span(buf).first(*pk));
    CO_ASSERT_TRUE(rd);
    EXPECT_EQ(*rd, *pk);

    // A read deadline ends a read that has nothing; moved away, reading works again.
    (void)sa->SetReadDeadline(Clock::now() + 50ms);
    auto late = co_await sa->Read(buf);
    CO_ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().Is(net::ErrDeadlineExceeded()));
    (void)sa->SetReadDeadline(net::kNoDeadline);

    // The client resets its sending side: the server's read fails with the code.
    (*a)->CancelWrite(7);
    for (;;) {
      auto r = co_await sa->Read(buf);
      if (r) continue;
      auto* se = r.error().As<StreamError>();
      CO_ASSERT_TRUE(se != nullptr);
      EXPECT_EQ(se->Code, 7u);
      EXPECT_TRUE(se->Remote);
      break;
    }
    // The server stops reading: the client's writes fail with the code.
    sa->CancelRead(9);
    std::vector<std::byte> chunk(4096);
    auto b = co_await conn->OpenStream();
    CO_ASSERT_TRUE(b);
    CO_ASSERT_TRUE(co_await (*b)->Write(bytesOf("y")));
    auto sb = co_await sconn->AcceptStream(Context::Background());
    CO_ASSERT_TRUE(sb);
    (*sb)->CancelRead(9);
    std::optional<Error> werr;
    for (int i = 0; i < 100000 && !werr; ++i) {
      auto w = co_await (*b)->Write(chunk);
      if (!w) werr = w.error();
    }
    CO_ASSERT_TRUE(werr.has_value());
    auto* wse = werr->As<StreamError>();
    CO_ASSERT_TRUE(wse != nullptr);
    EXPECT_EQ(wse->Code, 9u);
    EXPECT_TRUE(wse->Remote);

    // The server allows two streams: a third fails at once, or waits for credit under a context.
    auto third = co_await conn->OpenStream();
    CO_ASSERT_FALSE(third);
    EXPECT_TRUE(third.error().Is(ErrTooManyOpenStreams()));
    auto [tctx, tcancel] = WithTimeout(Context::Background(), 50ms);
    auto waited = co_await conn->OpenStreamSync(tctx);
    tcancel();
    CO_ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().Is(ErrDeadlineExceeded()));

    // Datagrams: one that fits arrives; one too large says what fits.
    CO_ASSERT_TRUE(co_await conn->SendDatagram(bytesOf("datagram")));
    auto [dctx, dcancel] = WithTimeout(Context::Background(), 10s);
    auto dg = co_await sconn->ReceiveDatagram(dctx);
    dcancel();
    CO_ASSERT_TRUE(dg);
    EXPECT_EQ(net::nettest::Str(dg->Bytes()), "datagram");
    std::vector<std::byte> huge(4000);
    auto tooLarge = co_await conn->SendDatagram(huge);
    CO_ASSERT_FALSE(tooLarge);
    auto* dtl = tooLarge.error().As<DatagramTooLargeError>();
    CO_ASSERT_TRUE(dtl != nullptr);
    EXPECT_GT(dtl->MaxDatagramPayloadSize, 0);
    EXPECT_LT(dtl->MaxDatagramPayloadSize, 4000);

    // An application close reaches the peer with its code and reason; both contexts end.
    CO_ASSERT_TRUE(conn->CloseWithError(42, "bye"));
    auto after = co_await sconn->AcceptStream(Context::Background());
    CO_ASSERT_FALSE(after);
    auto* ae = after.error().As<ApplicationError>();
    CO_ASSERT_TRUE(ae != nullptr);
    EXPECT_EQ(ae->Code, 42u);
    EXPECT_EQ(ae->Reason, "bye");
    EXPECT_TRUE(ae->Remote);
    co_await sconn->Ctx().Wait();
    co_await conn->Ctx().Wait();
    auto mine = conn->Ctx().Err();
    CO_ASSERT_TRUE(mine.has_value());
    auto* me = mine->As<ApplicationError>();
    CO_ASSERT_TRUE(me != nullptr);
    EXPECT_FALSE(me->Remote);
    // Operations on the closed connection fail with its close error.
    auto gone = co_await conn->OpenStream();
    CO_ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().As<ApplicationError>() != nullptr);
    p.Close();
  });
}

// A burst of datagrams far beyond the send queue, sent without pause on the connection's own
// thread and from another one (a UDP flow's, whose datagrams are handed over without waiting for
// the connection's thread): the sender waits for room as the congestion window lets them out,
// instead of the queue losing all but its last few.
TEST(QuicConnTest, DatagramBurstWaitsForRoomInsteadOfDropping) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    for (bool otherThread : {false, true}) {
      SCOPED_TRACE(otherThread ? "sent from another thread" : "sent on the connection's thread");
      LoopbackPair p;
      p.serverCfg->EnableDatagrams = true;
      p.clientCfg->EnableDatagrams = true;
      CO_ASSERT_TRUE(p.Listen(ex));
      auto c = co_await p.Dial(ex);
      CO_ASSERT_TRUE(c);
      auto conn = *c;
      CO_ASSERT_TRUE(co_await conn->SendDatagram(bytesOf("hello")));
      auto sc = co_await p.listener->Accept(Context::Background());
      CO_ASSERT_TRUE(sc);
      auto sconn = *sc;
      constexpr int kCount = 3000;
      auto got = std::make_shared<int>(0);
      auto done = std::make_shared<WaitGroup>();
      done->Add();
      Spawn(ex, [sconn, got, done]() -> Task<> {
        for (;;) {
          // Idle for long after the burst: it is over.
          auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
          auto d = co_await sconn->ReceiveDatagram(ctx);
          cancel();
          if (!d) break;
          if (d->Len() == 1000 && ++*got == kCount) break;
        }
        done->Done();
      });
      auto burst = [conn]() -> Task<bool> {
        std::vector<std::byte> payload(1000, std::byte{7});
        for (int i = 0; i < kCount; ++i)
          if (!co_await conn->SendDatagram(payload)) co_return false;
        co_return true;
      };
      if (!otherThread) {
        CO_ASSERT_TRUE(co_await burst());
      } else {
        asio::io_context other;
        std::atomic<int> sent{-1};
        asio::co_spawn(
            other, [&]() -> Task<> { sent = (co_await burst()) ? 1 : 0; }, asio::detached);
        std::thread t([&other] { other.run(); });
        // This thread runs the connection: wait without blocking it.
        for (int i = 0; i < 600 && sent.load() < 0; ++i) {
          asio::steady_timer tick(ex, 50ms);
          co_await tick.async_wait(asio::use_awaitable);
        }
        other.stop();
        t.join();
        EXPECT_EQ(sent.load(), 1);
      }
      co_await done->Wait();
      // Loopback may still lose a few under load; a dropping queue would have let through about 256.
      EXPECT_GT(*got, kCount / 2);
      (void)conn->CloseWithError(0, "");
      p.Close();
    }
  });
}

// A client over a socket behind a wrapper (one datagram at a time, the way through a proxy) that
// closes and lets go of its connection, on the connection's thread or another: the close reaches
// the server with its code at once, not at the end of the server's idle time-out.
TEST(QuicConnTest, CloseOverAWrappedSocketReachesTheServer) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    for (bool otherThread : {false, true}) {
      SCOPED_TRACE(otherThread ? "closed from another thread" : "closed on the connection's thread");
      LoopbackPair p;
      p.serverCfg->MaxIdleTimeout = 120s;
      p.clientCfg->MaxIdleTimeout = 120s;
      CO_ASSERT_TRUE(p.Listen(ex));
      auto c = co_await p.Dial(ex, false, nullptr, true);
      CO_ASSERT_TRUE(c);
      auto conn = *c;
      auto acc = co_await p.listener->Accept(Context::Background());
      CO_ASSERT_TRUE(acc);
      auto sconn = *acc;
      // Quiet for a while: no packet of the server's will make the client repeat its close.
      asio::steady_timer settle(ex, 300ms);
      co_await settle.async_wait(asio::use_awaitable);
      if (otherThread) {
        std::thread t([conn] { (void)conn->CloseWithError(0x42, "done"); });
        t.join();
      } else {
        CO_ASSERT_TRUE(conn->CloseWithError(0x42, "done"));
      }
      conn.reset();
      c->reset();
      // Far below the idle time-out, generous for a loaded machine.
      auto [wctx, wcancel] = WithTimeout(Context::Background(), 20s);
      auto more = co_await sconn->AcceptStream(wctx);
      wcancel();
      CO_ASSERT_FALSE(more);
      auto* ae = more.error().As<ApplicationError>();
      if (!ae) {
        ADD_FAILURE() << more.error().Message();
        co_return;
      }
      EXPECT_EQ(ae->Code, 0x42u);
      EXPECT_TRUE(ae->Remote);
      CO_ASSERT_TRUE(sconn->Ctx().Done());
      auto* ce = sconn->Ctx().Err()->As<ApplicationError>();
      CO_ASSERT_TRUE(ce != nullptr);
      EXPECT_EQ(ce->Code, 0x42u);
      p.Close();
    }
  });
}

// A server that lost its state (a new listener on the same port, with the same reset key) answers
// the client's next packet with a stateless reset that the client recognises from the token the
// first server announced.
TEST(QuicConnTest, RestartedServerResetsTheClient) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    LoopbackPair p;
    p.serverCfg->StatelessResetKey = Bytes(32, 3);
    CO_ASSERT_TRUE(p.Listen(ex));
    Spawn(ex, [l = p.listener]() -> Task<> { co_await echoServer(l); });
    auto c = co_await p.Dial(ex);
    CO_ASSERT_TRUE(c);
    auto conn = *c;
    CO_ASSERT_TRUE(co_await echoOne(conn, 1));
    // The server goes away without a word and comes back on the same port.
    auto addr = p.srvSock->LocalAddr();
    (void)p.srvSock->Close();
    asio::ip::udp::socket s(ex, addr.ap.Udp());
    auto again = net::UdpConn::New(std::move(s));
    auto l2 = quic::Listen(again, iotest::ServerTLS(), p.serverCfg);
    CO_ASSERT_TRUE(l2);
    auto st = co_await conn->OpenStream();
    CO_ASSERT_TRUE(st);
    (void)co_await (*st)->Write(bytesOf("hello?"));
    co_await conn->Ctx().Wait();
    auto err = conn->Ctx().Err();
    CO_ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(ErrStatelessReset())) << err->Message();
    (void)(*l2)->Close();
    (void)again->Close();
  });
}

// A peer that falls silent ends the connection with the idle time-out, a network time-out.
TEST(QuicConnTest, SilentPeerEndsWithIdleTimeout) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    LoopbackPair p;
    p.clientCfg->MaxIdleTimeout = 300ms;
    CO_ASSERT_TRUE(p.Listen(ex));
    auto c = co_await p.Dial(ex);
    CO_ASSERT_TRUE(c);
    // No reset, no close, no ICMP error: a socket that never reads takes the server's place.
    auto addr = p.srvSock->LocalAddr();
    (void)p.srvSock->Close();
    asio::ip::udp::socket mute(ex, addr.ap.Udp());
    co_await (*c)->Ctx().Wait();
    auto err = (*c)->Ctx().Err();
    CO_ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(ErrIdleTimeout())) << err->Message();
    EXPECT_TRUE(err->Is(net::ErrDeadlineExceeded()));
    auto s = co_await (*c)->OpenStream();
    CO_ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrIdleTimeout()));
    (void)p.listener->Close();
  });
}

// A server whose port closed answers with ICMP port unreachable: over a plain socket the client
// ends at once with ErrPeerUnreachable (its idle time-out is a minute away), and so does a dial
// to that port; behind a wrapper that reads datagrams itself no such error reaches us.
TEST(QuicConnTest, ClosedServerPortEndsTheClientAtOnce) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    LoopbackPair p;
    p.clientCfg->MaxIdleTimeout = 60s;
    p.serverCfg->MaxIdleTimeout = 60s;
    CO_ASSERT_TRUE(p.Listen(ex));
    Spawn(ex, [l = p.listener]() -> Task<> { co_await echoServer(l); });
    auto c = co_await p.Dial(ex);
    CO_ASSERT_TRUE(c);
    auto w = co_await p.Dial(ex, false, nullptr, true);
    CO_ASSERT_TRUE(w);
    CO_ASSERT_TRUE(co_await echoOne(*c, 1));
    (void)p.srvSock->Close();
    for (auto& conn : {*c, *w}) {
      auto st = co_await conn->OpenStream();
      CO_ASSERT_TRUE(st);
      (void)co_await (*st)->Write(bytesOf("anyone?"));
    }
    for (int i = 0; i < 400 && !(*c)->Ctx().Done(); ++i) co_await Sleep(50ms);
    auto err = (*c)->Ctx().Err();
    CO_ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->Is(ErrPeerUnreachable())) << err->Message();
    EXPECT_FALSE((*w)->Ctx().Done());
    (void)(*w)->CloseWithError(0, "");
    auto again = co_await p.Dial(ex);
    CO_ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrPeerUnreachable())) << again.error().Message();
  });
}

// A server that wants address validation sends a Retry to a new client, then a NEW_TOKEN; the
// client keeps it in its store and its next connection is validated by it, without a Retry.
TEST(QuicConnTest, NewTokenSavesTheNextRetry) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    LoopbackPair p;
    p.serverCfg->RequireAddressValidation = true;
    auto store = NewLRUTokenStore(1, 10);
    p.clientCfg->TokenStore = store;
    CO_ASSERT_TRUE(p.Listen(ex));
    auto* l = dynamic_cast<ListenerImpl*>(p.listener.get());
    CO_ASSERT_TRUE(l != nullptr);
    Spawn(ex, [lp = p.listener]() -> Task<> { co_await echoServer(lp); });
    auto first = co_await p.Dial(ex);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(l->RetriesSent(), 1u);
    // The token comes with the handshake's confirmation; a round trip later it is there.
    CO_ASSERT_TRUE(co_await echoOne(*first, 1));
    (void)(*first)->CloseWithError(0, "");
    auto second = co_await p.Dial(ex);
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(l->RetriesSent(), 1u);
    CO_ASSERT_TRUE(co_await echoOne(*second, 2));
    (void)(*second)->CloseWithError(0, "");
    p.Close();
  });
}

// Dials addr offering ECH with that configuration list.
Task<Result<ConnectionPtr>> dialECH(asio::any_io_executor ex, NetAddr addr, Bytes list) {
  auto tlsc = iotest::ClientTLS();
  tlsc->EncryptedClientHelloConfigList = std::move(list);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto pc = iotest::LoopbackUdp(ex);
  auto cfg = std::make_shared<Config>();
  auto r = co_await quic::Dial(ctx, pc, true, addr, tlsc, cfg, false);
  cancel();
  co_return r;
}

// Encrypted Client Hello over QUIC: a server that opens the inner hello serves it; one that does
// not (no key, or another key) completes a handshake on the public name alone, which the client
// refuses with the ECH rejection and the server's retry configurations, as TLS over TCP does. A
// second dial with those configurations is accepted.
TEST(QuicConnTest, EncryptedClientHelloRejection) {
  auto offered = ech::testing::MakeECHKey(1, "localhost", true);
  auto other = ech::testing::MakeECHKey(2, "localhost", true);
  struct Case {
    const char* name;
    std::optional<tls::ECHServerKey> serverKey;
    bool accepted;
    Bytes retry;
  } cases[] = {
      {"same key", offered, true, {}},
      {"no key", std::nullopt, false, {}},
      {"another key", other, false, ech::testing::ConfigList({other})},
  };
  const Bytes offeredList = ech::testing::ConfigList({offered});
  for (const auto& c : cases) {
    std::shared_ptr<const std::vector<tls::ECHServerKey>> keys;
    if (c.serverKey) keys = std::make_shared<const std::vector<tls::ECHServerKey>>(1, *c.serverKey);
    asio::io_context io;
    RunTask(io, [&c, &offeredList, keys]() -> Task<> {
      auto ex = co_await asio::this_coro::executor;
      auto srvSock = iotest::LoopbackUdp(ex);
      auto stls = iotest::ServerTLS();
      if (keys) stls->GetEncryptedClientHelloKeys = [keys] { return keys; };
      auto l = quic::Listen(srvSock, stls, std::make_shared<Config>());
      CO_ASSERT_TRUE(l);
      Spawn(ex, [l = *l]() -> Task<> { co_await echoServer(l); });
      auto conn = co_await dialECH(ex, srvSock->LocalAddr(), offeredList);
      EXPECT_EQ(bool(conn), c.accepted) << c.name << (conn ? "" : ": " + conn.error().Message());
      if (conn) {
        EXPECT_TRUE((*conn)->State().TLS.echAccepted) << c.name;
        bool echoed = co_await echoOne(*conn, 1);
        EXPECT_TRUE(echoed) << c.name;
        (void)(*conn)->CloseWithError(0, "");
      } else {
        EXPECT_TRUE(conn.error().Is(tls::ErrECHRejected())) << c.name << ": " << conn.error().Message();
        const auto* te = conn.error().As<TransportError>();
        CO_ASSERT_TRUE(te != nullptr);
        EXPECT_EQ(te->Code, 0x100u + tls::kAlertECHRequired) << c.name;
        const auto* rej = conn.error().As<tls::ECHRejection>();
        CO_ASSERT_TRUE(rej != nullptr);
        EXPECT_EQ(rej->RetryConfigs, c.retry) << c.name;
        if (!rej->RetryConfigs.empty()) {
          auto again = co_await dialECH(ex, srvSock->LocalAddr(), rej->RetryConfigs);
          if (!again) ADD_FAILURE() << again.error().Message();
          CO_ASSERT_TRUE(again);
          EXPECT_TRUE((*again)->State().TLS.echAccepted);
          (void)(*again)->CloseWithError(0, "");
        }
      }
      (void)(*l)->Close();
      (void)srvSock->Close();
    });
  }
}

}  // namespace
}  // namespace vantorel::quic
