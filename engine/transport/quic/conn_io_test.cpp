// Our client against our server on loopback: streams, datagrams, closes and errors end to end.

#include <gtest/gtest.h>

#include "common/runtime.h"
#include "common/sync.h"
#include "tests/support/net_util.h"
#include "transport/quic/io_test_support.h"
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
struct Pair {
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
  Task<Result<ConnectionPtr>> Dial(asio::any_io_executor ex, bool early = false,
                                   std::shared_ptr<tls::Config> tlsc = nullptr) {
    if (!tlsc) tlsc = iotest::ClientTLS();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    auto r = co_await quic::Dial(ctx, iotest::LoopbackUdp(ex), true, srvSock->LocalAddr(), tlsc, clientCfg, early);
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
        Spawn(ex, [s = *s]() -> Task<> {
          std::vector<std::byte> b(8192);
          for (;;) {
            auto r = co_await s->Read(b);
            if (!r) break;
            auto w = co_await s->Write(std::span(b).first(*r));
            if (!w) co_return;
          }
          (void)s->CloseWrite();
        });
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

TEST(QuicConnTest, StreamsEchoInParallel) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    Pair p;
    CO_ASSERT_TRUE(p.Listen(ex));
    Spawn(ex, [l = p.listener]() -> Task<> { co_await echoServer(l); });
    auto c = co_await p.Dial(ex);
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

}  // namespace
}  // namespace vantorel::quic
