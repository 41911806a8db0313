// The VLESS outbound against v2ray 4.34's VLESS inbound (decryption "none") over plain TCP, TLS,
// WebSocket+TLS and HTTP/2+TLS: curl through the engine's mixed port to a local HTTP server, and
// datagrams to a UDP echo in every encoding the inbound speaks. What 4.34 does not speak (the
// packet-address encoding, XHTTP) runs against the test-side VLESS server, over our TLS server
// or behind our XHTTP handler.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adapter/outbound/direct.h"
#include "adapter/parser.h"
#include "adapter/proxy.h"
#include "common/asio.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "common/utils/uuid.h"
#include "component/ca/fingerprint.h"
#include "component/ca/test_certs.h"
#include "component/tls/conn.h"
#include "component/tls/server.h"
#include "frame/reality.h"
#include "protocol/vless/encryption/encryption.h"
#include "protocol/vless/outbound.h"
#include "protocol/vless/packet.h"
#include "protocol/vless/vision/vision.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"
#include "tests/support/reality_keys.h"
#include "tests/support/tunnel_doubles.h"
#include "tests/support/vless_server.h"
#include "tests/support/xhttp_server.h"
#include "tunnel/tunnel.h"

namespace vantorel {
namespace {

using structure::Value;
using structure::ValueMap;

constexpr const char* kUUID = "27848739-7e62-4138-9fd3-098a63964b6b";

// v2ray's VLESS inbound; transport "tcp" (plain), "tls", "ws" (with TLS) or "h2" (with TLS).
std::string v2rayVlessConfig(uint16_t port, const std::string& cert, const std::string& key, const std::string& t) {
  std::string tls = R"("security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" + cert +
                    R"(", "keyFile": ")" + key + R"("}]})";
  std::string stream = t == "tcp"   ? R"("network": "tcp")"
                       : t == "tls" ? R"("network": "tcp", )" + tls
                       : t == "ws"
                           ? R"("network": "ws", "wsSettings": {"path": "/vl"}, )" + tls
                           : R"("network": "http", "httpSettings": {"path": "/h2", "host": ["localhost"]}, )" + tls;
  return R"({"log": {"loglevel": "warning"},
    "inbounds": [{"listen": "127.0.0.1", "port": )" +
         std::to_string(port) + R"(, "protocol": "vless",
      "settings": {"clients": [{"id": ")" +
         kUUID + R"("}], "decryption": "none"},
      "streamSettings": {)" +
         stream + R"(}}],
    "outbounds": [{"protocol": "freedom"}]})";
}

// The keys of TLS to a server with a certificate for localhost: pinned when a pin is given,
// else unchecked (v2ray's certificate is made by the peer helper).
ValueMap tlsKeys(const std::string& pin) {
  ValueMap m{{"tls", true}, {"servername", std::string("localhost")}};
  if (pin.empty())
    m.Set("skip-cert-verify", Value(true));
  else
    m.Set("fingerprint", Value(pin));
  return m;
}

class VlessE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine_.Ok()) << "the engine's listeners did not start"; }

  // A "vless" entry for 127.0.0.1:port with the extra keys, installed as the only rule's target.
  constant::ProxyPtr install(uint16_t port, const ValueMap& extra) {
    ValueMap option{{"name", "vless"},
                    {"type", "vless"},
                    {"server", "127.0.0.1"},
                    {"port", static_cast<int>(port)},
                    {"uuid", std::string(kUUID)},
                    {"udp", true}};
    for (const auto& [k, v] : extra) option.Set(k, v);
    auto p = adapter::ParseProxy(option);
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return nullptr;
    tunnel_->UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}, {(*p)->Name(), *p}}, {});
    tunnel_->UpdateRules({testing::MatchRule((*p)->Name())}, {}, {});
    return *p;
  }

  // curl through the mixed port, as SOCKS5 with a name and as an HTTP CONNECT to an IP.
  void expectCurl(const std::string& what) {
    std::string mp = std::to_string(engine_.Port()), tp = std::to_string(target_.Port());
    for (const std::string& args : {"-x socks5h://127.0.0.1:" + mp + " http://localhost:" + tp + "/",
                                    "--proxytunnel -x http://127.0.0.1:" + mp + " http://127.0.0.1:" + tp + "/"}) {
      int status = -1;
      EXPECT_EQ(testing::RunCurl(args, &status), target_.Body()) << what << ": " << args;
      EXPECT_EQ(status, 0) << what << ": " << args;
    }
  }

  // curl through the mixed port fails.
  void expectRefused() {
    int status = -1;
    testing::RunCurl("-x socks5h://127.0.0.1:" + std::to_string(engine_.Port()) +
                         " http://localhost:" + std::to_string(target_.Port()) + "/",
                     &status, 5);
    EXPECT_NE(status, 0);
  }

  // A datagram to the echo through the mixed port's SOCKS5 UDP relay: the flow has a source, so
  // an XUDP flow carries a non-zero global id.
  std::vector<std::string> socksEcho(const std::string& payload) {
    return testing::SocksUdpExchange(engine_.Port(), echo_.Port(), payload, payload.size());
  }

  // A datagram to the echo straight through the adapter, with a flow of no source (so XUDP's
  // global id is zero); empty when nothing came back within 5 s.
  std::string adapterEcho(const constant::ProxyPtr& p, const std::string& payload) {
    asio::io_context io;
    auto r = net::nettest::RunTask(io, [&]() -> Task<Result<std::string>> {
      constant::Metadata m;
      m.NetWork = constant::NetWork::UDP;
      m.DstIP = *IPAddr::Parse("127.0.0.1");
      m.DstPort = echo_.Port();
      auto pc = co_await p->ListenPacketContext(Context::Background(), m);
      if (!pc) co_return Fail(pc.error());
      auto conn = *pc;
      auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::seconds(5));
      timer->async_wait([conn](error_code ec) {
        if (!ec) (void)conn->Close();
      });
      auto to = NetAddr::Udp(AddrPort{m.DstIP, m.DstPort});
      auto w = co_await conn->WriteTo(net::nettest::Bytes(payload), to);
      if (!w) co_return Fail(w.error());
      auto got = co_await conn->WaitReadFrom();
      timer->cancel();
      (void)conn->Close();
      if (!got) co_return Fail(got.error());
      co_return net::nettest::Str(got->data.Bytes());
    });
    return r ? *r : "";
  }

  testing::MixedEngine engine_{testing::MixedEngine::WithUDP{}};
  const tunnel::TunnelPtr& tunnel_ = engine_.Tunnel();
  testing::HttpServer target_;
  testing::UdpEcho echo_;
};

// One v2ray per transport; for each, TCP both ways through the mixed port, then UDP as XUDP with a
// zero and with a non-zero global id (4.34 reads the id's 8 bytes as the end of the frame's
// metadata and answers both: checked once here).
TEST_F(VlessE2E, V2RayInboundEveryTransport) {
  struct Case {
    std::string transport;
    ValueMap keys;  // beside the TLS keys
  } cases[] = {
      {"tcp", {}},
      {"tls", {}},
      {"ws", {{"network", std::string("ws")}, {"ws-opts", ValueMap{{"path", std::string("/vl")}}}}},
      {"h2",
       {{"network", std::string("h2")},
        {"h2-opts",
         ValueMap{{"path", std::string("/h2")}, {"host", std::vector<Value>{Value(std::string("localhost"))}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    auto server = testing::StartV2Ray([&](uint16_t port, const std::string& cf, const std::string& kf) {
      return v2rayVlessConfig(port, cf, kf, c.transport);
    });
    if (!server) GTEST_SKIP() << server.skipReason;
    ValueMap keys = c.transport == "tcp" ? ValueMap{} : tlsKeys("");
    for (const auto& [k, v] : c.keys) keys.Set(k, v);
    auto p = install(server.port, keys);
    ASSERT_TRUE(p);
    expectCurl(c.transport);
    EXPECT_EQ(socksEcho("ping " + c.transport), std::vector<std::string>{"ping " + c.transport});
    EXPECT_EQ(adapterEcho(p, "zero id " + c.transport), "zero id " + c.transport);
  }
}

// Plain VLESS UDP (command 2), which no entry selects (XUDP or the packet-address encoding always
// wins), straight over the wire format; and the packet-address encoding, which 4.34 does not
// speak: it takes the special name for a host to dial, so nothing comes back (checked once).
TEST_F(VlessE2E, V2RayCommand2AndPacketAddress) {
  auto server = testing::StartV2Ray([](uint16_t port, const std::string& cf, const std::string& kf) {
    return v2rayVlessConfig(port, cf, kf, "tcp");
  });
  if (!server) GTEST_SKIP() << server.skipReason;
  asio::io_context io;
  auto got = net::nettest::RunTask(io, [&]() -> Task<Result<std::vector<size_t>>> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), server.port}, kUseTuple);
    if (ec) co_return Fail(Error::New(ec.message()));
    vless::Client client;
    auto id = utils::UUIDMap(kUUID);
    std::memcpy(client.id.data(), id.data, 16);
    NetAddr echo = NetAddr::Udp(*AddrPort::Parse("127.0.0.1:" + std::to_string(echo_.Port())));
    auto dst = vless::DstAddrOf(echo, true, false);
    if (!dst) co_return Fail(dst.error());
    auto c = vless::NewConn(net::TcpConn::New(std::move(s)), client, *dst);
    if (!c) co_return Fail(c.error());
    vless::PacketConn pc(*c, echo);
    std::vector<size_t> sizes;
    for (size_t n : {1, 1400, 0}) {
      std::string d(n, 'd');
      if (auto w = co_await pc.WriteTo(net::nettest::Bytes(d), echo); !w) co_return Fail(w.error());
      if (n == 0) continue;  // the echo has nothing to send back for an empty datagram
      auto p = co_await pc.WaitReadFrom();
      if (!p) co_return Fail(p.error());
      sizes.push_back(p->data.Len());
    }
    (void)pc.Close();
    co_return sizes;
  });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<size_t>{1, 1400}));

  auto p = install(server.port, {{"packet-encoding", std::string("packet")}});
  ASSERT_TRUE(p);
  EXPECT_EQ(adapterEcho(p, "packet address"), "");
}

// Options of the test-side server for our user (with flow) behind our TLS server, with a
// certificate for localhost (its pin in *pin).
testing::VlessServer::Options tlsServerOptions(const std::string& flow, std::string* pin) {
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  *pin = ca::CalculateFingerprint(cert.der);
  auto kp = std::make_shared<ca::KeyPair>();
  kp->Certificate = {cert.cert};
  kp->Leaf = cert.cert;
  kp->PrivateKey = cert.key;
  auto sc = std::make_shared<tls::ServerConfig>();
  sc->Certificate = kp;
  testing::VlessServer::Options o;
  o.users = {testing::VlessServer::UserOf(kUUID, flow)};
  o.accept = testing::VlessServer::TLSAccept(sc);
  o.vision = &vless::vision::NewConn;
  return o;
}

// The test-side server behind our TLS server: TCP, and UDP in the packet-address encoding and as
// XUDP, as the server saw them.
TEST_F(VlessE2E, TestServerOverOurTLS) {
  std::string pin;
  testing::VlessServer server(tlsServerOptions("", &pin));
  ASSERT_NE(server.Port(), 0);

  for (const char* encoding : {"packet", "xudp"}) {
    ValueMap keys = tlsKeys(pin);
    keys.Set("packet-encoding", Value(std::string(encoding)));
    auto p = install(server.Port(), keys);
    ASSERT_TRUE(p);
    EXPECT_EQ(socksEcho(std::string("via ") + encoding), std::vector<std::string>{std::string("via ") + encoding});
  }
  expectCurl("test server");
  auto echo = "127.0.0.1:" + std::to_string(echo_.Port());
  auto requests = server.Requests();
  ASSERT_GE(requests.size(), 4u) << ::testing::PrintToString(server.Errors());
  EXPECT_EQ(requests[0], "udp sp.packet-addr.v2fly.arpa:443");
  EXPECT_EQ(requests[1], "mux");
  EXPECT_EQ(requests[2], "mux udp " + echo);
  EXPECT_EQ(requests[3], "tcp localhost:" + std::to_string(target_.Port()));
}

// The Vision flow over our TLS server: plain HTTP inside, so padding ends without the direct
// switch; and a UDP flow (XUDP) through the same flow.
TEST_F(VlessE2E, VisionOverOurTLS) {
  std::string pin;
  testing::VlessServer server(tlsServerOptions(std::string(vless::kFlowVision), &pin));
  ASSERT_NE(server.Port(), 0);
  ValueMap keys = tlsKeys(pin);
  keys.Set("flow", Value(std::string("xtls-rprx-vision")));
  auto p = install(server.Port(), keys);
  ASSERT_TRUE(p);
  expectCurl("vision");
  EXPECT_EQ(socksEcho("vision udp"), std::vector<std::string>{"vision udp"});
  // A client without the flow is refused by a Vision user.
  auto q = install(server.Port(), tlsKeys(pin));
  ASSERT_TRUE(q);
  expectRefused();
}

// VLESS encryption over plain TCP to the test-side server: a two-key chain (X25519, then
// ML-KEM-768) with tickets, so the second connection goes 0-RTT; and an entry with other keys,
// which the server refuses.
TEST_F(VlessE2E, EncryptionToTestServer) {
  auto x = vless::encryption::GenerateX25519Pair();
  auto m = vless::encryption::GenerateMLKEM768Pair();
  auto srv = vless::encryption::NewServer("mlkem768x25519plus.native.600s." + x.serverKey + "." + m.serverKey,
                                          Runtime::Default().Next());
  ASSERT_TRUE(srv && *srv) << (srv ? "" : srv.error().Message());
  testing::VlessServer::Options o;
  o.users = {testing::VlessServer::UserOf(kUUID)};
  o.accept = testing::VlessServer::EncryptionAccept(*srv);
  testing::VlessServer server(std::move(o));
  ASSERT_NE(server.Port(), 0);

  auto p =
      install(server.Port(), {{"encryption", "mlkem768x25519plus.native.0rtt." + x.clientKey + "." + m.clientKey}});
  ASSERT_TRUE(p);
  expectCurl("encryption");
  EXPECT_EQ(socksEcho("encrypted"), std::vector<std::string>{"encrypted"});
  EXPECT_TRUE(server.Errors().empty()) << server.Errors().front();

  auto other = vless::encryption::GenerateX25519Pair();
  auto q =
      install(server.Port(), {{"encryption", "mlkem768x25519plus.native.1rtt." + other.clientKey + "." + m.clientKey}});
  ASSERT_TRUE(q);
  expectRefused();
  EXPECT_FALSE(server.Errors().empty());
  (void)(*srv)->Close();
}

// network "xhttp" to the test-side VLESS server behind our XHTTP handler, in every mode over
// HTTP/2 with TLS, h2c, HTTP/1.1 and HTTP/3 (QUIC): curl both ways and a datagram through XUDP.
TEST_F(VlessE2E, XhttpToTestServer) {
  testing::VlessServer::Options o;
  o.users = {testing::VlessServer::UserOf(kUUID)};
  o.listen = false;
  testing::VlessServer vless(std::move(o));
  struct Case {
    std::string mode;
    bool tls;
    std::string alpn;  // "" none
  };
  const Case cases[] = {
      {"stream-one", true, ""},   {"stream-up", true, ""},           {"packet-up", true, ""},
      {"auto", false, ""},        {"stream-one", false, "http/1.1"}, {"packet-up", true, "http/1.1"},
      {"stream-one", true, "h3"}, {"stream-up", true, "h3"},         {"packet-up", true, "h3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.tls ? " tls " : " plain ") + c.alpn);
    xhttp::Config scfg;
    scfg.Path = "/vx";
    scfg.Host = "localhost";
    xhttp::testing::XhttpTestServer srv(
        scfg, [&vless](net::ConnPtr conn) -> Task<void> { (void)co_await vless.Serve(std::move(conn)); },
        {.TLS = c.tls, .QUIC = c.alpn == "h3"});
    ASSERT_EQ(srv.Error(), "");
    ValueMap keys = c.tls ? tlsKeys("") : ValueMap{{"servername", std::string("localhost")}};
    keys.Set("network", Value(std::string("xhttp")));
    keys.Set("xhttp-opts",
             Value(ValueMap{
                 {"path", std::string("/vx")}, {"mode", c.mode}, {"sc-min-posts-interval-ms", std::string("5")}}));
    if (!c.alpn.empty()) keys.Set("alpn", Value(Value::List{Value(c.alpn)}));
    auto p = install(srv.Port(), keys);
    ASSERT_TRUE(p);
    expectCurl("xhttp " + c.mode);
    EXPECT_EQ(adapterEcho(p, "xhttp udp " + c.mode), "xhttp udp " + c.mode);
    tunnel_->UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
  }
}

// network "xhttp" under REALITY: our client with reality-opts against our handler behind the
// engine's REALITY server side. "auto" must become stream-one with REALITY alone and stream-up
// with download-settings (here to the same handler), so the handler only takes that mode: any
// other choice (packet-up, as without REALITY) is refused and curl fails.
TEST_F(VlessE2E, XhttpUnderReality) {
  testing::VlessServer::Options o;
  o.users = {testing::VlessServer::UserOf(kUUID)};
  o.listen = false;
  testing::VlessServer vless(std::move(o));
  auto [priv, pub] = testing::RealityKeyPair();
  frame::RealityServerConfig rc;
  rc.Dest = "127.0.0.1:" + std::to_string(target_.Port());
  rc.PrivateKey = priv;
  rc.ShortID = {"0a1b"};
  rc.ServerNames = {"localhost"};
  rc.MaxTimeDifference = 60'000'000;
  auto builder = frame::reality::Build(rc, std::make_shared<listener::testutil::DirectTunnel>());
  ASSERT_TRUE(builder) << builder.error().Message();
  struct Case {
    std::string serverMode;
    bool download;
  };
  const Case cases[] = {{"stream-one", false}, {"stream-up", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverMode);
    xhttp::Config scfg;
    scfg.Path = "/vr";
    scfg.Host = "localhost";
    scfg.Mode = c.serverMode;
    xhttp::testing::XhttpTestServer::Options so;
    so.Front = [b = *builder](net::ConnPtr raw) -> Task<Result<net::ConnPtr>> {
      Context bg = Context::Background();
      co_return co_await b->Handshake(bg, std::move(raw));
    };
    xhttp::testing::XhttpTestServer srv(
        scfg, [&vless](net::ConnPtr conn) -> Task<void> { (void)co_await vless.Serve(std::move(conn)); }, so);
    ASSERT_EQ(srv.Error(), "");
    ValueMap xo{{"path", std::string("/vr")}, {"mode", std::string("auto")}};
    if (c.download) {
      xo.Set("download-settings",
             Value(ValueMap{{"server", std::string("127.0.0.1")}, {"port", static_cast<int>(srv.Port())}}));
    }
    ValueMap keys{{"tls", true},
                  {"servername", std::string("localhost")},
                  {"client-fingerprint", std::string("chrome")},
                  {"reality-opts", Value(ValueMap{{"public-key", pub}, {"short-id", std::string("0a1b")}})},
                  {"network", std::string("xhttp")},
                  {"xhttp-opts", Value(xo)}};
    auto p = install(srv.Port(), keys);
    ASSERT_TRUE(p);
    expectCurl("xhttp reality " + c.serverMode);
    EXPECT_EQ(adapterEcho(p, "xhttp reality udp"), "xhttp reality udp");
    tunnel_->UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
  }
}

}  // namespace
}  // namespace vantorel
