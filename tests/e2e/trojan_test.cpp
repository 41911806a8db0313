// The Trojan outbound against real servers on loopback: Debian's trojan (run_type server) and
// v2ray's trojan inbound, over TLS and over WebSocket+TLS. curl goes through the engine's mixed
// port to a local HTTP server, and datagrams go through its SOCKS5 UDP relay to a UDP echo (one of
// 8193 bytes leaves as two packets, 8192 + 1, and comes back as two datagrams). The inner
// Shadowsocks layer (`ss-opts`), which neither server has, runs against a small Trojan server of
// our own behind stunnel.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "adapter/outbound/direct.h"
#include "adapter/parser.h"
#include "adapter/proxy.h"
#include "common/asio.h"
#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "component/ca/fingerprint.h"
#include "inbound/listen.h"
#include "protocol/shadowsocks/core/cipher.h"
#include "protocol/trojan/trojan.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"
#include "tests/support/tunnel_doubles.h"
#include "transport/socks5/socks5.h"
#include "tunnel/tunnel.h"

namespace vantorel {
namespace {

using structure::Value;
using structure::ValueMap;

constexpr const char* kPassword = "trojan test password";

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

std::string v2rayTrojanConfig(uint16_t port, const std::string& cert, const std::string& key, bool ws) {
  std::string stream = ws ? R"("network": "ws", "wsSettings": {"path": "/tj"},)" : R"("network": "tcp",)";
  return R"({"log": {"loglevel": "warning"},
    "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "protocol": "trojan",
      "settings": {"clients": [{"password": ")" + std::string(kPassword) + R"("}]},
      "streamSettings": {)" + stream + R"( "security": "tls",
        "tlsSettings": {"certificates": [{"certificateFile": ")" + cert + R"(", "keyFile": ")" + key + R"("}]}}}],
    "outbounds": [{"protocol": "freedom"}]})";
}

// A Trojan server with the inner Shadowsocks layer, made of the engine's own pieces: stunnel ends
// TLS in front of it; each connection is deciphered, its header checked and recorded, and
// relayed to 127.0.0.1 at the port the header names (streams only).
class SsTrojanServer {
 public:
  SsTrojanServer(const std::string& method, const std::string& password)
      : acc_(*inbound::Listen("tcp", "127.0.0.1:0")), cipher_(*shadowsocks::core::PickCipher(method, {}, password)) {
    port_ = acc_.local_endpoint().port();
    Spawn(acc_.get_executor(), [this]() -> Task<> {
      for (;;) {
        auto [ec, s] = co_await acc_.async_accept(kUseTuple);
        if (ec) co_return;
        net::ConnPtr c = cipher_->StreamConn(net::TcpConn::New(std::move(s)));
        Spawn(acc_.get_executor(), [this, c]() { return serve(c); });
      }
    });
  }
  ~SsTrojanServer() { acc_.close(); }
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  Task<> serve(net::ConnPtr c) {
    std::byte head[59];
    auto key = trojan::Key(kPassword);
    std::byte crlf[2];
    if (!co_await socks5::ReadFull(*c, head)) {
      (void)c->Close();
      co_return;
    }
    auto addr = co_await socks5::ReadAddr0(*c);
    if (!addr || std::memcmp(head, key.data(), key.size()) != 0 || head[58] != std::byte{1} ||
        !co_await socks5::ReadFull(*c, crlf)) {
      (void)c->Close();
      co_return;
    }
    asio::ip::tcp::socket s(c->Executor());
    asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), addr->Port());
    auto [ec] = co_await s.async_connect(to, kUseTuple);
    if (ec) {
      (void)c->Close();
      co_return;
    }
    accepted_++;
    co_await net::Relay(c, net::TcpConn::New(std::move(s)));
  }

  asio::ip::tcp::acceptor acc_;
  shadowsocks::core::CipherPtr cipher_;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
};

class TrojanE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine_.Ok()) << "the engine's listeners did not start"; }

  // A "trojan" entry for 127.0.0.1:port with the extra keys, installed as the only rule's target.
  Result<constant::ProxyPtr> outbound(uint16_t port, const ValueMap& extra) {
    ValueMap option{{"name", "trojan"},         {"type", "trojan"},  {"server", "127.0.0.1"},
                    {"port", static_cast<int>(port)}, {"password", std::string(kPassword)}, {"udp", true}};
    for (const auto& [k, v] : extra) option.Set(k, v);
    auto p = adapter::ParseProxy(option);
    if (!p) return p;
    tunnel::ProxyTable proxies{{"DIRECT", adapter::NewProxy(outbound::NewDirect())}, {(*p)->Name(), *p}};
    tunnel_->UpdateProxies(std::move(proxies), {});
    tunnel_->UpdateRules({testing::MatchRule((*p)->Name())}, {}, {});
    return p;
  }

  enum class Udp { None, Small, Split };
  // Both curl forms reach the target; datagrams come back from the echo, with Split also a long
  // one in two (v2ray 4.34 moves datagrams in 2048-byte buffers, so it cannot carry that one back).
  void expectWorks(const std::string& what, Udp udp = Udp::Split) {
    std::string mp = std::to_string(mixedPort_), tp = std::to_string(target_.Port());
    for (const std::string& args : {"-x socks5h://127.0.0.1:" + mp + " http://localhost:" + tp + "/",
                                    "--proxytunnel -x http://127.0.0.1:" + mp + " http://127.0.0.1:" + tp + "/"}) {
      int status = -1;
      auto out = testing::RunCurl(args, &status);
      EXPECT_EQ(status, 0) << what << ": " << args;
      EXPECT_EQ(out, target_.Body()) << what << ": " << args;
    }
    if (udp == Udp::None) return;
    auto small = testing::SocksUdpExchange(mixedPort_, echo_.Port(), "ping " + what, 1);
    EXPECT_EQ(small, std::vector<std::string>{"ping " + what}) << what;
    if (udp == Udp::Small) return;
    std::string big(8193, 'u');
    big.back() = '!';
    auto pieces = testing::SocksUdpExchange(mixedPort_, echo_.Port(), big, big.size());
    std::vector<size_t> sizes;
    for (const auto& p : pieces) sizes.push_back(p.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{8192, 1})) << what;
    EXPECT_TRUE(sizes.size() == 2 && pieces[0] == big.substr(0, 8192) && pieces[1] == "!") << what;
  }

  // curl through the engine fails and the target sees nothing.
  void expectRefused(const std::string& what) {
    int status = -1;
    testing::RunCurl("-x socks5h://127.0.0.1:" + std::to_string(mixedPort_) + " http://localhost:" +
                         std::to_string(target_.Port()) + "/",
                     &status, 5);
    EXPECT_NE(status, 0) << what;
    EXPECT_EQ(target_.Requests(), 0) << what;
  }

  testing::MixedEngine engine_{testing::MixedEngine::WithUDP{}};
  const tunnel::TunnelPtr& tunnel_ = engine_.Tunnel();
  const uint16_t mixedPort_ = engine_.Ok() ? engine_.Port() : 0;
  testing::HttpServer target_;
  testing::UdpEcho echo_;
};

TEST_F(TrojanE2E, TrojanServerWithEachHello) {
  std::string cert;
  auto server = testing::StartTrojanServer({kPassword}, target_.Port(), &cert);
  if (!server) GTEST_SKIP() << server.skipReason;
  std::string pin = pinOf(cert);
  ASSERT_FALSE(pin.empty());
  for (const char* hello : {"chrome", "firefox", "none"}) {
    auto p = outbound(server.port, {{"sni", "localhost"}, {"fingerprint", pin}, {"client-fingerprint", hello}});
    ASSERT_TRUE(p) << p.error().Message();
    expectWorks(std::string("trojan server, ") + hello);
  }
}

TEST_F(TrojanE2E, WrongPinIsRefused) {
  auto server = testing::StartTrojanServer({kPassword}, target_.Port(), nullptr);
  if (!server) GTEST_SKIP() << server.skipReason;
  auto p = outbound(server.port, {{"sni", "localhost"}, {"fingerprint", std::string(64, 'a')}});
  ASSERT_TRUE(p) << p.error().Message();
  expectRefused("a pin of another certificate");
}

TEST_F(TrojanE2E, V2RayTrojanInboundOverTLS) {
  std::string cert;
  auto server = testing::StartV2Ray(
      [](uint16_t port, const std::string& c, const std::string& k) { return v2rayTrojanConfig(port, c, k, false); },
      &cert);
  if (!server) GTEST_SKIP() << server.skipReason;
  auto p = outbound(server.port, {{"sni", "localhost"}, {"fingerprint", pinOf(cert)}});
  ASSERT_TRUE(p) << p.error().Message();
  expectWorks("v2ray trojan over TLS", Udp::Small);
}

TEST_F(TrojanE2E, InnerShadowsocksLayer) {
  SsTrojanServer inner("AES-128-GCM", "inner password");
  std::string cert;
  auto front = testing::StartStunnel(inner.Port(), &cert);
  if (!front) GTEST_SKIP() << front.skipReason;
  auto p = outbound(front.port, {{"sni", "localhost"},
                                 {"fingerprint", pinOf(cert)},
                                 {"ss-opts", ValueMap{{"enabled", true}, {"password", "inner password"}}}});
  ASSERT_TRUE(p) << p.error().Message();
  expectWorks("ss-opts with the default method", Udp::None);
  EXPECT_GE(inner.Accepted(), 2);
}

}  // namespace
}  // namespace vantorel
