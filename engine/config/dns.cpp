// The dns section: name-server entries, policies, the fallback filters and the fake-IP pools with
// their filter.

#include <algorithm>
#include <cctype>

#include "common/log/log.h"
#include "common/text/strings.h"
#include "component/trie/domain_set.h"
#include "component/trie/domain_trie.h"
#include "config/steps.h"
#include "dns/nameserver.h"
#include "rules/common/geo.h"
#include "rules/provider/provider.h"

namespace vantorel::config::steps {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The text form of one element of a policy value.
std::optional<std::string> textOf(const structure::Value& v) {
  // YAML may read an unquoted element as a number or a boolean, so scalars are turned back into
  // text. Null becomes an empty string, while a list or a mapping gives no value, which the caller
  // reports as a format error.
  if (auto s = v.If<std::string>()) return *s;
  if (auto b = v.If<bool>()) return *b ? "true" : "false";
  if (auto i = v.If<int64_t>()) return std::to_string(*i);
  if (auto u = v.If<uint64_t>()) return std::to_string(*u);
  if (auto d = v.If<double>()) return fmt::format("{}", *d);
  if (v.IsNull()) return std::string();
  return std::nullopt;
}

// Just reads the behaviour of a configured rule provider. The check happens while the
// configuration is parsed, so a misspelled name fails then and not at the first look-up.
Result<constant::provider::RuleBehavior> ruleSetBehavior(const std::string& name,
                                                         const tunnel::RuleProviderTable& providers) {
  auto it = providers.find(name);
  if (it == providers.end()) return Fail(Errorf("not found rule-set: %s", name));
  return it->second->Behavior();
}

// A rule set of domain or classical behaviour, matching the name and never resolving.
Result<constant::DomainMatcherPtr> ruleSetDomainMatcher(const std::string& name,
                                                        const tunnel::RuleProviderTable& providers) {
  auto b = ruleSetBehavior(name, providers);
  if (!b) return Fail(b.error());
  using constant::provider::RuleBehavior;
  std::string text(constant::provider::String(*b));
  if (*b == RuleBehavior::IPCIDR) return Fail(Errorf("rule provider type error, except domain,actual %s", text));
  if (*b == RuleBehavior::Classical) log::Warnln("%s provider is %s, only matching it contain domain rule", name, text);
  return std::make_shared<rules::provider::RuleSet>(name, "", false, true);
}

// The second argument is a label for the place in the profile that asks for the list, such as
// "dns.nameserver-policy".
Result<constant::DomainMatcherPtr> geositeMatcher(const std::string& code, const std::string& owner) {
  auto m = rules::NewGEOSITE(code, owner);
  if (!m) return Fail(m.error());
  return std::dynamic_pointer_cast<rules::GEOSITE>(*m);
}

bool isIPLiteral(std::string_view s) { return IPAddr::Parse(s).has_value(); }

}  // namespace

// One key can yield several policies, which share the same servers. Each result carries either a
// matcher, for geosite and rule-set keys, or a domain pattern, never both. The order of the keys,
// and of the items within a key, is kept.
Result<std::vector<dns::Policy>> parseNameServerPolicy(const structure::ValueMap& policies,
                                                       const tunnel::RuleProviderTable& ruleProviders,
                                                       bool respectRules, bool preferH3) {
  std::vector<dns::Policy> out;
  for (const auto& [key, value] : policies) {
    std::vector<std::string> entries;
    // Elements of a list may be any scalar, but a value that stands alone must be a string. A
    // mapping such as {a: 1} fits neither case and is an error.
    if (auto l = value.If<structure::Value::List>()) {
      for (const auto& e : *l) {
        auto t = textOf(e);
        if (!t) return Fail(Error::New("value format error, must be string or array"));
        entries.push_back(std::move(*t));
      }
    } else if (auto s = value.If<std::string>()) {
      entries.push_back(*s);
    } else {
      return Fail(Error::New("value format error, must be string or array"));
    }
    auto servers = parseNameServer(entries, respectRules, preferH3);
    if (!servers) return Fail(servers.error());

    // "geosite:a,b" and "rule-set:a,b" name several lists (up to a further ":"); other keys
    // are comma lists of domain patterns, taken as written.
    std::string prefix;
    // The prefix is matched without regard to case, then replaced by its lower-case form, which
    // the starts_with checks below depend on. "GeoSite:cn,private:x" is cut to "cn,private" and
    // becomes "geosite:cn" and "geosite:private".
    if (text::HasPrefixFold(key, "geosite:")) prefix = "geosite:";
    if (text::HasPrefixFold(key, "rule-set:")) prefix = "rule-set:";
    std::string_view rest = std::string_view(key).substr(prefix.size());
    if (!prefix.empty()) rest = rest.substr(0, rest.find(':'));
    std::vector<std::string> items;
    for (;;) {
      size_t c = rest.find(',');
      items.push_back(prefix + std::string(rest.substr(0, c)));
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
    for (auto& item : items) {
      dns::Policy p;
      p.NameServers = *servers;
      if (item.starts_with("rule-set:")) {
        auto m = ruleSetDomainMatcher(item.substr(9), ruleProviders);
        if (!m) return Fail(m.error());
        p.Matcher = *m;
      } else if (item.starts_with("geosite:")) {
        auto m = geositeMatcher(item.substr(8), "dns.nameserver-policy");
        if (!m) return Fail(m.error());
        p.Matcher = *m;
      } else {
        // This tree is thrown away; inserting into it is the test of whether the pattern is valid.
        // The item is moved into the policy afterwards, since the error message still needs its
        // text.
        trie::DomainTrie<trie::Empty> probe;
        if (!probe.Insert(item, {})) return Fail(Errorf("DNS ResoverRule invalid domain: %s", item));
        p.Domain = std::move(item);
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

Result<std::vector<constant::RulePtr>> parseFakeIPRules(const std::vector<std::string>& entries,
                                                        const tunnel::RuleProviderTable& ruleProviders) {
  using constant::RuleType;
  static const RuleType allowed[] = {RuleType::Domain,      RuleType::DomainSuffix,   RuleType::DomainKeyword,
                                     RuleType::DomainRegex, RuleType::DomainWildcard, RuleType::GeoSite,
                                     RuleType::RuleSet,     RuleType::Match};
  std::vector<constant::RulePtr> out;
  for (size_t i = 0; i < entries.size(); i++) {
    const auto& entry = entries[i];
    auto p = rules::ParseRulePayload(entry, true);
    std::string action = lower(p.target);
    if (action != "fake-ip" && action != "real-ip")
      return Fail(Errorf("dns.fake-ip-filter[%d] [%s] error: invalid action '%s', must be 'fake-ip' or 'real-ip'", i,
                         entry, action));
    if (p.kind == "RULE-SET") {
      auto b = ruleSetBehavior(p.payload, ruleProviders);
      if (!b) return Fail(Errorf("dns.fake-ip-filter[%d] [%s] error: rule-set '%s' not found", i, entry, p.payload));
      using constant::provider::RuleBehavior;
      std::string text(constant::provider::String(*b));
      if (*b == RuleBehavior::IPCIDR)
        return Fail(Errorf("dns.fake-ip-filter[%d] [%s] error: rule-set behavior is %s, must be domain or classical", i,
                           entry, text));
      if (*b == RuleBehavior::Classical)
        log::Warnln("%s provider is %s, only matching domain rules in fake-ip-filter", p.payload, text);
    }
    auto r = rules::ParseRule(p.kind, p.payload, action, p.params, nullptr);
    if (!r) return Fail(Errorf("dns.fake-ip-filter[%d] [%s] error: %w", i, entry, r.error()));
    if (std::find(std::begin(allowed), std::end(allowed), (*r)->RuleType()) == std::end(allowed))
      return Fail(
          Errorf("dns.fake-ip-filter[%d] [%s] error: rule type '%s' not supported, only domain-based rules allowed", i,
                 entry, p.kind));
    out.push_back(std::move(*r));
  }
  return out;
}

Result<DNS> ParseDNS(const RawConfig& raw, const tunnel::RuleProviderTable& ruleProviders) {
  const RawDNS& r = raw.DNS;
  if (r.Enable && r.NameServer.empty()) {
    return Fail(Error::New("if DNS configuration is turned on, NameServer cannot be empty"));
  }
  if (r.RespectRules && r.ProxyServerNameserver.empty()) {
    return Fail(Error::New("if “respect-rules” is turned on, “proxy-server-nameserver” cannot be empty"));
  }
  DNS dns;
  dns.Enable = r.Enable;
  dns.PreferH3 = r.PreferH3;
  dns.IPv6 = r.IPv6;
  dns.IPv6Timeout = r.IPv6Timeout;
  dns.UseHosts = r.UseHosts;
  dns.UseSystemHosts = r.UseSystemHosts;
  dns.Listen = r.Listen;
  dns.EnhancedMode = r.EnhancedMode.Value;
  dns.CacheAlgorithm = r.CacheAlgorithm;
  dns.CacheMaxSize = r.CacheMaxSize;

  auto ns = parseNameServer(r.NameServer, r.RespectRules, r.PreferH3);
  if (!ns) return Fail(ns.error());
  dns.NameServer = std::move(*ns);
  auto fb = parseNameServer(r.Fallback, r.RespectRules, r.PreferH3);
  if (!fb) return Fail(fb.error());
  dns.Fallback = std::move(*fb);
  auto pol = parseNameServerPolicy(r.NameServerPolicy, ruleProviders, r.RespectRules, r.PreferH3);
  if (!pol) return Fail(pol.error());
  dns.NameServerPolicy = std::move(*pol);
  auto psn = parseNameServer(r.ProxyServerNameserver, false, r.PreferH3);
  if (!psn) return Fail(psn.error());
  dns.ProxyServerNameserver = std::move(*psn);
  auto psp = parseNameServerPolicy(r.ProxyServerNameserverPolicy, ruleProviders, false, r.PreferH3);
  if (!psp) return Fail(psp.error());
  dns.ProxyServerPolicy = std::move(*psp);
  if (!dns.ProxyServerPolicy.empty() && dns.ProxyServerNameserver.empty())
    return Fail(Error::New("disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"));
  auto direct = parseNameServer(r.DirectNameServer, false, r.PreferH3);
  if (!direct) return Fail(direct.error());
  dns.DirectNameServer = std::move(*direct);
  dns.DirectFollowPolicy = r.DirectNameServerFollowPolicy;

  if (r.DefaultNameserver.empty()) return Fail(Error::New("default nameserver should have at least one nameserver"));
  auto def = parseNameServer(r.DefaultNameserver, false, r.PreferH3);
  if (!def) return Fail(def.error());
  for (const auto& s : *def) {
    if (s.Net == "system") continue;
    if (auto hp = SplitHostPort(s.Addr); hp && isIPLiteral(hp->host)) continue;
    // Without "://" the address reads as a URL with no host at all ("name:53", an interface).
    if (s.Addr.find("://") == std::string::npos) return Fail(Error::New("default nameserver should be pure IP"));
    auto u = dns::ParseNameServerURL(s.Addr);
    if (!u) continue;
    std::string host = u->host;
    if (auto hp = SplitHostPort(host)) host = hp->host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!isIPLiteral(host)) return Fail(Error::New("default nameserver should be pure IP"));
  }
  dns.DefaultNameserver = std::move(*def);

  if (!r.FakeIPRange.empty()) {
    CIDR c;
    if (auto e = c.UnmarshalText(r.FakeIPRange); !e) return Fail(e.error());
    if (!c.addr.Is4()) return Fail(Error::New("dns.fake-ip-range must be a IPv4 prefix"));
    dns.FakeIPRange = c;
  }
  if (!r.FakeIPRange6.empty()) {
    CIDR c;
    if (auto e = c.UnmarshalText(r.FakeIPRange6); !e) return Fail(e.error());
    if (!c.addr.Is6()) return Fail(Error::New("dns.fake-ip-range6 must be a IPv6 prefix"));
    dns.FakeIPRange6 = c;
  }

  if (dns.EnhancedMode == constant::DNSMode::FakeIP) {
    auto skipper = std::make_shared<fakeip::Skipper>();
    skipper->Mode = r.FakeIPFilterMode.Value;
    if (skipper->Mode == constant::FilterMode::Rule) {
      auto rules = parseFakeIPRules(r.FakeIPFilter, ruleProviders);
      if (!rules) return Fail(rules.error());
      skipper->Rules = std::move(*rules);
    } else {
      // The fallback servers' own names always resolve for real: their look-ups must reach them.
      std::vector<std::string> serverNames;
      for (const auto& s : dns.Fallback) {
        if (!isIPLiteral(s.Addr)) serverNames.push_back(s.Addr);
      }
      if (!serverNames.empty()) {
        trie::DomainTrie<trie::Empty> t;
        for (const auto& n : serverNames) (void)t.Insert(n, {});
        if (!t.IsEmpty()) skipper->Host.push_back(trie::NewDomainSet(t));
      }
      auto hosts = ParseDomain(r.FakeIPFilter, "dns.fake-ip-filter", ruleProviders);
      if (!hosts) return Fail(hosts.error());
      skipper->Host.insert(skipper->Host.end(), hosts->begin(), hosts->end());
    }
    dns.FakeIPSkipper = std::move(skipper);
    dns.FakeIPTTL = r.FakeIPTTL;
    if (dns.FakeIPRange) {
      auto p = fakeip::New(*dns.FakeIPRange, 1000, raw.Profile.StoreFakeIP);
      if (!p) return Fail(p.error());
      dns.FakeIPPool = std::move(*p);
    }
    if (dns.FakeIPRange6) {
      auto p = fakeip::New(*dns.FakeIPRange6, 1000, raw.Profile.StoreFakeIP);
      if (!p) return Fail(p.error());
      dns.FakeIPPool6 = std::move(*p);
    }
    if (!dns.FakeIPPool && !dns.FakeIPPool6)
      return Fail(Error::New("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"));
  }

  if (!dns.Fallback.empty()) {
    const auto& ff = r.FallbackFilter;
    if (ff.GeoIP) {
      auto m = rules::NewDnsFallbackFilter(ff.GeoIPCode);
      if (!m) return Fail(Errorf("load GeoIP dns fallback filter error, %w", m.error()));
      dns.FallbackIPFilter.push_back(std::move(*m));
    }
    if (!ff.IPCIDR.empty()) {
      for (size_t i = 0; i < ff.IPCIDR.size(); i++) {
        CIDR c;
        if (auto e = c.UnmarshalText(ff.IPCIDR[i]); !e)
          return Fail(Errorf("DNS FallbackIP[%d] format error: %w", i, e.error()));
      }
      auto m = ParseIPCIDR(ff.IPCIDR, "dns.fallback-filter.ipcidr", ruleProviders);
      if (!m) return Fail(m.error());
      dns.FallbackIPFilter = std::move(*m);
    }
    if (!ff.Domain.empty()) {
      trie::DomainTrie<trie::Empty> t;
      for (size_t i = 0; i < ff.Domain.size(); i++) {
        if (auto e = t.Insert(ff.Domain[i], {}); !e)
          return Fail(Errorf("DNS FallbackDomain[%d] format error: %w", i, e.error()));
      }
      dns.FallbackDomainFilter.push_back(trie::NewDomainSet(t));
    }
    if (!ff.GeoSite.empty()) {
      log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
      for (size_t i = 0; i < ff.GeoSite.size(); i++) {
        auto m = geositeMatcher(ff.GeoSite[i], "dns.fallback-filter.geosite");
        if (!m) return Fail(Errorf("DNS FallbackGeosite[%d] format error: %w", i, m.error()));
        dns.FallbackDomainFilter.push_back(*m);
      }
    }
  }
  dns.Raw = r;
  return dns;
}

}  // namespace vantorel::config::steps
