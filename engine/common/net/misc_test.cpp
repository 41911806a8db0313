/*
 * Exercises network helpers over loopback TCP and in memory: a listener that runs a handler on
 * each connection before Accept hands it out, contexts tied to handshakes, WebSocket masking and
 * accept values, address wrappers, transport closing and a resettable once. The network tests each
 * run one coroutine on their own io_context through RunTask, and listen and dial supply the two
 * socket ends. Several steps depend on order, such as closing before accepting or completing a
 * handshake before cancelling. Short sleeps let spawned tasks reach the state the next check
 * needs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/asio.h"
#include "common/net/custom_addr.h"
#include "common/net/http_addr.h"
#include "common/net/listener.h"
#include "common/net/websocket.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "tests/support/net_util.h"

namespace vantorel::net {
namespace {

using namespace std::chrono_literals;
using nettest::Bytes;
using nettest::RunTask;

// Port 0 lets the system pick a free port, so callers must dial the address the listener reports.
Task<std::shared_ptr<TcpListener>> listen() {
  auto ex = co_await asio::this_coro::executor;
  auto l = TcpListener::Listen(ex, *AddrPort::Parse("127.0.0.1:0"));
  EXPECT_TRUE(l);
  co_return *l;
}

Task<std::shared_ptr<TcpConn>> dial(const NetAddr& a) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  // With use_awaitable a failed connect throws, so it does not come back as a Result.
  co_await s.async_connect(a.ap.Tcp(), asio::use_awaitable);
  co_return TcpConn::New(std::move(s));
}

TEST(HandleContextListenerTest, CloseBeforeAccept) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto inner = co_await listen();
    auto l = NewHandleContextListener(Context::Background(), inner,
                                      [](Context, ConnPtr c) -> Task<Result<ConnPtr>> { co_return c; });
    // Nobody dials here, so Accept can only finish by noticing the earlier close.
    EXPECT_TRUE(l->Close());
    auto r = co_await l->Accept();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "use of closed network connection");
  });
}

TEST(HandleContextListenerTest, FailedHandshakesAreClosedAndSkipped) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    std::vector<std::exception_ptr> panics;
    auto inner = co_await listen();
    auto l = NewHandleContextListener(
        Context::Background(), inner,
        [](Context, ConnPtr c) -> Task<Result<ConnPtr>> {
          // The client's first byte picks the outcome: 'x' returns an error, 'p' throws, and
          // anything else passes the connection on.
          std::byte b[1];
          auto r = co_await c->Read(b);
          if (!r) co_return Fail(r.error());
          if (b[0] == std::byte{'x'}) co_return Fail(Error::New("bad hello"));
          if (b[0] == std::byte{'p'}) throw std::runtime_error("handler bug");
          co_return c;
        },
        [&](std::exception_ptr e) { panics.push_back(e); });
    // The accept loop starts with the first Accept.
    std::optional<Result<ConnPtr>> c;
    auto ex = co_await asio::this_coro::executor;
    // This one Accept stays pending through both failed handshakes below. The lambda writes to c
    // by reference, so c must outlive the spawned task.
    Spawn(ex, [&]() -> Task<> { c = co_await l->Accept(); });
    auto bad = co_await dial(l->Addr());
    EXPECT_TRUE(co_await bad->Write(Bytes("x")));
    EXPECT_EQ(co_await nettest::ReadAll(*bad), "");  // closed by the listener
    auto buggy = co_await dial(l->Addr());
    EXPECT_TRUE(co_await buggy->Write(Bytes("p")));
    EXPECT_EQ(co_await nettest::ReadAll(*buggy), "");
    // Neither the returned error nor the exception may end the pending Accept.
    EXPECT_FALSE(c.has_value());
    auto good = co_await dial(l->Addr());
    EXPECT_TRUE(co_await good->Write(Bytes("g")));
    // Polls for at most 100 * 5 ms = 500 ms, so a lost connection fails the test instead of
    // hanging it.
    for (int i = 0; i < 100 && !c; ++i) co_await Sleep(5ms);
    CO_ASSERT_TRUE(c && *c);
    // Matching the dialer's own address proves that the third connection was delivered, not one of
    // the two rejected ones.
    EXPECT_EQ((**c)->RemoteAddr(), good->LocalAddr());
    // Only the thrown exception reaches the callback; "bad hello" is an ordinary error and is not
    // counted.
    EXPECT_EQ(panics.size(), 1u);

    // Close while a handled connection waits for an Accept caller: it is closed.
    auto waiting = co_await dial(l->Addr());
    EXPECT_TRUE(co_await waiting->Write(Bytes("g")));
    // Leaves time for the handler to read its byte and finish, as no Accept is pending now.
    co_await Sleep(20ms);
    EXPECT_TRUE(l->Close());
    EXPECT_EQ(co_await nettest::ReadAll(*waiting), "");
    (void)(**c)->Close();
  });
}

TEST(SetupContextForConnTest, CancelDuringHandshakeClosesTheConnection) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto aBPair = co_await nettest::TcpPair();
    auto a = std::move(aBPair.first);
    auto b = std::move(aBPair.second);
    auto ctxCancelPair = WithCancel(Context::Background());
    auto ctx = std::move(ctxCancelPair.first);
    auto cancel = std::move(ctxCancelPair.second);
    // The returned function marks the end of the handshake: it detaches the context and reports
    // whether the context ended first.
    auto done = SetupContextForConn(ctx, a);
    auto ex = co_await asio::this_coro::executor;
    Spawn(ex, [cancel = cancel]() -> Task<> {
      co_await Sleep(10ms);
      cancel();
    });
    std::byte buf[4];
    // The peer b never writes, so only the cancellation can end this read.
    auto r = co_await a->Read(buf);  // the handshake's blocked read
    EXPECT_FALSE(r);
    // The completion call gives the context's error, which tells a cancelled handshake apart from
    // an ordinary read failure.
    auto e = done();
    CO_ASSERT_TRUE(e);
    EXPECT_TRUE(e->Is(ErrCanceled()));
    EXPECT_TRUE(a->IsClosed());

    // A context that does not end before completion leaves the connection alone.
    auto cDPair = co_await nettest::TcpPair();
    auto c = std::move(cDPair.first);
    auto d = std::move(cDPair.second);
    auto ctx2Cancel2Pair = WithCancel(Context::Background());
    auto ctx2 = std::move(ctx2Cancel2Pair.first);
    auto cancel2 = std::move(ctx2Cancel2Pair.second);
    auto done2 = SetupContextForConn(ctx2, c);
    // Completion must come before cancel2 here: the cancellation then no longer reaches the
    // connection, as the exchange below confirms.
    EXPECT_FALSE(done2());
    cancel2();
    EXPECT_FALSE(c->IsClosed());
    EXPECT_TRUE(co_await c->Write(Bytes("ok")));
    EXPECT_EQ(co_await nettest::ReadN(*d, 2), "ok");

    // A context that can never be cancelled completes at once and leaves the connection open.
    auto done3 = SetupContextForConn(Context::Background(), c);
    EXPECT_FALSE(done3());
    EXPECT_FALSE(c->IsClosed());
  });
}

TEST(WebSocketTest, Masking) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(1);
  uint32_t key = 0x11223344;
  // The lengths cover an empty payload, parts of the 4-byte key, its exact multiples and longer
  // runs.
  for (size_t n : {0, 1, 3, 4, 7, 8, 200, 1000}) {
    std::vector<std::byte> data(n), orig;
    for (auto& b : data) b = static_cast<std::byte>(rng());
    orig = data;
    MaskWebSocket(key, data);
    // Key bytes apply lowest first: for 0x11223344, bytes 0 to 3 are XORed with 44, 33, 22, 11,
    // and byte 4 starts again with 44.
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(data[i], orig[i] ^ static_cast<std::byte>(key >> (8 * (i % 4)))) << n << " " << i;
    // XOR is its own inverse, so a second pass must restore the payload.
    MaskWebSocket(key, data);
    EXPECT_EQ(data, orig);
  }
}

TEST(WebSocketTest, AcceptValue) {
  // This pair is the sample handshake of RFC 6455.
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The value is the base64 form of a 20-byte SHA-1 digest, so it has 28 characters whatever the
  // key's length.
  EXPECT_EQ(GetWebSocketSecAccept("short").size(), 28u);
}

TEST(AddrTest, CustomAddrAndRequestAddresses) {
  auto real = NetAddr::Udp(*AddrPort::Parse("10.0.0.1:53"));
  auto ca = NewCustomAddr("direct", "4b1e...uuid", real);
  EXPECT_EQ(ca.String(), "4b1e...uuid");
  EXPECT_EQ(ca.Network(), "direct");
  EXPECT_EQ(ca.RawAddr(), real);

  HttpNetAddr a;
  // An empty remote address and a null context leave both sides unset.
  SetAddrFromRequest(a, "", nullptr);
  EXPECT_FALSE(a.RemoteAddr());
  EXPECT_FALSE(a.LocalAddr());
  auto local = NetAddr::Tcp(*AddrPort::Parse("127.0.0.1:8080"));
  auto ctx = WithValue(Context::Background(), kHttpLocalAddrKey, local);
  // The IPv4-mapped IPv6 form must come out as plain IPv4, while the local address comes from the
  // context value.
  SetAddrFromRequest(a, "[::ffff:1.2.3.4]:443", &ctx);
  ASSERT_TRUE(a.RemoteAddr());
  EXPECT_EQ(a.RemoteAddr()->String(), "1.2.3.4:443");
  EXPECT_EQ(a.RemoteAddr()->network, "tcp");
  EXPECT_EQ(a.LocalAddr(), local);
  SetAddrFromRequest(a, "no-port", nullptr);
  EXPECT_EQ(a.RemoteAddr()->String(), "1.2.3.4:443");  // unreadable: unchanged
}

TEST(AddrTest, CloseTransportUsesWhatItHas) {
  struct None {};
  None n;
  // None has no methods at all, so this call compiles only if each closing method is optional.
  CloseTransport(n);
  struct All {
    std::vector<std::string> calls;
    void CloseIdleConnections() { calls.push_back("idle"); }
    void CloseHttp2Connections() { calls.push_back("h2"); }
    // The failure returned here must not escape CloseTransport, and the recorded calls fix the
    // order: idle connections, HTTP/2 connections, then Close.
    Result<void> Close() {
      calls.push_back("close");
      return Fail(Error::New("ignored"));
    }
  } all;
  CloseTransport(all);
  EXPECT_EQ(all.calls, (std::vector<std::string>{"idle", "h2", "close"}));
}

TEST(OnceTest, ResetRunsAgainExactlyOnce) {
  Once o;
  int runs = 0;
  o.Do([&] { runs++; });
  o.Do([&] { runs++; });
  EXPECT_EQ(runs, 1);
  o.Reset();
  // Both threads race for the single run that Reset allows, taking the count from 1 to 2. Joining
  // them first makes the plain int readable here.
  std::thread t1([&] { o.Do([&] { runs++; }); });
  std::thread t2([&] { o.Do([&] { runs++; }); });
  t1.join();
  t2.join();
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace vantorel::net
