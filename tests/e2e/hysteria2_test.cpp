// The hysteria2 outbound end to end: curl and a SOCKS5 UDP client go through the engine's mixed
// port to the test-side Hysteria2 server (our QUIC and HTTP/3 server with the protocol's server
// side), which dials TCP to a local nginx and relays UDP to a socat echo.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "adapter/parser.h"
#include "adapter/proxy.h"
#include "common/structure/value.h"
#include "component/ca/config.h"
#include "component/ca/test_certs.h"
#include "tests/support/hysteria2_server.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using structure::Value;
using structure::ValueMap;

// A SOCKS5 CONNECT through the mixed port to 127.0.0.1:port; -1 on failure.
int hy2SocksConnect(uint16_t socksPort, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(socksPort);
  uint8_t greet[] = {5, 1, 0}, reply[10];
  uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::write(fd, greet, 3) != 3 ||
      ::read(fd, reply, 2) != 2 || ::write(fd, req, sizeof req) != ssize_t(sizeof req) || ::read(fd, reply, 10) != 10 ||
      reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads from fd until `want` appears or the time is up.
std::string hy2ReadUntil(int fd, const std::string& want, std::chrono::seconds limit) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char b[4096];
    ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) break;
    got.append(b, size_t(n));
  }
  return got;
}

class Hysteria2E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.Ok()) << "the engine's listeners did not start";
    ASSERT_TRUE(server_.Ok()) << "the Hysteria2 server did not start";
    std::string cert;
    nginx_ = testing::StartNginx("location / { return 200 'hysteria2 e2e body'; }", &cert, &httpPort_);
    if (!nginx_) GTEST_SKIP() << nginx_.skipReason;
    if (testing::FindProgram("socat").empty()) GTEST_SKIP() << "socat is not installed";
    echoPort_ = testing::FreePort();
    echo_ = std::make_unique<testing::Process>(
        std::vector<std::string>{testing::FindProgram("socat"), "-T", "5",
                                 "UDP4-RECVFROM:" + std::to_string(echoPort_) + ",bind=127.0.0.1,fork", "PIPE"},
        nginx_.dir->Path() + "/socat.log");
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(echo_->Running()) << echo_->Log();
    ASSERT_TRUE(ca::AddCertificate(server_.CaPem()));
  }
  void TearDown() override { ca::ResetCertificate(); }

  Result<constant::ProxyPtr> outbound(const ValueMap& extra, const testing::Hysteria2Server* to = nullptr) {
    ValueMap option{{"name", "hy2"},           {"type", "hysteria2"},
                    {"server", "127.0.0.1"},   {"port", int((to ? *to : server_).Port())},
                    {"sni", "hysteria2.test"}, {"password", "hysteria2 test password"}};
    for (const auto& [k, v] : extra) option.Set(k, v);
    auto p = adapter::ParseProxy(option);
    if (p) engine_.RouteAllTo(*p);
    return p;
  }
  bool curlWorks(const std::string& what, int maxTime = 15) {
    int status = -1;
    auto out = testing::CurlThroughSocks(mixedPort_, httpPort_, &status, maxTime);
    if (status != 0) return false;
    EXPECT_EQ(out, "hysteria2 e2e body") << what;
    return true;
  }
  void expectUdpEcho(const std::string& what, const std::string& payload) {
    std::string why;
    EXPECT_TRUE(testing::UdpEchoesWhole(mixedPort_, echoPort_, payload, &why)) << what << ": " << why;
  }

  testing::MixedEngine engine_{testing::MixedEngine::WithUDP{}};
  const uint16_t mixedPort_ = engine_.Ok() ? engine_.Port() : 0;
  ca::testing::TestCert ca_ = ca::testing::MakeCert("Hysteria2 E2E CA", "", nullptr, true);
  testing::Hysteria2Server server_{{.CA = &ca_}};
  testing::Hysteria2Server salamander_{{.Obfs = "salamander", .ObfsPassword = "salamander e2e", .CA = &ca_}};
  testing::Hysteria2Server gecko_{{.Obfs = "gecko", .ObfsPassword = "gecko e2e", .CA = &ca_}};
  testing::Hysteria2Server hopping_{{.Obfs = "salamander", .ObfsPassword = "hop e2e", .CA = &ca_, .Ports = 3}};
  testing::Peer nginx_;
  uint16_t httpPort_ = 0;
  uint16_t echoPort_ = 0;
  std::unique_ptr<testing::Process> echo_;
};

// TCP and UDP through the mixed port, plain and under both obfuscations, with a UDP payload of
// 3,000 bytes that travels as fragments both ways and comes back whole.
TEST_F(Hysteria2E2E, ProfilesThroughTheMixedPort) {
  std::string big(3000, 'h');
  big.back() = '!';
  struct Case {
    const char* what;
    ValueMap option;
    const testing::Hysteria2Server* server = nullptr;
  } works[] = {
      {"plain", {}},
      {"small udp-mtu, Brutal up and down", {{"udp-mtu", 600}, {"up", "50 Mbps"}, {"down", "100 Mbps"}}},
      {"salamander", {{"obfs", "salamander"}, {"obfs-password", "salamander e2e"}}, &salamander_},
      {"gecko", {{"obfs", "gecko"}, {"obfs-password", "gecko e2e"}}, &gecko_},
  };
  for (auto& c : works) {
    auto p = outbound(c.option, c.server);
    ASSERT_TRUE(p) << c.what << ": " << p.error().Message();
    EXPECT_TRUE(curlWorks(c.what)) << c.what;
    EXPECT_TRUE(curlWorks(c.what)) << c.what << ", again";
    expectUdpEcho(c.what, std::string("ping ") + c.what);
    expectUdpEcho(c.what, big);
  }
}

// An obfuscation the server does not share looks like a server that does not answer.
TEST_F(Hysteria2E2E, ObfuscationMismatchGetsNoAnswer) {
  struct Case {
    const char* what;
    ValueMap option;
    const testing::Hysteria2Server* server;
  } cases[] = {
      {"wrong salamander password", {{"obfs", "salamander"}, {"obfs-password", "not it"}}, &salamander_},
      {"salamander to a plain server", {{"obfs", "salamander"}, {"obfs-password", "salamander e2e"}}, &server_},
      {"plain to a salamander server", {}, &salamander_},
  };
  for (auto& c : cases) {
    auto p = outbound(c.option, c.server);
    ASSERT_TRUE(p) << c.what << ": " << p.error().Message();
    EXPECT_FALSE(curlWorks(c.what, 8)) << c.what;
  }
  EXPECT_EQ(salamander_.AuthOK() + server_.AuthOK(), 0);
}

// Port hopping over the server's three ports every 5 s (the shortest interval allowed) while one
// TCP connection carries an exchange every second for 12 s: the hops do not break it, and new
// connections and UDP keep working afterwards.
TEST_F(Hysteria2E2E, PortHoppingKeepsConnectionsAlive) {
  const auto& ports = hopping_.Ports();
  ASSERT_EQ(ports.size(), 3u);
  std::string list;
  for (auto p : ports) list += (list.empty() ? "" : ",") + std::to_string(p);
  auto p = outbound(
      {{"port", 0}, {"ports", list}, {"hop-interval", "5"}, {"obfs", "salamander"}, {"obfs-password", "hop e2e"}},
      &hopping_);
  ASSERT_TRUE(p) << p.error().Message();
  int fd = hy2SocksConnect(mixedPort_, httpPort_);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 12; ++i) {
    std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(::write(fd, get.data(), get.size()), ssize_t(get.size()));
    auto answer = hy2ReadUntil(fd, "hysteria2 e2e body", 15s);
    EXPECT_NE(answer.find("hysteria2 e2e body"), std::string::npos) << "exchange " << i;
    std::this_thread::sleep_for(1s);
  }
  ::close(fd);
  EXPECT_TRUE(curlWorks("after hops"));
  expectUdpEcho("after hops", "ping after hops");
  EXPECT_EQ(hopping_.Connections(), 1);  // one QUIC connection throughout
  EXPECT_GE(hopping_.PeersSeen(), 3u);   // from a new socket at each of the hops
}

// A wrong password gets the web server's answer (no 233): nothing goes through, over TCP or UDP.
TEST_F(Hysteria2E2E, WrongPasswordIsAnsweredAsAWebServer) {
  auto p = outbound({{"password", "not the password"}});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_FALSE(curlWorks("wrong password", 5));
  EXPECT_TRUE(testing::SocksUdpExchange(mixedPort_, echoPort_, "refused", 1).empty());
  EXPECT_GT(server_.AuthRefused(), 0);
  EXPECT_EQ(server_.AuthOK(), 0);
}

}  // namespace
}  // namespace vantorel
