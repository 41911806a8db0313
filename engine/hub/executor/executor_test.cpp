// Applying profiles with a `tun` section, inside a network namespace made by the test: the
// device, its routes and its rule appear and go again with the profile.

#include "hub/executor/executor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/log/log.h"
#include "config/config.h"
#include "listener/listener.h"
#include "tests/support/netns.h"
#include "tests/support/shell.h"

namespace vantorel::hub::executor {
namespace {

// Log payloads up to now, one per line.
std::string logText(const log::Subscription& sub) {
  std::string out;
  for (const auto& l : testing::DrainLog(sub)) out += l + "\n";
  return out;
}

class ApplyTunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = dialer::nstest::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is unavailable";
    ns_ = dialer::nstest::Netns::Create("apply");
    ASSERT_TRUE(ns_);
    // A default route for the TUN to take over and to give back.
    ASSERT_TRUE(ns_->Ip("link add d0 type veth peer name d1") && ns_->Ip("link set d1 up") &&
                ns_->Ip("addr add 10.78.0.1/24 dev d0") && ns_->Ip("link set d0 up") &&
                ns_->Ip("route add default via 10.78.0.2 dev d0"));
  }
  void TearDown() override {
    if (ns_) apply("tun:\n  enable: false\n");
  }

  // Applies a profile on a thread inside the namespace, where the device and its routes go.
  // Debug level, so that the log reader's marker comes through.
  void apply(const std::string& tun) {
    ASSERT_TRUE(ns_->Within([&] {
      auto cfg = config::Parse("log-level: debug\n" + tun);
      EXPECT_TRUE(cfg) << cfg.error().Message();
      if (!cfg) return false;
      ApplyConfig(listeners_, **cfg, true);
      return true;
    }));
  }
  std::string ip(const std::string& args) {
    return testing::RunShell("ip -n " + ns_->Name() + " " + args + " 2>/dev/null").out;
  }

  std::unique_ptr<dialer::nstest::Netns> ns_;
  listener::Manager listeners_;
};

TEST_F(ApplyTunTest, DeviceFollowsTheProfile) {
  auto sub = log::Subscribe();
  // Settings the inbound refuses: a clear error, nothing left behind.
  const std::string refused = "tun:\n  enable: true\n  dns-hijack: [example.com:53]\n";
  apply(refused);
  auto text = logText(sub);
  EXPECT_NE(text.find("Start TUN listening error: parse dns-hijack url error"), std::string::npos) << text;
  EXPECT_EQ(ip("link show utun0"), "");
  EXPECT_EQ(ip("rule show").find("lookup 2022"), std::string::npos);
  EXPECT_FALSE(listeners_.GetTunConf().Enable);
  // The failed start left the settings disabled: the same profile tries again.
  apply(refused);
  EXPECT_NE(logText(sub).find("Start TUN listening error: "), std::string::npos);

  // The default stack is the user-space one.
  apply("tun:\n  enable: true\n");
  text = logText(sub);
  EXPECT_NE(text.find("[TUN] Tun adapter listening at: "), std::string::npos) << text;
  EXPECT_EQ(listeners_.GetTunConf().Stack.Value, constant::TUNStack::Gvisor);

  const std::string system = "tun:\n  enable: true\n  stack: system\n  dns-hijack: [any:53, tcp://any:53]\n";
  apply(system);
  text = logText(sub);
  EXPECT_NE(text.find("[TUN] Tun adapter listening at: "), std::string::npos) << text;
  auto link = ip("-o link show utun0");
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(ip("route show table 2022").find("default dev utun0"), std::string::npos) << ip("route show table 2022");
  EXPECT_NE(ip("rule show").find("lookup 2022"), std::string::npos);
  auto conf = listeners_.GetTunConf();
  EXPECT_TRUE(conf.Enable);
  EXPECT_EQ(conf.Stack.Value, constant::TUNStack::System);

  // The same settings in another order only reload: the device is not made anew.
  apply("tun:\n  enable: true\n  stack: system\n  dns-hijack: [tcp://any:53, any:53]\n");
  EXPECT_EQ(ip("-o link show utun0").substr(0, link.find(':')), link.substr(0, link.find(':')));
  EXPECT_EQ(logText(sub).find("Tun adapter listening at"), std::string::npos);

  apply("tun:\n  enable: false\n");
  EXPECT_EQ(ip("link show utun0"), "");
  EXPECT_EQ(ip("route show table 2022"), "");
  EXPECT_EQ(ip("rule show").find("lookup 2022"), std::string::npos);
  EXPECT_EQ(ip("route show default"), "default via 10.78.0.2 dev d0 \n");
  EXPECT_FALSE(listeners_.GetTunConf().Enable);
  log::UnSubscribe(sub);
}

}  // namespace
}  // namespace vantorel::hub::executor
