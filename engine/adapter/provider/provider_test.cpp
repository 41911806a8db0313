#include <gtest/gtest.h>

#include "adapter/provider/parser.h"
#include "adapter/provider/subscription_info.h"
#include "constant/path.h"

namespace vantorel::provider {
namespace {

std::vector<std::string> names(const std::vector<constant::ProxyPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->Name());
  return out;
}

// Seven entries, of which four survive without filters: the second HK-1 is a duplicate, one entry
// has no name, and 7 is a YAML integer, not text.
const char* kDoc = R"(proxies:
  - {name: HK-1, type: socks5, server: 127.0.0.1, port: 1080}
  - {name: JP-1, type: http, server: 127.0.0.1, port: 8080}
  - {name: HK-2, type: socks5, server: 127.0.0.1, port: 1081}
  - {name: HK-1, type: socks5, server: 127.0.0.1, port: 1082}
  - {type: socks5, server: 127.0.0.1, port: 1083}
  - {name: 7, type: socks5, server: 127.0.0.1, port: 1084}
  - {name: X-old, type: socks5, server: 127.0.0.1, port: 1085}
)";

Result<std::vector<constant::ProxyPtr>> parse(const std::string& filter, const std::string& exclude,
                                              const std::string& excludeType, OverrideSchema o = {},
                                              std::string_view doc = kDoc) {
  // The tunnel is null and the dialer proxy empty. The provider name p is what the proxies must
  // report back.
  auto p = NewProxiesParser("p", nullptr, filter, exclude, excludeType, "", std::move(o));
  if (!p) return Fail(p.error());
  return (*p)->Parse(doc);
}

TEST(ProxiesParserTest, FiltersExclusionsAndDuplicates) {
  struct Case {
    std::string filter, exclude, excludeType;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", "", {"HK-1", "JP-1", "HK-2", "X-old"}},  // nameless and non-text names skipped
      {"JP`HK", "", "", {"JP-1", "HK-1", "HK-2"}},      // first piece first, then the second
      {"", "-2$`old", "", {"HK-1", "JP-1"}},
      {"", "", "SOCKS5|vmess", {"JP-1"}},  // types compared ignoring case
  };
  for (const auto& c : cases) {
    auto r = parse(c.filter, c.exclude, c.excludeType);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(names(*r), c.want) << c.filter << "|" << c.exclude << "|" << c.excludeType;
    for (const auto& p : *r) EXPECT_EQ(p->ProxyInfo().ProviderName, "p");
  }
  EXPECT_EQ(parse("ZZ", "", "").error().Message(), "doesn't match any proxy, please check your filter");
  EXPECT_EQ(parse("", "", "", {}, "proxies: []").error().Message(), "file doesn't have any proxy");
  EXPECT_EQ(parse("", "", "", {}, "other: 1").error().Message(), "file must have a `proxies` field");
  EXPECT_TRUE(parse("(", "", "").error().Message().starts_with("invalid filter regex: "));
  EXPECT_TRUE(parse("", "(", "").error().Message().starts_with("invalid excludeFilter regex: "));
  auto neither = parse("", "", "", {}, "just words");
  EXPECT_TRUE(neither.error().Message().ends_with(", convert v2ray subscribe error: format invalid"))
      << neither.error().Message();
}

TEST(ProxiesParserTest, OverridesRenameAfterTheDuplicateCheck) {
  OverrideSchema o;
  // X-old loses its tail and becomes X, HK-1 becomes 1-HK, and JP-1 matches neither pattern; the
  // prefix then goes in front of each name.
  o.ProxyName.push_back({"-old$", ""});
  o.ProxyName.push_back({"^(HK)-(\\d)$", "$2-${1}"});
  o.AdditionalPrefix = "A ";
  o.UDP = false;
  auto r = parse("", "", "", o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(names(*r), (std::vector<std::string>{"A 1-HK", "A JP-1", "A 2-HK", "A X"}));
  // An explicit false has to reach the proxies and not be taken for an absent key.
  for (const auto& p : *r) EXPECT_FALSE(p->SupportUDP());
}

TEST(SubscriptionInfoTest, Table) {
  // 12.9 is cut to 12, a repeated upload keeps the last value, 7, and 1e400 overflows and leaves
  // Download at 0. `1=2` is no number, and neither is a digit after a tab, since spaces alone are
  // stripped.
  struct Case {
    std::string header;
    SubscriptionInfo want;
  } cases[] = {
      {"upload=1; download=2; total=3; expire=4", {1, 2, 3, 4}},
      {"Upload = 1.5E3", {1500, 0, 0, 0}},
      {"total=12.9", {0, 0, 12, 0}},
      {"total=-5", {0, 0, -5, 0}},
      {"expire=", {}},
      {"foo=1;foo=bar", {}},
      {"upload=1=2", {}},
      {"upload=\t1", {}},
      {"", {}},
      {"upload=1;upload=7;download=1e400", {7, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(NewSubscriptionInfo(c.header), c.want) << c.header;
}

TEST(ParseProxyProviderTest, KindsAndErrors) {
  auto p = ParseProxyProvider(
      "in", *structure::FromYAML(R"({type: inline, payload: [{name: a, type: socks5, server: 127.0.0.1, port: 1}],
      health-check: {enable: true, url: 'https://t.invalid/'}})"),
      nullptr);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->VehicleType(), constant::provider::VehicleType::Inline);
  EXPECT_EQ((*p)->Count(), 1);
  auto j = *std::static_pointer_cast<BaseProvider>(*p)->MarshalJSON();
  EXPECT_EQ(j["vehicleType"], "Inline");
  EXPECT_EQ(j["testUrl"], "https://t.invalid/");
  EXPECT_EQ(std::static_pointer_cast<BaseProvider>(*p)->Check()->IntervalSec(), 300u);
  EXPECT_EQ(ParseProxyProvider("h", *structure::FromYAML("{type: HTTP, url: 'http://x'}"), nullptr).error().Message(),
            "unsupport vehicle type: HTTP");
  auto bad = ParseProxyProvider("f", *structure::FromYAML("{type: file, path: /etc/passwd}"), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(constant::ErrNotSafePathKind())) << bad.error().Message();
}

}  // namespace
}  // namespace vantorel::provider
