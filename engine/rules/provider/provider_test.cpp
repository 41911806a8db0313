/*
 * Exercises the path from raw rule-set content to a match result. Content goes through RulesParse
 * or RulesMrsParse into a strategy from NewStrategy, which is then asked for its count and for a
 * hit or a miss. Further on, providers are built from option maps, and rule-set rules look their
 * provider up by name through the registered tunnel. Two pieces of process-wide state are
 * involved, the home directory and the tunnel, and the tests that change them put them back at the
 * end. Most error cases compare exact message text, so rewording an error breaks them.
 */
#include "rules/provider/provider.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/structure/value.h"
#include "common/utils/hash.h"
#include "constant/path.h"
#include "rules/provider/mrs_writer.h"

namespace vantorel::rules::provider {
namespace {

using constant::provider::RuleFormat;
namespace fs = std::filesystem;

// The adapter is a function-local static because a reference to it is returned; a plain local
// would leave callers with a dangling one. It forwards to ParseRule unchanged.
const ParseRuleFunc& parse() {
  static const ParseRuleFunc f = [](const std::string& kind, const std::string& payload, const std::string& target,
                                    const std::vector<std::string>& params,
                                    const SubRules* sub) { return ParseRule(kind, payload, target, params, sub); };
  return f;
}

// DstIP keeps its default here, which is how the tests describe a connection whose name is known
// but whose address is not yet.
constant::Metadata host(std::string h) {
  constant::Metadata m;
  m.Host = std::move(h);
  return m;
}

// The parse result is dereferenced without a test, so pass valid address literals only.
constant::Metadata dst(std::string_view ip) {
  constant::Metadata m;
  m.DstIP = *IPAddr::Parse(ip);
  return m;
}

TEST(RuleSetParse, TextAndYamlFormats) {
  struct Case {
    RuleBehavior behavior;
    RuleFormat format;
    std::string data;
    int count;            // -1: the parse fails
    std::string matches;  // a host or address the set holds
  };
  const std::string kBom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {RuleBehavior::Domain, RuleFormat::TextRule, "# comment\n// comment\n\n+.example.com\nexample.org", 2,
       "a.example.com"},
      {RuleBehavior::Domain, RuleFormat::YamlRule, "payload:\n  - '+.example.com'\n  - 'example.org'\n", 2,
       "example.org"},
      {RuleBehavior::Domain, RuleFormat::YamlRule, "# head\npayload:\n  - \"+.example.com\"\n  - plain.test # note\n",
       2, "plain.test"},
      {RuleBehavior::Domain, RuleFormat::YamlRule, "payload:", -1, ""},
      {RuleBehavior::Domain, RuleFormat::YamlRule, "nothing: here\n", 0, ""},
      {RuleBehavior::Domain, RuleFormat::TextRule, "10.0.0.0/8\nok.test\n", 1, "ok.test"},
      // A list saved with a byte-order mark keeps its first entry.
      {RuleBehavior::Domain, RuleFormat::TextRule, kBom + "bom.test\r\nok.test\r\n", 2, "bom.test"},
      {RuleBehavior::Classical, RuleFormat::TextRule, kBom + "DOMAIN,bom.test\n", 1, "bom.test"},
      {RuleBehavior::IPCIDR, RuleFormat::TextRule, "example.com\n10.0.0.0/8\n2001:db8::/32\n", 2, "2001:db8::1"},
      {RuleBehavior::IPCIDR, RuleFormat::YamlRule, "payload:\n  - 2001:db8::/32\n  - '10.0.0.0/8'\n", 2, "10.1.2.3"},
      {RuleBehavior::Classical, RuleFormat::TextRule,
       "MATCH\nRULE-SET,x\nSUB-RULE,(NETWORK,tcp)\nIP-CIDR,1.0.0.0/8,no-resolve\n", 1, "1.2.3.4"},
      {RuleBehavior::Classical, RuleFormat::YamlRule, "rules:\n  - DOMAIN-SUFFIX,example.com\n", 1, "www.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // A new strategy for each row keeps entries of one case from satisfying the next.
    auto s = NewStrategy(c.behavior, parse());
    auto r = RulesParse(c.data, *s, c.format);
    if (c.count < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "file must have a `payload` field");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(s->Count(), c.count);
    // Rows without a sample hold no entries, so there is nothing to look up.
    if (c.matches.empty()) continue;
    auto ip = IPAddr::Parse(c.matches);
    constant::Metadata m = ip ? dst(c.matches) : host(c.matches);
    EXPECT_TRUE(s->Match(m, {}));
    // The counter-sample is of the same kind and lies outside the sets above, so a strategy that
    // matches everything fails here.
    constant::Metadata other = ip ? dst("192.0.2.1") : host("other.invalid");
    EXPECT_FALSE(s->Match(other, {}));
  }
}

// Metadata with a host but no address is the case where an IP rule would normally ask for a
// lookup; the no-resolve parameter has to survive parsing and suppress it.
TEST(RuleSetParse, ClassicalNoResolveNeverAsksForAnAddress) {
  auto s = NewStrategy(RuleBehavior::Classical, parse());
  ASSERT_TRUE(RulesParse("IP-CIDR,1.0.0.0/8,no-resolve\n", *s, RuleFormat::TextRule));
  int asked = 0;
  constant::RuleMatchHelper h;
  // The callback just counts and fills in no address, so a lookup shows up as a number and cannot
  // change the match.
  h.ResolveIP = [&] { asked++; };
  auto m = host("one.test");
  EXPECT_FALSE(s->Match(m, h));
  EXPECT_EQ(asked, 0);
}

// The buffer starts at zstd's worst-case size and is then cut to the bytes written; without the
// second step the padding zeros would follow the frame.
std::string zstd(std::string_view raw) {
  std::string z(ZSTD_compressBound(raw.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), raw.data(), raw.size(), 1));
  return z;
}

// Builds real bodies once and wraps them in good and bad headers. Container takes the magic,
// behaviour number, entry count, extra block and body; the optional last argument replaces the
// stored length of the extra block.
TEST(RuleSetMrs, ContainerHeaderAndBodies) {
  cidr::IpCidrSet ips;
  ASSERT_TRUE(ips.AddIpCidrForString("10.0.0.0/8"));
  ASSERT_TRUE(ips.AddIpCidrForString("2001:db8::/32"));
  ASSERT_TRUE(ips.Merge());
  const std::string ipBody = mrs::IpCidrBody(ips);
  auto domains = trie::DomainSet::Build({"+.example.com", "exact.test"});
  ASSERT_TRUE(domains);
  const std::string domainBody = mrs::DomainBody(*domains);

  struct Case {
    std::string name;
    RuleBehavior behavior;
    std::string data;
    std::string error;  // empty: loads
  };
  const std::string magic("MRS\x01", 4);
  // The expected errors follow the order of checks in RulesMrsParse. Classical is refused before
  // any byte is read. "cut header" is a complete frame holding three bytes, so the reader's own
  // EOF is reported, whereas "cut compressed data" stops inside a frame and the decompressor's
  // error takes its place. "ip with extra" shows that the five extra bytes are skipped before the
  // body.
  const Case cases[] = {
      {"domain", RuleBehavior::Domain, mrs::Container(magic, 0, 2, "", domainBody), ""},
      {"ip with extra", RuleBehavior::IPCIDR, mrs::Container(magic, 1, 2, "12345", ipBody), ""},
      {"count 0", RuleBehavior::IPCIDR, mrs::Container(magic, 1, 0, "", ipBody), ""},
      {"wrong behaviour", RuleBehavior::IPCIDR, mrs::Container(magic, 0, 2, "", domainBody), "invalid behavior"},
      {"classical", RuleBehavior::Classical, mrs::Container(magic, 2, 2, "", ""), "invalid format"},
      {"magic 2", RuleBehavior::Domain, mrs::Container(std::string("MRS\x02", 4), 0, 2, "", domainBody),
       "invalid MrsMagic bytes"},
      {"negative extra", RuleBehavior::Domain, mrs::Container(magic, 0, 2, "", domainBody, -5), "length is invalid"},
      {"not compressed", RuleBehavior::Domain, magic + std::string(1, '\0') + domainBody,
       "zstd: Unknown frame descriptor"},
      {"cut header", RuleBehavior::Domain, zstd("MRS"), "unexpected EOF"},
      {"cut compressed data", RuleBehavior::Domain, mrs::Container(magic, 0, 2, "", domainBody).substr(0, 12),
       "zstd: unexpected end of compressed data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewStrategy(c.behavior, parse());
    auto r = RulesParse(c.data, *s, RuleFormat::MrsRule);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    if (c.behavior == RuleBehavior::Domain) {
      auto m = host("a.example.com");
      EXPECT_TRUE(s->Match(m, {}));
      EXPECT_EQ(s->Count(), 2);
    } else {
      auto m = dst("10.9.9.9");
      EXPECT_TRUE(s->Match(m, {}));
      // The count comes from the header and not from the body, so a header that says 0 gives
      // Count() 0 although the lookup above succeeds.
      EXPECT_EQ(s->Count(), c.name == "count 0" ? 0 : 2);
    }
  }
  // A hostile frame that expands far beyond its size stops at the limit.
  std::string big = mrs::Container(magic, 1, 1, std::string(1 << 20, 'x'), ipBody);
  auto s = NewStrategy(RuleBehavior::IPCIDR, parse());
  // With a limit of 4096 the megabyte of filler cannot pass. Whether the window cap or the running
  // byte count stops it, the message is the same.
  auto r = RulesMrsParse(big, *s, 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "zstd: decompressed data exceeds the limit");
  // Ten bytes of frame header that ask for a 128 MiB window are refused before the decoder takes
  // the memory (they once took seconds under the sanitizers).
  const std::string window("\x28\xb5\x2f\xfd\xb0\x01\x00\x00\x08\x18", 10);
  auto w = NewStrategy(RuleBehavior::Domain, parse());
  // A limit of 1 << 20 caps the window at 2^20 bytes, well under the 2^27 the header asks for.
  auto rw = RulesMrsParse(window, *w, 1 << 20);
  ASSERT_FALSE(rw);
  EXPECT_EQ(rw.error().Message(), "zstd: decompressed data exceeds the limit");
}

// Gives each test a home directory of its own, since provider paths are resolved against the
// process-wide constant::Path(). Tests using this fixture must not run at the same time in one
// process.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries running side by side out of each other's directory.
    home_ = fs::temp_directory_path() / ("vantorel-rp-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    // Must be read before SetHomeDir below replaces it, or TearDown would restore the temporary
    // path.
    old_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.string());
  }
  void TearDown() override {
    constant::Path().SetHomeDir(old_);
    fs::remove_all(home_);
  }
  fs::path home_;
  std::string old_;
};

// Lets a test write a provider's options inline in the shape ParseRuleProvider takes.
structure::Value mapOf(std::initializer_list<std::pair<std::string, structure::Value>> kv) {
  structure::ValueMap m;
  for (const auto& [k, v] : kv) m.Set(k, v);
  return structure::Value(std::move(m));
}

// Covers the defaults, the JSON form and the refusals of ParseRuleProvider.
TEST_F(ProviderTest, ParseOptionsPathsAndJSON) {
  // Neither format nor path is given, so the checks below see the defaults. The interval is passed
  // as a string on purpose of the check: text that holds a number has to be accepted.
  auto http = ParseRuleProvider("h",
                                mapOf({{"type", structure::Value("http")},
                                       {"behavior", structure::Value("domain")},
                                       {"url", structure::Value("http://127.0.0.1:1/x")},
                                       {"interval", structure::Value("3600")}}),
                                parse());
  ASSERT_TRUE(http) << http.error().Message();
  auto* rs = dynamic_cast<RuleSetProvider*>(http->get());
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->Format(), RuleFormat::YamlRule);
  // Without a path, the file name is the hex MD5 of the URL under "rules" in the home directory,
  // so providers with different URLs get different files.
  auto md5 = utils::Md5(std::as_bytes(std::span(std::string_view("http://127.0.0.1:1/x"))));
  EXPECT_EQ(rs->Vehicle()->Path(), (home_ / "rules" / utils::HexEncode(md5)).string());
  std::string json = rs->MarshalJSON();
  EXPECT_NE(json.find("\"format\":\"YamlRule\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"vehicleType\":\"HTTP\""), std::string::npos) << json;
  // The entries themselves appear in the JSON of the inline provider further down, but not in this
  // one.
  EXPECT_EQ(json.find("\"payload\""), std::string::npos) << json;
  // A result of 0 from rfind with start 0 means "starts with". This pins the key order up to
  // "type" and leaves what follows it open.
  EXPECT_EQ(
      json.rfind("{\"behavior\":\"Domain\",\"format\":\"YamlRule\",\"name\":\"h\",\"ruleCount\":0,\"type\":\"Rule\",",
                 0),
      0u)
      << json;

  auto in = ParseRuleProvider("i",
                              mapOf({{"type", structure::Value("inline")},
                                     {"behavior", structure::Value("classical")},
                                     {"payload", structure::Value(std::vector<structure::Value>{
                                                     structure::Value("DOMAIN,a.test"), structure::Value("MATCH")})}}),
                              parse());
  ASSERT_TRUE(in) << in.error().Message();
  // MATCH is refused inside a classical set, which leaves one rule out of two entries.
  EXPECT_EQ((*in)->Count(), 1);
  std::string ij = dynamic_cast<InlineProvider*>(in->get())->MarshalJSON();
  EXPECT_NE(ij.find("\"format\":\"\",\"name\":\"i\",\"ruleCount\":1,\"type\":\"Rule\",\"vehicleType\":\"Inline\""),
            std::string::npos)
      << ij;
  // The payload is the configured list as written, so it still shows the MATCH entry that the
  // count leaves out.
  EXPECT_NE(ij.find("\"payload\":[\"DOMAIN,a.test\",\"MATCH\"]"), std::string::npos) << ij;

  struct Bad {
    std::string type, behavior, format, path, error;
  };
  // Type and behaviour names are case-sensitive, as "HTTP" and "Domain" show. The last row has a
  // valid type, behaviour and empty format, so that the path check is what refuses it.
  const Bad bad[] = {
      {"HTTP", "domain", "", "", "unsupported vehicle type: HTTP"},
      {"file", "Domain", "", "x", "unsupported behavior type: Domain"},
      {"file", "domain", "json", "x", "unsupported format type: json"},
      {"file", "domain", "", "../outside", "path is not subpath of home directory or SAFE_PATHS"},
  };
  for (const auto& b : bad) {
    auto r = ParseRuleProvider("b",
                               mapOf({{"type", structure::Value(b.type)},
                                      {"behavior", structure::Value(b.behavior)},
                                      {"format", structure::Value(b.format)},
                                      {"path", structure::Value(b.path)}}),
                               parse());
    ASSERT_FALSE(r) << b.error;
    // Compares the start of the message, so an error may add details such as the path after it.
    EXPECT_EQ(r.error().Message().rfind(b.error, 0), 0u) << r.error().Message();
  }
}

// A tunnel that only holds a rule-provider table.
class ProviderTunnel final : public constant::provider::Tunnel {
 public:
  constant::provider::ProviderMap<constant::provider::ProxyProviderPtr> Providers() const override { return {}; }
  // Hands out the table pointer that the test fills in, which is where a rule-set rule finds its
  // provider by name.
  constant::provider::ProviderMap<RuleProviderPtr> RuleProviders() const override { return table; }
  utils::Callback<RuleProviderPtr>& RuleUpdateCallback() override { return cb; }
  constant::provider::ProviderMap<RuleProviderPtr> table;
  utils::Callback<RuleProviderPtr> cb;
};

// The last two arguments of NewRuleSet choose the source side and no-resolve, in that order; the
// test goes through the combinations that matter.
TEST(RuleSetRule, SourceSideAndNoResolve) {
  auto tun = std::make_shared<ProviderTunnel>();
  auto ips =
      std::make_shared<InlineProvider>("ips", RuleBehavior::IPCIDR, std::vector<std::string>{"10.0.0.0/8"}, parse());
  auto names =
      std::make_shared<InlineProvider>("names", RuleBehavior::Domain, std::vector<std::string>{"+.a.test"}, parse());
  tun->table = std::make_shared<const std::map<std::string, RuleProviderPtr>>(
      std::map<std::string, RuleProviderPtr>{{"ips", ips}, {"names", names}});
  // The tunnel is process-wide, so it is set before any rule matches and cleared at the end of the
  // test.
  SetTunnel(tun);

  int asked = 0;
  constant::RuleMatchHelper h;
  h.ResolveIP = [&] { asked++; };

  auto src = NewRuleSet("ips", "P", true, true);
  ASSERT_TRUE(src);
  constant::Metadata m;
  m.SrcIP = *IPAddr::Parse("10.1.1.1");
  m.DstIP = *IPAddr::Parse("192.0.2.1");
  m.SrcPort = 1;
  m.DstPort = 2;
  // The IP strategy tests DstIP alone, so a source lookup has to present the source address there.
  // Comparing with this copy shows that the caller's metadata reads the same afterwards.
  auto before = m;
  auto r = (*src)->Match(m, h);
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(r.adapter, "P");
  EXPECT_EQ(m.SrcIP, before.SrcIP);
  EXPECT_EQ(m.DstPort, before.DstPort);
  EXPECT_EQ(asked, 0);

  auto noResolve = NewRuleSet("ips", "P", false, true);
  auto onlyName = host("x.test");
  EXPECT_FALSE((*noResolve)->Match(onlyName, h).matched);
  EXPECT_EQ(asked, 0);
  // Without no-resolve the callback runs once. It supplies no address, so the result is still no
  // match.
  auto resolving = NewRuleSet("ips", "P", false, false);
  EXPECT_FALSE((*resolving)->Match(onlyName, h).matched);
  EXPECT_EQ(asked, 1);

  auto domain = NewRuleSet("names", "P", false, false);
  auto onlyIP = dst("10.0.0.1");
  EXPECT_FALSE((*domain)->Match(onlyIP, h).matched);
  // The rule also offers its domain set through the DomainMatcher interface, which takes a bare
  // name instead of metadata.
  auto* asMatcher = dynamic_cast<constant::DomainMatcher*>(domain->get());
  EXPECT_TRUE(asMatcher->MatchDomain("b.a.test"));

  // An unknown provider name still yields a rule; it simply matches nothing.
  auto missing = NewRuleSet("none", "P", false, false);
  EXPECT_FALSE((*missing)->Match(onlyIP, h).matched);
  // Drops the tunnel so that later tests do not find these providers.
  SetTunnel({});
}

}  // namespace
}  // namespace vantorel::rules::provider
