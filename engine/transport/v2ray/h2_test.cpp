// The HTTP/2 stream transport: the request it makes, against our own HTTP/2 server, and a probe
// through v2ray's dokodemo-door inbound with h2 + TLS to a local HTTP server.

#include <gtest/gtest.h>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "transport/v2ray/h2.h"
#include "transport/v2ray/tls.h"

namespace vantorel::v2ray {
namespace {

using net::nettest::Kept;

using net::nettest::Bytes;
using net::nettest::RunTask;

// Each request our server sees: its head, and the body it echoes back.
TEST(H2Transport, PutsOneStreamedRequest) {
  struct Seen {
    std::string method, authority, path, acceptEncoding;
  };
  std::vector<Seen> seen;
  asio::io_context io;
  auto [a, b] = net::Pipe(io.get_executor());
  auto srv = http::NewH2ServerConn(b, {}, [&](http::H2ServerRequest req, http::H2ServerStreamPtr st) -> Task<void> {
    seen.push_back({req.Method, req.Authority, req.Path,
                    std::string(http::H2HeaderValue(req.Header, "accept-encoding").value_or(""))});
    (void)st->WriteHeader(200);
    std::byte buf[4096];
    for (;;) {
      auto n = co_await st->Read(buf);
      if (!n) break;
      if (!co_await st->Write(std::span(buf, *n))) break;
    }
  });
  ASSERT_TRUE(srv);
  Spawn(io.get_executor(), Kept([s = *srv]() -> Task<> { (void)co_await s->Serve(Context::Background()); }));
  H2Config cfg{{"one.example", "two.example"}, "/no-slash-added"};
  auto c = RunTask(
      io, [&]() -> Task<Result<net::ConnPtr>> { co_return co_await StreamH2Conn(Context::Background(), a, cfg); });
  ASSERT_TRUE(c);
  EXPECT_TRUE(seen.empty());  // nothing is sent before the first write
  RunTask(io, [&]() -> Task<> {
    CO_ASSERT_TRUE(co_await (*c)->Write(Bytes("first")));
    CO_ASSERT_TRUE(co_await (*c)->Write(Bytes(", second")));
    EXPECT_EQ(co_await net::nettest::ReadN(**c, 13), "first, second");
    // A half-close ends the request body: the echo ends and the response reads to its end.
    CO_ASSERT_TRUE(co_await (*c)->Write(Bytes("!")));
    CO_ASSERT_TRUE((*c)->CloseWrite());
    EXPECT_EQ(co_await net::nettest::ReadAll(**c), "!");
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_TRUE(seen[0].authority == "one.example" || seen[0].authority == "two.example") << seen[0].authority;
  EXPECT_EQ(seen[0].path, "/no-slash-added");
  EXPECT_EQ(seen[0].acceptEncoding, "identity");
  EXPECT_TRUE((*c)->Close());

  // Reading first opens the request too, and waits for the response head.
  auto [a2, b2] = net::Pipe(io.get_executor());
  auto srv2 = http::NewH2ServerConn(b2, {}, [&](http::H2ServerRequest req, http::H2ServerStreamPtr st) -> Task<void> {
    seen.push_back({req.Method, req.Authority, req.Path, ""});
    (void)st->WriteHeader(200);
    std::string hello = "hello";
    (void)co_await st->Write(Bytes(hello));
  });
  ASSERT_TRUE(srv2);
  Spawn(io.get_executor(), Kept([s = *srv2]() -> Task<> { (void)co_await s->Serve(Context::Background()); }));
  auto c2 = RunTask(
      io, [&]() -> Task<Result<net::ConnPtr>> { co_return co_await StreamH2Conn(Context::Background(), a2, cfg); });
  ASSERT_TRUE(c2);
  auto got = RunTask(io, [&]() -> Task<std::string> { co_return co_await net::nettest::ReadAll(**c2); });
  EXPECT_EQ(got, "hello");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_TRUE((*c2)->Close());
  (*srv)->Shutdown();
  (*srv2)->Shutdown();
  io.run_for(std::chrono::milliseconds(30));
}

TEST(H2Transport, ThroughV2RayH2Inbound) {
  testing::HttpServer target;
  std::string certPem;
  auto v2ray = testing::StartV2Ray(
      [&](uint16_t port, const std::string& cert, const std::string& key) {
        return R"({"log": {"loglevel": "warning"},
  "inbounds": [{"listen": "127.0.0.1", "port": )" +
               std::to_string(port) + R"(, "protocol": "dokodemo-door",
    "settings": {"address": "127.0.0.1", "port": )" +
               std::to_string(target.Port()) + R"(, "network": "tcp"},
    "streamSettings": {"network": "h2", "security": "tls",
      "tlsSettings": {"certificates": [{"certificateFile": ")" +
               cert + R"(", "keyFile": ")" + key + R"("}]},
      "httpSettings": {"host": ["probe.example"], "path": "/probe"}}}],
  "outbounds": [{"protocol": "freedom"}]})";
      },
      &certPem);
  if (!v2ray) GTEST_SKIP() << v2ray.skipReason;
  asio::io_context io;
  auto got = RunTask(io, [&]() -> Task<Result<std::string>> {
    asio::ip::tcp::socket s(io);
    auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), v2ray.port}, kUseTuple);
    if (ec) co_return Fail(Error::New(ec.message()));
    net::ConnPtr raw = net::TcpConn::New(std::move(s));
    TLSConfig t;
    t.Host = "localhost";
    t.SkipCertVerify = true;
    t.ClientFingerprint = "none";
    t.NextProtos = {"h2"};
    auto ctx = Context::Background();
    auto tc = co_await StreamTLSConn(ctx, raw, t);
    if (!tc) co_return Fail(tc.error());
    H2Config cfg;
    cfg.Hosts = {"probe.example"};
    cfg.Path = "/probe";
    auto c = co_await StreamH2Conn(ctx, *tc, cfg);
    if (!c) co_return Fail(c.error());
    std::string get = "GET / HTTP/1.1\r\nHost: target\r\nConnection: close\r\n\r\n";
    if (auto w = co_await (*c)->Write(Bytes(get)); !w) co_return Fail(w.error());
    auto out = co_await net::nettest::ReadAll(**c);
    (void)(*c)->Close();
    co_return out;
  });
  ASSERT_TRUE(got) << got.error().Message() << "\n" << v2ray.proc->Log();
  EXPECT_TRUE(got->starts_with("HTTP/1.1 200")) << *got;
  EXPECT_NE(got->find(target.Body()), std::string::npos) << *got;
}

}  // namespace
}  // namespace vantorel::v2ray
