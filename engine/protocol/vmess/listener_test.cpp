// The VMess server with v2ray 4.34 as its client (alterId 0 and 4, each front, mux on and off,
// TCP and UDP), with our outbound over gRPC and REALITY, the `vmess-config` text, and the user
// table.

#include "protocol/vmess/listener.h"

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "component/ca/test_certs.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"
#include "tests/support/reality_keys.h"
#include "tests/support/v2ray_client.h"

namespace vantorel::vmess::server {
namespace {

// The ids differ only in the last digit, so a server that mixed up its two users would show it in
// the InUser checks.
constexpr const char* kVlAead = "5f3a1c2e-7b4d-4e8f-9a6b-0c1d2e3f4a51";    // alterId 0
constexpr const char* kVlLegacy = "5f3a1c2e-7b4d-4e8f-9a6b-0c1d2e3f4a52";  // alterId 4

// The v2ray outbound JSON for one user on the local server. stream is inserted as raw JSON, so it
// must be a complete object, not a quoted string.
std::string vlOutbound(uint16_t port, const char* id, int alterId, const std::string& stream, bool mux) {
  return R"({"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" + std::to_string(port) +
         R"(, "users": [{"id": ")" + id + R"(", "alterId": )" + std::to_string(alterId) +
         R"(, "security": "aes-128-gcm"}]}]}, "streamSettings": )" + stream + R"(, "mux": {"enabled": )" +
         (mux ? "true" : "false") + "}}";
}

TEST(VmessListener, V2RayClientOverEachFront) {
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  struct Case {
    const char* what;
    bool legacy;
    bool tls;
    std::string wsPath;
    bool mux;
  };
  const Case cases[] = {
      {"tcp, alterId 0", false, false, "", false},          {"tcp, alterId 4, mux", true, false, "", true},
      {"tls, alterId 0, mux", false, true, "", true},       {"tls, alterId 4", true, true, "", false},
      {"ws, alterId 0, mux", false, false, "/vm", true},    {"ws and tls, alterId 4", true, true, "/vm", false},
      {"ws and tls, alterId 0", false, true, "/vm", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VmessServer rec;
    rec.Enable = true;
    rec.Listen = "127.0.0.1:0";
    rec.Users = {{"aead", kVlAead, 0}, {"legacy", kVlLegacy, 4}};
    if (c.tls) {
      rec.Certificate = cert.certPEM;
      rec.PrivateKey = cert.keyPEM;
    }
    rec.WsPath = c.wsPath;
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto s = New(rec, tunnel, {});
    ASSERT_TRUE(s) << s.error().Message();
    uint16_t port = (*s)->AddrList()[0].ap.port;
    auto stream = testing::V2RayStream(c.wsPath.empty() ? "tcp" : "ws", c.tls, c.wsPath);
    auto v2ray = testing::StartV2Ray([&](uint16_t socks, const std::string&, const std::string&) {
      return testing::V2RayClientConfig(
          socks, vlOutbound(port, c.legacy ? kVlLegacy : kVlAead, c.legacy ? 4 : 0, stream, c.mux));
    });
    if (!v2ray) GTEST_SKIP() << v2ray.skipReason;
    testing::ExpectV2RayExchange(v2ray.port);
    auto seen = tunnel->Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()->InUser, c.legacy ? "legacy" : "aead");
    EXPECT_EQ(seen.back()->InName, "DEFAULT-VMESS");
    EXPECT_EQ(seen.back()->Type, constant::Type::VMESS);
    EXPECT_TRUE((*s)->Close());
  }
}

// The `vmess-config` text: user name and id from the user information, alterId 1, no TLS.
TEST(VmessListener, ConfigTextReachedByV2Ray) {
  auto rec = RecordOfURL("anything://bob:" + std::string(kVlLegacy) + "@127.0.0.1:0#name");
  EXPECT_TRUE(rec.Enable);
  EXPECT_EQ(rec.Listen, "127.0.0.1:0");
  ASSERT_EQ(rec.Users.size(), 1u);
  EXPECT_EQ(rec.Users[0].Username, "bob");
  EXPECT_EQ(rec.Users[0].UUID, kVlLegacy);
  EXPECT_EQ(rec.Users[0].AlterID, 1);
  auto at = RecordOfURL("vmess://a%40b:c:d@x@127.0.0.1:1");
  ASSERT_EQ(at.Users.size(), 1u);
  EXPECT_EQ(at.Users[0].Username, "a@b") << "the user name ends at the first colon";
  EXPECT_EQ(at.Users[0].UUID, "c:d@x") << "the user information ends at the last at sign";
  EXPECT_EQ(at.Listen, "127.0.0.1:1");
  EXPECT_FALSE(RecordOfURL("vmess://u:p@h:1#%zz").Enable) << "a bad escape in the fragment fails the parse";
  EXPECT_FALSE(RecordOfURL("").Enable);
  auto none = NewFromURL("vmess://u:p@h:1#%zz", nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  auto s =
      NewFromURL("vmess://bob:" + std::string(kVlAead) + "@127.0.0.1:" + std::to_string(testing::FreePort()), tunnel);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(*s);
  EXPECT_NE((*s)->Config().find("\"alterId\":1"), std::string::npos) << (*s)->Config();
  uint16_t port = (*s)->AddrList()[0].ap.port;
  auto v2ray = testing::StartV2Ray([&](uint16_t socks, const std::string&, const std::string&) {
    return testing::V2RayClientConfig(socks, vlOutbound(port, kVlAead, 0, testing::V2RayStream("tcp", false), false));
  });
  if (!v2ray) GTEST_SKIP() << v2ray.skipReason;
  testing::ExpectV2RayExchange(v2ray.port);
  auto seen = tunnel->Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()->InUser, "bob");
  EXPECT_EQ(seen.back()->InName, "DEFAULT-VMESS");
  EXPECT_TRUE((*s)->Close());
}

// Builds our own outbound from a YAML text. The text must be a mapping, since the result of If is
// dereferenced without a check; bad option values come back as the error of ParseProxy.
Result<constant::ProxyPtr> vlProxy(const std::string& yaml) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  return adapter::ParseProxy(*v->If<structure::ValueMap>());
}

// Users are keyed by name: of two entries with one name only the later works; an id that is not
// a UUID text is the name-based UUID of the text on both sides.
TEST(VmessListener, UsersByName) {
  VmessServer rec;
  rec.Enable = true;
  rec.Listen = "127.0.0.1:0";
  rec.Users = {{"same", kVlAead, 0}, {"same", kVlLegacy, 0}, {"text", "not a uuid", 0}};
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  auto s = New(rec, tunnel, {});
  ASSERT_TRUE(s) << s.error().Message();
  uint16_t port = (*s)->AddrList()[0].ap.port;
  struct Case {
    std::string uuid;
    bool served;
    std::string user;
  };
  const Case cases[] = {{kVlAead, false, ""}, {kVlLegacy, true, "same"}, {"not a uuid", true, "text"}};
  testing::HttpServer http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    auto p = vlProxy("{name: v, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: '" + c.uuid +
                     "', alterId: 0, cipher: auto}");
    ASSERT_TRUE(p) << p.error().Message();
    testing::MixedEngine engine;
    ASSERT_TRUE(engine.Ok());
    engine.RouteAllTo(*p);
    int status = 0;
    auto body = testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(engine.Port()) +
                                     " http://127.0.0.1:" + std::to_string(http.Port()) + "/",
                                 &status);
    EXPECT_EQ(body == http.Body(), c.served) << body;
    if (c.served) {
      auto seen = tunnel->Seen();
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back()->InUser, c.user);
    }
  }
  EXPECT_TRUE((*s)->Close());
}

// Our VMess outbound over the gRPC front (TLS) and over REALITY.
TEST(VmessListener, OurOutboundOverGrpcAndReality) {
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  auto [realityPriv, realityPub] = testing::RealityKeyPair();
  testing::HttpServer dest;
  struct Case {
    const char* what;
    bool reality;
    std::string outbound;
  };
  const Case cases[] = {
      {"grpc over tls", false,
       ", tls: true, servername: localhost, skip-cert-verify: true, network: grpc, grpc-opts: {grpc-service-name: "
       "svc}"},
      {"reality", true,
       ", tls: true, servername: localhost, client-fingerprint: chrome, reality-opts: {public-key: " + realityPub +
           ", short-id: 0a1b}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VmessServer rec;
    rec.Enable = true;
    rec.Listen = "127.0.0.1:0";
    rec.Users = {{"aead", kVlAead, 0}};
    if (c.reality) {
      rec.RealityConfig.Dest = "127.0.0.1:" + std::to_string(dest.Port());
      rec.RealityConfig.PrivateKey = realityPriv;
      rec.RealityConfig.ShortID = {"0a1b"};
      rec.RealityConfig.ServerNames = {"localhost"};
      rec.RealityConfig.MaxTimeDifference = 60'000'000;
    } else {
      rec.Certificate = cert.certPEM;
      rec.PrivateKey = cert.keyPEM;
      rec.GrpcServiceName = "svc";
    }
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto s = New(rec, tunnel, {});
    ASSERT_TRUE(s) << s.error().Message();
    auto p = vlProxy("{name: v, type: vmess, server: 127.0.0.1, port: " + std::to_string((*s)->AddrList()[0].ap.port) +
                     ", uuid: " + kVlAead + ", alterId: 0, cipher: auto, udp: true" + c.outbound + "}");
    ASSERT_TRUE(p) << p.error().Message();
    testing::HttpServer http;
    testing::UdpEcho echo;
    testing::MixedEngine engine(testing::MixedEngine::WithUDP{});
    ASSERT_TRUE(engine.Ok());
    engine.RouteAllTo(*p);
    int status = 0;
    auto body = testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(engine.Port()) +
                                     " http://127.0.0.1:" + std::to_string(http.Port()) + "/",
                                 &status, 30);
    EXPECT_EQ(body, http.Body());
    auto answers = testing::SocksUdpExchange(engine.Port(), echo.Port(), "datagram", 8);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0], "datagram");
    auto seen = tunnel->Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()->InUser, "aead");
    EXPECT_TRUE((*s)->Close());
  }
}

}  // namespace
}  // namespace vantorel::vmess::server
