// Logic rules' nesting and the sub-rule walk.

#include "rules/logic/logic.h"

#include <gtest/gtest.h>

#include <map>

namespace vantorel::rules::logic {
namespace {

using constant::Metadata;
using constant::RulePtr;

RulePtr parse(std::string_view line) {
  auto p = ParseRulePayload(line, true);
  auto r = ParseRule(p.kind, p.payload, p.target, p.params, nullptr);
  EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error().Message());
  return r ? *r : nullptr;
}

Metadata conn(constant::NetWork net, std::string host, uint16_t port = 443) {
  Metadata m;
  m.NetWork = net;
  m.Host = std::move(host);
  m.DstPort = port;
  return m;
}

constexpr auto TCP = constant::NetWork::TCP;
constexpr auto UDP = constant::NetWork::UDP;

TEST(Logic, Combinations) {
  struct Case {
    std::string line;
    Metadata m;
    bool want;
  } cases[] = {
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),X", conn(UDP, "a.com"), true},
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),X", conn(TCP, "a.com"), false},
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),X", conn(UDP, "b.com"), false},
      {"AND,((DOMAIN,a.com)(NETWORK,UDP)),X", conn(UDP, "a.com"), true},
      {"AND,((DOMAIN,a.com)(NETWORK,UDP)),X", conn(TCP, "a.com"), false},
      // One bracket pair only: no inner group, so AND matches everything and OR nothing.
      {"AND,(DOMAIN,a.com),X", conn(TCP, "zzz"), true},
      {"OR,(DOMAIN,a.com),X", conn(TCP, "a.com"), false},
      {"OR,((DST-PORT,53),(DOMAIN,dns.example)),X", conn(TCP, "dns.example", 443), true},
      {"OR,((DST-PORT,53),(DOMAIN,dns.example)),X", conn(UDP, "x", 53), true},
      {"OR,((DST-PORT,53),(DOMAIN,dns.example)),X", conn(UDP, "x", 54), false},
      {"NOT,((DOMAIN-SUFFIX,cn)),X", conn(TCP, "a.cn"), false},
      {"NOT,((DOMAIN-SUFFIX,cn)),X", conn(TCP, "a.com"), true},
      // The expression's own brackets sit inside the first group and make no group of their own.
      {"AND,((DOMAIN-REGEX,^(a|b)\\.com$),(NETWORK,TCP)),X", conn(TCP, "b.com"), true},
      {"AND,((DOMAIN-REGEX,^(a|b)\\.com$),(NETWORK,TCP)),X", conn(TCP, "c.com"), false},
      // Nesting: logic rules inside logic rules.
      {"OR,((AND,((DOMAIN,a.com),(NETWORK,TCP))),(NOT,((DST-PORT,1-1000)))),X", conn(TCP, "a.com", 443), true},
      {"OR,((AND,((DOMAIN,a.com),(NETWORK,TCP))),(NOT,((DST-PORT,1-1000)))),X", conn(UDP, "a.com", 443), false},
      {"OR,((AND,((DOMAIN,a.com),(NETWORK,TCP))),(NOT,((DST-PORT,1-1000)))),X", conn(UDP, "a.com", 5000), true},
  };
  for (auto& c : cases) {
    auto r = parse(c.line);
    ASSERT_TRUE(r);
    auto res = r->Match(c.m, {});
    EXPECT_EQ(res.matched, c.want) << c.line << " " << c.m.Host;
    if (res.matched) {
      EXPECT_EQ(res.adapter, "X");
    }
  }
  auto nested = parse("OR,((AND,((DOMAIN,a.com),(NETWORK,TCP))),(NOT,((DST-PORT,1-1000)))),X");
  EXPECT_EQ(nested->Payload(), "((AND,((Domain,a.com) && (Network,tcp))) || (NOT,(!(DstPort,1-1000))))");
}

// Inner rules get the same helper: a NOT around an address rule asks for the address, and a rule
// that cannot get one leaves NOT matching.
TEST(Logic, InnerRulesShareTheHelper) {
  auto r = parse("NOT,((IP-CIDR,10.0.0.0/8)),X");
  int resolves = 0;
  constant::RuleMatchHelper h;
  h.ResolveIP = [&] { ++resolves; };
  Metadata m = conn(TCP, "unresolvable.test");
  EXPECT_TRUE(r->Match(m, h).matched);
  EXPECT_EQ(resolves, 1);
  m.DstIP = *IPAddr::Parse("10.1.1.1");
  EXPECT_FALSE(r->Match(m, h).matched);
}

// A set whose first rule is itself a SUB-RULE: its answer comes from the inner set; when the inner
// set has no match the outer set carries on, and when nothing matches the top-level walk does.
TEST(Logic, SubRuleWalk) {
  std::map<std::string, std::vector<RulePtr>, std::less<>> sets;
  sets["outer"] = {parse("SUB-RULE,(NETWORK,UDP),inner"), parse("DOMAIN,b.com,OuterB")};
  sets["inner"] = {parse("DST-PORT,53,InnerDNS")};
  sets["loop"] = {parse("SUB-RULE,(NETWORK,TCP),loop")};
  constant::RuleMatchHelper h;
  h.SubRules = [&](std::string_view name) -> const std::vector<RulePtr>* {
    auto it = sets.find(name);
    return it == sets.end() ? nullptr : &it->second;
  };
  auto top = parse("SUB-RULE,(DOMAIN-SUFFIX,com),outer");
  EXPECT_EQ(top->Adapter(), "outer");

  struct Case {
    Metadata m;
    bool matched;
    std::string target;
  } cases[] = {
      {conn(UDP, "a.com", 53), true, "InnerDNS"}, {conn(UDP, "b.com", 54), true, "OuterB"},  // inner set had nothing
      {conn(TCP, "b.com", 53), true, "OuterB"},                                              // inner condition fails
      {conn(UDP, "a.com", 54), false, ""},                                                   // nothing anywhere
      {conn(UDP, "a.org", 53), false, ""},                                                   // the top condition fails
  };
  for (auto& c : cases) {
    auto res = top->Match(c.m, h);
    EXPECT_EQ(res.matched, c.matched) << c.m.Host << ":" << c.m.DstPort;
    EXPECT_EQ(res.adapter, c.target);
  }
  // A set that names a missing set, or no table at all, gives no match.
  auto missing = parse("SUB-RULE,(NETWORK,UDP),nowhere");
  Metadata m = conn(UDP, "a.com");
  EXPECT_FALSE(missing->Match(m, h).matched);
  EXPECT_FALSE(top->Match(m, {}).matched);
  // A set that names itself ends at the depth bound instead of the stack's end.
  auto loop = parse("SUB-RULE,(NETWORK,TCP),loop");
  Metadata t = conn(TCP, "a.com");
  EXPECT_FALSE(loop->Match(t, h).matched);
}

// The parse operation handed in builds the inner rules, and inner lines carry no target.
TEST(Logic, UsesTheGivenParser) {
  std::vector<std::string> seen;
  ParseRuleFunc spy = [&](const std::string& kind, const std::string& payload, const std::string& target,
                          const std::vector<std::string>& params, const SubRules* sub) -> Result<RulePtr> {
    seen.push_back(kind + "|" + payload + "|" + target + "|" + std::to_string(params.size()) + "|" +
                   (sub ? "sub" : "none"));
    return ParseRule(kind, payload, target, params, sub);
  };
  auto r = NewAND("((IP-CIDR,10.0.0.0/8,no-resolve),(NETWORK,TCP))", "X", spy);
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, (std::vector<std::string>{"IP-CIDR|10.0.0.0/8||1|none", "NETWORK|TCP||0|none"}));
}

}  // namespace
}  // namespace vantorel::rules::logic
