// The VMess outbound against real servers on loopback. Debian's v2ray (4.34) serves VMess with
// two users (alterId 0 and 4) over each transport it has: TCP, TLS, WebSocket, WebSocket+TLS, the
// tcp `header: http` disguise and HTTP/2+TLS. For each, every security, the legacy header and
// global padding: curl through the engine's mixed port to a local HTTP server, and a datagram
// through its SOCKS5 UDP relay to a UDP echo (command 2). The forms newer than 4.34
// (authenticated length, XUDP with a global id, the packet-address encoding) run against our own
// VMess service behind a small listener, whose streams and datagrams go out through a tunnel of
// their own.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "adapter/outbound/direct.h"
#include "adapter/parser.h"
#include "adapter/proxy.h"
#include "common/structure/value.h"
#include "component/ca/fingerprint.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"
#include "tests/support/tunnel_doubles.h"
#include "tests/support/vmess_server.h"
#include "tunnel/tunnel.h"

namespace vantorel {
namespace {

using structure::Value;
using structure::ValueMap;

constexpr const char* kAead = "b831381d-6324-4d53-ad4f-8cda48b30811";    // alterId 0
constexpr const char* kLegacy = "27848739-7e62-4138-9fd3-098a63964b6b";  // alterId 4

// The SHA-256 pin of a PEM certificate.
std::string pinOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x == nullptr) return {};
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  X509_free(x);
  std::string out = ca::CalculateFingerprint(std::string_view(reinterpret_cast<char*>(der), size_t(n)));
  OPENSSL_free(der);
  return out;
}

// One transport: v2ray's streamSettings (TLS added with `tls`) and the entry keys that match it.
struct Transport {
  const char* name;
  std::string stream;
  bool tls;
  ValueMap keys;
};

std::string v2rayVmessConfig(uint16_t port, const std::string& cert, const std::string& key, const Transport& t) {
  std::string stream = t.stream;
  if (t.tls) {
    stream += R"(, "security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" + cert +
              R"(", "keyFile": ")" + key + R"("}]})";
  }
  return R"({"log": {"loglevel": "warning"},
    "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "protocol": "vmess",
      "settings": {"clients": [{"id": ")" + kAead + R"(", "alterId": 0}, {"id": ")" + kLegacy + R"(", "alterId": 4}]},
      "streamSettings": {)" + stream + R"(}}],
    "outbounds": [{"protocol": "freedom"}]})";
}

class VmessE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine_.Ok()) << "the engine's listeners did not start"; }

  // A "vmess" entry for 127.0.0.1:port with the extra keys, installed as the only rule's target.
  Result<constant::ProxyPtr> outbound(uint16_t port, const ValueMap& extra) {
    ValueMap option{{"name", "vmess"}, {"type", "vmess"},  {"server", "127.0.0.1"}, {"port", static_cast<int>(port)},
                    {"uuid", kAead},   {"alterId", 0},     {"cipher", "auto"},      {"udp", true}};
    for (const auto& [k, v] : extra) option.Set(k, v);
    auto p = adapter::ParseProxy(option);
    if (!p) return p;
    tunnel::ProxyTable proxies{{"DIRECT", adapter::NewProxy(outbound::NewDirect())}, {(*p)->Name(), *p}};
    tunnel_->UpdateProxies(std::move(proxies), {});
    tunnel_->UpdateRules({testing::MatchRule((*p)->Name())}, {}, {});
    return p;
  }

  bool curlWorks(const std::string& what) {
    int status = -1;
    auto out = testing::RunCurl("-x socks5h://127.0.0.1:" + std::to_string(mixedPort_) + " http://localhost:" +
                                    std::to_string(target_.Port()) + "/",
                                &status);
    EXPECT_EQ(status, 0) << what;
    EXPECT_EQ(out, target_.Body()) << what;
    return status == 0 && out == target_.Body();
  }
  // The sizes of the datagrams that come back for one of n bytes.
  std::vector<size_t> udpSizes(size_t n, size_t want) {
    std::string payload(n, 'u');
    payload.back() = '!';
    std::vector<size_t> sizes;
    for (const auto& p : testing::SocksUdpExchange(mixedPort_, echo_.Port(), payload, want)) sizes.push_back(p.size());
    return sizes;
  }

  testing::MixedEngine engine_{testing::MixedEngine::WithUDP{}};
  const tunnel::TunnelPtr& tunnel_ = engine_.Tunnel();
  const uint16_t mixedPort_ = engine_.Ok() ? engine_.Port() : 0;
  testing::HttpServer target_;
  testing::UdpEcho echo_;
};

// Each security with the AEAD header, the legacy header (alterId 4: "aes-128-cfb" and an AEAD
// body) and global padding, over each transport of v2ray 4.34, one v2ray per transport.
TEST_F(VmessE2E, V2RayEverySecurityOverEveryTransport) {
  const Transport transports[] = {
      {"tcp", R"("network": "tcp")", false, {}},
      {"tls", R"("network": "tcp")", true, {}},
      {"ws", R"("network": "ws", "wsSettings": {"path": "/vm"})", false,
       {{"network", "ws"}, {"ws-opts", ValueMap{{"path", "/vm"}}}}},
      {"ws+tls", R"("network": "ws", "wsSettings": {"path": "/vm"})", true,
       {{"network", "ws"}, {"ws-opts", ValueMap{{"path", "/vm"}, {"max-early-data", 2048},
                                                {"early-data-header-name", "Sec-WebSocket-Protocol"}}}}},
      {"http header", R"("network": "tcp", "tcpSettings": {"header": {"type": "http"}})", false,
       {{"network", "http"}, {"http-opts", ValueMap{{"method", "GET"}, {"path", std::vector<Value>{Value("/")}}}}}},
      {"h2+tls", R"("network": "http", "httpSettings": {"path": "/h2"})", true,
       {{"network", "h2"}, {"h2-opts", ValueMap{{"host", std::vector<Value>{Value("localhost")}}, {"path", "/h2"}}}}},
  };
  struct Case {
    const char* cipher;
    bool legacy;
    bool padding;
  } cases[] = {
      {"auto", false, false},  {"aes-128-gcm", false, false}, {"chacha20-poly1305", false, false},
      {"none", false, false},  {"zero", false, false},        {"aes-128-gcm", false, true},
      {"aes-128-cfb", true, false}, {"chacha20-poly1305", true, true},
  };
  for (const auto& t : transports) {
    std::string cert;
    auto server = testing::StartV2Ray(
        [&](uint16_t port, const std::string& c, const std::string& k) { return v2rayVmessConfig(port, c, k, t); },
        &cert);
    if (!server) GTEST_SKIP() << server.skipReason;
    for (const auto& c : cases) {
      std::string what = std::string(t.name) + ", " + c.cipher + (c.legacy ? ", alterId 4" : "") +
                         (c.padding ? ", global padding" : "");
      ValueMap keys = t.keys;
      keys.Set("cipher", std::string(c.cipher));
      keys.Set("global-padding", c.padding);
      if (c.legacy) {
        keys.Set("uuid", std::string(kLegacy));
        keys.Set("alterId", 4);
      }
      if (t.tls) {
        keys.Set("tls", true);
        keys.Set("servername", "localhost");
        keys.Set("fingerprint", pinOf(cert));
      }
      auto p = outbound(server.port, keys);
      ASSERT_TRUE(p) << what << ": " << p.error().Message();
      curlWorks(what);
      EXPECT_EQ(udpSizes(100, 1), std::vector<size_t>{100}) << what;
    }
  }
}

// Plain VMess UDP splits a long datagram into chunks of at most 15000 bytes; the server sends
// each on as a datagram of its own and the echo returns them.
TEST_F(VmessE2E, V2RayLongDatagramArrivesInPieces) {
  const Transport tcp{"tcp", R"("network": "tcp")", false, {}};
  auto server = testing::StartV2Ray(
      [&](uint16_t port, const std::string& c, const std::string& k) { return v2rayVmessConfig(port, c, k, tcp); });
  if (!server) GTEST_SKIP() << server.skipReason;
  auto p = outbound(server.port, {{"cipher", "aes-128-gcm"}});
  ASSERT_TRUE(p) << p.error().Message();
  auto sizes = udpSizes(20000, 20000);
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{5000, 15000}));
}

// The forms v2ray 4.34 does not know: with it, a stream under authenticated length and the
// datagrams of XUDP and of the packet-address encoding get nowhere (checked here, so the test
// notices if that ever changes); our service carries all three.
TEST_F(VmessE2E, NewerFormsAgainstOurService) {
  struct Case {
    const char* what;
    ValueMap keys;
    bool stream;  // a curl (else a datagram)
  } cases[] = {
      {"authenticated length", {{"authenticated-length", true}, {"cipher", "aes-128-gcm"}}, true},
      {"xudp", {{"packet-encoding", "xudp"}}, false},
      {"packet address", {{"packet-encoding", "packet"}}, false},
  };
  const Transport tcp{"tcp", R"("network": "tcp")", false, {}};
  auto v2ray = testing::StartV2Ray(
      [&](uint16_t port, const std::string& c, const std::string& k) { return v2rayVmessConfig(port, c, k, tcp); });
  if (!v2ray) GTEST_SKIP() << v2ray.skipReason;
  for (const auto& c : cases) {
    auto p = outbound(v2ray.port, c.keys);
    ASSERT_TRUE(p) << c.what;
    if (c.stream) {
      int status = -1;
      testing::RunCurl("-x socks5h://127.0.0.1:" + std::to_string(mixedPort_) + " http://localhost:" +
                           std::to_string(target_.Port()) + "/",
                       &status, 5);
      EXPECT_NE(status, 0) << "v2ray 4.34 took " << c.what;
    } else {
      EXPECT_TRUE(udpSizes(100, 1).empty()) << "v2ray 4.34 took " << c.what;
    }
  }
  EXPECT_EQ(target_.Requests(), 0);

  testing::VmessServer own({{kAead, 0}, {kLegacy, 4}});
  ASSERT_TRUE(own.Ok());
  for (bool legacy : {false, true}) {
    for (const auto& c : cases) {
      std::string what = std::string(c.what) + (legacy ? ", alterId 4" : "");
      ValueMap keys = c.keys;
      if (legacy) {
        keys.Set("uuid", std::string(kLegacy));
        keys.Set("alterId", 4);
      }
      auto p = outbound(own.Port(), keys);
      ASSERT_TRUE(p) << what;
      if (c.stream) {
        curlWorks(what);
      } else {
        EXPECT_EQ(udpSizes(100, 1), std::vector<size_t>{100}) << what;
        auto sizes = udpSizes(20000, 20000);
        EXPECT_EQ(sizes, std::vector<size_t>{20000}) << what << ": one frame or packet per datagram";
      }
    }
  }
}

}  // namespace
}  // namespace vantorel
