// The trusttunnel kinds end to end: the server kind with Debian curl (HTTP/1.1 CONNECT over TLS),
// 407 and 405, our outbound over HTTP/2 and HTTP/3 through the engine's mixed port (TCP, UDP, the
// health check and a client's half-close carried to the target), the network list and failures
// before binding, the outbound's options, and nghttpx as an independent HTTP/2 CONNECT server for
// our client's TCP tunnels.

#include <gtest/gtest.h>

#include <future>

#include "adapter/parser.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "component/ca/test_certs.h"
#include "protocol/trusttunnel/outbound.h"
#include "protocol/trusttunnel/protocol.h"
#include "protocol/trusttunnel/server.h"
#include "tests/support/curl_upload.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"
#include "tests/support/sockets.h"

namespace vantorel::trusttunnel::server {
namespace {

using listener::testutil::DirectTunnel;
using namespace std::chrono_literals;

const ca::testing::TestCert& ttsCert() {
  static const auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  return cert;
}

TrustTunnelOption ttsRecord(std::vector<std::string> network = {"tcp", "udp"}) {
  TrustTunnelOption o;
  o.Users = {{"user", "pa:ss"}, {"bob", "other"}};
  o.Certificate = ttsCert().certPEM;
  o.PrivateKey = ttsCert().keyPEM;
  o.Network = std::move(network);
  return o;
}

Result<constant::ProxyPtr> ttsProxy(const std::string& yaml) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  return adapter::ParseProxy(*v->If<structure::ValueMap>());
}

Result<std::shared_ptr<outbound::TrustTunnel>> ttsAdapter(const std::string& yaml) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  outbound::TrustTunnelOption o;
  if (auto r = adapter::ProxyDecoder().Decode(*v->If<structure::ValueMap>(), &o); !r) return Fail(r.error());
  return outbound::NewTrustTunnel(o);
}

std::string ttsCurl(uint16_t proxy, const std::string& cred, const std::string& extra, uint16_t target, int* status) {
  return testing::RunCurl("--proxy https://" + cred + "127.0.0.1:" + std::to_string(proxy) + " --proxy-insecure " +
                              extra + " http://127.0.0.1:" + std::to_string(target) + "/",
                          status);
}

TEST(TrustTunnelServerKind, CurlThroughHttp11ConnectAndRefusals) {
  testing::HttpServer http;
  auto tunnel = std::make_shared<DirectTunnel>();
  auto l = New(ttsRecord({"tcp"}), "127.0.0.1:0", tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  uint16_t port = (*l)->AddrList()[0].ap.port;
  int status = 0;
  EXPECT_EQ(ttsCurl(port, "user:pa%3Ass@", "-p", http.Port(), &status), http.Body());
  EXPECT_EQ(status, 0);
  ASSERT_FALSE(tunnel->Seen().empty());
  EXPECT_EQ(tunnel->Seen().back()->InUser, "user");
  EXPECT_EQ(tunnel->Seen().back()->Type, constant::Type::TRUSTTUNNEL);
  // The scheme word in lower case is accepted.
  EXPECT_EQ(
      ttsCurl(port, "",
              "-p --proxy-header 'Proxy-Authorization: basic " + BasicAuthorization("bob", "other").substr(6) + "'",
              http.Port(), &status),
      http.Body());
  // Wrong or missing credentials: 407; a GET instead of CONNECT: 405.
  for (std::string cred : {"user:wrong@", "nobody:pa%3Ass@", ""}) {
    SCOPED_TRACE(cred);
    auto code = ttsCurl(port, cred, "-p -o /dev/null -w '%{http_connect}'", http.Port(), &status);
    EXPECT_EQ(code, "407");
  }
  auto code = ttsCurl(port, "user:pa%3Ass@", "-o /dev/null -w '%{http_code}'", http.Port(), &status);
  EXPECT_EQ(code, "405");
  // The same refusals while curl is still sending a body of 1 MiB: the answer reaches it.
  testing::TempDir dir;
  const auto body = dir.Write("body.bin", std::string(1 << 20, 'b'));
  const int runs = 20;
  for (auto [cred, want] : {std::pair{"", "407"}, std::pair{"user:pa%3Ass@", "405"}}) {
    auto args =
        fmt::format("--proxy https://{}127.0.0.1:{} --proxy-insecure http://127.0.0.1:{}/", cred, port, http.Port());
    EXPECT_EQ(testing::CurlUploadCodes(args, body, runs), testing::Repeated(want, runs)) << cred;
  }
  EXPECT_TRUE((*l)->Close());
}

TEST(TrustTunnelServerKind, OurOutboundOverH2AndH3WithUdpAndCheck) {
  testing::HttpServer http;
  testing::UdpEcho echo;
  auto tunnel = std::make_shared<DirectTunnel>();
  auto l = New(ttsRecord(), "127.0.0.1:0", tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[0].network, "tcp");
  for (bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "h3" : "h2");
    uint16_t port = quic ? addrs[1].ap.port : addrs[0].ap.port;
    auto entry = "{name: tt, type: trusttunnel, server: 127.0.0.1, port: " + std::to_string(port) +
                 ", username: bob, password: other, udp: true, skip-cert-verify: true, sni: localhost" +
                 (quic ? ", quic: true, congestion-controller: bbr" : "") + "}";
    auto p = ttsProxy(entry);
    ASSERT_TRUE(p) << p.error().Message();
    testing::MixedEngine engine(testing::MixedEngine::WithUDP{});
    ASSERT_TRUE(engine.Ok());
    engine.RouteAllTo(*p);
    for (int i = 0; i < 3; ++i) {
      int status = 0;
      auto body = testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(engine.Port()) +
                                       " http://127.0.0.1:" + std::to_string(http.Port()) + "/",
                                   &status);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(body, http.Body());
    }
    auto answers = testing::SocksUdpExchange(engine.Port(), echo.Port(), "datagram", 8);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0], "datagram");
    EXPECT_EQ(tunnel->Seen().back()->InUser, "bob");
    auto a = ttsAdapter(entry);
    ASSERT_TRUE(a);
    auto client = (*a)->Pool()->Clients().at(0);
    auto check = asio::co_spawn(
                     Runtime::Default().Next(),
                     [client]() -> Task<Result<void>> {
                       auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
                       auto r = co_await client->HealthCheck(ctx);
                       cancel();
                       co_return r;
                     },
                     asio::use_future)
                     .get();
    EXPECT_TRUE(check) << (check ? "" : check.error().Message());
  }
  // The UDP sessions are still open (until the engine's idle time-out): Close reports the grace
  // time's end.
  (void)(*l)->Close();
}

// Client certificates over both carriers: the QUIC side asks for and verifies them as the TLS
// side does (a client without one, or with one of another CA, is refused in the handshake).
TEST(TrustTunnelServerKind, ClientCertificatesOverH2AndH3) {
  testing::HttpServer http;
  auto authority = ca::testing::MakeCert("clients", "", nullptr, true);
  auto rec = ttsRecord();
  rec.ClientAuthType = "require-and-verify";
  rec.ClientAuthCert = authority.certPEM;
  auto tunnel = std::make_shared<DirectTunnel>();
  auto l = New(rec, "127.0.0.1:0", tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  for (const auto& c : ca::testing::ClientCertCases(authority)) {
    for (bool quic : {false, true}) {
      SCOPED_TRACE(c.name + (quic ? " over h3" : " over h2"));
      uint16_t port = quic ? addrs[1].ap.port : addrs[0].ap.port;
      auto p = ttsProxy("{name: tt, type: trusttunnel, server: 127.0.0.1, port: " + std::to_string(port) +
                        ", username: bob, password: other, skip-cert-verify: true, sni: localhost" +
                        (quic ? ", quic: true" : "") + c.options + "}");
      ASSERT_TRUE(p) << p.error().Message();
      testing::MixedEngine engine;
      ASSERT_TRUE(engine.Ok());
      engine.RouteAllTo(*p);
      int status = 0;
      auto body = testing::CurlThroughSocks(engine.Port(), http.Port(), &status, 20);
      if (c.accepted) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(body, http.Body());
      } else {
        EXPECT_NE(status, 0) << body;
      }
    }
  }
  (void)(*l)->Close();
}

// A client that half-closes and then waits: its end of stream reaches the target through both
// ends of the tunnel (END_STREAM on HTTP/2, FIN on HTTP/3), and the target's answer, sent only
// after that end, comes back whole. The target answers with the count of bytes it read.
TEST(TrustTunnelServerKind, HalfCloseReachesTheTargetAndTheAnswerComesBack) {
  using namespace listener::testutil;
  Server target(CountServe);
  auto tunnel = std::make_shared<DirectTunnel>();
  auto l = New(ttsRecord(), "127.0.0.1:0", tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  auto addrs = (*l)->AddrList();
  const std::string upload(300000, 'u');
  for (bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "h3" : "h2");
    auto p = ttsProxy(
        "{name: tt, type: trusttunnel, server: 127.0.0.1, port: " + std::to_string(addrs[quic ? 1 : 0].ap.port) +
        ", username: bob, password: other, skip-cert-verify: true, sni: localhost" + (quic ? ", quic: true" : "") +
        "}");
    ASSERT_TRUE(p) << p.error().Message();
    testing::MixedEngine engine;
    ASSERT_TRUE(engine.Ok());
    engine.RouteAllTo(*p);
    // Also a client that sends nothing: its end comes before the tunnel's stream is open.
    for (const std::string& sent : {std::string(), std::string("ping"), upload}) {
      EXPECT_EQ(HalfClosedCount(engine.Port(), target.Port(), sent), "read " + std::to_string(sent.size()));
    }
  }
  (void)(*l)->Close();
}

TEST(TrustTunnelServerKind, NetworksAndFailuresBeforeBinding) {
  auto tunnel = std::make_shared<DirectTunnel>();
  struct Case {
    std::vector<std::string> network;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {{"udp"}, {"udp", "udp"}},
      {{"TCP", "udp4"}, {"tcp", "tcp", "udp", "udp"}},
      {{"quic"}, {}},
      {{}, {"tcp", "tcp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network.empty() ? "default" : c.network[0]);
    auto l = New(ttsRecord(c.network), "127.0.0.1:0,127.0.0.1:0", tunnel, {});
    ASSERT_TRUE(l) << l.error().Message();
    std::vector<std::string> kinds;
    for (const auto& a : (*l)->AddrList()) kinds.push_back(a.network);
    EXPECT_EQ(kinds, c.kinds);
    (void)(*l)->Close();
  }
  // Without a certificate nothing is bound.
  uint16_t free = testing::FreePort();
  auto noCert = ttsRecord();
  noCert.Certificate.clear();
  auto l = New(noCert, "127.0.0.1:" + std::to_string(free), tunnel, {});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "disallow using TrustTunnel without certificates config");
  // A second address in use fails and leaves the first one free again.
  auto busy = New(ttsRecord({"tcp"}), "127.0.0.1:0", tunnel, {});
  ASSERT_TRUE(busy);
  uint16_t taken = (*busy)->AddrList()[0].ap.port;
  uint16_t first = testing::FreePort();
  auto clash =
      New(ttsRecord({"tcp"}), "127.0.0.1:" + std::to_string(first) + ",127.0.0.1:" + std::to_string(taken), tunnel, {});
  ASSERT_FALSE(clash);
  auto again = New(ttsRecord({"tcp"}), "127.0.0.1:" + std::to_string(first), tunnel, {});
  EXPECT_TRUE(again) << "the first address was closed again";
  if (again) (void)(*again)->Close();
  (void)(*busy)->Close();
}

TEST(TrustTunnelOutbound, OptionsAndDefaults) {
  auto a = ttsAdapter("{name: t, server: example.com, port: 443}");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)->TLSConfig().NextProtos, std::vector<std::string>{"h2"});
  EXPECT_EQ((*a)->TLSConfig().Host, "example.com");
  EXPECT_FALSE((*a)->SupportUDP());
  EXPECT_TRUE((*a)->SupportUOT());
  EXPECT_EQ((*a)->Pool()->MaxConnections(), 8);
  EXPECT_EQ((*a)->Pool()->MinStreams(), 5);
  EXPECT_EQ((*a)->Pool()->MaxStreams(), 0);
  EXPECT_EQ((*a)->Type(), constant::AdapterType::TrustTunnel);
  auto v6 = ttsAdapter("{name: t, server: '::1', port: 443, sni: other.example}");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->Addr(), "[::1]:443");
  EXPECT_EQ((*v6)->TLSConfig().Host, "other.example");
  auto q = ttsAdapter("{name: t, server: example.com, port: 443, quic: true, alpn: [h2]}");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "require alpn h3");
  auto h = ttsAdapter("{name: t, server: example.com, port: 443, alpn: [http/1.1]}");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "require alpn h2");
}

// nghttpx in HTTP/2 proxy mode (-s) in front of tinyproxy: our client's TCP tunnels through an
// HTTP/2 CONNECT server that is not ours.
TEST(TrustTunnelOutbound, TcpTunnelsThroughNghttpx) {
  std::string bin = testing::FindProgram("nghttpx");
  if (bin.empty()) GTEST_SKIP() << "nghttpx is not installed (nghttp2-proxy)";
  testing::HttpServer http;
  auto tiny = testing::StartTinyproxy(http.Port(), "user", "pass");
  if (!tiny) GTEST_SKIP() << tiny.skipReason;
  testing::TempDir dir;
  auto cert = dir.Write("cert.pem", ttsCert().certPEM);
  auto key = dir.Write("key.pem", ttsCert().keyPEM);
  uint16_t port = testing::FreePort();
  testing::Process nghttpx(
      {bin, "-s", "--frontend=127.0.0.1," + std::to_string(port), "--backend=127.0.0.1," + std::to_string(tiny.port),
       "--workers=1", "--no-ocsp", "--insecure", key, cert},
      dir.Path() + "/nghttpx.log");
  ASSERT_TRUE(testing::WaitForPort(port, &nghttpx)) << nghttpx.Log();
  auto a = ttsAdapter("{name: t, server: 127.0.0.1, port: " + std::to_string(port) +
                      ", username: user, password: pass, skip-cert-verify: true, sni: localhost}");
  ASSERT_TRUE(a) << a.error().Message();
  auto client = (*a)->Pool()->Clients().at(0);
  auto got = asio::co_spawn(
                 Runtime::Default().Next(),
                 [client, &http]() -> Task<std::string> {
                   auto ex = co_await asio::this_coro::executor;
                   auto conn = client->Dial(ex, "127.0.0.1:" + std::to_string(http.Port()));
                   std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
                   if (!co_await conn->Write(net::nettest::Bytes(req))) co_return "write failed";
                   auto out = co_await net::nettest::ReadAll(*conn);
                   (void)conn->Close();
                   co_return out;
                 },
                 asio::use_future)
                 .get();
  EXPECT_NE(got.find(http.Body()), std::string::npos) << got << "\n" << nghttpx.Log();
}

}  // namespace
}  // namespace vantorel::trusttunnel::server
