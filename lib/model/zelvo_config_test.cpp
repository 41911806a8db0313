/*
 * Pins down the JSON form, the reader, the change notices and the text form of ZelvoConfig, so
 * that an unintended change to any of them fails here. Most tests build a fresh object or read one
 * from a JSON literal, then compare serialised text or key lists, which also fixes the order of
 * keys. Fresh objects and read ones are tested apart because their defaults differ. The route test
 * does not trust the list it is given: it rebuilds the IPv4 address space from the routes and the
 * excluded blocks with its own arithmetic.
 */
#include "model/zelvo_config.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "runtime/errors.h"

namespace vantorel::app {
namespace {

// Boost.JSON objects iterate in insertion order, so the result shows the order in which the keys
// were written. A value that is not an object throws and fails the test.
std::vector<std::string> keysOf(const boost::json::value& v) {
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  return keys;
}

std::vector<std::string> texts(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
  return out;
}

TEST(ZelvoConfig, FreshJsonHasEveryKeyInOrder) {
  // Set before toJson() because the global-ua expected below carries this version.
  setAppVersion("1.2.3");
  ZelvoConfig c;
  auto j = c.toJson();
  // Vectors compare element by element, so a key added, dropped or moved fails this check.
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"mixed-port",
                                                 "mode",
                                                 "find-process-mode",
                                                 "allow-lan",
                                                 "log-level",
                                                 "external-controller",
                                                 "keep-alive-interval",
                                                 "ipv6",
                                                 "geodata-loader",
                                                 "unified-delay",
                                                 "tcp-concurrent",
                                                 "tun",
                                                 "dns",
                                                 "rules",
                                                 "global-ua",
                                                 "global-real-ua",
                                                 "geox-url",
                                                 "hosts",
                                                 "route-address",
                                                 "include-route-address",
                                                 "route-mode"}));
  const auto& o = j.as_object();
  EXPECT_TRUE(o.at("global-real-ua").is_null());
  EXPECT_EQ(o.at("global-ua"), "VantorelApp/v1.2.3 Platform/macos");
  EXPECT_TRUE(o.at("route-address").as_array().empty());
  EXPECT_TRUE(o.at("include-route-address").as_array().empty());
  EXPECT_EQ(o.at("dns").as_object().at("enhanced-mode"), "fake-ip");
  EXPECT_EQ(keysOf(o.at("tun")), (std::vector<std::string>{"enable", "device", "stack", "dns-hijack"}));
  EXPECT_EQ(keysOf(o.at("dns").at("fallback-filter")),
            (std::vector<std::string>{"geoip", "geoip-code", "geosite", "ipcidr", "domain"}));
  EXPECT_EQ(keysOf(o.at("geox-url")), (std::vector<std::string>{"mmdb", "asn", "geoip", "geosite"}));
  // Compared as text because equality of Boost.JSON objects ignores key order.
  EXPECT_EQ(toJsonText(o.at("tun")),
            R"({"enable":false,"device":"VantorelApp","stack":"gvisor","dns-hijack":["any:53"]})");

  // Until an agent is set, global-real-ua is null and global-ua falls back to the built-in one;
  // once set, both keys carry it.
  c.setGlobalRealUa("agent/1");
  EXPECT_EQ(c.toJson().at("global-ua"), "agent/1");
  EXPECT_EQ(c.toJson().at("global-real-ua"), "agent/1");
}

TEST(ZelvoConfig, RouteAddressFollowsTheRouteMode) {
  ZelvoConfig c;
  c.setIncludeRouteAddress({"10.0.0.0/8"});
  EXPECT_EQ(texts(c.toJson().at("route-address")), (std::vector<std::string>{"10.0.0.0/8"}));
  // bypassPrivate puts the public blocks in route-address, while the user's own list stays
  // readable under include-route-address.
  c.setRouteMode(RouteMode::bypassPrivate);
  auto j = c.toJson();
  EXPECT_EQ(texts(j.at("route-address")), publicRoutes());
  EXPECT_EQ(texts(j.at("include-route-address")), (std::vector<std::string>{"10.0.0.0/8"}));
}

// The public IPv4 blocks, checked against an independent model: every address outside the
// excluded blocks is covered exactly once, and no two blocks could merge into a larger one.
TEST(ZelvoConfig, PublicRoutesCoverExactlyThePublicAddresses) {
  const auto& routes = publicRoutes();
  // 74 IPv4 blocks followed by 8 IPv6 ones. An ASSERT, because the fixed indexes below would run
  // past the end of a shorter list.
  ASSERT_EQ(routes.size(), 82u);
  EXPECT_EQ(std::vector<std::string>(routes.begin(), routes.begin() + 3),
            (std::vector<std::string>{"1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6"}));
  EXPECT_EQ(routes[72], "255.255.255.252/31");
  EXPECT_EQ(routes[73], "255.255.255.254/32");
  EXPECT_EQ(std::vector<std::string>(routes.begin() + 74, routes.end()),
            (std::vector<std::string>{"::/1", "8000::/2", "c000::/3", "e000::/4", "f000::/5", "f800::/6", "fe00::/9",
                                      "fec0::/10"}));

  // 64 bits wide because the end of the last block is 2^32, one more than 32 bits can hold.
  struct Block {
    std::uint64_t start, size;
  };
  auto parse = [](const std::string& cidr) {
    auto slash = cidr.find('/');
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &a), 1) << cidr;
    int prefix = std::stoi(cidr.substr(slash + 1));
    return Block{ntohl(a.s_addr), std::uint64_t{1} << (32 - prefix)};
  };
  std::vector<Block> excluded;
  for (const char* e : {"0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16",
                        "224.0.0.0/4", "255.255.255.255/32"})
    excluded.push_back(parse(e));
  std::vector<Block> blocks;
  // Stops at 74 because the IPv6 entries after it would not parse as AF_INET.
  for (std::size_t i = 0; i < 74; ++i) blocks.push_back(parse(routes[i]));
  for (const auto& e : excluded) blocks.push_back(e);
  std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.start < b.start; });
  std::uint64_t next = 0;
  for (const auto& b : blocks) {
    EXPECT_EQ(b.start % b.size, 0u) << "unaligned block at " << b.start;
    EXPECT_EQ(b.start, next) << "gap or overlap before " << b.start;
    next = b.start + b.size;
  }
  EXPECT_EQ(next, std::uint64_t{1} << 32);
  for (std::size_t i = 0; i + 1 < 74; ++i) {
    Block a = parse(routes[i]), b = parse(routes[i + 1]);
    EXPECT_FALSE(a.size == b.size && a.start + a.size == b.start && a.start % (2 * a.size) == 0)
        << routes[i] << " and " << routes[i + 1] << " make one block";
  }
}

// The screen tests save these settings, with a mixed port of their own, before the app starts
// (tests/app_ui/harness.py): the app must read from them what a first start would use.
TEST(ZelvoConfig, TheScreenTestsSavedSettingsAreTheFreshOnes) {
  const char* source = std::getenv("VANTOREL_SOURCE_DIR");
  // Building a std::string from a null pointer is undefined, so the test stops here when the
  // variable is not set.
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::string(source) + "/tests/app_ui/engine_settings.json");
  ASSERT_TRUE(in) << "tests/app_ui/engine_settings.json";
  std::stringstream text;
  text << in.rdbuf();
  auto saved = ZelvoConfig::fromJson(boost::json::parse(text.str()));
  ZelvoConfig fresh;
  EXPECT_EQ(toJsonText(saved->toJson()), toJsonText(fresh.toJson()));
}

TEST(ZelvoConfig, ReaderDefaultsDifferFromFresh) {
  // A near-minimal input: the reader refuses one without allow-lan, tun or rules (see
  // ReaderFailures). Here ipv6 and unified-delay are absent and read as false, though a fresh
  // object has both true.
  auto c = ZelvoConfig::fromJson(boost::json::parse(R"({"allow-lan": false, "tun": {}, "dns": {}, "rules": []})"));
  EXPECT_FALSE(c->ipv6());
  EXPECT_FALSE(c->unifiedDelay());
  EXPECT_EQ(c->mixedPort(), 7790);
  EXPECT_EQ(c->tun(), Tun{});
  EXPECT_EQ(c->dns(), Dns{});
  ZelvoConfig fresh;
  EXPECT_TRUE(fresh.ipv6());
  EXPECT_TRUE(fresh.unifiedDelay());

  auto d = ZelvoConfig::fromJson(boost::json::parse(
      R"({"allow-lan": true, "tun": {"stack": "mixed"}, "dns": {"enable": "yes", "ipv6": true}, "rules": ["MATCH,DIRECT"],
          "mixed-port": 7890.9, "mode": "global", "hosts": {"a": "1.1.1.1"}})"));
  // The fraction is cut off, not rounded: 7890.9 would round to 7891.
  EXPECT_EQ(d->mixedPort(), 7890);
  EXPECT_EQ(d->dns(), Dns{});  // a malformed DNS section falls back whole
  EXPECT_EQ(d->tun().stack, TunStack::mixed);
  EXPECT_EQ(d->mode(), Mode::global);
  // rules() gives a pointer, so it is dereferenced to compare the contents.
  EXPECT_EQ(*d->rules(), (std::vector<std::string>{"MATCH,DIRECT"}));
  EXPECT_EQ(d->hosts(), (StringMap{{"a", "1.1.1.1"}}));

  // What a write gives back, a read takes in unchanged.
  auto again = ZelvoConfig::fromJson(d->toJson());
  EXPECT_EQ(toJsonText(again->toJson()), toJsonText(d->toJson()));
}

TEST(ZelvoConfig, ReaderFailures) {
  struct Case {
    const char* json;
    const char* error;  // empty: a TypeError of any text
  };
  // Each case breaks one thing in an otherwise accepted input. A dns that is not an object throws,
  // whereas a wrong type inside it only brings back the defaults.
  const Case cases[] = {
      {R"({"tun": {}, "dns": {}, "rules": []})", ""},
      {R"({"allow-lan": false, "tun": {}, "dns": {}})", ""},
      {R"({"allow-lan": "no", "tun": {}, "dns": {}, "rules": []})", ""},
      {R"({"allow-lan": false, "dns": {}, "rules": []})", ""},
      {R"({"allow-lan": false, "tun": {}, "dns": [], "rules": []})", ""},
      {R"({"allow-lan": false, "tun": {}, "dns": {}, "rules": [1]})", ""},
      {R"({"allow-lan": false, "tun": {}, "dns": {}, "rules": [], "hosts": {"a": 1}})", ""},
      {R"({"allow-lan": false, "tun": {}, "dns": {}, "rules": [], "external-controller": 9090})", ""},
      {R"({"allow-lan": false, "tun": {}, "dns": {}, "rules": [], "mode": "smart"})",
       "`smart` is not one of the supported values: rule, global, direct"},
      {R"({"allow-lan": false, "tun": {"stack": "lwip"}, "dns": {}, "rules": []})",
       "`lwip` is not one of the supported values: gvisor, system, mixed"},
  };
  for (const auto& c : cases) {
    auto v = boost::json::parse(c.json);
    if (*c.error) {
      // Written out because EXPECT_THROW cannot check the message. ADD_FAILURE is reached only
      // when the read throws nothing.
      try {
        ZelvoConfig::fromJson(v);
        ADD_FAILURE() << c.json;
      } catch (const ArgumentError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      EXPECT_THROW(ZelvoConfig::fromJson(v), TypeError) << c.json;
    }
  }
}

TEST(ZelvoConfig, SettersNotifyOnlyOnRealChange) {
  ZelvoConfig c;
  int calls = 0, signals = 0;
  c.addListener([&] { ++calls; });
  // Without a context object the lambda runs directly during the emit, so the count is up to date
  // when the setter returns and no event loop is needed.
  QObject::connect(&c, &ZelvoConfig::changed, [&] { ++signals; });
  // The counts are running totals, never reset, and both channels must agree.
  auto expectCalls = [&](int n, const char* what) {
    EXPECT_EQ(calls, n) << what;
    EXPECT_EQ(signals, n) << what;
  };
  c.setTun(Tun{});
  expectCalls(0, "equal Tun");
  c.setHosts({{"a", "1"}, {"b", "2"}});
  expectCalls(1, "new hosts");
  c.setHosts({{"b", "2"}, {"a", "1"}});
  expectCalls(1, "same hosts in another order");
  c.setIncludeRouteAddress({"1.0.0.0/8", "2.0.0.0/8"});
  // Order matters here, unlike for hosts: both calls notify, taking the total from 1 to 3.
  c.setIncludeRouteAddress({"2.0.0.0/8", "1.0.0.0/8"});
  expectCalls(3, "route addresses in another order");
  auto rules = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"MATCH,DIRECT"});
  c.setRules(rules);
  c.setRules(rules);
  expectCalls(4, "the same rule list object");
  // Rule lists are compared by identity, not contents, so an equal list in a new object still
  // notifies.
  c.setRules(std::make_shared<const std::vector<std::string>>(*rules));
  expectCalls(5, "an equal but new rule list");
  c.setGlobalRealUa(std::nullopt);
  c.setMixedPort(7790);
  expectCalls(5, "unchanged values");

  auto copy = c.copy();
  EXPECT_EQ(copy->listenerCount(), 0u);
  // Compares pointers: the copy shares the rule list, which is const, instead of duplicating it.
  EXPECT_EQ(copy->rules(), c.rules());
  EXPECT_EQ(toJsonText(copy->toJson()), toJsonText(c.toJson()));
}

TEST(ZelvoConfig, TextForm) {
  ZelvoConfig c;
  std::string s = c.toString();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(s.rfind("ZelvoConfig{_mixedPort: 7790, _allowLan: false, _ipv6: true, ", 0), 0u) << s;
  EXPECT_NE(s.find("_tun: Tun(enable: false, device: VantorelApp, stack: TunStack.gvisor, dnsHijack: [any:53])"),
            std::string::npos);
  EXPECT_NE(s.find(", _rules: [], _globalRealUa: null, _hosts: {}}"), std::string::npos) << s;
  // The route mode is in the JSON but left out of this text.
  EXPECT_EQ(s.find("routeMode"), std::string::npos);
}

}  // namespace
}  // namespace vantorel::app
