// The hysteria outbound end to end: curl and a SOCKS5 UDP client go through the engine's mixed port
// to a test-side Hysteria server (written from the protocol's wire layout on the engine's QUIC
// server), which relays TCP to a local nginx and UDP to a socat echo. No Debian package speaks
// Hysteria, so the server side is ours; everything between the mixed port and that server is the
// outbound as a profile would configure it.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "adapter/parser.h"
#include "adapter/proxy.h"
#include "common/structure/value.h"
#include "component/ca/config.h"
#include "constant/metadata.h"
#include "tests/support/hysteria_server.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using structure::Value;
using structure::ValueMap;

class HysteriaE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.Ok()) << "the engine's listeners did not start";
    bigPath_ = ::testing::TempDir() + "hysteria_e2e_big_" + std::to_string(::getpid());
    {
      std::ofstream f(bigPath_, std::ios::binary);
      std::string chunk(1000, 'h');
      for (int i = 0; i < 2000; ++i) f << chunk;
    }
    std::string cert;
    nginx_ = testing::StartNginx(
        "location / { return 200 'hysteria e2e body'; }\n"
        "location = /big { alias " +
            bigPath_ + "; }",
        &cert, &httpPort_);
    if (!nginx_) GTEST_SKIP() << nginx_.skipReason;
    if (testing::FindProgram("socat").empty()) GTEST_SKIP() << "socat is not installed";
    echoPort_ = testing::FreePort();
    echo_ = std::make_unique<testing::Process>(
        std::vector<std::string>{testing::FindProgram("socat"), "-T", "30",
                                 "UDP4-RECVFROM:" + std::to_string(echoPort_) + ",bind=127.0.0.1,fork", "PIPE"},
        nginx_.dir->Path() + "/socat.log");
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(echo_->Running()) << echo_->Log();
  }
  void TearDown() override {
    ca::ResetCertificate();
    std::remove(bigPath_.c_str());
  }

  std::unique_ptr<testing::HysteriaServer> server(testing::HysteriaServerOptions o) {
    auto s = std::make_unique<testing::HysteriaServer>(std::move(o));
    EXPECT_TRUE(s->Ok());
    EXPECT_TRUE(ca::AddCertificate(s->CaPem()));
    return s;
  }

  // A "hysteria" entry for `s` with the extra keys, installed as the only rule's target.
  Result<constant::ProxyPtr> outbound(const testing::HysteriaServer& s, const ValueMap& extra) {
    ValueMap option{{"name", "hy"},          {"type", "hysteria"},          {"server", "127.0.0.1"},
                    {"port", int(s.Port())}, {"sni", "hysteria.test"},      {"up", "50 Mbps"},
                    {"down", "100 Mbps"},    {"auth-str", "hysteria auth"}, {"udp", true}};
    for (const auto& [k, v] : extra) option.Set(k, v);
    auto p = adapter::ParseProxy(option);
    if (p) engine_.RouteAllTo(*p);
    return p;
  }

  bool curlWorks(const std::string& what, int maxTime = 15) {
    int status = -1;
    auto out = testing::CurlThroughSocks(mixedPort_, httpPort_, &status, maxTime);
    if (status != 0) return false;
    EXPECT_EQ(out, "hysteria e2e body") << what;
    return true;
  }
  void expectUdpEcho(const std::string& what, const std::string& payload) {
    std::string why;
    EXPECT_TRUE(testing::UdpEchoesWhole(mixedPort_, echoPort_, payload, &why)) << what << ": " << why;
  }

  testing::MixedEngine engine_{testing::MixedEngine::WithUDP{}};
  const uint16_t mixedPort_ = engine_.Ok() ? engine_.Port() : 0;
  testing::Peer nginx_;
  std::string bigPath_;
  uint16_t httpPort_ = 0;
  uint16_t echoPort_ = 0;
  std::unique_ptr<testing::Process> echo_;
};

// Every packet protocol and obfuscation: curl, a small UDP echo and a 2,500-byte one (larger than a
// QUIC datagram: fragmented and reassembled both ways).
TEST_F(HysteriaE2E, ProtocolsAndObfuscationThroughTheMixedPort) {
  std::string big(2500, 'u');
  big.back() = '!';
  struct Case {
    const char* what;
    std::string protocol, obfs;
    ValueMap extra;
  } cases[] = {
      {"udp", "udp", "", {}},
      {"udp, xplus", "udp", "obfs key", {{"obfs", "obfs key"}}},
      {"wechat-video", "wechat-video", "", {{"protocol", "wechat-video"}}},
      {"wechat-video, xplus, fast-open",
       "wechat-video",
       "k2",
       {{"obfs-protocol", "wechat-video"}, {"obfs", "k2"}, {"fast-open", true}}},
      {"auth in base64", "udp", "", {{"auth", "aHlzdGVyaWEgYXV0aA=="}, {"auth-str", "ignored"}}},
  };
  for (auto& c : cases) {
    testing::HysteriaServerOptions o;
    o.Protocol = c.protocol;
    o.Obfs = c.obfs;
    auto s = server(o);
    auto p = outbound(*s, c.extra);
    ASSERT_TRUE(p) << c.what << ": " << p.error().Message();
    EXPECT_TRUE(curlWorks(c.what)) << c.what;
    EXPECT_TRUE(curlWorks(c.what)) << c.what << ", again";
    expectUdpEcho(c.what, std::string("ping ") + c.what);
    expectUdpEcho(c.what, big);
    EXPECT_GE(s->LargestUDP(), big.size()) << c.what;
    (void)(*p)->Close();
  }
}

// A refused hello: every dial fails with the server's message and the client closes with code 2;
// the wrong obfuscation key never gets a connection at all.
TEST_F(HysteriaE2E, RefusalsAndFastOpen) {
  auto s = server({.RefusePort = 9});
  auto bad = outbound(*s, {{"auth-str", "not the auth"}});
  ASSERT_TRUE(bad);
  asio::io_context io;
  auto proxy = *bad;
  auto err = net::nettest::RunTask(io, [proxy]() -> Task<std::string> {
    constant::Metadata m;
    m.Host = "localhost";
    m.DstPort = 80;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    auto c = co_await proxy->DialContext(ctx, m);
    co_return c ? std::string("dial succeeded") : c.error().Message();
  });
  EXPECT_EQ(err, "auth error: wrong password");
  EXPECT_FALSE(curlWorks("wrong auth", 5));
  for (int i = 0; i < 50 && s->CloseCodes().empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(s->CloseCodes().empty());
  EXPECT_EQ(s->CloseCodes()[0], 2u);
  (void)proxy->Close();

  // Fast open: the dial returns at once, the refusal surfaces from the first read.
  auto fo = outbound(*s, {{"fast-open", true}});
  ASSERT_TRUE(fo);
  proxy = *fo;
  auto r = net::nettest::RunTask(io, [proxy]() -> Task<std::string> {
    constant::Metadata m;
    m.DstIP = *IPAddr::Parse("127.0.0.1");
    m.DstPort = 9;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    auto c = co_await proxy->DialContext(ctx, m);
    if (!c) co_return "dial failed: " + c.error().Message();
    std::byte b[16];
    auto rd = co_await (*c)->Read(b);
    (void)(*c)->Close();
    co_return rd ? std::string("read succeeded") : rd.error().Message();
  });
  EXPECT_EQ(r, "connection rejected: port 9 is refused");
  (void)proxy->Close();

  // The same server with XPlus: a client without the key never completes a handshake.
  auto xs = server({.Obfs = "right"});
  auto wrong = outbound(*xs, {{"obfs", "wrong"}});
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(curlWorks("wrong obfs key", 8));
}

// Port hopping over three ports with a one-second interval while a 20-second download continues:
// the download completes whole, the UDP echo keeps answering, and the server heard the client
// from several sockets.
TEST_F(HysteriaE2E, PortHoppingDuringATransfer) {
  auto s = server({.Obfs = "hop key", .Ports = 3});
  auto p = outbound(*s, {{"ports", s->PortList()}, {"hop-interval", 1}, {"obfs", "hop key"}});
  ASSERT_TRUE(p) << p.error().Message();
  std::string size;
  std::thread download([&] {
    int status = -1;
    size = testing::RunCurl("-s -o /dev/null -w %{size_download} --limit-rate 100K -x socks5h://127.0.0.1:" +
                                std::to_string(mixedPort_) + " http://localhost:" + std::to_string(httpPort_) + "/big",
                            &status, 90);
    if (status != 0) size = "curl status " + std::to_string(status);
  });
  int answered = 0, asked = 0;
  for (auto start = Clock::now(); Clock::now() - start < 15s; ++asked) {
    auto back = testing::SocksUdpExchange(mixedPort_, echoPort_, "hop " + std::to_string(asked), 1);
    answered += back.size() == 1;
    std::this_thread::sleep_for(500ms);
  }
  download.join();
  EXPECT_EQ(size, "2000000");
  // A datagram may be lost to a hop; almost all come back.
  EXPECT_GE(answered, asked * 8 / 10) << answered << " of " << asked;
  EXPECT_GE(s->PeersSeen(), 3u);
}

}  // namespace
}  // namespace vantorel
