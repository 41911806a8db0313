// The whole outbound chain with real parts: curl -> mixed port -> tunnel (rule mode) -> an outbound
// built by the proxy factory -> a local HTTP server, once through a SOCKS5 outbound and dante,
// once through the Direct outbound; the tunnel's routing line must name the outbound used.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/parser.h"
#include "adapter/proxy.h"
#include "common/log/log.h"
#include "common/structure/value.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "tests/support/tunnel_doubles.h"
#include "tunnel/tunnel.h"

namespace vantorel {
namespace {

class ChainE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::RunShell("curl --version").status != 0) GTEST_SKIP() << "curl is not installed";
  }
  void SetUp() override {
    engine_.emplace();
    ASSERT_TRUE(engine_->Ok()) << "the mixed listener did not start";
    mixedPort_ = std::to_string(engine_->Port());
    sub_ = log::Subscribe();
  }
  void TearDown() override {
    if (sub_) log::UnSubscribe(sub_);
    engine_.reset();
  }

  // Installs "DIRECT" and `out` under its own name, with one rule sending everything to it.
  void route(const constant::ProxyPtr& out) { engine_->RouteAllTo(out); }

  // curl through the mixed port by SOCKS5 with remote names and by HTTP CONNECT: each answer and
  // its routing line, which must name `proxy`.
  void expectThrough(const std::string& proxy, const std::string& socksScheme, const std::string& socksHost) {
    struct Case {
      std::string args;
      std::string dest;  // what the routing line shows as the destination
    } cases[] = {
        {"-x " + socksScheme + "://127.0.0.1:" + mixedPort_ + " http://" + socksHost + ":" + port() + "/",
         socksHost + ":" + port()},
        {"--proxytunnel -x http://127.0.0.1:" + mixedPort_ + " http://127.0.0.1:" + port() + "/",
         "127.0.0.1:" + port()},
    };
    for (const auto& c : cases) {
      int before = target_.Requests();
      auto r = testing::RunShell("curl -sS --max-time 15 --noproxy '' " + c.args);
      EXPECT_EQ(r.status, 0) << c.args;
      EXPECT_EQ(r.out, target_.Body()) << c.args;
      EXPECT_EQ(target_.Requests(), before + 1) << c.args;
      auto lines = testing::DrainLog(sub_);
      int found = 0;
      for (const auto& l : lines) {
        // "[TCP] 127.0.0.1:<curl's port> --> <dest> match Match using <proxy>"
        if (l.rfind("[TCP] 127.0.0.1:", 0) == 0 && l.find(" --> " + c.dest + " ") != std::string::npos &&
            l.ends_with(" match Match using " + proxy)) {
          ++found;
        }
      }
      EXPECT_EQ(found, 1) << c.args << "\n" << testing::JoinLines(lines);
    }
  }
  std::string port() const { return std::to_string(target_.Port()); }

  std::optional<testing::MixedEngine> engine_;
  testing::HttpServer target_;
  std::string mixedPort_;
  log::Subscription sub_;
};

TEST_F(ChainE2E, MixedPortThroughSocks5OutboundAndDante) {
  auto dante = testing::StartDante();
  if (!dante) {
    GTEST_SKIP() << dante.skipReason << (::geteuid() != 0 ? " (danted may need root here)" : "");
  }
  structure::ValueMap option{
      {"name", "via-dante"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", static_cast<int>(dante.port)}};
  auto socks = adapter::ParseProxy(option);
  ASSERT_TRUE(socks) << socks.error().Message();
  ASSERT_EQ((*socks)->Type(), constant::AdapterType::Socks5);
  route(*socks);
  // The name goes to dante unresolved: the SOCKS5 outbound is not an L3 outbound.
  expectThrough("via-dante", "socks5h", "localhost");

  // With dante gone the same route fails instead of silently going direct.
  dante.proc.reset();
  int before = target_.Requests();
  auto r = testing::RunShell("curl -sS --max-time 15 --noproxy '' -x http://127.0.0.1:" + mixedPort_ +
                             " --proxytunnel http://127.0.0.1:" + port() + "/");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(target_.Requests(), before);
  auto lines = testing::DrainLog(sub_);
  int failures = 0;
  for (const auto& l : lines) failures += l.rfind("[TCP] dial via-dante (match Match/) ", 0) == 0;
  EXPECT_GE(failures, 1) << testing::JoinLines(lines);
}

TEST_F(ChainE2E, MixedPortThroughDirectOutbound) {
  structure::ValueMap option{{"name", "plain"}, {"type", "direct"}};
  auto direct = adapter::ParseProxy(option);
  ASSERT_TRUE(direct) << direct.error().Message();
  ASSERT_EQ((*direct)->Type(), constant::AdapterType::Direct);
  route(*direct);
  expectThrough("plain", "socks5", "127.0.0.1");
}

}  // namespace
}  // namespace vantorel
