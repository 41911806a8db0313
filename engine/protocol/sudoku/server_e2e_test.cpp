// Our Sudoku outbound, reached through the mixed port, against our Sudoku server: curl and a
// UDP echo in each table, cipher and downlink setting; the fallback of a server that sees a
// client without the key; each HTTP mask mode with and without multiplexing; refused mask
// requests; the early handshake in each tunnel mode (seen on the wire through a recording relay),
// a replayed early request and bad early values.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "listener/listener.h"
#include "protocol/sudoku/early.h"
#include "protocol/sudoku/httpmask/mask.h"
#include "protocol/sudoku/server.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"
#include "tests/support/tunnel_doubles.h"

namespace vantorel::sudoku::server {
namespace {

Result<constant::ProxyPtr> proxyOf(const std::string& yaml) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  return adapter::ParseProxy(*v->If<structure::ValueMap>());
}

Result<Settings> settingsOf(const std::string& yaml) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  structure::Decoder dec({"inbound", true, &structure::UnderscoreToHyphen});
  SudokuOption o;
  if (auto r = dec.Decode(*v->If<structure::ValueMap>(), &o); !r) return Fail(r.error());
  return SettingsOf(o, "127.0.0.1:0");
}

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

TEST(SudokuServerEndToEnd, OurOutboundInEachSetting) {
  struct Case {
    const char* what;
    std::string shared;  // keys both sides take
  };
  const Case cases[] = {
      {"entropy, chacha20, pure", "table-type: prefer_entropy, aead-method: chacha20-poly1305"},
      {"ascii, aes, packed", "table-type: prefer_ascii, aead-method: aes-128-gcm, enable-pure-downlink: false"},
      {"ascii up, entropy down, none", "table-type: up_ascii_down_entropy, aead-method: none"},
      {"entropy up, ascii down, packed", "table-type: up_entropy_down_ascii, enable-pure-downlink: false"},
      {"two custom tables, packed", "custom-tables: [xpxvvpvv, vxpvxvvp], enable-pure-downlink: false"},
      {"no padding", "padding-min: 0, padding-max: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = settingsOf("{name: s, key: e2e-key, disable-http-mask: true, " + c.shared + "}");
    ASSERT_TRUE(st) << st.error().Message();
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto s = New(*st, tunnel, {});
    ASSERT_TRUE(s) << s.error().Message();
    auto p =
        proxyOf("{name: su, type: sudoku, server: 127.0.0.1, port: " + std::to_string((*s)->AddrList()[0].ap.port) +
                ", key: e2e-key, http-mask: false, " + c.shared + "}");
    ASSERT_TRUE(p) << p.error().Message();
    exchange(*p);
    (void)(*s)->Close();
  }
}

TEST(SudokuServerEndToEnd, FallbackGetsEveryByte) {
  testing::HttpServer site("the site behind the port");
  auto st = settingsOf(
      "{name: s, key: e2e-key, disable-http-mask: true, fallback: '127.0.0.1:" + std::to_string(site.Port()) + "'}");
  ASSERT_TRUE(st);
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  auto s = New(*st, tunnel, {});
  ASSERT_TRUE(s) << s.error().Message();
  int status = 0;
  auto body = testing::RunCurl("http://127.0.0.1:" + std::to_string((*s)->AddrList()[0].ap.port) + "/", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(body, site.Body());
  (void)(*s)->Close();
}

TEST(SudokuServerEndToEnd, OurOutboundInEachMaskMode) {
  struct Case {
    const char* server;  // mask keys of the listener
    const char* client;  // mask keys of the proxy
  };
  const Case cases[] = {
      {"disable-http-mask: true", "http-mask: false, http-mask-multiplex: on"},
      {"http-mask-mode: legacy", "http-mask-mode: legacy"},
      {"http-mask-mode: legacy, path-root: r1", "http-mask-mode: legacy, path-root: r1, http-mask-multiplex: on"},
      {"http-mask-mode: stream", "http-mask-mode: stream, http-mask-multiplex: off"},
      {"http-mask-mode: stream, path-root: r1", "http-mask-mode: stream, path-root: r1, http-mask-multiplex: auto"},
      {"http-mask-mode: stream", "http-mask-mode: stream, http-mask-multiplex: on"},
      {"http-mask-mode: poll", "http-mask-mode: poll, http-mask-multiplex: off"},
      {"http-mask-mode: poll", "http-mask-mode: poll, http-mask-multiplex: auto"},
      {"http-mask-mode: poll", "http-mask-mode: poll, http-mask-multiplex: on"},
      {"http-mask-mode: auto", "http-mask-mode: auto, http-mask-multiplex: off"},
      {"http-mask-mode: auto", "http-mask-mode: auto, http-mask-multiplex: auto"},
      {"http-mask-mode: auto", "http-mask-mode: auto, http-mask-multiplex: on"},
      {"http-mask-mode: auto", "http-mask-mode: poll, http-mask-multiplex: off"},
      // An auto server takes the legacy header too (with and without a path root and multiplex).
      {"http-mask-mode: auto", "http-mask-mode: legacy"},
      {"http-mask-mode: auto, path-root: r1", "http-mask-mode: legacy, path-root: r1, http-mask-multiplex: on"},
      {"http-mask-mode: auto", "http-mask: false"},
      {"http-mask-mode: ws", "http-mask-mode: ws, http-mask-multiplex: off"},
      {"http-mask-mode: ws", "http-mask-mode: ws, http-mask-multiplex: auto"},
      {"http-mask-mode: ws, path-root: r1", "http-mask-mode: ws, path-root: r1, http-mask-multiplex: on"},
      {"http-mask-mode: auto", "httpmask: {mode: ws, multiplex: on}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " / " + c.client);
    auto st = settingsOf(std::string("{name: s, key: e2e-key, enable-pure-downlink: false, ") + c.server + "}");
    ASSERT_TRUE(st) << st.error().Message();
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto s = New(*st, tunnel, {});
    ASSERT_TRUE(s) << s.error().Message();
    auto p =
        proxyOf("{name: su, type: sudoku, server: 127.0.0.1, port: " + std::to_string((*s)->AddrList()[0].ap.port) +
                ", key: e2e-key, enable-pure-downlink: false, " + c.client + "}");
    ASSERT_TRUE(p) << p.error().Message();
    exchange(*p);
    // A second connection: a fresh tunnel, or a stream of the shared session or pool.
    testing::HttpServer http("second");
    testing::MixedEngine engine;
    ASSERT_TRUE(engine.Ok());
    engine.RouteAllTo(*p);
    int status = 0;
    auto body = testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(engine.Port()) +
                                     " http://127.0.0.1:" + std::to_string(http.Port()) + "/",
                                 &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, http.Body());
    (void)(*p)->Close();
    (void)(*s)->Close();
  }
}

TEST(SudokuServerEndToEnd, RefusedMaskRequest) {
  // A tunnel request the server's mode does not serve: "404 Not Found" without a fallback, the
  // fallback's answer with one.
  testing::HttpServer site("the site behind the port");
  struct Case {
    const char* server;
    const char* header;
    bool fallback;
  };
  const Case cases[] = {
      {"http-mask-mode: legacy", "X-Sudoku-Tunnel: stream", false},
      {"http-mask-mode: stream", "X-Sudoku-Tunnel: ws", false},
      {"http-mask-mode: poll", "X-Sudoku-Tunnel: stream", true},
      {"http-mask-mode: legacy", "X-Sudoku-Tunnel: poll", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " / " + c.header);
    std::string fb = c.fallback ? ", fallback: '127.0.0.1:" + std::to_string(site.Port()) + "'" : "";
    auto st = settingsOf(std::string("{name: s, key: e2e-key, ") + c.server + fb + "}");
    ASSERT_TRUE(st) << st.error().Message();
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto s = New(*st, tunnel, {});
    ASSERT_TRUE(s) << s.error().Message();
    int status = 0;
    auto out = testing::RunCurl("-i -H '" + std::string(c.header) +
                                    "' http://127.0.0.1:" + std::to_string((*s)->AddrList()[0].ap.port) + "/stream",
                                &status);
    if (c.fallback) {
      EXPECT_EQ(status, 0);
      EXPECT_NE(out.find(site.Body()), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.substr(0, 24), "HTTP/1.1 404 Not Found\r\n") << out;
    }
    (void)(*s)->Close();
  }
}

// The outbound's own tunnels carry the hellos: the request holds an "ed" value and the answer one
// too (the body's "ed=" line, or the "X-Sudoku-Early" header of the upgrade). The client then
// wraps the tunnel without running its handshake, so the transfer works only when the server
// skipped its own exchange as well. socat -v records both directions between the two.
TEST(SudokuServerEndToEnd, EarlyHandshakeInEachTunnelMode) {
  if (testing::FindProgram("socat").empty()) GTEST_SKIP() << "socat is not installed";
  struct Case {
    const char* mode;
    const char* request;   // start of the request line
    const char* answered;  // what the answer carries
  };
  const Case cases[] = {
      {"stream", "GET /session?", "\ned="},
      {"poll", "GET /session?", "\ned="},
      {"ws", "GET /ws?", "\nX-Sudoku-Early: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto st = settingsOf(std::string("{name: s, key: e2e-key, http-mask-mode: ") + c.mode + "}");
    ASSERT_TRUE(st) << st.error().Message();
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto s = New(*st, tunnel, {});
    ASSERT_TRUE(s) << s.error().Message();
    testing::TempDir dir;
    uint16_t relay = testing::FreePort();
    testing::Process socat(
        {testing::FindProgram("socat"), "-v", "TCP-LISTEN:" + std::to_string(relay) + ",bind=127.0.0.1,reuseaddr,fork",
         "TCP:127.0.0.1:" + std::to_string((*s)->AddrList()[0].ap.port)},
        dir.Path() + "/socat.log");
    ASSERT_TRUE(testing::WaitForPort(relay, &socat));
    auto p = proxyOf("{name: su, type: sudoku, server: 127.0.0.1, port: " + std::to_string(relay) +
                     ", key: e2e-key, http-mask-multiplex: off, http-mask-mode: " + c.mode + "}");
    ASSERT_TRUE(p) << p.error().Message();
    exchange(*p);
    std::string log = socat.Log();
    size_t at = log.find(c.request);
    ASSERT_NE(at, std::string::npos) << log.substr(0, 2000);
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("ed="), std::string::npos) << line;
    EXPECT_NE(log.find(c.answered), std::string::npos) << log.substr(0, 4000);
    (void)(*p)->Close();
    (void)(*s)->Close();
  }
}

// An early request sent twice: the second is a replay and is refused like any bad tunnel
// request; early values that do not decode are refused as well.
TEST(SudokuServerEndToEnd, EarlyRequestReplayedOrBad) {
  auto st = settingsOf(
      "{name: s, key: e2e-key, http-mask-mode: stream, table-type: prefer_entropy, "
      "aead-method: chacha20-poly1305}");
  ASSERT_TRUE(st) << st.error().Message();
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  auto s = New(*st, tunnel, {});
  ASSERT_TRUE(s) << s.error().Message();
  ProtocolConfig cc;
  cc.Key = "e2e-key";
  cc.AEADMethod = "chacha20-poly1305";
  cc.Table = NewTablesWithCustomPatterns(ClientAEADSeed(cc.Key), "prefer_entropy", "", {})->front();
  asio::io_context io;
  auto early = net::nettest::RunTask(io, [&]() { return NewClientHTTPMaskEarlyHandshake(cc); });
  ASSERT_TRUE(early) << early.error().Message();
  std::string ed = httpmask::EncodeRawURLBase64((*early)->RequestPayload());
  auto auth = httpmask::TunnelAuth::New(ClientAEADSeed(cc.Key), std::chrono::seconds(0));
  std::string tok = auth->Token("stream", "GET", "/session", std::chrono::system_clock::now());
  auto get = [&](const std::string& value) {
    int status = 0;
    auto out = testing::RunCurl("-i -H 'X-Sudoku-Tunnel: stream' -H 'Authorization: Bearer " + tok +
                                    "' 'http://127.0.0.1:" + std::to_string((*s)->AddrList()[0].ap.port) +
                                    "/session?ed=" + value + "'",
                                &status);
    return out;
  };
  auto first = get(ed);
  EXPECT_EQ(first.substr(0, 17), "HTTP/1.1 200 OK\r\n") << first;
  EXPECT_NE(first.find("\ned="), std::string::npos) << first;
  // The session the first request opened is closed again, so nothing waits on it.
  size_t at = first.find("token=");
  ASSERT_NE(at, std::string::npos) << first;
  std::string session = first.substr(at + 6, first.find('\n', at) - at - 6);
  int status = 0;
  (void)testing::RunCurl("-X POST -H 'X-Sudoku-Tunnel: stream' -H 'Authorization: Bearer " +
                             auth->Token("stream", "POST", "/api/v1/upload", std::chrono::system_clock::now()) +
                             "' 'http://127.0.0.1:" + std::to_string((*s)->AddrList()[0].ap.port) +
                             "/api/v1/upload?close=1&token=" + session + "'",
                         &status);
  auto replayed = get(ed);
  EXPECT_EQ(replayed.substr(0, 24), "HTTP/1.1 404 Not Found\r\n") << replayed;
  // Not base64 of the URL alphabet: 400; base64 that is not a hello: 404.
  auto bad = get("a");
  EXPECT_EQ(bad.substr(0, 26), "HTTP/1.1 400 Bad Request\r\n") << bad;
  auto garbage = get("AAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(garbage.substr(0, 24), "HTTP/1.1 404 Not Found\r\n") << garbage;
  (void)(*s)->Close();
}

// Closing the proxy ends its tunnels at once with that cause, whether they have a pool of their
// own or share the proxy's: their loops no longer go on (retrying a server that may be gone)
// until some owner closes each connection.
TEST(SudokuServerEndToEnd, TunnelsEndWithTheirProxy) {
  testing::TestLoop loop;
  testing::EchoServer echo(loop.Io());
  auto st = settingsOf("{name: s, key: e2e-key, http-mask-mode: auto}");
  ASSERT_TRUE(st) << st.error().Message();
  auto s = New(*st, std::make_shared<listener::testutil::DirectTunnel>(), {});
  ASSERT_TRUE(s) << s.error().Message();
  for (std::string mask :
       {"http-mask-mode: stream, http-mask-multiplex: off", "http-mask-mode: poll, http-mask-multiplex: auto"}) {
    SCOPED_TRACE(mask);
    auto p =
        proxyOf("{name: su, type: sudoku, server: 127.0.0.1, port: " + std::to_string((*s)->AddrList()[0].ap.port) +
                ", key: e2e-key, " + mask + "}");
    ASSERT_TRUE(p) << p.error().Message();
    std::string err = loop.Run([&]() -> Task<std::string> {
      constant::Metadata m;
      m.NetWork = constant::NetWork::TCP;
      m.DstIP = *IPAddr::Parse("127.0.0.1");
      m.DstPort = echo.Port();
      auto c = co_await (*p)->DialContext(Context::Background(), m);
      if (!c) co_return "dial: " + c.error().Message();
      auto conn = *c;
      (void)co_await conn->Write(net::nettest::Bytes("ping"));
      if (co_await net::nettest::ReadN(*conn, 4) != "ping") co_return "no echo";
      (void)(*p)->Close();
      std::byte b[16];
      auto r = co_await WithTimer(conn->Read(b), std::chrono::seconds(20));
      (void)conn->Close();
      if (!r) co_return "still open 20 s after the proxy closed";
      if (*r) co_return "read data";
      co_return r->error().Message();
    });
    EXPECT_NE(err.find("sudoku proxy [su] closed"), std::string::npos) << err;
  }
  (void)(*s)->Close();
}

// A blocking SOCKS5 CONNECT to 127.0.0.1:port through socksPort; -1 when it fails. Reads give
// up after 20 s, so a stalled stream fails the test instead of hanging it.
int socksConnect(uint16_t socksPort, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{20, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(socksPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto readN = [&](uint8_t* b, size_t n) {
    for (size_t got = 0; got < n;) {
      auto r = ::recv(fd, b + got, n - got, 0);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  };
  const uint8_t hello[] = {5, 1, 0};
  const uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
  uint8_t rep[10];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::send(fd, hello, 3, MSG_NOSIGNAL) != 3 ||
      !readN(rep, 2) || rep[1] != 0 || ::send(fd, req, sizeof req, MSG_NOSIGNAL) != sizeof req || !readN(rep, 10) ||
      rep[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view b) {
  for (size_t sent = 0; sent < b.size();) {
    auto r = ::send(fd, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
    if (r <= 0) return false;
    sent += size_t(r);
  }
  return true;
}

std::string recvN(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += size_t(r);
  }
  out.resize(got);
  return out;
}

TEST(SudokuServerEndToEnd, DataRightBehindTheHandshakeThroughAFullTunnel) {
  // The listener hands its connections to a full tunnel (whose wait for the first bytes cuts
  // reads short), as a deployed server does. Short connections that write at once and expect
  // their answer, then a bulk stream both ways at once, checked byte for byte.
  testing::TestLoop loop;
  testing::EchoServer echo(loop.Io());
  testing::MixedEngine remote;  // its tunnel sends everything out directly
  ASSERT_TRUE(remote.Ok());
  auto st = settingsOf("{name: s, key: e2e-key, disable-http-mask: true, enable-pure-downlink: false}");
  ASSERT_TRUE(st) << st.error().Message();
  auto s = New(*st, remote.Tunnel(), {});
  ASSERT_TRUE(s) << s.error().Message();
  auto p = proxyOf("{name: su, type: sudoku, server: 127.0.0.1, port: " + std::to_string((*s)->AddrList()[0].ap.port) +
                   ", key: e2e-key, http-mask: false, enable-pure-downlink: false}");
  ASSERT_TRUE(p) << p.error().Message();
  testing::MixedEngine local;
  ASSERT_TRUE(local.Ok());
  local.RouteAllTo(*p);

  for (int i = 0; i < 40; ++i) {
    int fd = socksConnect(local.Port(), echo.Port());
    ASSERT_GE(fd, 0) << i;
    std::string msg = "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_TRUE(sendAll(fd, msg));
    auto got = recvN(fd, msg.size());
    ::close(fd);
    ASSERT_EQ(got, msg) << "connection " << i;
  }

  std::string bulk(3 << 20, '\0');
  for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = char((i * 131) ^ (i >> 11));
  int fd = socksConnect(local.Port(), echo.Port());
  ASSERT_GE(fd, 0);
  bool sent = false;
  std::thread writer([&] { sent = sendAll(fd, bulk); });
  auto back = recvN(fd, bulk.size());
  writer.join();
  ::close(fd);
  EXPECT_TRUE(sent);
  ASSERT_EQ(back.size(), bulk.size());
  EXPECT_TRUE(back == bulk) << "the echoed bytes differ";
  (void)(*s)->Close();
}

}  // namespace
}  // namespace vantorel::sudoku::server
