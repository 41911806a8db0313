#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/net/conn.h"
#include "common/net/forward_conn.h"
#include "frame/frame.h"
#include "inbound/access.h"
#include "inbound/inner.h"
#include "listener/auth/auth.h"
#include "listener/config/config.h"
#include "listener/http/http.h"
#include "listener/listener.h"
#include "listener/mixed/mixed.h"
#include "listener/named/inbound.h"
#include "listener/socks/socks.h"
#include "listener/tunnel/tunnel.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/mem_conn.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/sockets.h"

namespace vantorel::listener {
namespace {

using testutil::Dial;
using testutil::PortOf;
using testutil::RecvN;
using testutil::RecvUntil;
using testutil::SendAll;

// Base64 with padding, for the credentials of the HTTP tests. "alice:secret" has 12 bytes and
// gives 16 characters without padding; "alice:wrong" has 11 and ends in "="; "nocolon" has 7 and
// ends in "==".
std::string b64(std::string_view s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full group of three bytes becomes 24 bits, read as four 6-bit indexes from the top.
  for (; i + 2 < s.size(); i += 3) {
    uint32_t n = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += t[(n >> k) & 63];
  }
  if (i + 1 == s.size()) {
    uint32_t n = uint8_t(s[i]) << 16;
    out += t[(n >> 18) & 63];
    out += t[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    uint32_t n = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += t[(n >> 18) & 63];
    out += t[(n >> 12) & 63];
    out += t[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// High byte first, as SOCKS wants it: 7890 is 0x1ED2 and becomes the bytes 1E D2.
std::string portBytes(uint16_t p) { return {char(p >> 8), char(p & 0xff)}; }

// Bytes waiting in the receive queue of the IPv4 UDP socket bound to 127.0.0.1:port, from
// /proc/net/udp; -1 when no such socket is listed.
long udpReceiveQueue(uint16_t port) {
  std::ifstream f("/proc/net/udp");
  std::string line;
  // Skips the line of column titles.
  std::getline(f, line);
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st, queues;
    in >> sl >> local >> remote >> st >> queues;
    if (local != want) continue;
    // The fifth column is the send queue and the receive queue joined by a colon, both in hex; the
    // part behind the colon is wanted.
    auto colon = queues.find(':');
    return colon == std::string::npos ? -1 : std::stol(queues.substr(colon + 1), nullptr, 16);
  }
  return -1;
}

// SOCKS5 CONNECT to 127.0.0.1:port without authentication; true when granted.
bool socks5Connect(int fd, uint16_t port) {
  // Version 5, one method offered, method 0 for no authentication. The explicit length is needed
  // because the literal holds a zero byte, at which a plain C string would end.
  if (!SendAll(fd, std::string("\x05\x01\x00", 3))) return false;
  if (RecvN(fd, 2) != std::string("\x05\x00", 2)) return false;
  std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  req += portBytes(port);
  if (!SendAll(fd, req)) return false;
  // The reply to an IPv4 request has 10 bytes: 4 of header, 4 of address, 2 of port. The second
  // byte is the status, 0 for granted.
  auto reply = RecvN(fd, 10);
  return reply.size() == 10 && reply[1] == 0;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vantorel::inbound::SetAllowedIPs(
        {*vantorel::inbound::ParsePrefix("0.0.0.0/0"), *vantorel::inbound::ParsePrefix("::/0")});
    vantorel::inbound::SetDisAllowedIPs({});
    vantorel::inbound::SetSkipAuthPrefixes({});
    auth::Default()->SetAuthenticator(nullptr);
  }
  void TearDown() override {
    auth::Default()->SetAuthenticator(nullptr);
    vantorel::inbound::SetAllowedIPs({});
  }
  AuthServer server(auth::AuthStorePtr store = nullptr) {
    AuthServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:0";
    s.AuthStore = store ? store : auth::Default();
    return s;
  }
  std::shared_ptr<testutil::DirectTunnel> tunnel_ = std::make_shared<testutil::DirectTunnel>();
  Manager manager_;  // destroyed first: its listeners close before the tunnel goes
};

TEST_F(ListenerTest, MixedServesSocksAndHTTPOnOnePort) {
  testutil::Server echo(testutil::EchoServe);
  auto l = mixed::Listener::NewWithConfig(server(), tunnel_, {});
  ASSERT_TRUE(l) << l.error().Message();
  uint16_t port = PortOf((*l)->Address());

  int s = Dial(port);
  ASSERT_TRUE(socks5Connect(s, echo.Port()));
  SendAll(s, "ping");
  EXPECT_EQ(RecvN(s, 4), "ping");
  ::close(s);
  // Shows that the mixed listener labels a connection by the protocol it recognised: SOCKS5 here,
  // HTTPS for the CONNECT below.
  auto m = tunnel_->Last();
  EXPECT_EQ(m->Type, constant::Type::SOCKS5);
  EXPECT_EQ(m->InName, "DEFAULT-MIXED");
  EXPECT_EQ(m->InUser, "");

  // Bytes sent right behind the CONNECT head belong to the tunnel.
  int h = Dial(port);
  SendAll(h, "CONNECT 127.0.0.1:" + std::to_string(echo.Port()) + " HTTP/1.1\r\nHost: x\r\n\r\nearly");
  // The status line has 35 characters and the two line ends add 4. Reading exactly 39 leaves the
  // echoed "early" for the next read.
  EXPECT_EQ(RecvN(h, 39), "HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_EQ(RecvN(h, 5), "early");
  ::close(h);
  EXPECT_EQ(tunnel_->Last()->Type, constant::Type::HTTPS);

  // Neither SOCKS nor an HTTP request: closed without an answer.
  int t = Dial(port);
  // Starts with the byte of a TLS handshake record, which is neither the SOCKS version nor the
  // start of an HTTP method.
  SendAll(t, std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 14));
  EXPECT_TRUE(testutil::PeerClosed(t));
  ::close(t);
  (void)(*l)->Close();
}

// A port without users lets every client in, and one that names a user all the same (SOCKS5
// offering only user names, a SOCKS4 user id, HTTP Basic credentials) is recorded under that name:
// IN-USER rules route by it.
TEST_F(ListenerTest, PortWithoutUsersRecordsTheNameAClientGives) {
  testutil::Server echo(testutil::EchoServe);
  auto l = mixed::Listener::NewWithConfig(server(), tunnel_, {});
  ASSERT_TRUE(l) << l.error().Message();
  uint16_t port = PortOf((*l)->Address());

  int s5 = Dial(port);
  SendAll(s5, std::string("\x05\x01\x02", 3));
  EXPECT_EQ(RecvN(s5, 2), std::string("\x05\x02", 2));
  SendAll(s5, std::string("\x01\x02", 2) + "u5" + std::string("\x03", 1) + "any");
  EXPECT_EQ(RecvN(s5, 2), std::string("\x01\x00", 2));
  SendAll(s5, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + portBytes(echo.Port()));
  EXPECT_EQ(RecvN(s5, 10).substr(0, 2), std::string("\x05\x00", 2));
  SendAll(s5, "ping");
  EXPECT_EQ(RecvN(s5, 4), "ping");
  EXPECT_EQ(tunnel_->Last()->InUser, "u5");
  ::close(s5);

  int s4 = Dial(port);
  SendAll(s4, std::string("\x04\x01", 2) + portBytes(echo.Port()) + std::string("\x7f\x00\x00\x01u4\x00", 7));
  EXPECT_EQ(RecvN(s4, 8).substr(0, 2), std::string("\x00\x5a", 2));
  SendAll(s4, "ping");
  EXPECT_EQ(RecvN(s4, 4), "ping");
  EXPECT_EQ(tunnel_->Last()->InUser, "u4");
  ::close(s4);

  int h = Dial(port);
  SendAll(h, "CONNECT 127.0.0.1:" + std::to_string(echo.Port()) +
                 " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic " + b64("u3:any") + "\r\n\r\n");
  EXPECT_EQ(RecvN(h, 39), "HTTP/1.1 200 Connection established\r\n\r\n");
  SendAll(h, "ping");
  EXPECT_EQ(RecvN(h, 4), "ping");
  EXPECT_EQ(tunnel_->Last()->InUser, "u3");
  ::close(h);
  (void)(*l)->Close();
}

TEST_F(ListenerTest, SocksListenerRefusesOtherProtocols) {
  auto l = socks::Listener::NewWithConfig(server(), tunnel_, {});
  ASSERT_TRUE(l);
  int fd = Dial(PortOf((*l)->Address()));
  // A valid HTTP request, which the mixed listener would answer, has to end in a closed connection
  // on the SOCKS-only listener.
  SendAll(fd, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(testutil::PeerClosed(fd));
  ::close(fd);
  (void)(*l)->Close();
}

TEST_F(ListenerTest, HTTPAuthenticatesEveryRequest) {
  testutil::Server origin(testutil::OriginServe);
  auth::Default()->SetAuthenticator(auth::NewAuthenticator({{"alice", "secret"}, {"bob", "pw"}}));
  auto l = mixed::Listener::NewWithConfig(server(), tunnel_, {});
  ASSERT_TRUE(l);
  int fd = Dial(PortOf((*l)->Address()));
  std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/a";
  // All requests go over the one connection `fd`, since the test is about what the listener
  // remembers between them. The lambda reads the head only, so each caller must read the body
  // before the next request.
  auto request = [&](const std::string& auth) {
    std::string r = "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) +
                    "\r\nProxy-Connection: keep-alive\r\n" + auth + "\r\n";
    SendAll(fd, r);
    return RecvUntil(fd, "\r\n\r\n");
  };
  auto head = request("");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 407 ")) << head;
  EXPECT_NE(head.find("Proxy-Authenticate: Basic"), std::string::npos);

  // The lower-case scheme is deliberate input: its spelling must not matter.
  head = request("Proxy-Authorization: basic " + b64("alice:secret") + "\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  // The origin's body begins with the request line it received. The path "/a" instead of the full
  // URL shows that the proxy rewrote the target, and the 15 bytes are the whole of "GET /a
  // HTTP/1.1".
  EXPECT_EQ(RecvN(fd, 15), "GET /a HTTP/1.1");
  EXPECT_EQ(tunnel_->Last()->InUser, "alice");

  // Once trusted, a wrong pair is still refused, and a request without credentials keeps the
  // verified user.
  head = request("Proxy-Authorization: Basic " + b64("alice:wrong") + "\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 403 ")) << head;
  head = request("Proxy-Authorization: Basic " + b64("nocolon") + "\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 403 ")) << head;
  // Count grows with each connection the tunnel is handed, so an equal count after the next
  // request shows that the upstream connection was used again.
  size_t before = tunnel_->Count();
  head = request("");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  RecvN(fd, 15);
  EXPECT_EQ(tunnel_->Count(), before) << "the pooled upstream connection is reused";
  ::close(fd);
  (void)(*l)->Close();
}

// A request whose body cannot be forwarded (nothing listens at its target) is answered 502 and
// the connection ends: the unread body must never be taken for the client's next request.
TEST_F(ListenerTest, HTTPBodyOfAFailedRequestIsNotReadAsARequest) {
  testutil::Server origin(testutil::OriginServe);
  uint16_t closed = 0;
  {
    testutil::Server gone(testutil::EchoServe);
    closed = gone.Port();
  }
  auto l = http::Listener::NewWithConfig(server(), tunnel_, {});
  ASSERT_TRUE(l);
  std::string smuggled = "GET http://127.0.0.1:" + std::to_string(origin.Port()) +
                         "/smuggled HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n";
  int fd = Dial(PortOf((*l)->Address()));
  SendAll(fd, "POST http://127.0.0.1:" + std::to_string(closed) +
                  "/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(closed) +
                  "\r\nProxy-Connection: keep-alive\r\nContent-Length: " + std::to_string(smuggled.size()) +
                  "\r\n\r\n" + smuggled);
  auto head = RecvUntil(fd, "\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 502 ")) << head;
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  EXPECT_TRUE(testutil::PeerClosed(fd));
  EXPECT_EQ(tunnel_->Count(), 1u);
  ::close(fd);
  (void)(*l)->Close();
}

// The client's own wish to close after a request travels upstream as "Connection: close", so the
// server closes first and no pooled connection outlives its use; a kept client keeps it open.
TEST_F(ListenerTest, HTTPClientsLastRequestAsksTheServerToClose) {
  // Answers every request with its own head as the body.
  testutil::Server origin([](int c) {
    for (;;) {
      std::string head = RecvUntil(c, "\r\n\r\n");
      if (head.empty()) return;
      if (!SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head.size()) + "\r\n\r\n" + head)) return;
    }
  });
  auto l = http::Listener::NewWithConfig(server(), tunnel_, {});
  ASSERT_TRUE(l);
  // HTTP/1.0 closes unless keep-alive is asked for, and HTTP/1.1 stays open unless close is asked
  // for. The four cases cover each version's default and its opposite.
  struct Case {
    const char* version;
    const char* headers;
    bool close;
  } cases[] = {
      {"HTTP/1.0", "", true},
      {"HTTP/1.0", "Connection: keep-alive\r\n", false},
      {"HTTP/1.1", "", false},
      {"HTTP/1.1", "Connection: close\r\n", true},
  };
  const std::string host = "127.0.0.1:" + std::to_string(origin.Port());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.headers);
    int fd = Dial(PortOf((*l)->Address()));
    SendAll(fd, "GET http://" + host + "/ " + c.version + "\r\nHost: " + host + "\r\n" + c.headers + "\r\n");
    auto head = RecvUntil(fd, "\r\n\r\n");
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    auto at = head.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos) << head;
    // "Content-Length: " has 16 characters, so the number starts at `at + 16`; stoul stops at the
    // line end. The body that follows is the head as the origin saw it.
    auto forwarded = RecvN(fd, std::stoul(head.substr(at + 16)));
    EXPECT_EQ(forwarded.find("Connection: close\r\n") != std::string::npos, c.close) << forwarded;
    ::close(fd);
  }
  (void)(*l)->Close();
}

// A client that leaves in the middle of its request's body ends its own connection and nothing
// else. The body's copy then fails with the end of the client's stream, an error value every
// connection of the engine shares; it was once released one time too many (GCC 12 destroys the
// result of a co_await inside a conditional expression twice), which freed it under every later
// user and brought the process down at some later connection's end.
TEST_F(ListenerTest, HTTPClientThatLeavesMidBodyEndsOnlyItsConnection) {
  testutil::Server drain([](int c) {
    char b[4096];
    while (::recv(c, b, sizeof b, 0) > 0) {
    }
  });
  testutil::Server origin(testutil::OriginServe);
  auto l = http::Listener::NewWithConfig(server(), tunnel_, {});
  ASSERT_TRUE(l);
  const std::string host = "127.0.0.1:" + std::to_string(drain.Port());
  for (int i = 0; i < 20; ++i) {
    for (const char* framing : {"Content-Length: 100000\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\n1000\r\n"}) {
      SCOPED_TRACE(framing);
      int fd = Dial(PortOf((*l)->Address()));
      SendAll(fd, "POST http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\nProxy-Connection: keep-alive\r\n" +
                      framing + std::string(1000, 'a'));
      if (i % 2) {
        ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(testutil::PeerClosed(fd));
      } else {
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the body's copy is under way
      }
      ::close(fd);
    }
  }
  const std::string served = "127.0.0.1:" + std::to_string(origin.Port());
  int fd = Dial(PortOf((*l)->Address()));
  SendAll(fd, "GET http://" + served + "/after HTTP/1.1\r\nHost: " + served + "\r\n\r\n");
  EXPECT_TRUE(RecvUntil(fd, "\r\n\r\n").starts_with("HTTP/1.1 200 "));
  ::close(fd);
  EXPECT_EQ(net::ErrEOF().Message(), "EOF");
  (void)(*l)->Close();
}

// A scheme, then a byte no URI may hold or a bare "?", once aborted debug builds inside the URL
// parser; found by fuzzing. The proxy must go on serving.
TEST_F(ListenerTest, HTTPSurvivesTargetsNoURICanHold) {
  testutil::Server origin(testutil::OriginServe);
  auto l = mixed::Listener::NewWithConfig(server(), tunnel_, {});
  ASSERT_TRUE(l);
  std::string host = "127.0.0.1:" + std::to_string(origin.Port());
  for (std::string target : {"a:{", "http:\xd9", "a:<x>", "http:?"}) {
    int fd = Dial(PortOf((*l)->Address()));
    SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    // The answer isn't checked, as any will do. Waiting for it makes sure the target was handled
    // before the next one.
    RecvUntil(fd, "\r\n\r\n");
    ::close(fd);
  }
  int fd = Dial(PortOf((*l)->Address()));
  SendAll(fd, "GET http://" + host + "/a HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  auto head = RecvUntil(fd, "\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  ::close(fd);
  (void)(*l)->Close();
}

TEST_F(ListenerTest, SocksUDPNeedsAnOpenAssociation) {
  testutil::UdpEcho echo;
  // Both listeners must share one port number, because a SOCKS client sends its datagrams to the
  // port it knows; the helper calls the lambda with the address to use.
  auto both = testing::ListenTcpAndUdp<socks::Listener>(
      [this](const std::string& addr) {
        auto cfg = server();
        cfg.Listen = addr;
        return socks::Listener::NewWithConfig(cfg, tunnel_, {});
      },
      tunnel_);
  ASSERT_TRUE(both) << both.error().Message();
  auto [l, u] = *both;
  uint16_t port = PortOf(l->Address());

  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Ten seconds at most, so a lost reply fails the test instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto to = testutil::loopback(port);
  auto datagram = [&](std::string_view payload) {
    std::string d("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
    d += portBytes(echo.Port());
    d += payload;
    ::sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  datagram("dropped");
  // The listener must have read (and refused) it before the association opens.
  for (int i = 0; i < 500 && udpReceiveQueue(port) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  int ctl = Dial(port);
  SendAll(ctl, std::string("\x05\x01\x00", 3));
  ASSERT_EQ(RecvN(ctl, 2), std::string("\x05\x00", 2));
  // Command 3 opens a UDP association; the zero address and port leave open where the client will
  // send from. The control connection stays open until the end, because the association lives only
  // as long as it does.
  SendAll(ctl, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  ASSERT_EQ(RecvN(ctl, 10).size(), 10u);
  for (int i = 0; i < 200 && !socks::HasAssociation(port, *IPAddr::Parse("127.0.0.1")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  datagram("kept");
  char b[512];
  ssize_t n = ::recv(udp, b, sizeof b, 0);
  ASSERT_GT(n, 10);
  // The first datagram to come back must be "kept". Had the earlier one been relayed, "dropped"
  // would arrive first.
  EXPECT_EQ(std::string(b + 10, static_cast<size_t>(n - 10)), "kept");
  EXPECT_EQ(b[3], 1) << "an IPv4 source is answered with a type-1 header";
  EXPECT_EQ(tunnel_->Last()->InName, "DEFAULT-SOCKS");
  ::close(ctl);
  ::close(udp);
  (void)u->Close();
  (void)l->Close();
}

// A client's bytes (a MemConn, which notes the last read deadline set) on a socket with both
// addresses.
class bytesOnASocket final : public net::ForwardConn<> {
 public:
  using ForwardConn::ForwardConn;
  NetAddr LocalAddr() const override { return NetAddr::Tcp(*AddrPort::Parse("127.0.0.1:1080")); }
  NetAddr RemoteAddr() const override { return NetAddr::Tcp(*AddrPort::Parse("127.0.0.1:40000")); }
};

// A client that stops before or inside its SOCKS handshake is given up after the header time-out;
// one that finishes it is handed on with no bound left on its reads.
TEST_F(ListenerTest, SocksHandshakeIsReadWithinTheHeaderTimeout) {
  using Handler = Task<> (*)(net::ConnPtr, constant::TunnelPtr, auth::AuthStorePtr, vantorel::inbound::Additions);
  const std::pair<const char*, Handler> handlers[] = {{"socks", &socks::HandleSocks}, {"mixed", &mixed::HandleConn}};
  const struct {
    const char* name;
    std::string input;
    bool handedOver;
  } cases[] = {
      {"nothing sent", "", false},
      {"a SOCKS5 greeting cut short", std::string("\x05\x02\x00", 3), false},
      {"a SOCKS4 user id without its end", std::string("\x04\x01\x00\x01\x7f\x00\x00\x01uu", 10), false},
      {"a SOCKS5 CONNECT", std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x01", 13), true},
      {"a SOCKS4 CONNECT", std::string("\x04\x01\x00\x01\x7f\x00\x00\x01\x00", 9), true},
  };
  asio::io_context io;
  for (const auto& [kind, handle] : handlers) {
    for (const auto& c : cases) {
      auto mem = std::make_shared<transporttest::MemConn>(io.get_executor());
      mem->input = c.input;
      auto conn = std::make_shared<bytesOnASocket>(mem);
      size_t handed = tunnel_->Count();
      auto start = Clock::now();
      net::nettest::RunTask(io, [&]() -> Task<> { co_await handle(conn, tunnel_, auth::Nil(), {}); });
      EXPECT_EQ(tunnel_->Count() - handed, c.handedOver ? 1u : 0u) << kind << ": " << c.name;
      if (c.handedOver) {
        EXPECT_EQ(mem->readDeadline, net::kNoDeadline) << kind << ": " << c.name;
      } else {
        EXPECT_GE(mem->readDeadline, start + frame::kHeaderTimeout) << kind << ": " << c.name;
        EXPECT_LE(mem->readDeadline, Clock::now() + frame::kHeaderTimeout) << kind << ": " << c.name;
      }
    }
  }
}

TEST_F(ListenerTest, ManagerKeepsUnchangedListeners) {
  testutil::Server echo(testutil::EchoServe);
  uint16_t port = testing::FreePort();
  manager_.ReCreateMixed(port, tunnel_);
  ASSERT_EQ(manager_.GetPorts().MixedPort, port);
  int fd = Dial(port);
  ASSERT_TRUE(socks5Connect(fd, echo.Port()));
  manager_.ReCreateMixed(port, tunnel_);  // unchanged: the open connection goes on
  SendAll(fd, "still");
  EXPECT_EQ(RecvN(fd, 5), "still");
  ::close(fd);

  uint16_t other = testing::FreePort();
  manager_.ReCreateMixed(other, tunnel_);
  EXPECT_EQ(manager_.GetPorts().MixedPort, other);
  EXPECT_EQ(Dial(port), -1) << "the old port is closed";
  manager_.ReCreateMixed(0, tunnel_);
  EXPECT_EQ(manager_.GetPorts().MixedPort, 0);
  EXPECT_EQ(
      manager_.GetPorts().MarshalJSON(),
      R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":0,"ss-config":"","vmess-config":""})");
  manager_.ReCreateHTTP(70000, tunnel_);
  EXPECT_EQ(manager_.GetPorts().Port, 0) << "a port above 65535 is refused";
}

// What could not be opened stays named until that listener is re-created: a port another
// program holds, a TUN device the system refuses; and a TUN switched off after its failed start
// leaves no failure behind.
TEST_F(ListenerTest, ManagerNamesWhatCouldNotOpenUntilItIsRecreated) {
  manager_.StopListener();
  ASSERT_TRUE(manager_.Failures().empty());
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  manager_.ReCreateMixed(port, tunnel_);
  auto failed = manager_.Failures();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind("Start Mixed(http+socks) server error: ", 0), 0u) << failed[0];
  EXPECT_NE(failed[0].find("127.0.0.1:" + std::to_string(port)), std::string::npos) << failed[0];
  EXPECT_EQ(manager_.GetPorts().MixedPort, 0);
  manager_.ReCreateMixed(0, tunnel_);
  EXPECT_TRUE(manager_.Failures().empty());
  ::close(held);

  Tun tun = EmptyTun();
  tun.Enable = true;
  tun.DNSHijack = {"no address"};  // refused before any device is made
  manager_.ReCreateTun(tun, tunnel_);
  failed = manager_.Failures();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind("Start TUN listening error: ", 0), 0u) << failed[0];
  tun.Enable = false;
  manager_.ReCreateTun(tun, tunnel_);
  EXPECT_TRUE(manager_.Failures().empty());
  manager_.StopListener();
}

TEST(ManagerTest, ListenAddress) {
  EXPECT_EQ(detail::GenAddr("192.168.1.2", 7890, false), "127.0.0.1:7890");
  EXPECT_EQ(detail::GenAddr("*", 7890, true), ":7890");
  EXPECT_EQ(detail::GenAddr("[::1]", 7890, true), "[::1]:7890");
  // Without brackets the text has too many colons to split into host and port, so it counts as
  // having no port.
  EXPECT_TRUE(detail::PortIsZero("::1:7890"));
  EXPECT_TRUE(detail::PortIsZero("127.0.0.1:0"));
  EXPECT_FALSE(detail::PortIsZero(":7890"));
}

// A listener asked for on an address it cannot have is a failure with its reason, not a listener
// left off as if its port were 0.
TEST(ManagerTest, UnusableListenAddress) {
  const std::string hint = "; an IPv6 bind-address is written in brackets, as \"[::1]\"";
  struct Case {
    std::string addr;
    int port;
    std::optional<std::string> why;
  } cases[] = {
      {"::1:7890", 7890, "address ::1:7890: too many colons in address" + hint},
      {"fe80::1%eth0:7890", 7890, "address fe80::1%eth0:7890: too many colons in address" + hint},
      {"::1:0", 0, std::nullopt},  // off, whatever the bind address
      {"[::1]:7890", 7890, std::nullopt},
      {":7890", 7890, std::nullopt},
      {"localhost:7890", 7890, std::nullopt},
      {"[::1:7890", 7890, "address [::1:7890: missing ']' in address"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::UnusableAddr(c.addr, c.port), c.why) << c.addr;
}

// The TUN record decides between a reload and a restart: order-free lists compare after
// sorting, and the loopback and port-exclusion lists take no part.
TEST(ManagerTest, TunRecordSortAndEqual) {
  auto cidrs = [](std::initializer_list<const char*> texts) {
    std::vector<config::CIDR> out;
    for (auto* t : texts) out.push_back(config::CIDR::Must(t));
    return out;
  };
  Tun a, b;
  a.DNSHijack = {"tcp://any:53", "any:53"};
  b.DNSHijack = {"any:53", "tcp://any:53"};
  a.IncludeUID = {1000, 20};
  b.IncludeUID = {20, 1000};
  a.RouteAddress = cidrs({"fd00::/8", "10.0.0.0/16", "10.0.0.0/8", "9.0.0.0/16"});
  b.RouteAddress = cidrs({"10.0.0.0/8", "9.0.0.0/16", "10.0.0.0/16", "fd00::/8"});
  // The same values in another order differ before sorting, which is why ReCreateTun sorts first.
  EXPECT_FALSE(a.Equal(b));
  a.Sort();
  b.Sort();
  EXPECT_TRUE(a.Equal(b));
  std::vector<std::string> order;
  for (const auto& p : a.RouteAddress) order.push_back(p.String());
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.0/8", "9.0.0.0/16", "10.0.0.0/16", "fd00::/8"}));

  b.ExcludeDstPort = {443};
  b.LoopbackAddress = {config::IPText{*IPAddr::Parse("127.10.10.1")}};
  b.ExcludeSrcPort = {80, 1};  // never sorted
  b.Sort();
  EXPECT_EQ(b.ExcludeSrcPort, (std::vector<uint16_t>{80, 1}));
  // `b` now has values in three lists that `a` leaves empty, and the records still count as equal.
  EXPECT_TRUE(a.Equal(b));
  b.Stack.Value = constant::TUNStack::System;
  EXPECT_FALSE(a.Equal(b));
}

structure::ValueMap entry(std::initializer_list<structure::ValueMap::Entry> e) { return structure::ValueMap(e); }

TEST(NamedListenerTest, Parse) {
  struct Case {
    structure::ValueMap e;
    std::string error;  // empty: parses
    std::string raw;
  } cases[] = {
      {entry({{"name", "a"}}), "missing type", ""},
      {entry({{"type", "Mixed"}, {"name", "a"}}), "unsupport proxy type: Mixed", ""},
      {entry({{"type", "mixed"}, {"name", "a"}}), "", "0.0.0.0:0"},
      {entry({{"type", "socks"}, {"name", "a"}, {"listen", "::1"}, {"port", 7890}}), "", "[::1]:7890"},
      {entry({{"type", "http"}, {"name", "a"}, {"listen", "127.0.0.1"}, {"port", "7892-7890,8000"}}), "",
       "127.0.0.1:7890,127.0.0.1:7891,127.0.0.1:7892,127.0.0.1:8000"},
      {entry({{"type", "http"}, {"name", "a"}, {"port", "80-90-100"}}), "invalid range: 80-90-100", ""},
      {entry({{"type", "http"}, {"name", "a"}, {"port", "70000"}}), "invalid range: 70000", ""},
      {entry({{"type", "redir"}, {"name", "a"}, {"listen", "localhost"}}), "?", ""},
  };
  for (auto& c : cases) {
    auto l = ParseListener(c.e);
    if (c.error.empty()) {
      ASSERT_TRUE(l) << l.error().Message();
      EXPECT_EQ((*l)->RawAddress(), c.raw);
      // Parsing opens nothing: the wanted address is known, the bound one is still empty.
      EXPECT_EQ((*l)->Address(), "");
    } else {
      ASSERT_FALSE(l) << c.error;
      if (c.error != "?") {
        EXPECT_EQ(l.error().Message(), c.error);
      }
    }
  }
}

TEST(NamedListenerTest, EqualityAndUsers) {
  auto socks = ParseListener(entry({{"type", "socks"}, {"name", "n"}, {"port", 1}}));
  auto mixed = ParseListener(entry({{"type", "mixed"}, {"name", "n"}, {"port", 1}}));
  auto socks2 = ParseListener(entry({{"type", "socks"}, {"name", "n"}, {"port", "1"}}));
  auto socks3 = ParseListener(entry({{"type", "socks"}, {"name", "n"}, {"port", 1}, {"udp", false}}));
  ASSERT_TRUE(socks && mixed && socks2 && socks3);
  EXPECT_TRUE((*socks)->Config()->Equal(*(*socks2)->Config()));
  EXPECT_FALSE((*socks)->Config()->Equal(*(*mixed)->Config())) << "a changed type re-creates the listener";
  EXPECT_FALSE((*socks)->Config()->Equal(*(*socks3)->Config()));

  EXPECT_EQ(named::GetAuthStore(std::nullopt), auth::Default());
  auto empty = named::GetAuthStore(std::vector<frame::AuthUser>{});
  EXPECT_NE(empty, auth::Default());
  EXPECT_EQ(empty->Authenticator(), nullptr);
  auto one = named::GetAuthStore(std::vector<frame::AuthUser>{{"u", "p1"}, {"u", "p2"}});
  ASSERT_NE(one->Authenticator(), nullptr);
  EXPECT_TRUE(one->Authenticator()->Verify("u", "p2"));
  EXPECT_FALSE(one->Authenticator()->Verify("u", "p1"));
  auth::Nil()->SetAuthenticator(one->Authenticator());
  EXPECT_EQ(auth::Nil()->Authenticator(), nullptr);
}

TEST_F(ListenerTest, PatchInboundListenersKeepsEqualOnes) {
  testutil::Server echo(testutil::EchoServe);
  auto make = [&] {
    return *ParseListener(entry({{"type", "mixed"}, {"name", "n"}, {"listen", "127.0.0.1"}, {"udp", false}}));
  };
  auto first = make();
  manager_.PatchInboundListeners({{"n", first}}, tunnel_, true);
  auto addr = first->Address();
  ASSERT_FALSE(addr.empty());
  int fd = Dial(PortOf(addr));
  ASSERT_TRUE(socks5Connect(fd, echo.Port()));
  SendAll(fd, "x");
  ASSERT_EQ(RecvN(fd, 1), "x");
  ASSERT_NE(tunnel_->Last(), nullptr);
  EXPECT_EQ(tunnel_->Last()->InName, "n");
  auto second = make();
  manager_.PatchInboundListeners({{"n", second}}, tunnel_, true);
  EXPECT_EQ(second->Address(), "") << "an equal fresh listener is never started";
  SendAll(fd, "on");
  EXPECT_EQ(RecvN(fd, 2), "on");
  ::close(fd);
  manager_.PatchInboundListeners({}, tunnel_, true);
  EXPECT_EQ(Dial(PortOf(addr)), -1);
}

TEST(ConfigTest, TunnelEntries) {
  // Blanks around the fields are trimmed, and the slash separates the networks.
  auto t = ParseTunnel(structure::Value(" tcp/udp , 127.0.0.1:6553 , 192.0.2.1:53 , px "));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(t->Address, "127.0.0.1:6553");
  EXPECT_EQ(t->Target, "192.0.2.1:53");
  EXPECT_EQ(t->Proxy, "px");
  struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"tcp,:7000", "invalid tunnel config tcp,:7000"},
      {"icmp,:7000,1.1.1.1:1", "invalid tunnel network icmp"},
      {"TCP,:7000,1.1.1.1:1", "invalid tunnel network TCP"},
      {"tcp,127.0.0.1,1.1.1.1:1", "invalid tunnel target or address 127.0.0.1"},
  };
  for (auto& b : bad) {
    auto r = ParseTunnel(structure::Value(b.text));
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().Message(), b.error);
  }
  // The map form takes network names as given: "sctp" is kept here, while the text form above
  // refuses "icmp".
  structure::ValueMap m{{"network", structure::Value::List{"tcp", "sctp"}}, {"address", ":1"}, {"target", "x:1"}};
  auto mapped = ParseTunnel(structure::Value(m));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->Network.size(), 2u);
}

TEST_F(ListenerTest, FixedTargetTunnel) {
  testutil::Server echo(testutil::EchoServe);
  // A target without a port is refused when the listener is made, not at the first connection.
  auto bad = tunnel::Listener::New("127.0.0.1:0", "no-port", "", tunnel_, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid target address no-port");
  auto l = tunnel::Listener::New("127.0.0.1:0", "127.0.0.1:" + std::to_string(echo.Port()), "px", tunnel_,
                                 {vantorel::inbound::WithInName("t")});
  ASSERT_TRUE(l);
  // No handshake is needed: the target is fixed, so the first byte sent already belongs to the
  // tunnel.
  int fd = Dial(PortOf((*l)->Address()));
  SendAll(fd, "hi");
  EXPECT_EQ(RecvN(fd, 2), "hi");
  ::close(fd);
  auto m = tunnel_->Last();
  EXPECT_EQ(m->Type, constant::Type::TUNNEL);
  EXPECT_EQ(m->SpecialProxy, "px");
  EXPECT_EQ(m->InName, "t");
  (void)(*l)->Close();
}

// A proxy that relays a server's two small writes must send the second at once, not after the
// client's delayed ACK: every listener kind hands the tunnel a socket with Nagle's algorithm off.
TEST_F(ListenerTest, AcceptedSocketsHaveNagleOff) {
  testutil::Server echo(testutil::EchoServe);
  const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
  auto httpL = http::Listener::NewWithConfig(server(), tunnel_, {});
  auto socksL = socks::Listener::NewWithConfig(server(), tunnel_, {});
  auto mixedL = mixed::Listener::NewWithConfig(server(), tunnel_, {});
  auto fixedL = tunnel::Listener::New("127.0.0.1:0", target, "", tunnel_, {});
  ASSERT_TRUE(httpL && socksL && mixedL && fixedL);
  auto viaConnect = [&](int fd) {
    return SendAll(fd, "CONNECT " + target + " HTTP/1.1\r\n\r\n") &&
           RecvUntil(fd, "\r\n\r\n").starts_with("HTTP/1.1 200");
  };
  auto viaSocks5 = [&](int fd) { return socks5Connect(fd, echo.Port()); };
  auto direct = [](int) { return true; };
  struct Case {
    const char* name;
    std::string address;
    std::function<bool(int)> handshake;
  } cases[] = {
      {"http", (*httpL)->Address(), viaConnect},        {"socks", (*socksL)->Address(), viaSocks5},
      {"mixed socks", (*mixedL)->Address(), viaSocks5}, {"mixed http", (*mixedL)->Address(), viaConnect},
      {"fixed target", (*fixedL)->Address(), direct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = tunnel_->Count();
    int fd = Dial(PortOf(c.address));
    ASSERT_TRUE(c.handshake(fd));
    ASSERT_TRUE(SendAll(fd, "x"));
    EXPECT_EQ(RecvN(fd, 1), "x");
    ASSERT_EQ(tunnel_->Count(), before + 1);
    EXPECT_EQ(tunnel_->LastNoDelay(), 1);
    ::close(fd);
  }
  (void)(*httpL)->Close();
  (void)(*socksL)->Close();
  (void)(*mixedL)->Close();
  (void)(*fixedL)->Close();
}

TEST(InnerTest, Errors) {
  auto none = inbound::inner::HandleTcp(nullptr, "example.com:80", "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(inbound::inner::ErrTunnelUninitialized()));
  auto t = std::make_shared<testutil::DirectTunnel>();
  EXPECT_FALSE(inbound::inner::HandleTcp(t, "example.com", ""));
}

}  // namespace
}  // namespace vantorel::listener
