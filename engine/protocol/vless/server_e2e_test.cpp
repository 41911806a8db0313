// The VLESS server end to end: v2ray 4.34 as its client (tcp+tls and ws+tls, mux on and off, TCP
// and UDP), and our own outbound with Vision over TLS, with VLESS encryption and over XHTTP (a
// client's half-close through each XHTTP mode as well).

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "component/ca/test_certs.h"
#include "protocol/vless/encryption/encryption.h"
#include "protocol/vless/server.h"
#include "tests/support/curl_upload.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/log_tap.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"
#include "tests/support/sockets.h"
#include "tests/support/v2ray_client.h"
#include "transport/xhttp/server.h"

namespace vantorel::vless::server {
namespace {

constexpr const char* kVeId = "0e7d4b3a-2c1f-4a5e-8b9c-6d7e8f9a0b1c";

VlessServer veRecord(const ca::testing::TestCert& cert) {
  VlessServer rec;
  rec.Enable = true;
  rec.Listen = "127.0.0.1:0";
  rec.Users = {{"alice", kVeId, ""}, {"vision", "vision user", "xtls-rprx-vision"}};
  rec.Certificate = cert.certPEM;
  rec.PrivateKey = cert.keyPEM;
  return rec;
}

Result<constant::ProxyPtr> veProxy(const std::string& yaml) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  return adapter::ParseProxy(*v->If<structure::ValueMap>());
}

// curl (TCP) and a SOCKS5 UDP echo through the engine's mixed port, routed to `proxy`; with an
// HTTPS port, a page over TLS 1.3 inside as well (what Vision passes below the outer layer).
void veExchange(const constant::ProxyPtr& proxy, uint16_t httpsPort = 0) {
  testing::HttpServer http;
  testing::UdpEcho echo;
  testing::MixedEngine engine(testing::MixedEngine::WithUDP{});
  ASSERT_TRUE(engine.Ok());
  engine.RouteAllTo(proxy);
  int status = 0;
  auto body = testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(engine.Port()) +
                                   " http://127.0.0.1:" + std::to_string(http.Port()) + "/",
                               &status, 30);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(body, http.Body());
  if (httpsPort != 0) {
    auto page = testing::RunCurl("-k --tlsv1.3 --socks5-hostname 127.0.0.1:" + std::to_string(engine.Port()) +
                                     " https://127.0.0.1:" + std::to_string(httpsPort) + "/",
                                 &status, 30);
    EXPECT_EQ(status, 0);
    EXPECT_NE(page.find("s_server"), std::string::npos) << page.substr(0, 200);
  }
  auto answers = testing::SocksUdpExchange(engine.Port(), echo.Port(), "datagram", 8);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers[0], "datagram");
}

TEST(VlessServerEndToEnd, V2RayClient) {
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  struct Case {
    const char* what;
    std::string wsPath;
    bool mux;
  };
  const Case cases[] = {
      {"tcp and tls", "", false},
      {"tcp and tls, mux", "", true},
      {"ws and tls", "/vl", false},
      {"ws and tls, mux", "/vl", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = veRecord(cert);
    rec.WsPath = c.wsPath;
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto s = New(rec, tunnel, {});
    ASSERT_TRUE(s) << s.error().Message();
    uint16_t port = (*s)->AddrList()[0].ap.port;
    std::string out = R"({"protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
                      std::to_string(port) + R"(, "users": [{"id": ")" + kVeId +
                      R"(", "encryption": "none"}]}]}, "streamSettings": )" +
                      testing::V2RayStream(c.wsPath.empty() ? "tcp" : "ws", true, c.wsPath) +
                      R"(, "mux": {"enabled": )" + (c.mux ? "true" : "false") + "}}";
    auto v2ray = testing::StartV2Ray(
        [&](uint16_t socks, const std::string&, const std::string&) { return testing::V2RayClientConfig(socks, out); });
    if (!v2ray) GTEST_SKIP() << v2ray.skipReason;
    testing::ExpectV2RayExchange(v2ray.port);
    auto seen = tunnel->Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()->InUser, "alice");
    EXPECT_EQ(seen.back()->InName, "DEFAULT-VLESS");
    EXPECT_EQ(seen.back()->Type, constant::Type::VLESS);
    EXPECT_TRUE((*s)->Close());
  }
}

TEST(VlessServerEndToEnd, OurOutbound) {
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  auto keys = encryption::GenerateX25519Pair();
  struct Case {
    const char* what;
    std::string decryption;  // with it the server runs without TLS
    std::string xhttpMode;   // "": no XHTTP
    std::string outbound;    // keys beside server, port and uuid
    std::string user = "alice";
    bool https = false;  // also a page over TLS 1.3 inside
  };
  const std::string tls = ", tls: true, servername: localhost, skip-cert-verify: true";
  const std::string enc = "mlkem768x25519plus.native.600s." + keys.serverKey;
  const Case cases[] = {
      {"vision over tls", "", "", tls + ", flow: xtls-rprx-vision", "vision", true},
      {"encryption, 1-RTT", enc, "", ", encryption: mlkem768x25519plus.native.1rtt." + keys.clientKey},
      {"encryption, 0-RTT", enc, "", ", encryption: mlkem768x25519plus.native.0rtt." + keys.clientKey},
      {"xhttp stream-one", "", "stream-one", tls + ", network: xhttp, xhttp-opts: {path: /vx, mode: stream-one}"},
      {"xhttp packet-up", "", "packet-up",
       tls + ", network: xhttp, xhttp-opts: {path: /vx, mode: packet-up, sc-min-posts-interval-ms: '5'}"},
      {"xhttp stream-up", "", "auto", tls + ", network: xhttp, xhttp-opts: {path: /vx, mode: stream-up}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = veRecord(cert);
    if (!c.decryption.empty()) {
      rec.Certificate.clear();
      rec.PrivateKey.clear();
      rec.Decryption = c.decryption;
    }
    if (!c.xhttpMode.empty()) {
      rec.XHTTPConfig.Path = "/vx";
      rec.XHTTPConfig.Mode = c.xhttpMode;
    }
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto s = New(rec, tunnel, {});
    ASSERT_TRUE(s) << s.error().Message();
    std::string id = c.user == "vision" ? "vision user" : kVeId;
    auto p = veProxy("{name: v, type: vless, server: 127.0.0.1, port: " + std::to_string((*s)->AddrList()[0].ap.port) +
                     ", uuid: '" + id + "', udp: true" + c.outbound + "}");
    ASSERT_TRUE(p) << p.error().Message();
    testing::Peer https;
    if (c.https) {
      https = testing::StartOpensslServer({});
      if (!https) GTEST_SKIP() << https.skipReason;
    }
    veExchange(*p, c.https ? https.port : 0);
    auto seen = tunnel->Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()->InUser, c.user);
    EXPECT_TRUE((*s)->Close());
  }
}

// XHTTP, WebSocket and gRPC on one listener: each of our outbounds reaches the server through
// its own transport, and v2ray through the WebSocket route. A request outside the XHTTP path goes
// to the gRPC service, then to the WebSocket route: a GET or a plain POST on the gRPC path, and
// any other path, gets 404 there.
TEST(VlessServerEndToEnd, XhttpWebSocketAndGrpcOnOneListener) {
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  auto rec = veRecord(cert);
  rec.WsPath = "/vl";
  rec.GrpcServiceName = "gs";
  rec.XHTTPConfig.Path = "/vx";
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  auto s = New(rec, tunnel, {});
  ASSERT_TRUE(s) << s.error().Message();
  uint16_t port = (*s)->AddrList()[0].ap.port;
  const std::string tls = ", tls: true, servername: localhost, skip-cert-verify: true";
  for (std::string transport :
       {"network: ws, ws-opts: {path: /vl}", "network: grpc, grpc-opts: {grpc-service-name: gs}",
        "network: xhttp, xhttp-opts: {path: /vx, mode: stream-one}"}) {
    SCOPED_TRACE(transport);
    auto p = veProxy("{name: v, type: vless, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: '" + kVeId +
                     "', udp: true" + tls + ", " + transport + "}");
    ASSERT_TRUE(p) << p.error().Message();
    veExchange(*p);
  }
  std::string out = R"({"protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
                    std::to_string(port) + R"(, "users": [{"id": ")" + kVeId +
                    R"(", "encryption": "none"}]}]}, "streamSettings": )" + testing::V2RayStream("ws", true, "/vl") +
                    "}";
  auto v2ray = testing::StartV2Ray(
      [&](uint16_t socks, const std::string&, const std::string&) { return testing::V2RayClientConfig(socks, out); });
  if (v2ray) testing::ExpectV2RayExchange(v2ray.port);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  struct Probe {
    std::string args;
    std::string code;
  } probes[] = {
      {"--http2 " + base + "/gs/Tun", "404"},
      {"--http2 -X POST -H 'Content-Type: text/plain' --data x " + base + "/gs/Tun", "404"},
      {"--http1.1 " + base + "/elsewhere", "404"},
  };
  for (const auto& pr : probes) {
    int status = 0;
    auto code = testing::RunCurl("-sk -o /dev/null -w '%{http_code}' " + pr.args, &status, 20);
    EXPECT_EQ(code, pr.code) << pr.args << " (curl's exit status " << status << ")";
  }
  // Bodies of 1 MiB left unread by the answer, sent right behind the head: the answer reaches the
  // client, which may still be sending the body when it comes, every time (a refused head
  // included).
  testing::TempDir dir;
  const std::string upload = dir.Write("upload.bin", std::string(1 << 20, 'u'));
  const Probe uploads[] = {
      {"--http2 -H 'Content-Type: text/plain' " + base + "/gs/Tun", "404"},
      {"--http1.1 " + base + "/elsewhere", "404"},
      {"--http1.1 -H 'Transfer-Encoding: chunked' " + base + "/elsewhere", "404"},
      {"--http1.0 " + base + "/elsewhere", "400"},
      {"--http1.1 --request-target /a%zz " + base + "/elsewhere", "400"},
      {"--http1.1 -H 'X-Big: " + std::string(xhttp::kMaxHeadBytes, 'x') + "' " + base + "/elsewhere", "431"},
  };
  const int runs = 10;
  for (const auto& pr : uploads) {
    EXPECT_EQ(testing::CurlUploadCodes("-k " + pr.args, upload, runs), testing::Repeated(pr.code, runs))
        << pr.args.substr(0, 100);
  }
  EXPECT_TRUE((*s)->Close());
}

// A client that half-closes through our outbound over XHTTP and then waits for the answer. In
// the stream modes its end of stream reaches the target (the upload body ends; the download goes
// on), and the answer, sent only after that end, comes back whole. Packet-up has no end of the
// uploads on the wire: the target answers a complete line instead, after the client's end, and
// that answer must not be cut off by it. The target answers with the count of bytes it read.
TEST(VlessServerEndToEnd, XhttpHalfCloseKeepsTheAnswer) {
  using namespace listener::testutil;
  Server target(CountServe);
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  struct Case {
    const char* mode;
    const char* alpn;
  };
  const Case cases[] = {
      {"stream-one", "h2"},      {"stream-one", "http/1.1"}, {"stream-up", "h2"},
      {"stream-up", "http/1.1"}, {"packet-up", "h2"},        {"packet-up", "http/1.1"},
  };
  const std::string upload(300000, 'u');
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " over " + c.alpn);
    const bool packets = std::string_view(c.mode) == "packet-up";
    auto rec = veRecord(cert);
    rec.XHTTPConfig.Path = "/vx";
    rec.XHTTPConfig.Mode = c.mode;
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto s = New(rec, tunnel, {});
    ASSERT_TRUE(s) << s.error().Message();
    auto p =
        veProxy("{name: v, type: vless, server: 127.0.0.1, port: " + std::to_string((*s)->AddrList()[0].ap.port) +
                ", uuid: '" + kVeId + "', tls: true, servername: localhost, skip-cert-verify: true, alpn: [" + c.alpn +
                "], network: xhttp, xhttp-opts: {path: /vx, mode: " + c.mode + ", sc-min-posts-interval-ms: '5'}}");
    ASSERT_TRUE(p) << p.error().Message();
    testing::MixedEngine engine;
    ASSERT_TRUE(engine.Ok());
    engine.RouteAllTo(*p);
    // In the stream modes also a client that sends nothing before its end.
    std::vector<std::string> sends = {"ping", upload};
    if (packets) {
      for (auto& x : sends) x += '\n';
    } else {
      sends.insert(sends.begin(), std::string());
    }
    for (const std::string& sent : sends) {
      EXPECT_EQ(HalfClosedCount(engine.Port(), target.Port(), sent), "read " + std::to_string(sent.size()));
    }
    EXPECT_TRUE((*s)->Close());
  }
}

// A client that asks, reads its answer and goes, to a target that keeps its connection open (an
// idle keep-alive) and never ends it: the target's connection ends soon after the client's. The
// stream modes pass the client's end on; packet-up cannot, and its connection must not stay open
// for as long as the target likes (file descriptors and memory on both sides of the tunnel).
TEST(VlessServerEndToEnd, XhttpClientThatGoesEndsTheTargetsConnection) {
  using namespace listener::testutil;
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<double> ended;  // seconds from the answer to the target's end; -1: it never came
  Server target([&](int c) {
    std::string head = RecvUntil(c, "\r\n\r\n");
    if (head.empty()) return;
    (void)SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const auto answered = Clock::now();
    char b[64];
    const ssize_t n = ::recv(c, b, sizeof b, 0);  // the server's socket gives up after 10 s
    std::lock_guard lk(mu);
    ended.push_back(n == 0 ? std::chrono::duration<double>(Clock::now() - answered).count() : -1);
  });
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  for (std::string mode : {"packet-up", "stream-up"}) {
    SCOPED_TRACE(mode);
    auto rec = veRecord(cert);
    rec.XHTTPConfig.Path = "/vx";
    rec.XHTTPConfig.Mode = mode;
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto s = New(rec, tunnel, {});
    ASSERT_TRUE(s) << s.error().Message();
    auto p = veProxy("{name: v, type: vless, server: 127.0.0.1, port: " + std::to_string((*s)->AddrList()[0].ap.port) +
                     ", uuid: '" + kVeId +
                     "', tls: true, servername: localhost, skip-cert-verify: true, alpn: [http/1.1], network: xhttp, "
                     "xhttp-opts: {path: /vx, mode: " +
                     mode + "}}");
    ASSERT_TRUE(p) << p.error().Message();
    testing::MixedEngine engine;
    ASSERT_TRUE(engine.Ok());
    engine.RouteAllTo(*p);
    {
      std::lock_guard lk(mu);
      ended.clear();
    }
    int fd = SocksConnect(engine.Port(), target.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_NE(RecvUntil(fd, "ok").find("200 OK"), std::string::npos);
    ::close(fd);
    for (int i = 0; i < 150; ++i) {
      {
        std::lock_guard lk(mu);
        if (!ended.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::lock_guard lk(mu);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_GE(ended[0], 0) << "the target's connection stayed open";
    EXPECT_TRUE((*s)->Close());
  }
}

// Listen: each comma-separated address is a socket of its own; without TLS, REALITY or
// decryption nothing is opened.
// A client with an id the server does not know (with and without Vision) is closed without a
// reply and without a log line of the server's: probing must not fill its log. The client (our
// outbound, in the same process) tells its failed connection, without the id.
TEST(VlessServerEndToEnd, UnknownIdLeavesNoServerLine) {
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  const std::string tls = ", tls: true, servername: localhost, skip-cert-verify: true";
  for (const std::string flow : {"", ", flow: xtls-rprx-vision"}) {
    SCOPED_TRACE(flow);
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto s = New(veRecord(cert), tunnel, {});
    ASSERT_TRUE(s) << s.error().Message();
    auto p = veProxy("{name: v, type: vless, server: 127.0.0.1, port: " + std::to_string((*s)->AddrList()[0].ap.port) +
                     ", uuid: 11111111-1111-1111-1111-111111111111" + tls + flow + "}");
    ASSERT_TRUE(p) << p.error().Message();
    testing::LogTap tap;
    testing::HttpServer http;
    testing::MixedEngine engine;
    ASSERT_TRUE(engine.Ok());
    engine.RouteAllTo(*p);
    int status = 0;
    (void)testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(engine.Port()) +
                               " http://127.0.0.1:" + std::to_string(http.Port()) + "/",
                           &status, 10);
    EXPECT_NE(status, 0);
    EXPECT_TRUE(tunnel->Seen().empty());
    EXPECT_FALSE(tap.WaitFor({"using v error: vless: the server closed the connection without a response"}).empty())
        << tap.Text();
    for (const auto& l : tap.Lines()) {
      EXPECT_EQ(l.find("UUID"), std::string::npos) << l;
      EXPECT_EQ(l.find("1111"), std::string::npos) << l;
    }
    EXPECT_TRUE((*s)->Close());
  }
}

TEST(VlessServerEndToEnd, ListenAndRefusals) {
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  auto rec = veRecord(cert);
  rec.Listen = "127.0.0.1:0,127.0.0.1:0";
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  auto s = New(rec, tunnel, {});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->AddrList().size(), 2u);
  EXPECT_TRUE((*s)->Close());

  rec.Listen = "127.0.0.1:0, 127.0.0.1:0";
  EXPECT_FALSE(New(rec, tunnel, {})) << "a space after the comma stays part of the address";

  uint16_t port = testing::FreePort();
  rec.Listen = "127.0.0.1:" + std::to_string(port);
  rec.Certificate.clear();
  rec.Decryption = "none";
  auto plain = New(rec, tunnel, {});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "disallow using Vless without any certificates/reality/decryption config");
  rec.Certificate = cert.certPEM;
  auto again = New(rec, tunnel, {});
  ASSERT_TRUE(again) << "the refused server left its port free: " << again.error().Message();
  EXPECT_TRUE((*again)->Close());

  rec.RealityConfig.PrivateKey = "k";
  auto reality = New(rec, tunnel, {});
  ASSERT_FALSE(reality);
  EXPECT_EQ(reality.error().Message(), "certificate is unavailable in reality");
}

}  // namespace
}  // namespace vantorel::vless::server
