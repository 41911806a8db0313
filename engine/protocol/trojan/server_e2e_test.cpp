// Our Trojan and Shadowsocks outbounds, reached through the mixed port, against our servers.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "component/ca/test_certs.h"
#include "protocol/shadowsocks/server.h"
#include "protocol/trojan/server.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"
#include "tests/support/reality_keys.h"
#include "tests/support/sockets.h"

namespace vantorel::trojan::server {
namespace {

// The text must hold a mapping at its top level, because the map inside the parsed value is
// dereferenced directly; a YAML error comes back as the result instead.
Result<constant::ProxyPtr> proxyOf(const std::string& yaml) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  return adapter::ParseProxy(*v->If<structure::ValueMap>());
}

// curl (TCP) and a SOCKS5 UDP echo through the engine's mixed port, routed to `proxy`.
void exchange(const constant::ProxyPtr& proxy) {
  testing::HttpServer http;
  testing::UdpEcho echo;
  testing::MixedEngine engine(testing::MixedEngine::WithUDP{});
  ASSERT_TRUE(engine.Ok());
  engine.RouteAllTo(proxy);
  int status = 0;
  auto body = testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(engine.Port()) +
                                   " http://127.0.0.1:" + std::to_string(http.Port()) + "/",
                               &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(body, http.Body());
  auto answers = testing::SocksUdpExchange(engine.Port(), echo.Port(), "datagram", 8);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers[0], "datagram");
}

TEST(TrojanServerEndToEnd, OurOutboundOverEachFront) {
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  auto [realityPriv, realityPub] = testing::RealityKeyPair();
  testing::HttpServer dest;
  struct Case {
    const char* what;
    std::string ssMethod;  // the inner Shadowsocks layer; empty: none
    std::string outboundExtra;
    std::string wsPath, grpcName;
    bool reality = false;
  };
  const std::string smux = ", smux: {enabled: true, protocol: smux}";
  const Case cases[] = {
      {"tls", "", ""},
      {"tls with smux", "", smux},
      {"tls and the inner layer", "aes-256-gcm", ""},
      {"tls and the inner layer, smux", "chacha20-ietf-poly1305", smux},
      {"websocket over tls", "", ", network: ws, ws-opts: {path: /tr}", "/tr"},
      {"grpc over tls, smux", "", ", network: grpc, grpc-opts: {grpc-service-name: svc}" + smux, "", "svc"},
      {"websocket and grpc on one front, grpc taken", "aes-128-gcm",
       ", network: grpc, grpc-opts: {grpc-service-name: svc}", "/tr", "svc"},
      {"reality, smux and the inner layer", "aes-128-gcm",
       ", client-fingerprint: chrome, reality-opts: {public-key: " + realityPub + ", short-id: 0a1b}" + smux, "", "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TrojanServer rec;
    rec.Enable = true;
    rec.Listen = "127.0.0.1:0";
    rec.Users = {{"alice", "secret"}};
    if (c.reality) {
      rec.RealityConfig.Dest = "127.0.0.1:" + std::to_string(dest.Port());
      rec.RealityConfig.PrivateKey = realityPriv;
      rec.RealityConfig.ShortID = {"0a1b"};
      rec.RealityConfig.ServerNames = {"localhost"};
      rec.RealityConfig.MaxTimeDifference = 60'000'000;
    } else {
      rec.Certificate = cert.certPEM;
      rec.PrivateKey = cert.keyPEM;
    }
    rec.WsPath = c.wsPath;
    rec.GrpcServiceName = c.grpcName;
    if (!c.ssMethod.empty()) rec.TrojanSSOption = {true, c.ssMethod, "inner"};
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto s = New(rec, tunnel, {});
    ASSERT_TRUE(s) << s.error().Message();
    std::string yaml =
        "{name: tr, type: trojan, server: 127.0.0.1, port: " + std::to_string((*s)->AddrList()[0].ap.port) +
        ", password: secret, udp: true, skip-cert-verify: true, sni: localhost";
    if (!c.ssMethod.empty()) yaml += ", ss-opts: {enabled: true, method: " + c.ssMethod + ", password: inner}";
    yaml += c.outboundExtra + "}";
    auto p = proxyOf(yaml);
    ASSERT_TRUE(p) << p.error().Message();
    exchange(*p);
    auto seen = tunnel->Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()->InUser, "alice");
    (void)(*s)->Close();
  }
}

// TLS records off a byte stream: (type, body length) of each whole record from `at` on.
std::vector<std::pair<int, size_t>> recordsOf(const std::string& b, size_t& at) {
  std::vector<std::pair<int, size_t>> out;
  while (b.size() - at >= 5) {
    size_t len = size_t(uint8_t(b[at + 3])) << 8 | uint8_t(b[at + 4]);
    if (b.size() - at < 5 + len) break;
    out.push_back({uint8_t(b[at]), len});
    at += 5 + len;
  }
  return out;
}

// An authenticated REALITY client's handshake looks like the real site's on the wire. A prober
// between our client and the server notes the server's records up to the client's Finished (the
// server's first flight) and the client's hello; the same hello sent to the site (nginx, the
// server's Dest) gets records of the same types and lengths: the ServerHello (same suite and
// group), the ChangeCipherSpec, and every encrypted record of the flight, although our proof
// certificate is far shorter than nginx's chain.
TEST(TrojanServerEndToEnd, RealityFirstFlightHasTheSitesShape) {
  std::string cert;
  uint16_t plain = 0;
  // nginx 1.22 leaves TLS 1.3 out unless asked.
  auto nginx =
      testing::StartNginx("ssl_protocols TLSv1.2 TLSv1.3; location / { return 200 \"from nginx\"; }", &cert, &plain);
  if (!nginx) GTEST_SKIP() << nginx.skipReason;
  auto [realityPriv, realityPub] = testing::RealityKeyPair();
  trojan::server::TrojanServer rec;
  rec.Enable = true;
  rec.Listen = "127.0.0.1:0";
  rec.Users = {{"alice", "secret"}};
  rec.RealityConfig.Dest = "127.0.0.1:" + std::to_string(nginx.port);
  rec.RealityConfig.PrivateKey = realityPriv;
  rec.RealityConfig.ShortID = {"0a1b"};
  rec.RealityConfig.ServerNames = {"localhost"};
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  auto s = New(rec, tunnel, {});
  ASSERT_TRUE(s) << s.error().Message();
  uint16_t server = (*s)->AddrList()[0].ap.port;

  std::mutex mu;
  std::string hello, fromServer;
  std::vector<std::pair<int, size_t>> flight;
  listener::testutil::Server prober([&, server](int c) {
    int up = listener::testutil::Dial(server);
    if (up < 0) return;
    std::string fromClient, toClient;
    size_t cAt = 0, sAt = 0;
    bool clientFinished = false;
    for (;;) {
      pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, 2, 10000) <= 0) break;
      char b[16384];
      if (p[0].revents) {
        ssize_t n = ::read(c, b, sizeof b);
        if (n <= 0 || !listener::testutil::SendAll(up, std::string_view(b, size_t(n)))) break;
        fromClient.append(b, size_t(n));
        size_t before = cAt;
        for (auto [type, len] : recordsOf(fromClient, cAt)) {
          std::lock_guard lk(mu);
          if (hello.empty()) hello = fromClient.substr(before, 5 + len);
          before += 5 + len;
          if (type == 23) clientFinished = true;
        }
      }
      if (p[1].revents) {
        ssize_t n = ::read(up, b, sizeof b);
        if (n <= 0 || !listener::testutil::SendAll(c, std::string_view(b, size_t(n)))) break;
        toClient.append(b, size_t(n));
        for (auto r : recordsOf(toClient, sAt)) {
          std::lock_guard lk(mu);
          if (!clientFinished) flight.push_back(r);
        }
      }
    }
    ::close(up);
  });
  auto p = proxyOf("{name: tr, type: trojan, server: 127.0.0.1, port: " + std::to_string(prober.Port()) +
                   ", password: secret, sni: localhost, client-fingerprint: chrome, reality-opts: {public-key: " +
                   realityPub + ", short-id: 0a1b}}");
  ASSERT_TRUE(p) << p.error().Message();
  {
    testing::HttpServer http;
    testing::MixedEngine engine;
    ASSERT_TRUE(engine.Ok());
    engine.RouteAllTo(*p);
    int status = 0;
    auto body = testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(engine.Port()) +
                                     " http://127.0.0.1:" + std::to_string(http.Port()) + "/",
                                 &status);
    EXPECT_EQ(body, http.Body());
  }
  std::string clientHello;
  std::vector<std::pair<int, size_t>> ours;
  {
    std::lock_guard lk(mu);
    clientHello = hello;
    ours = flight;
  }
  ASSERT_FALSE(clientHello.empty());
  // The site's answer to the same hello: what it sends until it waits for the client.
  int site = listener::testutil::Dial(nginx.port);
  ASSERT_GE(site, 0);
  ASSERT_TRUE(listener::testutil::SendAll(site, clientHello));
  std::string answer;
  for (;;) {
    pollfd pf{site, POLLIN, 0};
    if (::poll(&pf, 1, 500) <= 0) break;
    char b[16384];
    ssize_t n = ::read(site, b, sizeof b);
    if (n <= 0) break;
    answer.append(b, size_t(n));
  }
  ::close(site);
  size_t at = 0;
  auto theirs = recordsOf(answer, at);
  ASSERT_GE(theirs.size(), 3u) << "nginx answered with " << theirs.size() << " records";
  // The same records, each of the same length as nginx's but for its CertificateVerify: an ECDSA
  // signature's DER form varies by a few bytes from one handshake to the next.
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].first, theirs[i].first) << i;
    EXPECT_LE(std::max(ours[i].second, theirs[i].second) - std::min(ours[i].second, theirs[i].second), 4u) << i;
  }
  (void)(*s)->Close();
}

// Methods ss-local lacks, the 2022 ones among them (TCP and UDP each).
TEST(ShadowsocksServerEndToEnd, OurOutboundForMethodsSsLocalLacks) {
  const std::string key16 = "AAECAwQFBgcICQoLDA0ODw==", key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const std::pair<std::string, std::string> methods[] = {{"aes-128-gcm", "pw"},
                                                         {"aegis-256", "pw"},
                                                         {"aes-256-gcm-siv", "pw"},
                                                         {"ascon128a", "pw"},
                                                         {"none", "pw"},
                                                         {"aes-256-cfb", "pw"},
                                                         {"2022-blake3-aes-128-gcm", key16},
                                                         {"2022-blake3-aes-256-gcm", key32},
                                                         {"2022-blake3-aes-128-ccm", key16},
                                                         {"2022-blake3-aes-256-ccm", key32},
                                                         {"2022-blake3-chacha20-poly1305", key32},
                                                         {"2022-blake3-chacha8-poly1305", key32}};
  for (const auto& [method, password] : methods) {
    SCOPED_TRACE(method);
    shadowsocks::server::ShadowsocksServer rec;
    rec.Enable = true;
    rec.Listen = "127.0.0.1:" + std::to_string(testing::FreePort());
    rec.Cipher = method;
    rec.Password = password;
    rec.Udp = true;
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto s = shadowsocks::server::New(rec, tunnel, {});
    ASSERT_TRUE(s) << s.error().Message();
    auto p = proxyOf("{name: s, type: ss, server: 127.0.0.1, port: " + std::to_string((*s)->AddrList()[0].ap.port) +
                     ", cipher: " + method + ", password: \"" + password + "\", udp: true}");
    ASSERT_TRUE(p) << p.error().Message();
    exchange(*p);
    (void)(*s)->Close();
  }
}

}  // namespace
}  // namespace vantorel::trojan::server
