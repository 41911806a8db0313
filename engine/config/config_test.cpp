#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "adapter/outboundgroup/groups.h"
#include "adapter/provider/provider.h"
#include "config/config.h"
#include "config/hosts.h"
#include "config/steps.h"

namespace vantorel::config {
namespace {

namespace fs = std::filesystem;

// The environment variable wins whenever it is set. Otherwise three parent steps climb from this
// source file to the root: /r/engine/config/config_test.cpp gives /r/engine/config, then
// /r/engine, then /r. Moving the file to another depth breaks that fallback.
fs::path profilesDir() {
  const char* src = std::getenv("VANTOREL_SOURCE_DIR");
  fs::path root = src ? fs::path(src) : fs::path(__FILE__).parent_path().parent_path().parent_path();
  return root / "tests" / "fixtures" / "profiles";
}

// Binary mode passes line endings to the parser unchanged. A file that cannot be opened gives an
// empty string and no error; since empty text is a valid profile, a missing fixture shows up later
// as wrong values and not as a read failure.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// gtest's ASSERT macros need a function returning void, so a failure is recorded with EXPECT and
// null is returned. Callers must check the pointer with ASSERT_TRUE before they use it.
ConfigPtr mustParse(const std::string& text) {
  auto cfg = Parse(text);
  EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().Message());
  return cfg ? *cfg : nullptr;
}

// Success is folded into the fixed text "<parsed>", which lets tables of cases keep the good
// outcome and the error text in a single string column.
std::string parseError(const std::string& text) {
  auto cfg = Parse(text);
  return cfg ? "<parsed>" : cfg.error().Message();
}

// A proxy whose adapter is not a group fails the cast and gives an empty list, so an empty result
// does not prove that a group is empty. Order and duplicates are kept, and the checks on member
// order and repeated names depend on that.
std::vector<std::string> memberNames(const constant::ProxyPtr& group) {
  auto sel = std::dynamic_pointer_cast<outboundgroup::GroupBase>(group->Adapter());
  std::vector<std::string> out;
  if (!sel) return out;
  for (const auto& p : sel->Proxies()) out.push_back(p->Name());
  return out;
}

// Every profile of the corpus gives the result its first line names.
TEST(ProfileCorpusTest, EachProfileParsesToItsExpectedResult) {
  ::setenv("SKIP_SYSTEM_IPV6_CHECK", "true", 1);
  size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(profilesDir())) {
    if (entry.path().extension() != ".yaml") continue;
    seen++;
    std::string text = readFile(entry.path());
    std::string first = text.substr(0, text.find('\n'));
    ASSERT_TRUE(first.starts_with("# want: ")) << entry.path();
    // The marker is 8 characters long, so "# want: ok" leaves "ok"; other text is compared with
    // the error message in full. The marker line is itself a YAML comment, which is why the whole
    // text can go to Parse without removing it.
    std::string want = first.substr(8);
    auto cfg = Parse(text);
    if (want == "ok") {
      EXPECT_TRUE(cfg) << entry.path().filename() << ": " << (cfg ? "" : cfg.error().Message());
    } else {
      // ASSERT is needed here because the next line reads the error, which exists only after a
      // failed parse. It also ends the test, so later profiles are not tried once one parses
      // unexpectedly.
      ASSERT_FALSE(cfg) << entry.path().filename();
      EXPECT_EQ(cfg.error().Message(), want) << entry.path().filename();
    }
  }
  // Without this check a directory holding no .yaml file would pass with nothing tested.
  EXPECT_GT(seen, 0u);
}

TEST(RawConfigTest, EmptyDocumentGivesTheDefaults) {
  // Three forms of a document without content: no bytes, a comment alone, and a bare document
  // marker. They must give the default record and not an error about a missing mapping.
  for (const char* doc : {"", "# only a comment\n", "---\n"}) {
    auto raw = UnmarshalRawConfig(doc);
    ASSERT_TRUE(raw) << raw.error().Message();
    EXPECT_TRUE(*raw == DefaultRawConfig()) << doc;
  }
  RawConfig d = DefaultRawConfig();
  EXPECT_EQ(d.BindAddress, "*");
  ASSERT_TRUE(d.LanAllowedIPs);
  ASSERT_EQ(d.LanAllowedIPs->size(), 2u);
  EXPECT_EQ((*d.LanAllowedIPs)[0].String(), "0.0.0.0/0");
  EXPECT_EQ((*d.LanAllowedIPs)[1].String(), "::/0");
  EXPECT_FALSE(d.SkipAuthPrefixes);
  EXPECT_EQ(d.Mode.Value, tunnel::TunnelMode::Rule);
  EXPECT_EQ(d.LogLevel.Value, log::LogLevel::Info);
  EXPECT_TRUE(d.IPv6);
  EXPECT_EQ(d.GeoUpdateInterval, 24);
  EXPECT_EQ(d.GeodataLoader, "memconservative");
  EXPECT_TRUE(d.ETagSupport);
  EXPECT_EQ(d.GlobalUA, "ravonel/1.10.0");
  EXPECT_EQ(d.DNS.FakeIPRange, "198.18.0.1/16");
  EXPECT_EQ(d.DNS.EnhancedMode.Value, constant::DNSMode::Mapping);
  EXPECT_EQ(d.DNS.DefaultNameserver.size(), 4u);
  EXPECT_EQ(d.Sniffer.OverrideDest, true);
  EXPECT_EQ(d.TuicServer.MaxIdleTime, 15000);
  EXPECT_EQ(d.Experimental.QUICGoDisableECN, true);
  EXPECT_EQ(d.IPTables.InboundInterface, "lo");
  EXPECT_EQ(d.ExternalControllerCors.AllowOrigins, std::vector<std::string>{"*"});
  // A fresh record each time.
  d.ExternalControllerCors.AllowOrigins.push_back("x");
  // The push above left two entries in d. One entry here shows that the change did not leak into a
  // record shared between calls.
  EXPECT_EQ(DefaultRawConfig().ExternalControllerCors.AllowOrigins.size(), 1u);
}

// The default lan-allowed-ips holds two prefixes, and a document naming one ends with one, not
// three. The tun section names a single field and the rest keep their defaults. An unknown key
// causes no error, and "Global" and "WARNING" are accepted despite their capitals.
TEST(RawConfigTest, ListsReplaceMapsMergeSectionsKeepTheirOtherDefaults) {
  auto raw = UnmarshalRawConfig(R"(
mode: Global
log-level: WARNING
lan-allowed-ips: [192.168.0.0/16]
tun: {enable: true}
unknown-key: {whatever: 1}
hosts: {a.example: 10.0.0.1}
)");
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(raw->Mode.Value, tunnel::TunnelMode::Global);
  EXPECT_EQ(raw->LogLevel.Value, log::LogLevel::Warning);
  ASSERT_EQ(raw->LanAllowedIPs->size(), 1u);
  EXPECT_EQ((*raw->LanAllowedIPs)[0].String(), "192.168.0.0/16");
  // The expected section is the default one with a single field changed, so one comparison stands
  // for the whole section. The separate checks below pin a few of the default values themselves.
  RawTun want = DefaultRawConfig().Tun;
  want.Enable = true;
  EXPECT_TRUE(raw->Tun == want);
  EXPECT_EQ(raw->Tun.Stack.Value, constant::TUNStack::Gvisor);
  EXPECT_EQ(raw->Tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  EXPECT_EQ(raw->Tun.Inet6Address.at(0).String(), "fdfe:dcba:9876::1/126");
  EXPECT_TRUE(raw->Tun.RecvMsgX);
  EXPECT_FALSE(raw->Tun.SendMsgX);
  EXPECT_EQ(raw->Hosts.size(), 1u);

  // The JSON form reads the rule list from "rule".
  auto json = UnmarshalRawConfigJSON(R"({"rule":["MATCH,DIRECT"],"rules":["x"],"mixed-port":7890})");
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(json->Rule, std::vector<std::string>{"MATCH,DIRECT"});
  EXPECT_EQ(json->MixedPort, 7890);
}

TEST(RawConfigTest, GeodataModeDefaultFollowsTheEngine) {
  SetGeodataModeDefault(true);
  auto raw = UnmarshalRawConfig("port: 1\n");
  // The default is process-wide, so it is put back before the first ASSERT. A failure there would
  // otherwise leave the test early with the setting still on for the tests that follow.
  SetGeodataModeDefault(false);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->GeodataMode);
  EXPECT_FALSE(UnmarshalRawConfig("port: 1\n")->GeodataMode);
}

// Profiles are untrusted: oversized, deeply nested or alias-bombed documents fail with a clear
// error and do not take the process down.
TEST(RawConfigTest, HostileDocumentsFailClearly) {
  std::string deep = "x: " + std::string(10000, '[') + std::string(10000, ']') + "\n";
  EXPECT_EQ(UnmarshalRawConfig(deep).error().Message(), "yaml: line 1: exceeded max depth of 256");
  std::string deepBlock;
  for (int i = 0; i < 3000; i++) deepBlock += std::string(i, ' ') + "k:\n";
  EXPECT_FALSE(UnmarshalRawConfig(deepBlock));

  std::string huge = "secret: \"" + std::string(100 << 20, 'a') + "\"\n";
  auto r = UnmarshalRawConfig(huge);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("yaml: document of 104857"));
  huge.clear();
  huge.shrink_to_fit();

  std::string bigScalar = "secret: " + std::string(9 << 20, 'a') + "\n";
  EXPECT_EQ(UnmarshalRawConfig(bigScalar).error().Message(),
            "yaml: line 1: scalar of 9437184 bytes exceeds the limit of 8388608 bytes");

  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 12; i++) {
    bomb += fmt::format("a{}: &a{} [*a{}, *a{}, *a{}, *a{}, *a{}, *a{}, *a{}, *a{}, *a{}, *a{}]\n", i, i, i - 1, i - 1,
                        i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1);
  }
  EXPECT_NE(UnmarshalRawConfig(bomb).error().Message().find("document too large after expanding aliases"),
            std::string::npos);

  EXPECT_EQ(UnmarshalRawConfig("a: &a [*a]\n").error().Message(),
            "yaml: line 1: alias refers to a node that is not complete");
  // Anchors, aliases and merge keys of ordinary profiles still work.
  auto ok = UnmarshalRawConfig(R"(
base: &b {type: http, server: 127.0.0.1, port: 1}
proxies:
  - {<<: *b, name: a}
  - {<<: *b, name: b, port: 2}
)");
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->Proxy.size(), 2u);
  EXPECT_EQ(*ok->Proxy[1].Get("port"), structure::Value(2));
  EXPECT_EQ(*ok->Proxy[0].Get("type"), structure::Value("http"));
}

// Empty text is a valid profile, not an error. It still yields the six built-in proxies, yet
// GLOBAL offers just DIRECT and REJECT of them. The names are compared in iteration order, so this
// also fixes the order of the proxy table.
TEST(ParseTest, EmptyProfileHasTheBuiltinsAndGlobal) {
  auto cfg = mustParse("");
  ASSERT_TRUE(cfg);
  std::vector<std::string> names;
  for (const auto& [name, _] : cfg->Proxies) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"COMPATIBLE", "DIRECT", "GLOBAL", "PASS", "REJECT", "REJECT-DROP"}));
  EXPECT_EQ(memberNames(cfg->Proxies["GLOBAL"]), (std::vector<std::string>{"DIRECT", "REJECT"}));
  ASSERT_EQ(cfg->Providers.size(), 1u);
  EXPECT_EQ(cfg->Providers.begin()->first, "default");
  EXPECT_TRUE(cfg->Rules.empty());
  EXPECT_TRUE(cfg->Listeners.empty());
  auto [localhost, ok] = cfg->Hosts->Search("localhost", false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(localhost->IPs.at(0).String(), "127.0.0.1");
  EXPECT_FALSE(cfg->Hosts->Search("other.example", false).second);
  EXPECT_EQ(cfg->General.Tun.Inet4Address.at(0).String(), "198.18.0.1/30");
}

TEST(ParseTest, FullProfileFillsEverySection) {
  ::setenv("SKIP_SYSTEM_IPV6_CHECK", "true", 1);
  auto cfg = mustParse(readFile(profilesDir() / "full.yaml"));
  ASSERT_TRUE(cfg);
  const General& g = cfg->General;
  EXPECT_EQ(g.Port, 7890);
  EXPECT_EQ(g.MixedPort, 7893);
  EXPECT_EQ(g.Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(g.LogLevel, log::LogLevel::Warning);
  EXPECT_EQ(g.FindProcessMode, tunnel::FindProcessMode::Always);
  EXPECT_EQ(g.GeodataLoader, "memc");  // copied unchanged
  EXPECT_EQ(g.GeoXUrl.Mmdb, "https://geo.example/db.mmdb");
  EXPECT_EQ(g.RoutingMark, 6666);
  EXPECT_FALSE(g.IPv6);
  // ipv6 off: no IPv6 address on the device and no IPv6 fake-IP range.
  EXPECT_TRUE(g.Tun.Inet6Address.empty());
  EXPECT_FALSE(cfg->DNS.FakeIPRange6);
  EXPECT_EQ(g.Tun.Inet4Address.at(0).String(), "10.0.0.1/30");
  EXPECT_EQ(g.Tun.Stack.Value, constant::TUNStack::System);
  EXPECT_EQ(g.Tun.MTU, 9000u);
  EXPECT_TRUE(g.TuicServer.Enable);
  EXPECT_EQ(g.TuicServer.ALPN, std::vector<std::string>{"h3"});

  ASSERT_EQ(cfg->Users.size(), 2u);
  EXPECT_EQ(cfg->Users[0].User, "alice");
  // A password may hold a colon of its own, and the second user shows that an empty password is
  // accepted as well.
  EXPECT_EQ(cfg->Users[0].Pass, "pa:ss");
  EXPECT_EQ(cfg->Users[1].Pass, "");

  EXPECT_EQ(cfg->Controller.ExternalUIName, "dash/board");
  EXPECT_EQ(cfg->Controller.Cors.AllowOrigins, std::vector<std::string>{"https://ui.example"});
  EXPECT_TRUE(cfg->Controller.Cors.AllowPrivateNetwork);
  EXPECT_TRUE(cfg->Experimental.QUICGoDisableGSO);
  EXPECT_TRUE(cfg->Experimental.QUICGoDisableECN);
  EXPECT_TRUE(cfg->Experimental.IP4PEnable);
  EXPECT_EQ(cfg->IPTables.Bypass, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(cfg->NTP.Server, "ntp.example");
  EXPECT_EQ(cfg->NTP.Port, 123);
  EXPECT_TRUE(cfg->Profile.StoreFakeIP);
  EXPECT_EQ(cfg->TLS.CustomTrustCert, std::vector<std::string>{"a.pem"});

  // GLOBAL lists DIRECT, REJECT, the proxies, then the groups in document order.
  EXPECT_EQ(memberNames(cfg->Proxies["GLOBAL"]),
            (std::vector<std::string>{"DIRECT", "REJECT", "a", "b", "G1", "G2", "G3"}));
  EXPECT_EQ(memberNames(cfg->Proxies["G1"]), (std::vector<std::string>{"G2", "a"}));
  // Each expression that matches a name adds it once more.
  EXPECT_EQ(memberNames(cfg->Proxies["G3"]), (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_TRUE(cfg->Providers.contains("G1"));
  EXPECT_TRUE(cfg->Providers.contains("default"));

  EXPECT_EQ(cfg->Listeners.size(), 1u);
  ASSERT_EQ(cfg->Tunnels.size(), 2u);
  EXPECT_EQ(cfg->Tunnels[0].Proxy, "DIRECT");
  EXPECT_EQ(cfg->Tunnels[1].Target, "127.0.0.1:54");

  // With false the look-up follows an alias to addresses; with true it returns the alias entry
  // itself. For alias.example, true gives the domain two.example, while false gives that name's
  // two addresses.
  auto search = [&](const std::string& n) { return cfg->Hosts->Search(n, false); };
  EXPECT_EQ(search("ROUTER.lan").first->IPs.at(0).String(), "192.168.1.1");
  EXPECT_EQ(search("two.example").first->IPs.size(), 2u);
  auto alias = cfg->Hosts->Search("alias.example", true);
  EXPECT_TRUE(alias.first->IsDomain);
  EXPECT_EQ(alias.first->Domain, "two.example");
  EXPECT_EQ(search("alias.example").first->IPs.size(), 2u);
  // The wildcard entry covers the bare name as well as names more than one label below it.
  EXPECT_TRUE(search("wild.example").second);
  EXPECT_TRUE(search("a.b.wild.example").second);

  const auto& sn = cfg->Sniffer;
  EXPECT_TRUE(sn.Enable);
  ASSERT_EQ(sn.Sniffers.size(), 2u);
  EXPECT_TRUE(sn.Sniffers.at(sniffer::Type::QUIC).OverrideDest);
  EXPECT_EQ(sn.Sniffers.at(sniffer::Type::QUIC).Ports.size(), 1u);
  EXPECT_FALSE(sn.Sniffers.at(sniffer::Type::TLS).OverrideDest);
  EXPECT_EQ(sn.Sniffers.at(sniffer::Type::TLS).Ports.size(), 2u);
  ASSERT_EQ(sn.SkipDstAddress.size(), 1u);
  EXPECT_TRUE(sn.SkipDstAddress[0]->MatchIp(*IPAddr::Parse("10.1.2.3")));
  EXPECT_TRUE(sn.SkipDstAddress[0]->MatchIp(*IPAddr::Parse("192.168.1.1")));
  EXPECT_FALSE(sn.SkipDstAddress[0]->MatchIp(*IPAddr::Parse("192.168.1.2")));
  ASSERT_EQ(sn.ForceDomain.size(), 1u);
  // Two pattern kinds share one matcher. For example.com both the name and deeper names match. For
  // one.example exactly one extra label is needed: x.one.example matches, while one.example has
  // none and x.y.one.example has two.
  EXPECT_TRUE(sn.ForceDomain[0]->MatchDomain("example.com"));
  EXPECT_TRUE(sn.ForceDomain[0]->MatchDomain("x.y.example.com"));
  EXPECT_TRUE(sn.ForceDomain[0]->MatchDomain("x.one.example"));
  EXPECT_FALSE(sn.ForceDomain[0]->MatchDomain("one.example"));
  EXPECT_FALSE(sn.ForceDomain[0]->MatchDomain("x.y.one.example"));

  // The JSON form is checked by fragments, because the whole text would change with each new
  // field. An unset list must appear as null and not be left out or shown as an empty list.
  auto json = structure::MarshalJSON(g);
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_NE(json->find(R"("mode":"global")"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("lan-disallowed-ips":null)"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("geox-url":{"geo-ip":)"), std::string::npos) << *json;
}

TEST(ParseTest, GroupsAreBuiltAfterTheGroupsTheyName) {
  // B comes later in the document but is built first: A's error carries A's new index, 1.
  EXPECT_EQ(parseError(R"(
proxy-groups:
  - {name: A, type: select, proxies: [B, missing]}
  - {name: B, type: select, proxies: [DIRECT]}
)"),
            "proxy group[1]: A: 'missing' not found");
  // A configured GLOBAL replaces the built-in one and does not get the "default" provider.
  auto cfg = mustParse("proxy-groups: [{name: GLOBAL, type: select, proxies: [REJECT]}]\n");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(memberNames(cfg->Proxies["GLOBAL"]), std::vector<std::string>{"REJECT"});
  // A provider may be named "Default".
  EXPECT_EQ(parseError("proxy-providers: {Default: {type: file, path: p.yaml}}\n"), "<parsed>");
}

TEST(ParseTest, ListenerErrorsNameTheEntry) {
  struct Case {
    const char* listeners;
    const char* want;
  } cases[] = {
      {"[{name: in, type: mixed, port: 0}, {name: bad, type: mixd, port: 1}]",
       "listener[1]: bad: unsupport proxy type: mixd"},
      {"[{type: mixd, port: 1}]", "listener[0]: unsupport proxy type: mixd"},
      {"[{name: nokind, port: 1}]", "listener[0]: nokind: missing type"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseError(std::string("listeners: ") + c.listeners + "\n"), c.want) << c.listeners;
}

// Byte order puts capitals before small letters: D (0x44), P (0x50), a (0x61), b (0x62). PASSING
// and DIRECT-2 begin with built-in names and must still be taken, so the built-ins have to be left
// out by whole name and not by prefix.
TEST(ParseTest, IncludeAllTakesEveryProxyInByteOrderAndNoBuiltIn) {
  auto cfg = mustParse(R"(
proxies:
  - {name: b, type: http, server: 127.0.0.1, port: 1}
  - {name: PASSING, type: http, server: 127.0.0.1, port: 2}
  - {name: a-1, type: socks5, server: 127.0.0.1, port: 3}
  - {name: DIRECT-2, type: http, server: 127.0.0.1, port: 4}
proxy-groups:
  - {name: all, type: select, include-all-proxies: true}
)");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(memberNames(cfg->Proxies["all"]), (std::vector<std::string>{"DIRECT-2", "PASSING", "a-1", "b"}));
}

// Minimal rules for the loop check, which only reads types and targets.
class FakeRule final : public constant::Rule {
 public:
  // The target is what Adapter returns, and for a rule of type SubRules that is the name of the
  // list it calls. Match gives an empty result, since no traffic passes through these rules.
  FakeRule(constant::RuleType t, std::string target) : t_(t), target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  constant::RuleMatch Match(constant::Metadata&, const constant::RuleMatchHelper&) override { return {}; }
  std::string Payload() const override { return {}; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return t_; }

 private:
  constant::RuleType t_;
  std::string target_;
};

constant::RulePtr subRule(const std::string& target) {
  return std::make_shared<FakeRule>(constant::RuleType::SubRules, target);
}

TEST(SubRulesTest, LoopCheckNamesThePathAndStaysLinear) {
  // The walk must start at "a" for this text; starting at "b" would report b->a->b. The repeated
  // name closes the path, so a list that calls itself reads a->a.
  rules::SubRules twoWay{{"a", {subRule("b")}}, {"b", {subRule("a")}}};
  EXPECT_EQ(steps::VerifySubRules(twoWay).error().Message(), "sub-rule error: circular references [a->b->a]");
  rules::SubRules self{{"a", {std::make_shared<FakeRule>(constant::RuleType::Match, "DIRECT"), subRule("a")}}};
  EXPECT_EQ(steps::VerifySubRules(self).error().Message(), "sub-rule error: circular references [a->a]");
  // The index in the message is the place within the list: entry 0 is a plain rule and entry 1
  // calls "zz", hence [1:a].
  rules::SubRules missing{{"a", {std::make_shared<FakeRule>(constant::RuleType::Match, "DIRECT"), subRule("zz")}}};
  EXPECT_EQ(steps::VerifySubRules(missing).error().Message(), "sub-rule[1:a] error: [zz] not found");

  // Layers of lists where every list calls both lists of the next layer: a walk that does not
  // remember finished lists visits 2^60 paths; this one visits each list once.
  rules::SubRules lattice;
  // Lists of the last layer call nothing and stay empty, but indexing the map still creates them.
  // Without that, the layer above would fail with "not found" and the test would not reach the
  // timing it is about.
  constexpr int kLayers = 60;
  for (int i = 0; i < kLayers; i++) {
    for (int j = 0; j < 2; j++) {
      auto& list = lattice[fmt::format("l{}_{}", i, j)];
      if (i + 1 < kLayers) list = {subRule(fmt::format("l{}_0", i + 1)), subRule(fmt::format("l{}_1", i + 1))};
    }
  }
  EXPECT_TRUE(steps::VerifySubRules(lattice));
  // A long chain does not exhaust the stack either.
  rules::SubRules chain;
  // Each list calls the next, and c100000 calls c000000 to close the circle. Six digits of padding
  // make text order equal number order, so the first key is also where the expected path begins. A
  // walk that recursed once per list would go about 100000 calls deep.
  for (int i = 0; i < 100000; i++) chain[fmt::format("c{:06}", i)] = {subRule(fmt::format("c{:06}", i + 1))};
  chain["c100000"] = {subRule("c000000")};
  auto r = steps::VerifySubRules(chain);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("sub-rule error: circular references [c000000->c000001->"));
}

// Proxy p0 dials through p1, p1 through p2 and so on, until p2999 dials directly. Starting afresh
// from each proxy would take about 4.5 million steps, while remembering checked proxies takes
// 3000.
TEST(DialerProxyTest, LongChainsAreCheckedOnce) {
  std::string doc = "proxies:\n";
  for (int i = 0; i < 3000; i++) {
    doc += fmt::format("  - {{name: p{}, type: http, server: 127.0.0.1, port: 1{}}}\n", i,
                       i + 1 < 3000 ? fmt::format(", dialer-proxy: p{}", i + 1) : std::string());
  }
  EXPECT_TRUE(Parse(doc));
  // q dials through itself, the shortest circle. The long valid chain is still in the document, so
  // the error must name q and not a member of the chain.
  doc += "  - {name: q, type: http, server: 127.0.0.1, port: 1, dialer-proxy: q}\n";
  EXPECT_EQ(parseError(doc), "proxy [q] has circular dialer-proxy dependency");
}

TEST(HostsTest, ValuesAndAliases) {
  struct Row {
    std::vector<std::string> in;
    std::string err;
    bool alias;
  } rows[] = {
      {{"10.0.0.1"}, "", false},     {{"10.0.0.1", "::ffff:10.0.0.2"}, "", false},
      {{".b.example."}, "", true},   {{"router"}, "invalid domain", false},
      {{}, "value is empty", false}, {{"10.0.0.1", "x"}, "ParseAddr(\"x\"): unable to parse IP", false},
  };
  for (const auto& row : rows) {
    auto v = NewHostValue(row.in);
    if (!row.err.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), row.err);
      continue;
    }
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->IsDomain, row.alias);
  }
  EXPECT_EQ(NewHostValue({".b.example."})->Domain, "b.example");
  EXPECT_EQ(NewHostValue({"10.0.0.1", "::ffff:10.0.0.2"})->IPs[1].String(), "10.0.0.2");
  // A later localhost entry replaces the built-in one.
  auto cfg = mustParse("hosts: {localhost: 10.9.9.9}\n");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Hosts->Search("localhost", false).first->IPs.at(0).String(), "10.9.9.9");
}

TEST(ParseTest, TopLevelRulesAreWrappedSubRulesAreNot) {
  auto cfg = mustParse(readFile(profilesDir() / "rules-ok.yaml"));
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->Rules.size(), 4u);
  // The cast succeeds just for wrapped rules. The list includes a rule of type SubRules at index
  // 1, whose type is still readable through the wrapper.
  for (const auto& r : cfg->Rules) EXPECT_TRUE(std::dynamic_pointer_cast<constant::RuleWrapper>(r));
  EXPECT_EQ(cfg->Rules[1]->RuleType(), constant::RuleType::SubRules);
  const auto& sub = cfg->SubRules->at("tcp-only");
  ASSERT_EQ(sub.size(), 2u);
  EXPECT_FALSE(std::dynamic_pointer_cast<constant::RuleWrapper>(sub[0]));
}

// The older form names just the protocols, so the ports come from one shared list. The range
// "8000-9000" counts as one entry, which makes two with "443".
TEST(ParseTest, SnifferOlderFormUsesThePortWhitelist) {
  auto cfg = mustParse("sniffer: {enable: true, sniffing: [tls], port-whitelist: [\"443\", \"8000-9000\"]}\n");
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->Sniffer.Sniffers.contains(sniffer::Type::TLS));
  EXPECT_EQ(cfg->Sniffer.Sniffers.at(sniffer::Type::TLS).Ports.size(), 2u);
}

TEST(ParseTest, ExternalUIMustStayInsideHome) {
  EXPECT_TRUE(Parse("external-ui: ui\n"));
  auto r = Parse("external-ui: /definitely/not/home\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().Message().starts_with("path is not subpath of home directory or SAFE_PATHS: /definitely/not/home"))
      << r.error().Message();
}

// The document's general settings hold while it parses and the previous ones come back on every
// way out; two parses never overlap.
TEST(ParseTest, GeneralSettingsAreTemporaryAndParsesDoNotOverlap) {
  std::mutex mu;
  General running;
  running.Mode = tunnel::TunnelMode::Direct;
  std::atomic<bool> overlapped{false};
  std::vector<tunnel::TunnelMode> applied;
  SetGeneralHooks({
      .Get =
          [&] {
            std::lock_guard l(mu);
            return running;
          },
      .Apply =
          [&](const General& g) {
            std::lock_guard l(mu);
            running = g;
            applied.push_back(g.Mode);
          },
  });
  EXPECT_TRUE(Parse("mode: global\n"));
  EXPECT_FALSE(Parse("mode: global\nrules: [MATCH]\n"));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(running.Mode, tunnel::TunnelMode::Direct);
    EXPECT_EQ(applied, (std::vector<tunnel::TunnelMode>{tunnel::TunnelMode::Global, tunnel::TunnelMode::Direct,
                                                        tunnel::TunnelMode::Global, tunnel::TunnelMode::Direct}));
  }

  // Forward applies carry the document's mode (global), rollbacks the running one (direct).
  std::atomic<int> active{0};
  SetGeneralHooks({
      .Get = [&] { return running; },
      .Apply =
          [&](const General& g) {
            if (g.Mode == tunnel::TunnelMode::Global) {
              if (active.fetch_add(1) != 0) overlapped = true;
              std::this_thread::sleep_for(std::chrono::microseconds(200));
            } else {
              active.fetch_sub(1);
            }
          },
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([] {
      for (int j = 0; j < 10; j++) (void)Parse("mode: global\n");
    });
  }
  for (auto& t : threads) t.join();
  SetGeneralHooks({});
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace vantorel::config

namespace vantorel::config {
namespace {

std::string describe(const std::vector<dns::NameServer>& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += " | ";
    out += s.Net + " " + s.Addr;
    if (!s.ProxyName.empty()) out += " #" + s.ProxyName;
    for (const auto& [k, v] : s.Params) out += " " + k + "=" + v;
  }
  return out;
}

TEST(DNSSectionTest, NameServerEntries) {
  struct Case {
    std::vector<std::string> entries;
    std::string want;  // the parsed list, or the error text
  };
  // The rows cover default ports, the query being dropped from an https address, and two spellings
  // of one server collapsing into one. Parameters come out in key order, not in written order: ecs
  // stands first in the entry but second in the result.
  const std::vector<Case> cases = {
      {{"8.8.8.8", "2001:db8::1", "tcp://1.1.1.1", "tls://1.1.1.1", "quic://1.1.1.1"},
       " 8.8.8.8:53 |  [2001:db8::1]:53 | tcp 1.1.1.1:53 | tls 1.1.1.1:853 | quic 1.1.1.1:853"},
      {{"https://u:p@doh.test/dns-query?token=x", "http://doh.test/q"},
       "https https://u:p@doh.test:443/dns-query | https http://doh.test:80/q"},
      {{"dhcp://system", "dhcp://en0", "dhcp://en0#x"}, "system  | dhcp en0 | dhcp en0#x #x"},
      {{"rcode://refused", "ts://node"}, "rcode refused | tailscale node"},
      {{"1.1.1.1#proxyA&ecs=1.2.3.0/24&disable-ipv6=true"}, " 1.1.1.1:53 #proxyA disable-ipv6=true ecs=1.2.3.0/24"},
      {{"1.1.1.1", "udp://1.1.1.1:53"}, " 1.1.1.1:53"},
      {{"rcode://Refused"}, "DNS NameServer[0] format error: unsupported RCode type: Refused"},
      {{"ts://"}, "DNS NameServer[0] format error: missing Tailscale proxy name"},
      {{"1.1.1.1", "2.2.2.2", "ftp://x"}, "DNS NameServer[2] unsupport scheme: ftp"},
      {{"tls://a:b:c"}, "DNS NameServer[0] format error: address a:b:c: too many colons in address"},
  };
  for (const auto& c : cases) {
    // Both flags are off, so no entry gains the RULES proxy and the texts show just what the entry
    // says.
    auto r = steps::parseNameServer(c.entries, false, false);
    EXPECT_EQ(r ? describe(*r) : r.error().Message(), c.want) << c.entries[0];
  }
}

TEST(DNSSectionTest, SectionChecksAndBuilds) {
  struct Case {
    std::string dns;
    std::string want;  // "<parsed>" or the error
  };
  const std::string base = "dns:\n  enable: true\n  nameserver: [1.1.1.1]\n";
  const std::vector<Case> cases = {
      {"dns: {enable: true, nameserver: []}", "if DNS configuration is turned on, NameServer cannot be empty"},
      {base + "  respect-rules: true\n", "if “respect-rules” is turned on, “proxy-server-nameserver” cannot be empty"},
      {base + "  default-nameserver: [dns.test]\n", "default nameserver should be pure IP"},
      {base + "  default-nameserver: ['https://1.1.1.1/dns-query']\n", "<parsed>"},
      {base + "  default-nameserver: []\n", "default nameserver should have at least one nameserver"},
      {base + "  enhanced-mode: hosts\n", "cannot parse 'dns.enhanced-mode' as DNSModeText: invalid mode"},
      {base + "  enhanced-mode: fake-ip\n  fake-ip-range: ''\n",
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {base + "  enhanced-mode: normal\n  fake-ip-range: ''\n", "<parsed>"},
      {base + "  fake-ip-range: fd00::/64\n", "dns.fake-ip-range must be a IPv4 prefix"},
      {base + "  enhanced-mode: fake-ip\n  fake-ip-range: 10.0.0.0/30\n", "ipnet don't have valid ip"},
      {base + "  fallback-filter: {ipcidr: [bad]}\n", "<parsed>"},  // no fallback: the filter is not read
      {base + "  fallback: [9.9.9.9]\n  fallback-filter: {geoip: false, ipcidr: [bad]}\n",
       "DNS FallbackIP[0] format error: netip.ParsePrefix(\"bad\"): invalid address"},
      {base + "  proxy-server-nameserver-policy: {'+.a.test': 1.1.1.1}\n",
       "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
      {base + "  nameserver-policy: {'a..test': 1.1.1.1}\n", "DNS ResoverRule invalid domain: a..test"},
      {base + "  nameserver-policy: {'x.test': {a: 1}}\n", "value format error, must be string or array"},
      {base + "  enhanced-mode: fake-ip\n  fake-ip-filter-mode: rule\n  fake-ip-filter: ['MATCH,fake-ip']\n",
       "<parsed>"},
      {base +
           "  enhanced-mode: fake-ip\n  fake-ip-filter-mode: rule\n  fake-ip-filter: ['IP-CIDR,1.0.0.0/8,real-ip']\n",
       "dns.fake-ip-filter[0] [IP-CIDR,1.0.0.0/8,real-ip] error: rule type 'IP-CIDR' not supported, only domain-based "
       "rules allowed"},
      {base + "  enhanced-mode: fake-ip\n  fake-ip-filter-mode: rule\n  fake-ip-filter: ['DOMAIN,a.test,maybe']\n",
       "dns.fake-ip-filter[0] [DOMAIN,a.test,maybe] error: invalid action 'maybe', must be 'fake-ip' or 'real-ip'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseError(c.dns), c.want) << c.dns;
  }
}

TEST(DNSSectionTest, PoliciesRespectRulesAndFilters) {
  auto cfg = mustParse(R"(
dns:
  enable: true
  respect-rules: true
  nameserver: [1.1.1.1, 'tcp://2.2.2.2#G']
  proxy-server-nameserver: [3.3.3.3]
  default-nameserver: [4.4.4.4]
  fallback: ['tls://dns.fallback.test']
  fallback-filter: {geoip: false, domain: ['+.f.test']}
  enhanced-mode: fake-ip
  fake-ip-filter-mode: whitelist
  fake-ip-filter: ['+.fake.test']
  nameserver-policy:
    'a.test,b.test': 5.5.5.5
    '+.c.test': [6.6.6.6, 7.7.7.7]
)");
  ASSERT_TRUE(cfg);
  const auto& d = cfg->DNS;
  // respect-rules gives the RULES proxy just to servers that name none, so the entry with #G keeps
  // its own. The proxy-server and default servers below stay without it.
  EXPECT_EQ(describe(d.NameServer), " 1.1.1.1:53 #RULES | tcp 2.2.2.2:53 #G");
  EXPECT_EQ(describe(d.ProxyServerNameserver), " 3.3.3.3:53");
  EXPECT_EQ(describe(d.DefaultNameserver), " 4.4.4.4:53");
  // The key 'a.test,b.test' splits into two policies with the same servers, and '+.c.test' adds
  // the third. The order follows the document.
  ASSERT_EQ(d.NameServerPolicy.size(), 3u);
  EXPECT_EQ(d.NameServerPolicy[0].Domain, "a.test");
  EXPECT_EQ(d.NameServerPolicy[1].Domain, "b.test");
  EXPECT_EQ(describe(d.NameServerPolicy[1].NameServers), " 5.5.5.5:53 #RULES");
  EXPECT_EQ(d.NameServerPolicy[2].NameServers.size(), 2u);
  ASSERT_EQ(d.FallbackDomainFilter.size(), 1u);
  EXPECT_TRUE(d.FallbackDomainFilter[0]->MatchDomain("x.f.test"));
  ASSERT_TRUE(d.FakeIPPool);
  // No fake-ip-range6 is given, so there is no IPv6 pool; one pool is enough for fake-ip mode.
  EXPECT_FALSE(d.FakeIPPool6);
  ASSERT_TRUE(d.FakeIPSkipper);
  // Whitelist: only listed names get fake addresses; the fallback server's own name never does.
  EXPECT_FALSE(d.FakeIPSkipper->ShouldSkipped("www.fake.test"));
  EXPECT_TRUE(d.FakeIPSkipper->ShouldSkipped("other.test"));
}

}  // namespace
}  // namespace vantorel::config
