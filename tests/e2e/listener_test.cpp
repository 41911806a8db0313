// The local listeners against curl: SOCKS5, SOCKS5 with remote names, SOCKS4a, HTTP CONNECT and
// plain HTTP forwarding through the mixed, HTTP and SOCKS ports, with and without credentials;
// SOCKS5 UDP to a local echo; the redirect listener behind an iptables REDIRECT rule in a network
// namespace; and re-applying the listener set.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <thread>

#include "component/ca/config.h"
#include "inbound/access.h"
#include "listener/auth/auth.h"
#include "listener/listener.h"
#include "listener/redir/redir.h"
#include "listener/socks/socks.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "tests/support/sockets.h"

namespace vantorel::listener {
namespace {

using namespace testutil;

std::string curl(const std::string& args) { return "curl -s --max-time 10 --noproxy '' " + args; }

class ListenerE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::RunShell("curl --version").status != 0) GTEST_SKIP() << "curl is not installed";
  }
  void SetUp() override {
    vantorel::inbound::SetAllowedIPs(
        {*vantorel::inbound::ParsePrefix("0.0.0.0/0"), *vantorel::inbound::ParsePrefix("::/0")});
    auth::Default()->SetAuthenticator(nullptr);
    listeners_.SetAllowLan(false);
    // A port that was free a moment ago may be taken by a test running beside this one before the
    // listener binds it: then the three are chosen again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      mixed_ = testing::FreePort();
      http_ = testing::FreePort();
      socks_ = testing::FreePort();
      apply();
      const auto ports = listeners_.GetPorts();
      if (ports.MixedPort == mixed_ && ports.Port == http_ && ports.SocksPort == socks_) break;
      listeners_.StopListener();
    }
    ASSERT_EQ(listeners_.GetPorts().MixedPort, mixed_);
    ASSERT_EQ(listeners_.GetPorts().Port, http_);
    ASSERT_EQ(listeners_.GetPorts().SocksPort, socks_);
  }
  void TearDown() override {
    listeners_.StopListener();
    auth::Default()->SetAuthenticator(nullptr);
    vantorel::inbound::SetAllowedIPs({});
  }
  void apply() {
    listeners_.ReCreateHTTP(http_, tunnel_);
    listeners_.ReCreateSocks(socks_, tunnel_);
    listeners_.ReCreateMixed(mixed_, tunnel_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(origin_.Port()) + "/hello"; }

  Manager listeners_;
  std::shared_ptr<DirectTunnel> tunnel_ = std::make_shared<DirectTunnel>();
  Server origin_{OriginServe};
  uint16_t mixed_ = 0, http_ = 0, socks_ = 0;
};

TEST_F(ListenerE2E, CurlThroughEveryPortAndProtocol) {
  const std::string want = "GET /hello HTTP/1.1";
  const std::string byName = "http://localhost:" + std::to_string(origin_.Port()) + "/hello";
  struct Case {
    std::string proxy;
    std::string url;
    std::string extra;
    constant::Type type;
  };
  std::vector<Case> cases;
  for (uint16_t socksLike : {mixed_, socks_}) {
    auto p = std::to_string(socksLike);
    cases.push_back({"socks5://127.0.0.1:" + p, origin(), "", constant::Type::SOCKS5});
    cases.push_back({"socks5h://127.0.0.1:" + p, byName, "", constant::Type::SOCKS5});
    cases.push_back({"socks4a://127.0.0.1:" + p, byName, "", constant::Type::SOCKS4});
  }
  for (uint16_t httpLike : {mixed_, http_}) {
    auto p = std::to_string(httpLike);
    cases.push_back({"http://127.0.0.1:" + p, origin(), "", constant::Type::HTTP});
    cases.push_back({"http://127.0.0.1:" + p, origin(), "--proxytunnel", constant::Type::HTTPS});
  }
  for (const auto& c : cases) {
    auto r = testing::RunShell(curl("-x " + c.proxy + " " + c.extra + " " + c.url));
    EXPECT_EQ(r.status, 0) << c.proxy << " " << c.extra;
    EXPECT_EQ(r.out, want) << c.proxy << " " << c.extra;
    auto m = tunnel_->Last();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Type, c.type) << c.proxy << " " << c.extra;
  }
  EXPECT_EQ(tunnel_->Last()->InName, "DEFAULT-HTTP");
}

// An absolute-form https:// request: the proxy is the TLS client towards the server, verifying it
// against the engine's trusted certificates, and keeps that TLS connection for the client's next
// request; a server the engine does not trust is a 502.
TEST_F(ListenerE2E, AbsoluteHttpsRequestIsEncryptedByTheProxy) {
  std::string pem;
  uint16_t plain = 0;
  auto nginx = testing::StartNginx("location / { return 200 'over tls $ssl_protocol'; }", &pem, &plain);
  if (!nginx) GTEST_SKIP() << nginx.skipReason;
  const std::string origin = "localhost:" + std::to_string(nginx.port);
  auto ask = [&](int fd, const std::string& path) {
    return SendAll(fd, "GET https://" + origin + path + " HTTP/1.1\r\nHost: " + origin +
                           "\r\nProxy-Connection: keep-alive\r\n\r\n");
  };

  int fd = Dial(http_);
  ASSERT_TRUE(ask(fd, "/untrusted"));
  EXPECT_TRUE(RecvUntil(fd, "\r\n\r\n").starts_with("HTTP/1.1 502 ")) << "a self-signed server is not trusted";
  ::close(fd);

  ASSERT_TRUE(ca::AddCertificate(pem));
  fd = Dial(http_);
  for (const char* path : {"/a", "/b"}) {
    ASSERT_TRUE(ask(fd, path));
    auto head = RecvUntil(fd, "\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Content-Length: 16"), std::string::npos) << head;
    EXPECT_TRUE(RecvN(fd, 16).starts_with("over tls TLSv1."));
  }
  ::close(fd);
  ca::ResetCertificate();
  EXPECT_EQ(tunnel_->Last()->Type, constant::Type::HTTP);
  // Both requests on one TLS connection of nginx: "<connection> <request on it> <status> <uri>".
  // nginx writes a request's line once it has sent the answer.
  std::vector<std::string> lines;
  for (int i = 0; i < 100 && lines.size() < 2; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lines.clear();
    std::ifstream in(nginx.dir->Path() + "/access.log");
    for (std::string l; std::getline(in, l);) {
      if (l.ends_with(" /a") || l.ends_with(" /b")) lines.push_back(l);
    }
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" 1 200 /a")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" 2 200 /b")) << lines[1];
  EXPECT_EQ(lines[0].substr(0, lines[0].find(' ')), lines[1].substr(0, lines[1].find(' ')));
}

TEST_F(ListenerE2E, CredentialsAreChecked) {
  auth::Default()->SetAuthenticator(auth::NewAuthenticator({{"alice", "s3cret"}}));
  const std::string want = "GET /hello HTTP/1.1";
  for (uint16_t port : {mixed_, socks_}) {
    auto p = std::to_string(port);
    auto ok = testing::RunShell(curl("-x socks5h://alice:s3cret@127.0.0.1:" + p + " " + origin()));
    EXPECT_EQ(ok.out, want) << p;
    EXPECT_EQ(tunnel_->Last()->InUser, "alice");
    auto bad = testing::RunShell(curl("-x socks5h://alice:wrong@127.0.0.1:" + p + " " + origin()));
    EXPECT_NE(bad.status, 0) << p;
    EXPECT_TRUE(bad.out.empty());
  }
  for (uint16_t port : {mixed_, http_}) {
    auto p = std::to_string(port);
    for (const char* tunnel : {"", "--proxytunnel"}) {
      auto ok = testing::RunShell(curl("-x http://127.0.0.1:" + p + " -U alice:s3cret " + tunnel + " " + origin()));
      EXPECT_EQ(ok.out, want) << p << tunnel;
      EXPECT_EQ(tunnel_->Last()->InUser, "alice");
    }
    auto code = [&](const std::string& user) {
      return testing::RunShell(
                 curl("-o /dev/null -w '%{http_code}' -x http://127.0.0.1:" + p + " " + user + " " + origin()))
          .out;
    };
    EXPECT_EQ(code(""), "407");
    EXPECT_EQ(code("-U alice:wrong"), "403");
    auto connect = testing::RunShell(curl("-o /dev/null -w '%{http_connect}' --proxytunnel -x http://127.0.0.1:" + p +
                                          " -U alice:wrong " + origin()));
    EXPECT_EQ(connect.out, "403");
  }
}

TEST_F(ListenerE2E, Socks5UDPToLocalEcho) {
  UdpEcho echo;
  int ctl = Dial(socks_);
  ASSERT_GE(ctl, 0);
  SendAll(ctl, std::string("\x05\x01\x00", 3));
  ASSERT_EQ(RecvN(ctl, 2), std::string("\x05\x00", 2));
  SendAll(ctl, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  auto reply = RecvN(ctl, 10);
  ASSERT_EQ(reply.size(), 10u);
  uint16_t relayPort = static_cast<uint16_t>((uint8_t(reply[8]) << 8) | uint8_t(reply[9]));
  EXPECT_EQ(relayPort, socks_);
  for (int i = 0; i < 200 && !socks::HasAssociation(socks_, *IPAddr::Parse("127.0.0.1")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto to = loopback(relayPort);
  std::string d("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  d += static_cast<char>(echo.Port() >> 8);
  d += static_cast<char>(echo.Port() & 0xff);
  d += "datagram";
  ::sendto(udp, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char b[512];
  ssize_t n = ::recv(udp, b, sizeof b, 0);
  ASSERT_EQ(n, static_cast<ssize_t>(d.size()));
  EXPECT_EQ(std::string(b + 10, 8), "datagram");
  EXPECT_EQ(tunnel_->Last()->NetWork, constant::NetWork::UDP);
  ::close(udp);
  ::close(ctl);
}

TEST_F(ListenerE2E, ReapplyKeepsConnectionsAndPortChangeRecreatesOnlyThatListener) {
  Server echo(EchoServe);
  int fd = Dial(mixed_);
  SendAll(fd, "CONNECT 127.0.0.1:" + std::to_string(echo.Port()) + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(RecvUntil(fd, "\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  apply();
  SendAll(fd, "one");
  EXPECT_EQ(RecvN(fd, 3), "one");

  uint16_t oldHTTP = http_;
  http_ = testing::FreePort();
  apply();
  SendAll(fd, "two");
  EXPECT_EQ(RecvN(fd, 3), "two") << "the mixed listener was left alone";
  EXPECT_EQ(listeners_.GetPorts().Port, http_);
  EXPECT_EQ(listeners_.GetPorts().MixedPort, mixed_);
  EXPECT_EQ(Dial(oldHTTP), -1);
  EXPECT_EQ(testing::RunShell(curl("-x http://127.0.0.1:" + std::to_string(http_) + " " + origin())).out,
            "GET /hello HTTP/1.1");
  ::close(fd);
}

// A network namespace for the redirect test, removed again at the end.
class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {
    ok_ = testing::RunShell("ip netns add " + name_).status == 0 &&
          testing::RunShell("ip -n " + name_ + " link set lo up").status == 0;
  }
  ~Netns() { testing::RunShell("ip netns del " + name_); }
  bool Ok() const { return ok_; }
  const std::string& Name() const { return name_; }
  template <class F>
  void Within(F fn) const {
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      bool joined = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (joined) fn();
    });
    t.join();
  }

 private:
  std::string name_;
  bool ok_ = false;
};

TEST_F(ListenerE2E, RedirectInNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "the redirect test needs root to create a network namespace";
  if (testing::RunShell("iptables --version").status != 0) GTEST_SKIP() << "iptables is not installed";
  Netns ns("vlis-redir-" + std::to_string(::getpid()));
  if (!ns.Ok()) GTEST_SKIP() << "`ip netns` is unavailable here";
  // The listener's socket is opened inside the namespace; the origin and the tunnel's dial stay
  // in the test's own namespace on 127.0.0.1.
  std::shared_ptr<redir::Listener> l;
  ns.Within([&] {
    auto r = redir::Listener::New("127.0.0.1:0", tunnel_, {});
    if (r) l = *r;
  });
  ASSERT_NE(l, nullptr);
  auto rule = "ip netns exec " + ns.Name() + " iptables -t nat -A OUTPUT -p tcp -d 127.0.0.1 --dport " +
              std::to_string(origin_.Port()) + " -j REDIRECT --to-ports " + std::to_string(PortOf(l->Address()));
  if (testing::RunShell(rule).status != 0) GTEST_SKIP() << "iptables NAT is unavailable in the namespace";
  auto r = testing::RunShell("ip netns exec " + ns.Name() + " " + curl(origin()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "GET /hello HTTP/1.1");
  auto m = tunnel_->Last();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Type, constant::Type::REDIR);
  EXPECT_EQ(m->InName, "DEFAULT-REDIR");
  EXPECT_EQ(m->DstPort, origin_.Port());
  EXPECT_EQ(tunnel_->LastNoDelay(), 1);  // the accepted socket has Nagle's algorithm off

  // A connection that was not redirected has no original destination and is closed.
  int direct = -1;
  ns.Within([&] { direct = Dial(PortOf(l->Address())); });
  ASSERT_GE(direct, 0);
  EXPECT_TRUE(PeerClosed(direct));
  ::close(direct);
  (void)l->Close();
}

}  // namespace
}  // namespace vantorel::listener
