// Routing by parsed rules in a running tunnel: curl through the mixed port is refused for a
// blocked name and, by its process, for any other name; a python3 client is served. The routing
// log line names the rule and its payload.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/direct.h"
#include "adapter/proxy.h"
#include "common/log/log.h"
#include "rules/parser.h"
#include "rules/wrapper/wrapper.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "tunnel/tunnel.h"

namespace vantorel {
namespace {

class RulesE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::RunShell("curl --version").status != 0) GTEST_SKIP() << "curl is not installed";
    if (testing::RunShell("python3 --version").status != 0) GTEST_SKIP() << "python3 is not installed";
  }
  void SetUp() override {
    engine_.emplace();
    ASSERT_TRUE(engine_->Ok()) << "the mixed listener did not start";
    const auto& tun = engine_->Tunnel();
    tun->SetFindProcessMode(tunnel::FindProcessMode::Strict);
    tunnel::ProxyTable proxies{{"DIRECT", adapter::NewProxy(outbound::NewDirect())},
                               {"REJECT", adapter::NewProxy(outbound::NewReject())}};
    tun->UpdateProxies(std::move(proxies), {});
    tunnel::RuleList rules;
    for (const char* line : {"DOMAIN-SUFFIX,blocked.test,REJECT", "PROCESS-NAME,curl,REJECT", "MATCH,DIRECT"}) {
      auto p = rules::ParseRulePayload(line, true);
      auto r = rules::ParseRule(p.kind, p.payload, p.target, p.params, nullptr);
      ASSERT_TRUE(r) << line << ": " << r.error().Message();
      rules.push_back(rules::wrapper::NewRuleWrapper(*r));
    }
    rules_ = rules;
    tun->UpdateRules(std::move(rules), {}, {});
    mixedPort_ = std::to_string(engine_->Port());
    sub_ = log::Subscribe();
  }
  void TearDown() override {
    if (sub_) log::UnSubscribe(sub_);
    engine_.reset();
  }
  uint64_t hits(size_t i) const { return std::static_pointer_cast<constant::RuleWrapper>(rules_[i])->HitCount(); }

  std::optional<testing::MixedEngine> engine_;
  testing::HttpServer target_;
  std::string mixedPort_;
  log::Subscription sub_;
  tunnel::RuleList rules_;
};

TEST_F(RulesE2E, DomainProcessAndMatch) {
  const std::string port = std::to_string(target_.Port());
  const std::string curl = "curl -sS --max-time 15 --noproxy '' -x socks5h://127.0.0.1:" + mixedPort_ + " ";

  // A blocked name: refused by the domain rule before any process look-up.
  auto blocked = testing::RunShell(curl + "http://www.blocked.test:" + port + "/");
  EXPECT_NE(blocked.status, 0);
  // A refused connection can end before its line is logged: each step waits for its own line.
  auto lines = testing::DrainLogUntil(sub_, " --> www.blocked.test:" + port + " ");
  EXPECT_NE(
      testing::RouteLine(lines, "www.blocked.test:" + port).find(" match DomainSuffix(blocked.test) using REJECT"),
      std::string::npos)
      << testing::RouteLine(lines, "www.blocked.test:" + port);

  // Another name, still curl: refused because of its process.
  auto byProcess = testing::RunShell(curl + "http://127.0.0.1:" + port + "/");
  EXPECT_NE(byProcess.status, 0);
  lines = testing::DrainLogUntil(sub_, " --> 127.0.0.1:" + port + " ");
  EXPECT_NE(testing::RouteLine(lines, "127.0.0.1:" + port).find(" match ProcessName(curl) using REJECT"),
            std::string::npos)
      << testing::RouteLine(lines, "127.0.0.1:" + port);
  EXPECT_EQ(target_.Requests(), 0);

  // python3 through HTTP CONNECT on the same port: served by MATCH.
  std::string py = "python3 -c \"import http.client as h; c = h.HTTPConnection('127.0.0.1', " + mixedPort_ +
                   ", timeout=15); c.set_tunnel('127.0.0.1', " + port +
                   "); c.request('GET', '/'); print(c.getresponse().read().decode(), end='')\"";
  auto served = testing::RunShell(py);
  EXPECT_EQ(served.status, 0);
  EXPECT_EQ(served.out, target_.Body());
  EXPECT_EQ(target_.Requests(), 1);
  lines = testing::DrainLogUntil(sub_, " --> 127.0.0.1:" + port + " ");
  EXPECT_NE(testing::RouteLine(lines, "127.0.0.1:" + port).find(" match Match using DIRECT"), std::string::npos)
      << testing::RouteLine(lines, "127.0.0.1:" + port);

  // Each rule counted its own match once; the domain rule missed the two later connections.
  EXPECT_EQ(hits(0), 1u);
  EXPECT_EQ(hits(1), 1u);
  EXPECT_EQ(hits(2), 1u);
  EXPECT_EQ(std::static_pointer_cast<constant::RuleWrapper>(rules_[0])->MissCount(), 2u);
}

}  // namespace
}  // namespace vantorel
