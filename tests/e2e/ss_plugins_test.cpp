// The Shadowsocks outbound's plug-in transports end to end: v2ray-plugin against Debian's
// ss-v2ray-plugin in front of ss-server (WebSocket, and WebSocket over TLS, with Mux.Cool) and
// without Mux.Cool against our WebSocket server half,
// ShadowTLS versions 1 to 3 through a test-side ShadowTLS server in front of `openssl s_server`
// (a wrong password stays with the real TLS server), and gost-plugin against a test-side server made of the engine's
// WebSocket server half and smux server session in front of ss-server. Each is checked with curl through the mixed port
// and a bulk body compared by SHA-256.

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "adapter/parser.h"
#include "common/net/buffered_conn.h"
#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "inbound/listen.h"
#include "protocol/shadowsocks/restls/restls.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"
#include "tests/support/shadowtls_server.h"
#include "tests/support/sockets.h"
#include "transport/smux/smux.h"
#include "transport/v2ray/websocket.h"

namespace vantorel {
namespace {

std::string sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

std::string bulkBody() {
  std::string s(3 << 20, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = char(x >> 24);
  }
  return s;
}

// The gost-plugin's server side for the test: a WebSocket upgrade on any path, then (with mux) a
// smux server session whose streams each go to 127.0.0.1:target; without mux the WebSocket
// stream goes there itself.
class GostWebsocketBridge {
 public:
  GostWebsocketBridge(uint16_t target, bool mux) : s_(std::make_shared<State>()) {
    auto acc = inbound::Listen("tcp", "127.0.0.1:0");
    if (!acc) return;
    s_->acc.emplace(std::move(*acc));
    port_ = s_->acc->local_endpoint().port();
    Spawn(s_->acc->get_executor(), [s = s_, target, mux]() -> Task<> {
      for (;;) {
        auto [ec, sock] = co_await s->acc->async_accept(kUseTuple);
        if (ec) co_return;
        net::ConnPtr c = net::TcpConn::New(std::move(sock));
        Spawn(s->acc->get_executor(), [c, target, mux]() -> Task<> {
          auto b = net::NewBufferedConn(c);
          auto req = co_await v2ray::ReadRequestHead(*b);
          if (!req) co_return (void) c->Close();
          auto ws = co_await v2ray::StreamUpgradedWebsocketConn(b, *req);
          if (!ws) co_return (void) c->Close();
          if (!mux) co_return co_await relayTo(*ws, target);
          auto session = smux::Session::Server(*ws);
          for (;;) {
            auto st = co_await session->AcceptStream();
            if (!st) break;
            Spawn(session->Executor(), [st = *st, target]() -> Task<> { co_await relayTo(st, target); });
          }
          (void)session->Close();
        });
      }
    });
  }
  ~GostWebsocketBridge() {
    if (s_->acc) asio::post(s_->acc->get_executor(), [s = s_] { s->acc->close(); });
  }
  uint16_t Port() const { return port_; }

 private:
  static Task<> relayTo(net::ConnPtr in, uint16_t target) {
    asio::ip::tcp::socket sock(in->Executor());
    auto [ec] = co_await sock.async_connect({asio::ip::address_v4::loopback(), target}, kUseTuple);
    if (ec) co_return (void) in->Close();
    co_await net::Relay(in, net::TcpConn::New(std::move(sock)));
  }
  struct State {
    std::optional<asio::ip::tcp::acceptor> acc;
  };
  std::shared_ptr<State> s_;
  uint16_t port_ = 0;
};

class SsPluginsE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine_.Ok()) << "the engine's listeners did not start"; }

  Result<constant::ProxyPtr> outbound(uint16_t port, const std::string& plugin, structure::ValueMap opts) {
    structure::ValueMap option{{"name", "ss-" + plugin}, {"type", "ss"},
                               {"server", "127.0.0.1"},  {"port", static_cast<int>(port)},
                               {"cipher", kMethod},      {"password", std::string(kPassword)}};
    option.Set("plugin", structure::Value(plugin));
    option.Set("plugin-opts", structure::Value(std::move(opts)));
    auto p = adapter::ParseProxy(option);
    if (p) engine_.RouteAllTo(*p);
    return p;
  }

  // curl reaches the small target and the bulk target, whose body arrives whole.
  void expectWorks(const std::string& what) {
    int status = -1;
    auto out = testing::CurlThroughSocks(engine_.Port(), target_.Port(), &status);
    EXPECT_EQ(status, 0) << what;
    EXPECT_EQ(out, target_.Body()) << what;
    out = testing::RunCurl("--proxytunnel -x http://127.0.0.1:" + std::to_string(engine_.Port()) +
                               " http://127.0.0.1:" + std::to_string(bulk_.Port()) + "/",
                           &status, 60);
    EXPECT_EQ(status, 0) << what;
    EXPECT_EQ(out.size(), bulk_.Body().size()) << what;
    EXPECT_TRUE(sha256(out) == sha256(bulk_.Body())) << what << ": the bulk body differs";
  }

  static constexpr const char* kMethod = "aes-128-gcm";
  static constexpr const char* kPassword = "correct horse battery";
  testing::MixedEngine engine_;
  testing::HttpServer target_;
  testing::HttpServer bulk_{bulkBody()};
};

// The Debian server always reads Mux.Cool (its own client with mux=0 gets no answer either), so
// mux on is checked against it, plain and over TLS, and mux off against our WebSocket server half.
TEST_F(SsPluginsE2E, V2rayPluginAgainstTheDebianServer) {
  for (bool tls : {false, true}) {
    std::string cert;
    auto server = testing::StartSsServerPlugin(kMethod, kPassword, "ss-v2ray-plugin",
                                               "server;path=/ws;host=a.test" + std::string(tls ? ";tls" : ""),
                                               tls ? &cert : nullptr);
    if (!server) GTEST_SKIP() << server.skipReason;
    structure::ValueMap opts{{"mode", "websocket"}, {"path", "/ws"}, {"host", "a.test"}};
    if (tls) {
      opts.Set("tls", structure::Value(true));
      opts.Set("skip-cert-verify", structure::Value(true));
    }
    auto p = outbound(server.port, "v2ray-plugin", opts);  // mux is on by default
    ASSERT_TRUE(p) << p.error().Message();
    expectWorks(tls ? "v2ray-plugin tls mux" : "v2ray-plugin mux");
  }
  auto ss = testing::StartSsServer(kMethod, kPassword);
  if (!ss) GTEST_SKIP() << ss.skipReason;
  GostWebsocketBridge bridge(ss.port, false);
  ASSERT_NE(bridge.Port(), 0);
  auto p = outbound(bridge.Port(), "v2ray-plugin", {{"mode", "websocket"}, {"path", "/ws"}, {"mux", false}});
  ASSERT_TRUE(p) << p.error().Message();
  expectWorks("v2ray-plugin without mux");
}

// A client that sends its request and ends its side: Mux.Cool cannot carry a half-close, so the
// engine ends the stream at once instead of keeping it (and the client's socket, in CLOSE-WAIT)
// until the server's side ends, which a target that keeps its connection open never does.
TEST_F(SsPluginsE2E, V2rayPluginMuxEndsTheStreamOfAClientThatWent) {
  auto server =
      testing::StartSsServerPlugin(kMethod, kPassword, "ss-v2ray-plugin", "server;path=/ws;host=a.test", nullptr);
  if (!server) GTEST_SKIP() << server.skipReason;
  listener::testutil::Server mute([](int c) {
    char b[512];
    while (::recv(c, b, sizeof b, 0) > 0) {
    }
  });
  auto p = outbound(server.port, "v2ray-plugin", {{"mode", "websocket"}, {"path", "/ws"}, {"host", "a.test"}});
  ASSERT_TRUE(p) << p.error().Message();
  for (int i = 0; i < 5; ++i) {
    int fd = listener::testutil::SocksConnect(engine_.Port(), mute.Port());
    ASSERT_GE(fd, 0) << i;
    EXPECT_TRUE(listener::testutil::SendAll(fd, "GET / HTTP/1.1\r\nHost: mute\r\n\r\n"));
    ::shutdown(fd, SHUT_WR);
    // The engine's end arrives at once; without it the read waits out the socket's 10 s time-out.
    EXPECT_TRUE(listener::testutil::PeerClosed(fd)) << i;
    ::close(fd);
  }
}

TEST_F(SsPluginsE2E, GostPluginAgainstOurServerHalves) {
  auto ss = testing::StartSsServer(kMethod, kPassword);
  if (!ss) GTEST_SKIP() << ss.skipReason;
  for (bool mux : {true, false}) {
    GostWebsocketBridge bridge(ss.port, mux);
    ASSERT_NE(bridge.Port(), 0);
    auto p = outbound(bridge.Port(), "gost-plugin", {{"mode", "websocket"}, {"path", "/ws"}, {"mux", mux}});
    ASSERT_TRUE(p) << p.error().Message();
    expectWorks(mux ? "gost-plugin mux" : "gost-plugin");
  }
}

TEST_F(SsPluginsE2E, ShadowTLSThroughTheTestServer) {
  auto ss = testing::StartSsServer(kMethod, kPassword);
  if (!ss) GTEST_SKIP() << ss.skipReason;
  for (int version : {1, 2, 3}) {
    // Versions 1 and 2 watch a TLS 1.2 handshake (version 2's challenge ends with it).
    auto real =
        testing::StartOpensslServer(version == 3 ? std::vector<std::string>{} : std::vector<std::string>{"-tls1_2"});
    if (!real) GTEST_SKIP() << real.skipReason;
    testing::ShadowTLSServer server(version, "shadow pass", real.port, ss.port);
    auto p = outbound(
        server.Port(), "shadow-tls",
        {{"host", "localhost"}, {"password", "shadow pass"}, {"version", version}, {"skip-cert-verify", true}});
    ASSERT_TRUE(p) << p.error().Message();
    expectWorks("shadow-tls v" + std::to_string(version));
    EXPECT_GE(server.Authenticated(), 2) << version;
  }
  // A wrong password: the ShadowTLS server leaves the connection with the real TLS server, whose
  // records carry no tag, and the client gives up; nothing reaches the target.
  auto real = testing::StartOpensslServer({});
  if (!real) GTEST_SKIP() << real.skipReason;
  testing::ShadowTLSServer server(3, "shadow pass", real.port, ss.port);
  auto p = outbound(server.Port(), "shadow-tls",
                    {{"host", "localhost"}, {"password", "wrong"}, {"version", 3}, {"skip-cert-verify", true}});
  ASSERT_TRUE(p) << p.error().Message();
  int before = target_.Requests(), status = -1;
  (void)testing::CurlThroughSocks(engine_.Port(), target_.Port(), &status, 5);
  EXPECT_NE(status, 0);
  EXPECT_EQ(target_.Requests(), before);
  EXPECT_GE(server.Hijacked(), 1);
  EXPECT_EQ(server.Authenticated(), 0);
}

// The Restls glue: without a client the dial says so; with a (fake) client installed it gets the
// configuration the outbound made, and its error comes back wrapped.
TEST_F(SsPluginsE2E, RestlsGlue) {
  auto dial = [&](const constant::ProxyPtr& p) {
    constant::Metadata m;
    m.Host = "example.test";
    m.DstPort = 80;
    asio::io_context io;
    return net::nettest::RunTask(
        io, [&]() -> Task<Result<constant::ConnPtr>> { co_return co_await p->DialContext(Context::Background(), m); });
  };
  std::string addr = "127.0.0.1:" + std::to_string(target_.Port());
  auto p = outbound(target_.Port(), "restls", {{"host", "a.test"}, {"password", "p"}, {"version-hint", "TLS12"}});
  ASSERT_TRUE(p) << p.error().Message();
  auto r = dial(*p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ss " + addr + " plugin restls: not built yet (protocol unpublished)");

  struct Fake final : restls::Client {
    Task<Result<net::ConnPtr>> Handshake(const Context&, net::ConnPtr, const restls::Config& c) override {
      seen = c;
      co_return Fail(Error::New("fake handshake failed"));
    }
    restls::Config seen;
  };
  auto fake = std::make_shared<Fake>();
  restls::InstallClient(fake);
  r = dial(*p);
  restls::InstallClient(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), addr + " (restls) connect error: fake handshake failed");
  EXPECT_EQ(fake->seen.Host, "a.test");
  EXPECT_TRUE(fake->seen.TLS12);
  EXPECT_EQ(fake->seen.Script, restls::kDefaultScript);
  EXPECT_EQ(fake->seen.ClientID, "chrome");
  EXPECT_EQ(fake->seen.ClientVersion, "106");
}

}  // namespace
}  // namespace vantorel
