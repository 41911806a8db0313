// The Trojan outbound against real servers on loopback: Debian's trojan (run_type server) and
// v2ray's trojan inbound, over TLS and over WebSocket+TLS. curl goes through the engine's mixed
// port to a local HTTP server, and datagrams go through its SOCKS5 UDP relay to a UDP echo (one of
// 8193 bytes leaves as two packets, 8192 + 1, and comes back as two datagrams). The inner
// Shadowsocks layer (`ss-opts`), which neither server has, runs against a small Trojan server of
// our own (and so does the gRPC tunnel, which v2ray 4.34 lacks).

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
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
#include "component/ca/test_certs.h"
#include "component/http/h2conn.h"
#include "component/tls/conn.h"
#include "component/tls/server.h"
#include "inbound/listen.h"
#include "protocol/shadowsocks/core/cipher.h"
#include "protocol/trojan/trojan.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"
#include "tests/support/tunnel_doubles.h"
#include "transport/socks5/socks5.h"
#include "transport/v2ray/gun.h"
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
    "inbounds": [{"listen": "127.0.0.1", "port": )" +
         std::to_string(port) + R"(, "protocol": "trojan",
      "settings": {"clients": [{"password": ")" +
         std::string(kPassword) + R"("}]},
      "streamSettings": {)" +
         stream + R"( "security": "tls",
        "tlsSettings": {"certificates": [{"certificateFile": ")" +
         cert + R"(", "keyFile": ")" + key + R"("}]}}}],
    "outbounds": [{"protocol": "freedom"}]})";
}

// A Trojan server of our own for what neither Debian server has (the inner Shadowsocks layer,
// the gRPC tunnel), made of the engine's pieces: its TLS server (a certificate for localhost and
// 127.0.0.1, pinned by the client), optionally an HTTP/2 connection with the gRPC tunnel handler
// (service "trojan-svc"), optionally the inner cipher; then the header is checked and recorded,
// and the stream is relayed to 127.0.0.1 at the port it names (connect only).
class OwnTrojanServer {
 public:
  struct Options {
    std::string ssMethod, ssPassword;  // empty: no inner layer
    bool grpc = false;
  };
  explicit OwnTrojanServer(Options o) : s_(std::make_shared<State>()) {
    auto& acc = s_->acc;
    port_ = acc.local_endpoint().port();
    if (!o.ssMethod.empty()) s_->cipher = *shadowsocks::core::PickCipher(o.ssMethod, {}, o.ssPassword);
    auto kp = std::make_shared<ca::KeyPair>();
    kp->Certificate = {s_->cert.cert};
    kp->Leaf = s_->cert.cert;
    kp->PrivateKey = s_->cert.key;
    auto sc = std::make_shared<tls::ServerConfig>();
    sc->Certificate = kp;
    sc->NextProtos = {o.grpc ? "h2" : "http/1.1"};
    // Tasks hold the state, so a connection that outlives the server touches nothing freed.
    Spawn(acc.get_executor(), [s = s_, sc, grpc = o.grpc]() -> Task<> {
      for (;;) {
        auto [ec, sock] = co_await s->acc.async_accept(kUseTuple);
        if (ec) co_return;
        net::ConnPtr raw = net::TcpConn::New(std::move(sock));
        Spawn(s->acc.get_executor(), [s, sc, raw, grpc]() { return accept(s, sc, raw, grpc); });
      }
    });
  }
  ~OwnTrojanServer() { s_->acc.close(); }
  uint16_t Port() const { return port_; }
  std::string Pin() const { return ca::CalculateFingerprint(s_->cert.der); }
  int Served() const { return s_->served.load(); }
  // "<command> <name|ip> <address>" of every header read, in order.
  std::vector<std::string> Headers() const {
    std::lock_guard lk(s_->mu);
    return s_->headers;
  }

 private:
  struct State {
    asio::ip::tcp::acceptor acc{*inbound::Listen("tcp", "127.0.0.1:0")};
    ca::testing::TestCert cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
    shadowsocks::core::CipherPtr cipher;
    std::atomic<int> served{0};
    std::mutex mu;
    std::vector<std::string> headers;
  };

  static Task<> accept(std::shared_ptr<State> s, std::shared_ptr<tls::ServerConfig> sc, net::ConnPtr raw, bool grpc) {
    auto tc = std::make_shared<tls::Conn>(raw, sc);
    if (!co_await tc->HandshakeContext(Context::Background())) {
      (void)raw->Close();
      co_return;
    }
    if (!grpc) co_return co_await serve(s, tc);
    auto srv =
        http::NewH2ServerConn(tc, v2ray::gun::ServerOptions(),
                              v2ray::gun::NewServerHandler("trojan-svc", [s](net::ConnPtr c) { return serve(s, c); }));
    if (!srv) co_return;
    (void)co_await (*srv)->Serve(Context::Background());
  }

  static Task<> serve(std::shared_ptr<State> s, net::ConnPtr c) {
    if (s->cipher) c = s->cipher->StreamConn(c);
    std::byte head[59];
    auto key = trojan::Key(kPassword);
    std::byte crlf[2];
    if (!co_await socks5::ReadFull(*c, head)) {
      (void)c->Close();
      co_return;
    }
    auto addr = co_await socks5::ReadAddr0(*c);
    if (!addr || std::memcmp(head, key.data(), key.size()) != 0 || !co_await socks5::ReadFull(*c, crlf)) {
      (void)c->Close();
      co_return;
    }
    {
      std::lock_guard lk(s->mu);
      s->headers.push_back(std::to_string(int(head[58])) + " " +
                           (addr->Type() == socks5::AtypDomainName ? "name " : "ip ") + addr->String());
    }
    if (head[58] != std::byte{1}) {
      (void)c->Close();
      co_return;
    }
    asio::ip::tcp::socket sock(c->Executor());
    asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), addr->Port());
    auto [ec] = co_await sock.async_connect(to, kUseTuple);
    if (ec) {
      (void)c->Close();
      co_return;
    }
    s->served++;
    co_await net::Relay(c, net::TcpConn::New(std::move(sock)));
  }

  std::shared_ptr<State> s_;
  uint16_t port_ = 0;
};

class TrojanE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine_.Ok()) << "the engine's listeners did not start"; }

  // A "trojan" entry for 127.0.0.1:port with the extra keys, installed as the only rule's target.
  Result<constant::ProxyPtr> outbound(uint16_t port, const ValueMap& extra) {
    ValueMap option{{"name", "trojan"},
                    {"type", "trojan"},
                    {"server", "127.0.0.1"},
                    {"port", static_cast<int>(port)},
                    {"password", std::string(kPassword)},
                    {"udp", true}};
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
    testing::RunCurl("-x socks5h://127.0.0.1:" + std::to_string(mixedPort_) +
                         " http://localhost:" + std::to_string(target_.Port()) + "/",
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

TEST_F(TrojanE2E, V2RayTrojanInboundOverWebSocketAndTLS) {
  std::string cert;
  auto server = testing::StartV2Ray(
      [](uint16_t port, const std::string& c, const std::string& k) { return v2rayTrojanConfig(port, c, k, true); },
      &cert);
  if (!server) GTEST_SKIP() << server.skipReason;
  for (const char* hello : {"chrome", "none"}) {
    auto p = outbound(server.port, {{"sni", "localhost"},
                                    {"fingerprint", pinOf(cert)},
                                    {"client-fingerprint", hello},
                                    {"network", "ws"},
                                    {"ws-opts", ValueMap{{"path", "/tj"}}}});
    ASSERT_TRUE(p) << p.error().Message();
    expectWorks(std::string("v2ray trojan over WebSocket+TLS, ") + hello, Udp::Small);
  }
}

TEST_F(TrojanE2E, InnerShadowsocksLayer) {
  struct Case {
    const char* method;  // as the entry names it; empty: the default, AES-128-GCM
    const char* serverMethod;
  } cases[] = {
      {"", "AES-128-GCM"}, {"chacha20-ietf-poly1305", "chacha20-ietf-poly1305"}, {"aes-256-cfb", "aes-256-cfb"}};
  for (const auto& c : cases) {
    OwnTrojanServer server({.ssMethod = c.serverMethod, .ssPassword = "inner password"});
    ValueMap ss{{"enabled", true}, {"password", "inner password"}};
    if (*c.method) ss.Set("method", Value(std::string(c.method)));
    auto p = outbound(server.Port(), {{"sni", "localhost"}, {"fingerprint", server.Pin()}, {"ss-opts", ss}});
    ASSERT_TRUE(p) << p.error().Message();
    expectWorks(std::string("ss-opts ") + c.serverMethod, Udp::None);
    EXPECT_EQ(server.Served(), 2) << c.serverMethod;
  }
}

// A UDP flow names its destination's host in the header even when the IP is known; each packet
// then carries its own address.
TEST_F(TrojanE2E, UdpHeaderNamesTheHost) {
  OwnTrojanServer server({});
  auto p = outbound(server.Port(), {{"sni", "localhost"}, {"fingerprint", server.Pin()}});
  ASSERT_TRUE(p) << p.error().Message();
  asio::io_context io;
  auto r = net::nettest::RunTask(io, [&]() -> Task<Result<void>> {
    constant::Metadata m;
    m.NetWork = constant::NetWork::UDP;
    m.Host = "localhost";
    m.DstIP = *IPAddr::Parse("127.0.0.1");
    m.DstPort = 53;
    auto pc = co_await (*p)->ListenPacketContext(Context::Background(), m);
    if (!pc) co_return Fail(pc.error());
    (void)(*pc)->Close();
    co_return Result<void>{};
  });
  ASSERT_TRUE(r) << r.error().Message();
  for (int i = 0; i < 100 && server.Headers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.Headers(), std::vector<std::string>{"3 name localhost:53"});
}

TEST_F(TrojanE2E, GrpcTunnel) {
  OwnTrojanServer server({.grpc = true});
  auto p = outbound(server.Port(), {{"sni", "localhost"},
                                    {"fingerprint", server.Pin()},
                                    {"network", "grpc"},
                                    {"grpc-opts", ValueMap{{"grpc-service-name", "trojan-svc"}}}});
  ASSERT_TRUE(p) << p.error().Message();
  expectWorks("gRPC", Udp::None);
  EXPECT_EQ(server.Served(), 2);
}

}  // namespace
}  // namespace vantorel
