// The Shadowsocks outbound's KCP tunnel end to end against Debian's kcptun: kcptun-server in
// front of ss-server, our outbound through the mixed port (curl, and a bulk body compared by
// SHA-256) for every packet cipher that kcptun knows, its modes and its multiplexer and FEC
// options; kcptun-client against our server; and both through a relay that drops every 20th
// datagram, where FEC and resends must bring the transfer through.

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter/parser.h"
#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "protocol/shadowsocks/kcptun/client.h"
#include "protocol/shadowsocks/options.h"
#include "protocol/shadowsocks/server.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/dropping_relay.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"

namespace vantorel {
namespace {

std::string kcpSha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

std::string kcpBulkBody() {
  std::string s(2 << 20, '\0');
  uint32_t x = 777;
  for (size_t i = 0; i < s.size(); ++i) {
    x = x * 1103515245 + 12345;
    // Half random, half repetitive: both chunk kinds of the compression are exercised.
    s[i] = (i / 4096) % 2 ? char(x >> 24) : char('a' + i % 7);
  }
  return s;
}

// Waits until a peer's log shows `line` (kcptun listens on UDP, so no port can be polled).
bool waitForLog(testing::Process& p, const std::string& line, int timeoutMs = 10000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    if (p.Log().find(line) != std::string::npos) return true;
    if (!p.Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class KcptunE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.Ok()) << "the engine's listeners did not start";
    if (testing::FindProgram("kcptun-server").empty()) GTEST_SKIP() << "kcptun is not installed";
    ss_ = testing::StartSsServer(kMethod, kPassword);
    if (!ss_) GTEST_SKIP() << ss_.skipReason;
  }

  // kcptun-server in front of ss-server with extra arguments; its UDP port.
  std::unique_ptr<testing::Process> startServer(const std::vector<std::string>& extra, uint16_t* port) {
    *port = testing::FreePort();
    std::vector<std::string> argv{testing::FindProgram("kcptun-server"),
                                  "-t",
                                  "127.0.0.1:" + std::to_string(ss_.port),
                                  "-l",
                                  "127.0.0.1:" + std::to_string(*port),
                                  "--key",
                                  "k"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<testing::Process>(argv, dir_.Path() + "/kcptun-server-" + std::to_string(*port) + ".log");
    EXPECT_TRUE(waitForLog(*p, "listening on")) << p->Log();
    return p;
  }

  Result<constant::ProxyPtr> outbound(uint16_t port, structure::ValueMap opts) {
    structure::ValueMap option{{"name", "ss-kcp"},      {"type", "ss"},
                               {"server", "127.0.0.1"}, {"port", static_cast<int>(port)},
                               {"cipher", kMethod},     {"password", std::string(kPassword)}};
    opts.Set("key", structure::Value(std::string("k")));
    option.Set("plugin", structure::Value(std::string("kcptun")));
    option.Set("plugin-opts", structure::Value(std::move(opts)));
    auto p = adapter::ParseProxy(option);
    if (p) engine_.RouteAllTo(*p);
    return p;
  }

  void expectCurl(const std::string& what) {
    int status = -1;
    auto out = testing::CurlThroughSocks(engine_.Port(), target_.Port(), &status, 30);
    EXPECT_EQ(status, 0) << what;
    EXPECT_EQ(out, target_.Body()) << what;
  }
  void expectBulk(const std::string& what) {
    int status = -1;
    auto out = testing::RunCurl("--proxytunnel -x http://127.0.0.1:" + std::to_string(engine_.Port()) +
                                    " http://127.0.0.1:" + std::to_string(bulk_.Port()) + "/",
                                &status, 120);
    EXPECT_EQ(status, 0) << what;
    EXPECT_EQ(out.size(), bulk_.Body().size()) << what;
    EXPECT_TRUE(kcpSha256(out) == kcpSha256(bulk_.Body())) << what << ": the bulk body differs";
  }

  static constexpr const char* kMethod = "aes-128-gcm";
  static constexpr const char* kPassword = "kcp tunnel test";
  testing::TempDir dir_;
  testing::MixedEngine engine_;
  testing::HttpServer target_;
  testing::HttpServer bulk_{kcpBulkBody()};
  testing::Peer ss_;
};

TEST_F(KcptunE2E, EveryCryptAgainstTheDebianServer) {
  for (std::string crypt :
       {"aes", "aes-128", "aes-192", "salsa20", "blowfish", "twofish", "cast5", "3des", "tea", "xtea", "xor", "none"}) {
    uint16_t port;
    auto server = startServer({"--crypt", crypt}, &port);
    structure::ValueMap opts{{"crypt", crypt}};
    auto p = outbound(port, std::move(opts));
    ASSERT_TRUE(p) << crypt << ": " << p.error().Message();
    expectCurl("crypt " + crypt);
    if (crypt == "aes" || crypt == "salsa20" || crypt == "xor" || crypt == "none") expectBulk("crypt " + crypt);
    (void)(*p)->Close();
  }
}

TEST_F(KcptunE2E, ModesAndOptionsAgainstTheDebianServer) {
  struct Case {
    std::string what;
    std::vector<std::string> server;
    structure::ValueMap opts;
  };
  std::vector<Case> cases;
  for (std::string mode : {"normal", "fast", "fast2", "fast3"}) {
    cases.push_back({"mode " + mode, {"--mode", mode}, structure::ValueMap{{"mode", mode}}});
  }
  cases.push_back({"nocomp", {"--nocomp"}, structure::ValueMap{{"nocomp", true}}});
  cases.push_back({"smux v2", {"--smuxver", "2"}, structure::ValueMap{{"smuxver", 2}}});
  cases.push_back({"no FEC", {"--ds", "0", "--ps", "0"}, structure::ValueMap{{"datashard", -1}, {"parityshard", -1}}});
  cases.push_back({"three sessions", {}, structure::ValueMap{{"conn", 3}}});
  for (auto& c : cases) {
    uint16_t port;
    auto server = startServer(c.server, &port);
    auto p = outbound(port, std::move(c.opts));
    ASSERT_TRUE(p) << c.what << ": " << p.error().Message();
    expectCurl(c.what);
    expectBulk(c.what);
    (void)(*p)->Close();
  }
}

// Every 20th datagram is lost each way: FEC rebuilds most, KCP resends the rest.
TEST_F(KcptunE2E, LossyPathAgainstTheDebianServer) {
  uint16_t port;
  auto server = startServer({}, &port);
  testing::DroppingRelay relay(port, 20);
  auto p = outbound(relay.Port(), structure::ValueMap{});
  ASSERT_TRUE(p) << p.error().Message();
  expectBulk("lossy path");
  EXPECT_GT(relay.Dropped(), 0);
  (void)(*p)->Close();
}

// Debian's kcptun-client in front of our Shadowsocks server with its kcp-tun front: our plain
// Shadowsocks outbound reaches the target through kcptun-client's TCP port, directly and through
// the relay that drops every 20th datagram.
TEST_F(KcptunE2E, DebianClientAgainstOurServer) {
  struct Case {
    std::string what;
    std::vector<std::string> client;
    int loss;
  };
  const Case cases[] = {{"defaults", {}, 0},
                        {"salsa20, fast3, smux v2", {"--crypt", "salsa20", "--mode", "fast3", "--smuxver", "2"}, 0},
                        {"every 20th datagram lost", {}, 20}};
  for (const auto& c : cases) {
    shadowsocks::server::ShadowsocksServer rec;
    rec.Enable = true;
    rec.Listen = "127.0.0.1:" + std::to_string(testing::FreePort());
    rec.Cipher = kMethod;
    rec.Password = kPassword;
    rec.KcpTun.Enable = true;
    rec.KcpTun.Key = "k";
    for (size_t i = 0; i + 1 < c.client.size(); i += 2) {
      if (c.client[i] == "--crypt") rec.KcpTun.Crypt = c.client[i + 1];
      if (c.client[i] == "--mode") rec.KcpTun.Mode = c.client[i + 1];
      if (c.client[i] == "--smuxver") rec.KcpTun.SmuxVer = std::stoi(c.client[i + 1]);
    }
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto server = shadowsocks::server::New(rec, tunnel, {});
    ASSERT_TRUE(server) << c.what << ": " << server.error().Message();
    auto addrs = (*server)->AddrList();
    ASSERT_EQ(addrs.size(), 1u) << c.what << ": only the UDP socket";
    uint16_t kcpPort = addrs[0].ap.port;
    std::optional<testing::DroppingRelay> relay;
    if (c.loss) relay.emplace(kcpPort, c.loss);
    uint16_t local = testing::FreePort();
    std::vector<std::string> argv{testing::FindProgram("kcptun-client"),
                                  "-r",
                                  "127.0.0.1:" + std::to_string(relay ? relay->Port() : kcpPort),
                                  "-l",
                                  "127.0.0.1:" + std::to_string(local),
                                  "--key",
                                  "k"};
    argv.insert(argv.end(), c.client.begin(), c.client.end());
    testing::Process client(argv, dir_.Path() + "/kcptun-client-" + std::to_string(local) + ".log");
    ASSERT_TRUE(testing::WaitForPort(local, &client)) << client.Log();
    structure::ValueMap option{{"name", "ss-plain"},    {"type", "ss"},
                               {"server", "127.0.0.1"}, {"port", static_cast<int>(local)},
                               {"cipher", kMethod},     {"password", std::string(kPassword)}};
    auto p = adapter::ParseProxy(option);
    ASSERT_TRUE(p) << p.error().Message();
    engine_.RouteAllTo(*p);
    expectCurl(c.what);
    expectBulk(c.what);
    if (relay) {
      EXPECT_GT(relay->Dropped(), 0);
    }
    (void)(*server)->Close();
  }
}

// Our outbound against our server, for the ciphers this kcptun lacks and cipher none; UDP rides
// in the tunnel's streams (UDP over TCP, forced by the plug-in) to an echo behind the server.
TEST_F(KcptunE2E, OurOutboundAgainstOurServer) {
  testing::MixedEngine udpEngine{testing::MixedEngine::WithUDP{}};
  ASSERT_TRUE(udpEngine.Ok());
  testing::UdpEcho echo;
  for (std::string crypt : {"aes-128-gcm", "null", "none"}) {
    shadowsocks::server::ShadowsocksServer rec;
    rec.Enable = true;
    rec.Listen = "127.0.0.1:" + std::to_string(testing::FreePort());
    rec.Cipher = kMethod;
    rec.Password = kPassword;
    rec.KcpTun.Enable = true;
    rec.KcpTun.Key = "k";
    rec.KcpTun.Crypt = crypt;
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto server = shadowsocks::server::New(rec, tunnel, {});
    ASSERT_TRUE(server) << crypt << ": " << server.error().Message();
    auto p = outbound((*server)->AddrList()[0].ap.port, structure::ValueMap{{"crypt", crypt}});
    ASSERT_TRUE(p) << crypt << ": " << p.error().Message();
    expectBulk("crypt " + crypt);
    udpEngine.RouteAllTo(*p);
    std::string why;
    EXPECT_TRUE(testing::UdpEchoesWhole(udpEngine.Port(), echo.Port(), std::string(1200, 'u'), &why))
        << crypt << ": " << why;
    (void)(*p)->Close();
    (void)(*server)->Close();
  }
}

}  // namespace
}  // namespace vantorel
