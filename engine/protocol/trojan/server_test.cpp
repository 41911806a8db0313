#include "protocol/trojan/server.h"

#include <gtest/gtest.h>

#include "common/net/tcp_conn.h"
#include "component/ca/test_certs.h"
#include "protocol/trojan/trojan.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"
#include "tests/support/sockets.h"
#include "transport/smux/smux.h"

namespace vantorel::trojan::server {
namespace {

using listener::testutil::DirectTunnel;

// The 56 key bytes as a string, so that a request can be put together by plain concatenation.
std::string keyOf(const std::string& password) {
  auto k = trojan::Key(password);
  return std::string(reinterpret_cast<const char*>(k.data()), k.size());
}

TrojanServer plainRecord() {
  // The pass-through cipher as the inner layer: Trojan on plain TCP, as a raw socket speaks it.
  TrojanServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"first", "same"}, {"second", "same"}, {"other", "pw2"}};
  s.TrojanSSOption = {true, "dummy", "x"};
  return s;
}

std::string connectHead(uint16_t port, const std::string& key, std::string_view crlf = "\r\n", uint8_t cmd = 1) {
  std::string h = key + std::string(crlf);
  h += static_cast<char>(cmd);
  // The length is given because the address contains zero bytes; without it the string would end
  // after 7f.
  h += std::string("\x01\x7f\x00\x00\x01", 5);
  // The port goes high byte first: 443 becomes 01 bb.
  h += static_cast<char>(port >> 8);
  h += static_cast<char>(port & 0xff);
  h += "\r\n";
  return h;
}

// Requests on plain TCP: who is served, who is closed in silence, and whose name it carries.
TEST(TrojanServer, RequestsTable) {
  listener::testutil::Server echo(listener::testutil::EchoServe);
  auto tunnel = std::make_shared<DirectTunnel>();
  auto l = New(plainRecord(), tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  uint16_t port = (*l)->AddrList()[0].ap.port;
  struct Case {
    const char* what;
    std::string head;
    bool served;
    std::string user;
  };
  // Command 2 lies between the known values 1 and 3 and has to be refused even with a valid key.
  // The cut key stops after 20 of its 56 bytes.
  const Case cases[] = {
      {"later user with the same password wins", connectHead(echo.Port(), keyOf("same")), true, "second"},
      {"any two bytes in place of CR LF", connectHead(echo.Port(), keyOf("pw2"), "xy"), true, "other"},
      {"unknown key", connectHead(echo.Port(), keyOf("nope")), false, ""},
      {"unknown command", connectHead(echo.Port(), keyOf("pw2"), "\r\n", 2), false, ""},
      {"cut key", keyOf("pw2").substr(0, 20), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The tunnel is shared by all rows, so each row compares against the count taken before its
    // own request.
    size_t before = tunnel->Seen().size();
    int s = listener::testutil::Dial(port);
    ASSERT_GE(s, 0);
    // The payload is sent right behind the header, so the echo also shows that the server takes no
    // byte beyond the header for itself.
    ASSERT_TRUE(listener::testutil::SendAll(s, c.head + (c.served ? "ping" : "")));
    if (c.served) {
      EXPECT_EQ(listener::testutil::RecvN(s, 4), "ping");
      auto seen = tunnel->Seen();
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back()->InUser, c.user);
      EXPECT_EQ(seen.back()->InName, "DEFAULT-TROJAN");
      EXPECT_EQ(seen.back()->Type, constant::Type::TROJAN);
    } else {
      ::shutdown(s, SHUT_WR);
      // Our sending side was shut down just before, so a server still waiting for the rest of a
      // cut key sees the end of input and need not run into its header deadline.
      EXPECT_TRUE(listener::testutil::PeerClosed(s));
      // A refused request must not reach the tunnel at all.
      EXPECT_EQ(tunnel->Seen().size(), before);
    }
    ::close(s);
  }
  EXPECT_TRUE((*l)->Close());
}

// Type 1, the four address bytes and the port, high byte first: seven bytes, with the length
// spelled out because of the zeros.
std::string addrBytes(uint16_t port) {
  return std::string("\x01\x7f\x00\x00\x01", 5) + static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
}

// Command 127: an smux session whose streams carry requests without key; a nested 127 closes only
// its stream; a UDP request in a stream uses the frames there. A reply longer than one frame is
// dropped and counted instead of reaching the client as two datagrams.
TEST(TrojanServer, MuxStreamsAndLongReplies) {
  listener::testutil::Server echo(listener::testutil::EchoServe);
  listener::testutil::UdpEcho udp;
  auto tunnel = std::make_shared<DirectTunnel>();
  auto l = New(plainRecord(), tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  uint16_t port = (*l)->AddrList()[0].ap.port;
  using net::nettest::Bytes;
  using net::nettest::ReadN;
  asio::io_context io;
  net::nettest::RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto dial = [&]() -> Task<net::ConnPtr> {
      asio::ip::tcp::socket sock(ex);
      co_await sock.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
      co_return net::TcpConn::New(std::move(sock));
    };
    auto conn = co_await dial();
    auto head = keyOf("pw2") + "\r\n\x7f" + addrBytes(1) + "\r\n";
    CO_ASSERT_TRUE(co_await conn->Write(Bytes(head)));
    auto session = smux::Session::Client(conn);
    auto s1 = co_await session->OpenStream();
    CO_ASSERT_TRUE(s1);
    auto req = "\x01" + addrBytes(echo.Port()) + "ping";
    CO_ASSERT_TRUE(co_await (*s1)->Write(Bytes(req)));
    EXPECT_EQ(co_await ReadN(**s1, 4), "ping");
    auto nested = co_await session->OpenStream();
    CO_ASSERT_TRUE(nested);
    auto nreq = "\x7f" + addrBytes(1);
    CO_ASSERT_TRUE(co_await (*nested)->Write(Bytes(nreq)));
    std::byte b[16];
    EXPECT_FALSE(co_await (*nested)->Read(b)) << "a nested multiplex request closes its stream";
    auto s3 = co_await session->OpenStream();
    CO_ASSERT_TRUE(s3);
    auto ureq = "\x03" + addrBytes(1);
    CO_ASSERT_TRUE(co_await (*s3)->Write(Bytes(ureq)));
    auto target = socks5::ParseAddr("127.0.0.1:" + std::to_string(udp.Port()));
    CO_ASSERT_TRUE(co_await trojan::WritePacket(**s3, target, Bytes("in a stream")));
    std::vector<std::byte> pb(512);
    auto got = co_await trojan::ReadPacket(**s3, pb);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(net::nettest::Str(std::span(pb).first(got->n)), "in a stream");
    CO_ASSERT_TRUE(co_await (*s1)->Write(Bytes("pong")));
    EXPECT_EQ(co_await ReadN(**s1, 4), "pong") << "the session carries on";
    (void)session->Close();

    // A 9000-byte datagram in one frame (a server reads frames up to 16 KiB): its echo is dropped.
    auto u = co_await dial();
    std::string frame = keyOf("pw2") + "\r\n\x03" + addrBytes(1) + "\r\n" + addrBytes(udp.Port()) + "\x23\x28\r\n" +
                        std::string(9000, 'u');
    CO_ASSERT_TRUE(co_await u->Write(Bytes(frame)));
    for (int i = 0; i < 200 && (*l)->DroppedReplies() == 0; ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ((*l)->DroppedReplies(), 1u);
    (void)u->Close();
  });
  (void)(*l)->Close();
}

TEST(TrojanServer, ConstructionErrors) {
  auto tunnel = std::make_shared<DirectTunnel>();
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  struct Case {
    const char* what;
    std::function<void(TrojanServer&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"no TLS, no REALITY, no inner layer", [](auto& s) { s.TrojanSSOption = {}; },
       "disallow using Trojan without both certificates/reality/ss config"},
      {"inner layer without password",
       [](auto& s) {
         s.TrojanSSOption = {true, "", ""};
       },
       "empty password"},
      {"inner layer without method uses AES-128-GCM",
       [](auto& s) {
         s.TrojanSSOption = {true, "", "pw"};
       },
       ""},
      {"unknown inner method",
       [](auto& s) {
         s.TrojanSSOption = {true, "nope", "pw"};
       },
       "cipher not supported"},
      {"REALITY with a certificate",
       [&](auto& s) {
         s.Certificate = cert.certPEM;
         s.PrivateKey = cert.keyPEM;
         s.RealityConfig.PrivateKey = "k";
       },
       "certificate is unavailable in reality"},
      {"REALITY with client-auth-cert",
       [&](auto& s) {
         s.ClientAuthCert = cert.certPEM;
         s.RealityConfig.PrivateKey = "k";
       },
       "client-auth is unavailable in reality"},
      {"a certificate alone without its key is no TLS",
       [&](auto& s) {
         s.TrojanSSOption = {};
         s.Certificate = cert.certPEM;
       },
       "disallow using Trojan without both certificates/reality/ss config"},
      {"two addresses", [](auto& s) { s.Listen = "127.0.0.1:0,127.0.0.1:0"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = plainRecord();
    c.change(rec);
    auto l = New(rec, tunnel, {});
    if (c.want.empty()) {
      ASSERT_TRUE(l) << l.error().Message();
      EXPECT_EQ((*l)->AddrList().size(), rec.Listen.find(',') == std::string::npos ? 1u : 2u);
      (void)(*l)->Close();
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Message(), c.want);
    }
  }
}

// trojan 1.16 in client mode: its SOCKS5 port, TCP and UDP, through our server over TLS.
TEST(TrojanServer, TrojanClient116TcpAndUdp) {
  std::string bin = testing::FindProgram("trojan");
  if (bin.empty()) GTEST_SKIP() << "trojan is not installed";
  testing::HttpServer http;
  testing::UdpEcho echo;
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  auto rec = plainRecord();
  rec.TrojanSSOption = {};
  rec.Certificate = cert.certPEM;
  rec.PrivateKey = cert.keyPEM;
  auto tunnel = std::make_shared<DirectTunnel>();
  auto l = New(rec, tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  uint16_t server = (*l)->AddrList()[0].ap.port;
  testing::TempDir dir;
  std::unique_ptr<testing::Process> proc;
  uint16_t socks = 0;
  for (int attempt = 0; attempt < 3 && socks == 0; ++attempt) {
    uint16_t port = testing::FreePort();
    std::string conf =
        "{\"run_type\": \"client\", \"local_addr\": \"127.0.0.1\", \"local_port\": " + std::to_string(port) +
        ", \"remote_addr\": \"127.0.0.1\", \"remote_port\": " + std::to_string(server) +
        ", \"password\": [\"pw2\"], \"log_level\": 1, \"ssl\": {\"verify\": false, \"sni\": "
        "\"localhost\"}}";
    proc = std::make_unique<testing::Process>(std::vector<std::string>{bin, "-c", dir.Write("client.json", conf)},
                                              dir.Path() + "/trojan.log");
    if (testing::WaitForPort(port, proc.get())) socks = port;
  }
  ASSERT_NE(socks, 0) << proc->Log();
  int status = 0;
  auto body = testing::RunCurl(
      "--socks5-hostname 127.0.0.1:" + std::to_string(socks) + " http://127.0.0.1:" + std::to_string(http.Port()) + "/",
      &status);
  EXPECT_EQ(status, 0) << proc->Log();
  EXPECT_EQ(body, http.Body());
  auto answers = testing::SocksUdpExchange(socks, echo.Port(), "udp through trojan", 18);
  ASSERT_FALSE(answers.empty()) << proc->Log();
  EXPECT_EQ(answers[0], "udp through trojan");
  auto seen = tunnel->Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()->InUser, "other");
  (void)(*l)->Close();
}

// v2ray 4.34's trojan outbound over TLS (with and without its mux) and over WebSocket with TLS,
// its SOCKS inbound in front.
TEST(TrojanServer, V2RayTrojanOutbound) {
  if (testing::FindProgram("v2ray").empty()) GTEST_SKIP() << "v2ray is not installed";
  testing::HttpServer http;
  // v2ray's WebSocket client takes the close frame (1000) that follows the target's end of stream
  // for a failure ("connection ends > websocket: close 1000 (normal)") and drops the reply it has
  // received but not yet handed to its SOCKS client when both arrive together (a loaded machine).
  // Against it the target holds the connection until curl, having read the whole body, ends it.
  testing::HttpServer holdingHttp("hello from the target", true);
  testing::UdpEcho echo;
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  const std::string tls = R"("tlsSettings": {"serverName": "localhost", "allowInsecure": true})";
  struct Case {
    const char* what;
    std::string wsPath;
    std::string stream;
    bool mux;
    testing::HttpServer& target;
  };
  const Case cases[] = {
      {"tls", "", R"("security": "tls", )" + tls, false, http},
      {"tls and mux", "", R"("security": "tls", )" + tls, true, http},
      {"ws and tls", "/ws", R"("network": "ws", "wsSettings": {"path": "/ws"}, "security": "tls", )" + tls, false,
       holdingHttp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = plainRecord();
    rec.TrojanSSOption = {};
    rec.Certificate = cert.certPEM;
    rec.PrivateKey = cert.keyPEM;
    rec.WsPath = c.wsPath;
    auto tunnel = std::make_shared<DirectTunnel>();
    auto l = New(rec, tunnel, {});
    ASSERT_TRUE(l) << l.error().Message();
    uint16_t server = (*l)->AddrList()[0].ap.port;
    auto peer = testing::StartV2Ray([&](uint16_t port, const std::string&, const std::string&) {
      return R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
             std::to_string(port) +
             R"(, "protocol": "socks", "settings": {"udp": true, "ip": "127.0.0.1"}}], "outbounds": )"
             R"([{"protocol": "trojan", "settings": {"servers": [{"address": "127.0.0.1", "port": )" +
             std::to_string(server) + R"(, "password": "pw2"}]}, "streamSettings": {)" + c.stream +
             R"(}, "mux": {"enabled": )" + (c.mux ? "true" : "false") + "}}]}";
    });
    if (!peer) GTEST_SKIP() << peer.skipReason;
    int status = 0;
    auto body = testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(peer.port) +
                                     " http://127.0.0.1:" + std::to_string(c.target.Port()) + "/",
                                 &status);
    EXPECT_EQ(status, 0) << peer.proc->Log();
    EXPECT_EQ(body, c.target.Body());
    auto answers = testing::SocksUdpExchange(peer.port, echo.Port(), "v2ray datagram", 14);
    ASSERT_FALSE(answers.empty()) << peer.proc->Log();
    EXPECT_EQ(answers[0], "v2ray datagram");
    EXPECT_EQ(tunnel->Seen().back()->InUser, "other");
    (void)(*l)->Close();
  }
}

}  // namespace
}  // namespace vantorel::trojan::server
