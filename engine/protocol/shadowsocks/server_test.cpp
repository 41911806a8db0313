#include "protocol/shadowsocks/server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/structure/marshal.h"
#include "protocol/shadowsocks/client/method.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/mem_conn.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"
#include "tests/support/sockets.h"

namespace vantorel::shadowsocks::server {
namespace {

using testing::FindProgram;
using testing::HttpServer;
using testing::Process;
using testing::TempDir;
using testing::UdpEcho;

uint16_t portOf(const NetAddr& a) { return a.ap.port; }

ShadowsocksServer record(const std::string& cipher, const std::string& password, bool udp = true) {
  ShadowsocksServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Cipher = cipher;
  s.Password = password;
  s.Udp = udp;
  return s;
}

// ss-local on a free port in front of our server; empty when it did not come up.
struct SsLocal {
  TempDir dir;
  std::unique_ptr<Process> proc;
  uint16_t port = 0;
};
std::unique_ptr<SsLocal> startSsLocal(uint16_t server, const std::string& method, const std::string& password,
                                      const std::string& obfs = "") {
  auto s = std::make_unique<SsLocal>();
  for (int attempt = 0; attempt < 3 && s->port == 0; ++attempt) {
    uint16_t port = testing::FreePort();
    std::vector<std::string> argv{FindProgram("ss-local"),
                                  "-s",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(server),
                                  "-l",
                                  std::to_string(port),
                                  "-b",
                                  "127.0.0.1",
                                  "-k",
                                  password,
                                  "-m",
                                  method,
                                  "-u",
                                  "-t",
                                  "30"};
    if (!obfs.empty()) {
      argv.insert(argv.end(), {"--plugin", FindProgram("obfs-local"), "--plugin-opts",
                               "obfs=" + obfs + ";obfs-host=www.example.com"});
    }
    s->proc = std::make_unique<Process>(argv, s->dir.Path() + "/ss-local.log");
    if (testing::WaitForPort(port, s->proc.get())) s->port = port;
  }
  return s;
}

// Every method ss-local knows that we serve: the AEAD ones through the service path (lower
// case), stream ciphers and a capitalised AEAD name through the legacy table.
TEST(ShadowsocksServer, SsLocalEveryMethodTcpAndUdp) {
  if (FindProgram("ss-local").empty()) GTEST_SKIP() << "ss-local (shadowsocks-libev) is not installed";
  HttpServer http;
  UdpEcho echo;
  struct Case {
    std::string serverCipher, clientMethod;
  };
  const Case cases[] = {
      {"aes-128-gcm", "aes-128-gcm"},
      {"aes-192-gcm", "aes-192-gcm"},
      {"aes-256-gcm", "aes-256-gcm"},
      {"chacha20-ietf-poly1305", "chacha20-ietf-poly1305"},
      {"xchacha20-ietf-poly1305", "xchacha20-ietf-poly1305"},
      {"AES-128-GCM", "aes-128-gcm"},
      {"aes-256-cfb", "aes-256-cfb"},
      {"aes-128-ctr", "aes-128-ctr"},
      {"chacha20-ietf", "chacha20-ietf"},
      {"rc4-md5", "rc4-md5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverCipher);
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto rec = record(c.serverCipher, "pa:ss@word");
    rec.Listen = "127.0.0.1:" + std::to_string(testing::FreePort());  // one port for TCP and UDP
    auto l = New(rec, tunnel, {});
    ASSERT_TRUE(l) << l.error().Message();
    auto addrs = (*l)->AddrList();
    ASSERT_EQ(addrs.size(), 2u);  // TCP, then UDP
    auto local = startSsLocal(portOf(addrs[0]), c.clientMethod, "pa:ss@word");
    ASSERT_NE(local->port, 0) << local->proc->Log();
    int status = 0;
    auto body = testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(local->port) +
                                     " http://127.0.0.1:" + std::to_string(http.Port()) + "/",
                                 &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, http.Body());
    auto answers = testing::SocksUdpExchange(local->port, echo.Port(), "ping over udp", 13);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0], "ping over udp");
    auto seen = tunnel->Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front()->Type, constant::Type::SHADOWSOCKS);
    EXPECT_EQ(seen.front()->InName, "DEFAULT-SHADOWSOCKS");
    EXPECT_TRUE((*l)->Close());
  }
}

// ss-local behind obfs-local (simple-obfs), HTTP and TLS, against our server's obfs halves.
TEST(ShadowsocksServer, ObfsLocalHttpAndTls) {
  if (FindProgram("ss-local").empty() || FindProgram("obfs-local").empty()) {
    GTEST_SKIP() << "ss-local (shadowsocks-libev) or obfs-local (simple-obfs) is not installed";
  }
  HttpServer http;
  for (std::string mode : {"http", "tls"}) {
    SCOPED_TRACE(mode);
    auto rec = record("aes-256-gcm", "obfs pw", false);
    rec.SimpleObfs = {true, mode};
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto l = New(rec, tunnel, {});
    ASSERT_TRUE(l) << l.error().Message();
    auto local = startSsLocal(portOf((*l)->AddrList()[0]), "aes-256-gcm", "obfs pw", mode);
    ASSERT_NE(local->port, 0) << local->proc->Log();
    for (int i = 0; i < 2; ++i) {  // two connections: every one carries its own disguise
      int status = 0;
      auto body = testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(local->port) +
                                       " http://127.0.0.1:" + std::to_string(http.Port()) + "/",
                                   &status);
      EXPECT_EQ(status, 0) << local->proc->Log();
      EXPECT_EQ(body, http.Body());
    }
    (void)(*l)->Close();
  }
}

int dial(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// A client's first flight (salt, request address of the echo, "ping") made by our client method.
std::string firstFlight(const std::string& method, const std::string& password, uint16_t port,
                        client::TimeFunc now = nullptr) {
  asio::io_context io;
  return net::nettest::RunTask(io, [&]() -> Task<std::string> {
    auto mem = std::make_shared<transporttest::MemConn>(co_await asio::this_coro::executor);
    auto m = client::CreateMethod(method, password, now);
    if (!m) co_return std::string();
    auto c = (*m)->DialEarlyConn(mem, socks5::ParseAddr("127.0.0.1:" + std::to_string(port)));
    (void)co_await c->Write(net::nettest::Bytes("ping"));
    co_return mem->All();
  });
}

struct Try {
  std::string bytes;
  bool served;
  size_t split = 0;  // when set, the first this many bytes go alone, the rest a moment later
};
// Sends each try on a connection of its own: a served one gets the echo's sealed answer and
// reaches the tunnel; any other is closed without a byte and reaches nothing.
void expectServed(uint16_t port, listener::testutil::DirectTunnel& tunnel, std::span<const Try> tries);

// A first flight sent again is refused before it reaches the tunnel, through either cipher table;
// a broken salt closes in silence; a flight that arrives in pieces, the salt cut or alone, is served.
TEST(ShadowsocksServer, ReplayedFlightAndGarbageAreClosedSilently) {
  listener::testutil::Server echo(listener::testutil::EchoServe);
  for (std::string cipher : {"aes-128-gcm", "AES-128-GCM"}) {
    SCOPED_TRACE(cipher);
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto l = New(record(cipher, "secret", false), tunnel, {});
    ASSERT_TRUE(l) << l.error().Message();
    uint16_t port = portOf((*l)->AddrList()[0]);
    auto flight = firstFlight("aes-128-gcm", "secret", echo.Port());
    ASSERT_FALSE(flight.empty());
    const Try tries[] = {{flight, true},
                         {flight, false},
                         {std::string(16, 'S') + std::string(40, 'x'), false},
                         {firstFlight("aes-128-gcm", "secret", echo.Port()), true, 5},
                         {firstFlight("aes-128-gcm", "secret", echo.Port()), true, 16}};
    expectServed(port, *tunnel, tries);
    (void)(*l)->Close();
  }
  SaltFilter f(2);
  std::string a = "a", bb = "b", cc = "c";
  EXPECT_TRUE(f.Check(std::as_bytes(std::span(a))));
  EXPECT_FALSE(f.Check(std::as_bytes(std::span(a))));
  EXPECT_TRUE(f.Check(std::as_bytes(std::span(bb))));
  EXPECT_TRUE(f.Check(std::as_bytes(std::span(cc))));  // rotates: a and b now the older generation
  EXPECT_FALSE(f.Check(std::as_bytes(std::span(a))));
}

// The 2022 server: a replayed request, one stamped outside the time window either way, and one
// under another key are closed in silence.
TEST(ShadowsocksServer, Ss2022ReplayedAndStaleRequestsAreClosedSilently) {
  listener::testutil::Server echo(listener::testutil::EchoServe);
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  for (std::string method : {"2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    SCOPED_TRACE(method);
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto l = New(record(method, key, false), tunnel, {});
    ASSERT_TRUE(l) << l.error().Message();
    uint16_t port = portOf((*l)->AddrList()[0]);
    auto at = [](std::chrono::seconds skew) {
      return client::TimeFunc([skew] { return std::chrono::system_clock::now() + skew; });
    };
    auto flight = firstFlight(method, key, echo.Port(), at(std::chrono::seconds(0)));
    ASSERT_FALSE(flight.empty());
    const Try tries[] = {
        {flight, true},
        {flight, false},
        {firstFlight(method, key, echo.Port(), at(std::chrono::seconds(-120))), false},
        {firstFlight(method, key, echo.Port(), at(std::chrono::seconds(120))), false},
        {firstFlight(method, "EBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8=", echo.Port(), at(std::chrono::seconds(0))),
         false},
    };
    expectServed(port, *tunnel, tries);
    (void)(*l)->Close();
  }
}

void expectServed(uint16_t port, listener::testutil::DirectTunnel& tunnel, std::span<const Try> tries) {
  for (const auto& t : tries) {
    size_t before = tunnel.Seen().size();
    int s = dial(port);
    ASSERT_GE(s, 0);
    if (t.split) {
      ASSERT_TRUE(listener::testutil::SendAll(s, t.bytes.substr(0, t.split)));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(listener::testutil::SendAll(s, t.bytes.substr(t.split)));
    if (t.served) {
      // The echo's answer comes back sealed: some bytes arrive.
      char b[64];
      EXPECT_GT(::read(s, b, sizeof b), 0);
      EXPECT_EQ(tunnel.Seen().size(), before + 1);
    } else {
      EXPECT_TRUE(listener::testutil::PeerClosed(s));
      EXPECT_EQ(tunnel.Seen().size(), before);
    }
    ::close(s);
  }
}

TEST(ShadowsocksServer, ConstructionErrors) {
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  struct Case {
    ShadowsocksServer rec;
    std::string want;  // "" for success
  };
  auto withObfs = [](ShadowsocksServer r, bool enable, std::string mode) {
    r.SimpleObfs = {enable, std::move(mode)};
    return r;
  };
  auto twoAddrs = record("none", "", false);
  twoAddrs.Listen = "127.0.0.1:0,127.0.0.1:0";
  const Case cases[] = {
      {record("no-such-cipher", "x"), "cipher not supported"},
      {record("none", ""), ""},
      {record("2022-blake3-aes-128-gcm", "pw"), "decode key: illegal base64 data"},
      {withObfs(record("aes-128-gcm", "x"), false, "TLS"), ""},
      {withObfs(record("aes-128-gcm", "x"), true, "TLS"), "unsupported simple obfs mode: TLS"},
      {twoAddrs, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(structure::JSONString(c.rec));
    auto l = New(c.rec, tunnel, {});
    if (c.want.empty()) {
      ASSERT_TRUE(l) << l.error().Message();
      size_t want = c.rec.Listen.find(',') != std::string::npos ? 2 : 1;
      EXPECT_EQ((*l)->AddrList().size(), want + (c.rec.Udp ? want : 0));
      (void)(*l)->Close();
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Message(), c.want);
    }
  }
}

TEST(ShadowsocksServer, ParseSSURL) {
  struct Case {
    std::string text, addr, cipher, password;
  };
  const Case cases[] = {
      {"ss://aes-128-gcm:pass@127.0.0.1:8388", "127.0.0.1:8388", "aes-128-gcm", "pass"},
      {"ss://aes-128-gcm@:8388#name", ":8388", "aes-128-gcm", ""},
      {"ss://aes-128-gcm:p:a@s@s@[::1]:8388", "[::1]:8388", "aes-128-gcm", "p:a@s@s"},
      {"ss://a%40b:c%3Ad@1.2.3.4:1", "1.2.3.4:1", "a@b", "c:d"},
      {"ss://127.0.0.1:8388", "127.0.0.1:8388", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseSSURL(c.text);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->addr, c.addr);
    EXPECT_EQ(u->cipher, c.cipher);
    EXPECT_EQ(u->password, c.password);
  }
  // A malformed URL's error (logged, and named to the app when the server cannot start) quotes
  // it without its user information: the password is a secret.
  for (const char* bad :
       {"ss://aes-128-gcm:s3cret@1.2.3.4:1#%zz", "ss://aes-128-gcm:s3cret%zz@1.2.3.4:1", "ss://s3cret%zz@1.2.3.4:1"}) {
    auto r = ParseSSURL(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message().find("s3cret"), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find("ss://***@1.2.3.4:1"), std::string::npos) << r.error().Message();
  }
}

TEST(ShadowsocksServer, DatagramAddressLength) {
  struct Case {
    std::vector<uint8_t> b;
    size_t want;
  };
  const Case cases[] = {
      {{}, 0},
      {{1, 127, 0, 0, 1, 0, 53}, 7},
      {{1, 127, 0, 0, 1, 0}, 0},
      {{3}, 0},
      {{3, 1, 'a', 0, 53, 'x'}, 5},
      {{2, 0, 0, 0}, 0},
      {{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 19},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DatagramAddrLen(std::as_bytes(std::span(c.b))), c.want);
  }
}

}  // namespace
}  // namespace vantorel::shadowsocks::server
