// Rule lines: splitting, the keyword table and every kind's accepted and refused forms.

#include "rules/parser.h"

#include <gtest/gtest.h>

#include "rules/common/kinds.h"

namespace vantorel::rules {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RuleType;

// Splitting has no error result, so odd lines are listed with the parts they fall into. A line
// without commas becomes the kind as a whole, in upper case, and an empty line gives empty parts.
TEST(ParseRulePayload, Splits) {
  struct Case {
    std::string line;
    bool needTarget;
    // In "AND,((DOMAIN,a.com)),DIRECT,no-resolve" the last item is the target, so DIRECT ends up
    // in the payload.
    std::string kind, payload, target;
    // "DOMAIN,a.com,," splits into four items: the third is an empty target and the fourth an
    // empty parameter. The tab in "\tsrc" survives because only U+0020 is trimmed.
    std::vector<std::string> params;
  } cases[] = {
      {"DOMAIN example.com DIRECT", true, "DOMAIN EXAMPLE.COM DIRECT", "", "", {}},
      {"domain-suffix , Example.COM , Proxy", true, "DOMAIN-SUFFIX", "Example.COM", "Proxy", {}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", true, "IP-CIDR", "10.0.0.0/8", "DIRECT", {"no-resolve"}},
      {"IP-CIDR,10.0.0.0/8,DIRECT, no-resolve ,\tsrc",
       true,
       "IP-CIDR",
       "10.0.0.0/8",
       "DIRECT",
       {"no-resolve", "\tsrc"}},
      {"IP-CIDR,10.0.0.0/8", true, "IP-CIDR", "10.0.0.0/8", "", {}},
      {"IP-CIDR,10.0.0.0/8,no-resolve", false, "IP-CIDR", "10.0.0.0/8", "", {"no-resolve"}},
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),REJECT", true, "AND", "((DOMAIN,a.com),(NETWORK,UDP))", "REJECT", {}},
      {"AND, ((DOMAIN, a.com)), X", true, "AND", "((DOMAIN,a.com))", "X", {}},
      {"AND,((DOMAIN,a.com)),DIRECT,no-resolve", true, "AND", "((DOMAIN,a.com)),DIRECT", "no-resolve", {}},
      {"AND,((DOMAIN,a.com)),DIRECT", false, "AND", "((DOMAIN,a.com)),DIRECT", "", {}},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,DIRECT", true, "DOMAIN-REGEX", "^a{1,3}\\.com$", "DIRECT", {}},
      {"MATCH,DIRECT", true, "MATCH", "", "DIRECT", {}},
      {"MATCH,DIRECT,extra,more", false, "MATCH", "", "DIRECT", {}},
      {"MATCH", true, "MATCH", "", "", {}},
      {"DOMAIN,a.com,,", true, "DOMAIN", "a.com", "", {""}},
      {"", true, "", "", "", {}},
  };
  for (const auto& c : cases) {
    auto p = ParseRulePayload(c.line, c.needTarget);
    EXPECT_EQ(p.kind, c.kind) << c.line;
    EXPECT_EQ(p.payload, c.payload) << c.line;
    EXPECT_EQ(p.target, c.target) << c.line;
    EXPECT_EQ(p.params, c.params) << c.line;
  }
}

// Takes a full line through both steps, as a top-level rule with a target. The null list is enough
// because ParseRule does not use that argument.
Result<constant::RulePtr> parseLine(std::string_view line) {
  auto p = ParseRulePayload(line, true);
  return ParseRule(p.kind, p.payload, p.target, p.params, nullptr);
}

// Accepted lines: the rule type and text form they read back with.
TEST(ParseRule, Accepted) {
  struct Case {
    std::string line;
    // Shows parameters at work: "src" turns IP-CIDR into SrcIPCIDR, while "SRC" is not recognised
    // and leaves it IPCIDR.
    RuleType type;
    // AND, OR and NOT report text rebuilt from their inner rules; SUB-RULE reports its condition
    // as written, and MATCH reports nothing.
    std::string payload;
  } cases[] = {
      {"DOMAIN,Example.COM,P", RuleType::Domain, "example.com"},
      {"domain-suffix , Example.COM , Proxy", RuleType::DomainSuffix, "example.com"},
      {"DOMAIN-KEYWORD,GoOgle,P", RuleType::DomainKeyword, "google"},
      {"DOMAIN-WILDCARD,*.EXAMPLE.com,P", RuleType::DomainWildcard, "*.example.com"},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,P", RuleType::DomainRegex, "^a{1,3}\\.com$"},
      {"IP-CIDR,10.1.2.3/8,P", RuleType::IPCIDR, "10.1.2.3/8"},
      {"IP-CIDR6,2001:db8::1/32,P", RuleType::IPCIDR, "2001:db8::1/32"},
      {"IP-CIDR,10.0.0.0/8,P,src", RuleType::SrcIPCIDR, "10.0.0.0/8"},
      {"IP-CIDR,10.0.0.0/8,P,SRC", RuleType::IPCIDR, "10.0.0.0/8"},
      {"SRC-IP-CIDR,10.0.0.0/8,P", RuleType::SrcIPCIDR, "10.0.0.0/8"},
      {"IP-SUFFIX,0.0.0.5/8,P", RuleType::IPSuffix, "0.0.0.5/8"},
      {"SRC-IP-SUFFIX,0.0.0.5/8,P", RuleType::SrcIPSuffix, "0.0.0.5/8"},
      {"DST-PORT,80/443/8000-8080,P", RuleType::DstPort, "80/443/8000-8080"},
      {"SRC-PORT,65535,P", RuleType::SrcPort, "65535"},
      {"IN-PORT,7890,P", RuleType::InPort, "7890"},
      {"DSCP,*,P", RuleType::DSCP, "*"},
      {"DSCP,0-63,P", RuleType::DSCP, "0-63"},
      {"NETWORK,udp,P", RuleType::Network, "udp"},
      {"NETWORK,TCP,P", RuleType::Network, "tcp"},
      {"IN-TYPE,socks/http,P", RuleType::InType, "SOCKS/HTTP"},
      {"IN-NAME,a/b,P", RuleType::InName, "a/b"},
      {"IN-USER,alice,P", RuleType::InUser, "alice"},
      {"PROCESS-NAME,Safari,P", RuleType::ProcessName, "Safari"},
      {"PROCESS-PATH,/usr/bin/curl,P", RuleType::ProcessPath, "/usr/bin/curl"},
      {"PROCESS-NAME-REGEX,^cur(l|ly)$,P", RuleType::ProcessNameRegex, "^cur(l|ly)$"},
      {"PROCESS-PATH-REGEX,^/usr/.*,P", RuleType::ProcessPathRegex, "^/usr/.*"},
      {"PROCESS-NAME-WILDCARD,chrom?,P", RuleType::ProcessNameWildcard, "chrom?"},
      {"PROCESS-PATH-WILDCARD,/usr/*,P", RuleType::ProcessPathWildcard, "/usr/*"},
      {"MATCH,DIRECT", RuleType::Match, ""},
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),X", RuleType::AND, "((Domain,a.com) && (Network,udp))"},
      {"OR,((DST-PORT,53),(DOMAIN,dns.example)),X", RuleType::OR, "((DstPort,53) || (Domain,dns.example))"},
      {"NOT,((DOMAIN,cn.test)),X", RuleType::NOT, "(!(Domain,cn.test))"},
      {"SUB-RULE,(NETWORK,TCP),tcp-rules", RuleType::SubRules, "(NETWORK,TCP)"},
  };
  for (const auto& c : cases) {
    auto r = parseLine(c.line);
    // Must stop the test on failure, since the next lines dereference the result. The streamed
    // message is evaluated only when the assertion fails, so error() is not called on a success.
    ASSERT_TRUE(r) << c.line << ": " << r.error().Message();
    EXPECT_EQ((*r)->RuleType(), c.type) << c.line;
    EXPECT_EQ((*r)->Payload(), c.payload) << c.line;
  }
  // The table has no target column, so the adapter is checked here; for SUB-RULE it is the name of
  // the set.
  auto m = parseLine("MATCH,DIRECT");
  EXPECT_EQ((*m)->Adapter(), "DIRECT");
  auto sub = parseLine("SUB-RULE,(NETWORK,TCP),tcp-rules");
  EXPECT_EQ((*sub)->Adapter(), "tcp-rules");
}

// Refused lines and their errors.
TEST(ParseRule, Refused) {
  // Messages are compared in full, which also pins down the step that refuses. The 29 ports go one
  // past the limit of 28 ranges, and 65536 and 64 are the first values past the port and DSCP
  // limits.
  struct Case {
    // The bracket lines fail at different points. "((DOMAIN,a.com),(NETWORK,UDP)" starts and ends
    // with brackets but leaves one open, "(DOMAIN,a.com))" closes one too many, and "()" inside an
    // AND gives an inner line with an empty kind. "SUB-RULE,NETWORK,TCP,tcp-rules" is wrapped to
    // "(NETWORK,TCP)", whose only pair spans the whole text, so no group is left.
    std::string line;
    // An inner rule's error comes out of the logic rule unchanged: "AND,((DOMAIN)),X" reports
    // DOMAIN's absent payload, with no mention of AND.
    std::string error;
  } cases[] = {
      {"DOMAIN example.com DIRECT", "missing subsequent parameters: DOMAIN EXAMPLE.COM DIRECT"},
      {"FOO,bar,DIRECT", "unsupported rule type: FOO"},
      {"FOO", "missing subsequent parameters: FOO"},
      {"DOMAIN,,P", "missing subsequent parameters: DOMAIN"},
      {"UID,1000,DIRECT", "uid rule not support this platform"},
      {"IP-CIDR,10.0.0.1,P", "payloadRule error"},
      {"IP-CIDR,10.0.0.0/33,P", "payloadRule error"},
      {"IP-CIDR,10.0.0.0/08,P", "payloadRule error"},
      {"IP-CIDR,fe80::1%eth0/64,P", "payloadRule error"},
      {"IP-SUFFIX,nonsense,P", "payloadRule error"},
      {"DST-PORT,*,P", "payloadRule error"},
      {"DST-PORT,//,P", "payloadRule error"},
      {"DST-PORT,1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28/29,P",
       "payloadRule error, intRanges error, too many ranges to use, maximum support 28 ranges"},
      {"DST-PORT,70000,P", "payloadRule error, invalid range: 70000"},
      {"SRC-PORT,80-65536,P", "payloadRule error, invalid range: 80-65536"},
      {"DST-PORT,1-2-3,P", "payloadRule error, invalid range: 1-2-3"},
      {"DST-PORT,http,P", "payloadRule error, invalid range: http"},
      {"DSCP,64,P", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,300,P", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,x,P", "parse DSCP rule fail: invalid range: x"},
      {"NETWORK,all,P", "unsupported network type, only TCP/UDP"},
      {"IN-TYPE,socks//http,P", "in type couldn't be empty"},
      {"IN-TYPE,carrier-pigeon,P", "unknown type: CARRIER-PIGEON"},
      {"IN-NAME,a//b,P", "in name couldn't be empty"},
      {"IN-USER,a/ ,P", "in user couldn't be empty"},
      {"DOMAIN-REGEX,(a,P", "error parsing regexp: missing closing parenthesis at offset 2"},
      {"OR,((DOMAIN,a.com),(MATCH)),X", "unsupported rule type [MATCH] on logic rule"},
      {"AND,((DOMAIN,a.com),(SUB-RULE,(NETWORK,TCP))),X", "unsupported rule type [SUB-RULE] on logic rule"},
      {"AND,((DOMAIN,a.com),()),X", "[] format is error"},
      {"AND,((DOMAIN,a.com),(NETWORK,UDP),X", "format error is missing )"},
      {"AND,(DOMAIN,a.com)),X", "missing '('"},
      {"AND,DOMAIN,X", "payload format error"},
      {"AND,((DOMAIN)),X", "missing subsequent parameters: DOMAIN"},
      {"AND,((NETWORK,ALL)),X", "unsupported network type, only TCP/UDP"},
      {"NOT,(DOMAIN,a.com),X", "not rule must contain one rule"},
      {"NOT,((DOMAIN,a.com),(DOMAIN,b.com)),X", "not rule must contain one rule"},
      {"SUB-RULE,NETWORK,TCP,tcp-rules", "Sub-Rule rule must contain one rule"},
  };
  for (const auto& c : cases) {
    auto r = parseLine(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().Message(), c.error) << c.line;
  }
}

// A connection with a helper that only counts its calls. ResolveIP and FindProcess fill nothing
// in, so a rule sees just the metadata the test set, and the counts show which lookups it asked
// for.
struct Conn {
  Metadata m;
  constant::RuleMatchHelper h;
  int resolves = 0, finds = 0;
  // The callbacks capture this, so a copied Conn would go on counting in the original. The tests
  // build it in place and pass it by reference.
  Conn() {
    h.ResolveIP = [this] { ++resolves; };
    h.FindProcess = [this] { ++finds; };
  }
};

// Builds the rule anew on each call and runs it against c, whose counts add up over calls. A match
// must also carry the rule's own target.
bool matches(std::string_view line, Conn& c) {
  auto r = parseLine(line);
  EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error().Message());
  // ASSERT_TRUE returns without a value and cannot be used in a function returning bool, so a
  // refused line is recorded above and ends here as no match.
  if (!r) return false;
  auto res = (*r)->Match(c.m, c.h);
  if (res.matched) {
    EXPECT_EQ(res.adapter, (*r)->Adapter());
  }
  return res.matched;
}

// A bad literal is recorded as a failure and the test goes on with a default address.
IPAddr ip(const char* s) {
  auto a = IPAddr::Parse(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(IPAddr());
}

// Upper case in the payload is harmless, upper case in the host is not: "A.Example.com" fails the
// suffix example.com. A suffix matches the name itself and names below it, but not
// "badexample.com", which lacks the dot.
TEST(RuleKinds, Domains) {
  struct Case {
    // A sniffed name takes the host's place for DOMAIN: with host b.com and sniffed a.com, only
    // the rule for a.com matches. DOMAIN-WILDCARD is expected to match b.com, the host, in the
    // same situation.
    std::string line, host, sniff;
    // The expression cases cover case folding beyond ASCII, a lookbehind, and a host that is not
    // valid UTF-8 yet still matches "^a".
    bool want;
  } cases[] = {
      {"DOMAIN,example.com,P", "example.com", "", true},
      {"DOMAIN,example.com,P", "a.example.com", "", false},
      {"DOMAIN-SUFFIX,example.com,P", "example.com", "", true},
      {"DOMAIN-SUFFIX,example.com,P", "a.example.com", "", true},
      {"DOMAIN-SUFFIX,example.com,P", "badexample.com", "", false},
      {"DOMAIN-SUFFIX,example.com,P", "A.Example.com", "", false},
      {"DOMAIN-SUFFIX,example.com,P", "", "", false},
      {"DOMAIN-KEYWORD,Goo,P", "www.google.com", "", true},
      {"DOMAIN-KEYWORD,goo,P", "www.bing.com", "", false},
      {"DOMAIN,b.com,P", "b.com", "a.com", false},
      {"DOMAIN,a.com,P", "b.com", "a.com", true},
      {"DOMAIN-WILDCARD,b.com,P", "b.com", "a.com", true},
      {"DOMAIN-WILDCARD,*.example.com,P", "a.b.example.com", "", true},
      {"DOMAIN-WILDCARD,*.example.com,P", "example.com", "", false},
      {"DOMAIN-WILDCARD,?.example.com,P", "ab.example.com", "", false},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,P", "AA.com", "", true},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,P", "aaaa.com", "", false},
      {"DOMAIN-REGEX,(?<!ads)\\.example\\.com$,P", "cdn.example.com", "", true},
      {"DOMAIN-REGEX,(?<!ads)\\.example\\.com$,P", "ads.example.com", "", false},
      {"DOMAIN-REGEX,^caf\xc3\xa9$,P", "CAF\xc3\x89", "", true},
      {"DOMAIN-REGEX,^a,P", "a\xff\xfe", "", true},
  };
  for (const auto& c : cases) {
    Conn conn;
    conn.m.Host = c.host;
    conn.m.SniffHost = c.sniff;
    EXPECT_EQ(matches(c.line, conn), c.want) << c.line << " host " << c.host;
    // Neither count goes down, so a zero sum means that neither lookup was asked for.
    EXPECT_EQ(conn.resolves + conn.finds, 0) << c.line;
  }
}

// A pattern built to backtrack forever is cut off by the match limit and answers no match.
TEST(RuleKinds, RegexLimits) {
  Conn conn;
  // The final "!" keeps "$" from matching, so the engine would try the many ways to divide 64
  // letters among the nested repeats. No match is also the true answer; the limit makes it arrive
  // in bounded time.
  conn.m.Host = std::string(64, 'a') + "!";
  EXPECT_FALSE(matches("DOMAIN-REGEX,^(a|a?)+$,P", conn));
  EXPECT_FALSE(matches("DOMAIN-REGEX,^(a+)+$,P", conn));
}

TEST(RuleKinds, Addresses) {
  struct Case {
    std::string line;
    const char* dst;
    const char* src;
    bool want;
    // One call is expected even when the destination address is already set; source matches and
    // no-resolve expect none.
    int resolves;
  } cases[] = {
      {"IP-CIDR,10.1.2.3/8,P", "10.200.0.1", "", true, 1},
      {"IP-CIDR,10.1.2.3/8,P", "::ffff:10.0.0.1", "", false, 1},
      {"IP-CIDR,10.1.2.3/8,P", "11.0.0.1", "", false, 1},
      {"IP-CIDR,10.1.2.3/8,P", nullptr, "", false, 1},
      {"IP-CIDR,10.1.2.3/8,P,no-resolve", nullptr, "", false, 0},
      {"IP-CIDR6,fe80::/10,P", "fe80::1%eth0", "", true, 1},
      {"IP-CIDR,0.0.0.0/0,P", "1.2.3.4", "", true, 1},
      {"IP-CIDR,0.0.0.0/0,P", "::1", "", false, 1},
      {"IP-CIDR,10.0.0.0/8,P,src", "1.1.1.1", "10.1.1.1", true, 0},
      {"SRC-IP-CIDR,10.0.0.0/8,P", "10.1.1.1", "1.1.1.1", false, 0},
      {"IP-SUFFIX,0.0.0.5/8,P", "1.2.3.5", "", true, 1},
      {"IP-SUFFIX,0.0.0.5/8,P", "9.9.9.5", "", true, 1},
      {"IP-SUFFIX,0.0.0.5/8,P", "1.2.3.6", "", false, 1},
      {"IP-SUFFIX,1.2.3.4/32,P", "1.2.3.4", "", true, 1},
      {"IP-SUFFIX,1.2.3.4/32,P", "1.2.3.5", "", false, 1},
      {"IP-SUFFIX,0.0.0.0/0,P", "200.1.1.1", "", true, 1},
      {"IP-SUFFIX,0.0.0.0/0,P", "::1", "", false, 1},
      {"IP-SUFFIX,0.0.0.5/3,P", "1.2.3.13", "", true, 1},
      {"IP-SUFFIX,0.0.0.5/3,P", "1.2.3.14", "", false, 1},
      {"IP-SUFFIX,0.0.1.5/12,P", "9.9.17.5", "", true, 1},
      {"IP-SUFFIX,0.0.1.5/12,P", "9.9.3.5", "", false, 1},
      {"IP-SUFFIX,::1/16,P", "2001:db8::1", "", true, 1},
      {"SRC-IP-SUFFIX,0.0.0.5/8,P", nullptr, "7.7.7.5", true, 0},
  };
  for (const auto& c : cases) {
    Conn conn;
    if (c.dst)
      conn.m.DstIP = ip(c.dst);
    else
      conn.m.Host = "only.a.name";
    // Unlike dst, src is never null in the table; an empty string stands for no source address.
    if (*c.src) conn.m.SrcIP = ip(c.src);
    EXPECT_EQ(matches(c.line, conn), c.want) << c.line << " dst " << (c.dst ? c.dst : "-");
    EXPECT_EQ(conn.resolves, c.resolves) << c.line;
  }
}

// One connection is reused and changed step by step, so the count check at the end covers every
// rule built on the way.
TEST(RuleKinds, PortsAndInbound) {
  Conn c;
  // Inside a line a comma ends the payload, so the comma form is checked on the constructor.
  auto port = NewPort("80/443, 8000-8080", "P", RuleType::DstPort);
  ASSERT_TRUE(port);
  // Both ends of 8000-8080 belong to the range, and the ports come in no special order to show
  // that order does not matter.
  for (uint16_t p : {443, 8042, 80, 8000, 8080}) {
    c.m.DstPort = p;
    EXPECT_TRUE((*port)->Match(c.m, c.h).matched) << p;
  }
  // 81, 7999 and 8081 lie directly beside accepted ports.
  for (uint16_t p : {0, 81, 7999, 8081}) {
    c.m.DstPort = p;
    EXPECT_FALSE((*port)->Match(c.m, c.h).matched) << p;
  }
  c.m.DstPort = 8042;
  // The bounds may be written high to low: 9000-8000 still takes in 8042.
  EXPECT_TRUE(matches("DST-PORT,9000-8000,P", c));
  EXPECT_FALSE(matches("DST-PORT,80,P", c));
  // The two ports differ so that a rule reading the wrong field would be noticed: SRC-PORT,7890
  // must fail although the inbound port is 7890.
  c.m.SrcPort = 5000;
  c.m.InPort = 7890;
  EXPECT_TRUE(matches("SRC-PORT,5000,P", c));
  EXPECT_FALSE(matches("SRC-PORT,7890,P", c));
  EXPECT_TRUE(matches("IN-PORT,[7890],P", c));

  c.m.DSCP = 46;
  EXPECT_TRUE(matches("DSCP,*,P", c));
  EXPECT_TRUE(matches("DSCP,40-50,P", c));
  // The slash separates single values, so 0/8 means 0 or 8.
  EXPECT_FALSE(matches("DSCP,0/8,P", c));

  c.m.NetWork = constant::NetWork::UDP;
  EXPECT_TRUE(matches("NETWORK,udp,P", c));
  EXPECT_FALSE(matches("NETWORK,tcp,P", c));
  // A connection marked ALLNet does not satisfy a rule for udp.
  c.m.NetWork = constant::NetWork::ALLNet;
  EXPECT_FALSE(matches("NETWORK,udp,P", c));

  // The word socks stands for both SOCKS4 and SOCKS5, whereas http leaves out HTTPS, as checked
  // after the loop.
  for (auto t : {constant::Type::SOCKS4, constant::Type::SOCKS5, constant::Type::HTTP}) {
    c.m.Type = t;
    EXPECT_TRUE(matches("IN-TYPE,socks/http,P", c));
  }
  c.m.Type = constant::Type::HTTPS;
  EXPECT_FALSE(matches("IN-TYPE,socks/http,P", c));
  c.m.InName = "mixed-in";
  // The line splitter removes the blank before the comma, and the one after the slash is left for
  // the rule to trim. The name itself is compared with its case.
  EXPECT_TRUE(matches("IN-NAME,a/ mixed-in ,P", c));
  EXPECT_FALSE(matches("IN-NAME,Mixed-In,P", c));
  c.m.InUser = "bob";
  EXPECT_TRUE(matches("IN-USER,alice/bob,P", c));
  EXPECT_EQ(c.resolves + c.finds, 0);
}

TEST(RuleKinds, Process) {
  // Names and paths are compared without regard to case, also beyond ASCII: the accented payload
  // matches its case-swapped form. A plain name must match as a whole, so curl does not match
  // curly.
  struct Case {
    std::string line, name, path;
    // In the last three cases the process is unknown. A plain name then fails, but the wildcard
    // "*" and the expression "^$" accept the empty name.
    bool want;
  } cases[] = {
      {"PROCESS-NAME,Safari,P", "safari", "", true},
      {"PROCESS-NAME,\xc3\x89t\xc3\xa9,P", "\xc3\xa9T\xc3\x89", "", true},
      {"PROCESS-NAME,curl,P", "curly", "", false},
      {"PROCESS-PATH,/usr/bin/curl,P", "curl", "/USR/bin/curl", true},
      {"PROCESS-NAME-WILDCARD,chrom?,P", "Chrome", "", true},
      {"PROCESS-NAME-WILDCARD,chrom?,P", "Chromium", "", false},
      {"PROCESS-PATH-WILDCARD,/usr/*/curl,P", "", "/usr/local/bin/curl", true},
      {"PROCESS-NAME-REGEX,^cur(l|ly)$,P", "CURLY", "", true},
      {"PROCESS-PATH-REGEX,^/opt/,P", "x", "/usr/bin/x", false},
      {"PROCESS-NAME,curl,P", "", "", false},
      {"PROCESS-NAME-WILDCARD,*,P", "", "", true},
      {"PROCESS-NAME-REGEX,^$,P", "", "", true},
  };
  for (const auto& c : cases) {
    Conn conn;
    conn.m.Process = c.name;
    conn.m.ProcessPath = c.path;
    EXPECT_EQ(matches(c.line, conn), c.want) << c.line;
    // A process rule asks exactly once, even when the name or path is already filled in.
    EXPECT_EQ(conn.finds, 1) << c.line;
    EXPECT_EQ(conn.resolves, 0) << c.line;
  }
}

}  // namespace
}  // namespace vantorel::rules
