// Our Trojan and Shadowsocks outbounds, reached through the mixed port, against our servers.

#include <gtest/gtest.h>
#include <openssl/evp.h>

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

namespace vantorel::trojan::server {
namespace {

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
  auto body = testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(engine.Port()) + " http://127.0.0.1:" +
                                   std::to_string(http.Port()) + "/",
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
       ", client-fingerprint: chrome, reality-opts: {public-key: " + realityPub + ", short-id: 0a1b}" + smux, "",
       "", true},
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
    std::string yaml = "{name: tr, type: trojan, server: 127.0.0.1, port: " +
                       std::to_string((*s)->AddrList()[0].ap.port) +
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

// Methods ss-local lacks, the 2022 ones among them (TCP and UDP each).
TEST(ShadowsocksServerEndToEnd, OurOutboundForMethodsSsLocalLacks) {
  const std::string key16 = "AAECAwQFBgcICQoLDA0ODw==", key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const std::pair<std::string, std::string> methods[] = {
      {"aes-128-gcm", "pw"}, {"aegis-256", "pw"}, {"aes-256-gcm-siv", "pw"}, {"ascon128a", "pw"}, {"none", "pw"},
      {"aes-256-cfb", "pw"}, {"2022-blake3-aes-128-gcm", key16}, {"2022-blake3-aes-256-gcm", key32},
      {"2022-blake3-aes-128-ccm", key16}, {"2022-blake3-aes-256-ccm", key32},
      {"2022-blake3-chacha20-poly1305", key32}, {"2022-blake3-chacha8-poly1305", key32}};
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
