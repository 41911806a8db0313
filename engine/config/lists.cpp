// Domain and address lists with geo and rule-set references, and the sniffer section.

#include <algorithm>
#include <cctype>

#include "common/log/log.h"
#include "common/platform/interfaces.h"
#include "common/text/strings.h"
#include "component/cidr/ipcidr_set.h"
#include "component/trie/domain_set.h"
#include "component/trie/domain_trie.h"
#include "config/steps.h"
#include "rules/common/geo.h"
#include "rules/provider/provider.h"

namespace vantorel::config::steps {

namespace {

// The plain entries of one address list, as one matcher.
class CIDRSet final : public constant::IpMatcher {
 public:
  // Takes over a finished set: nothing can be added through this class, so the caller fills and
  // merges the set first.
  explicit CIDRSet(cidr::IpCidrSet set) : set_(std::move(set)) {}
  bool MatchIp(const IPAddr& ip) const override { return set_.MatchIp(ip); }

 private:
  cidr::IpCidrSet set_;
};

// The codes or names of a "prefix:a,b" entry: the piece after the first ":", up to a further ":".
std::vector<std::string> referenceItems(std::string_view entry) {
  // Without a colon, find gives npos and npos + 1 wraps to 0, which keeps the whole entry. For
  // "rule-set:a,b:c" this leaves "a,b:c", and the next line cuts it to "a,b".
  std::string_view rest = entry.substr(entry.find(':') + 1);
  rest = rest.substr(0, rest.find(':'));
  std::vector<std::string> out;
  for (;;) {
    size_t i = rest.find(',');
    out.emplace_back(rest.substr(0, i));
    // The last piece is pushed before the loop ends, so the result has at least one item.
    // "geosite:a,,b" gives "a", "" and "b", and a bare "geosite:" gives one empty item that goes
    // to the caller's lookup like any other.
    if (i == std::string_view::npos) break;
    rest.remove_prefix(i + 1);
  }
  return out;
}

// A rule-set reference names a provider of a fitting behaviour; its matcher tests the destination
// and never resolves.
Result<std::shared_ptr<rules::provider::RuleSet>> ruleSetMatcher(const std::string& name,
                                                                 const tunnel::RuleProviderTable& ruleProviders,
                                                                 bool domain) {
  auto it = ruleProviders.find(name);
  if (it == ruleProviders.end()) return Fail(Errorf("not found rule-set: %s", name));
  using constant::provider::RuleBehavior;
  auto behavior = it->second->Behavior();
  std::string text(constant::provider::String(behavior));
  if (domain && behavior == RuleBehavior::IPCIDR) {
    return Fail(Errorf("rule provider type error, except domain,actual %s", text));
  }
  if (!domain && behavior == RuleBehavior::Domain) {
    return Fail(Errorf("rule provider type error, except ipcidr,actual %s", text));
  }
  if (behavior == RuleBehavior::Classical) {
    log::Warnln(domain ? "%s provider is %s, only matching it contain domain rule"
                       : "%s provider is %s, only matching it contain ip rule",
                name, text);
  }
  return std::make_shared<rules::provider::RuleSet>(name, "", false, true);
}

}  // namespace

// Each item of a reference becomes its own matcher, in list order, while the plain patterns gather
// in one trie whose set goes last. The list "a.com", "geosite:x,y", "b.com" thus gives three
// matchers: x, y, then one for both plain names. The first bad entry fails the whole list.
Result<std::vector<constant::DomainMatcherPtr>> ParseDomain(const std::vector<std::string>& list,
                                                            std::string_view owner,
                                                            const tunnel::RuleProviderTable& ruleProviders) {
  std::vector<constant::DomainMatcherPtr> out;
  std::optional<trie::DomainTrie<trie::Empty>> plain;
  for (const auto& entry : list) {
    if (text::HasPrefixFold(entry, "geosite:")) {
      for (const auto& code : referenceItems(entry)) {
        auto m = rules::NewGEOSITE(code, std::string(owner));
        if (!m) return Fail(m.error());
        out.push_back(std::dynamic_pointer_cast<rules::GEOSITE>(*m));
      }
      continue;
    }
    if (text::HasPrefixFold(entry, "rule-set:")) {
      for (const auto& name : referenceItems(entry)) {
        auto m = ruleSetMatcher(name, ruleProviders, true);
        if (!m) return Fail(m.error());
        out.push_back(std::move(*m));
      }
      continue;
    }
    // Created at the first plain pattern, so a list of references alone builds no trie.
    if (!plain) plain.emplace();
    if (auto r = plain->Insert(entry, {}); !r) return Fail(r.error());
  }
  if (plain && !plain->IsEmpty()) out.push_back(trie::NewDomainSet(*plain));
  return out;
}

// Follows the same plan as ParseDomain: a matcher for each reference item, then one CIDRSet for
// all the plain entries. An empty list gives an empty vector, not an error.
Result<std::vector<constant::IpMatcherPtr>> ParseIPCIDR(const std::vector<std::string>& list, std::string_view owner,
                                                        const tunnel::RuleProviderTable& ruleProviders) {
  std::vector<constant::IpMatcherPtr> out;
  cidr::IpCidrSet plain;
  for (const auto& entry : list) {
    if (text::HasPrefixFold(entry, "geoip:")) {
      for (const auto& code : referenceItems(entry)) {
        auto m = rules::NewGEOIP(code, std::string(owner), false, false);
        if (!m) return Fail(m.error());
        out.push_back(std::dynamic_pointer_cast<rules::GEOIP>(*m));
      }
      continue;
    }
    if (text::HasPrefixFold(entry, "rule-set:")) {
      for (const auto& name : referenceItems(entry)) {
        auto m = ruleSetMatcher(name, ruleProviders, false);
        if (!m) return Fail(m.error());
        out.push_back(std::move(*m));
      }
      continue;
    }
    // A bare address is a prefix of one host.
    if (auto ip = IPAddr::Parse(entry); ip && ip->Zone().empty()) {
      // The range starts and ends at the same address. An address with a zone does not come here
      // but falls to the prefix parser below, which decides whether to accept it.
      if (auto r = plain.AddRange(*ip, *ip); !r) return Fail(r.error());
    } else if (auto r = plain.AddIpCidrForString(entry); !r) {
      return Fail(r.error());
    }
  }
  if (!plain.IsEmpty()) {
    // Merging waits until every entry is in, and has to come before the move, because the CIDRSet
    // offers only matching.
    if (auto r = plain.Merge(); !r) return Fail(r.error());
    out.push_back(std::make_shared<CIDRSet>(std::move(plain)));
  }
  return out;
}

Result<sniffer::Config> ParseSniffer(const RawSniffer& raw, const tunnel::RuleProviderTable& ruleProviders) {
  sniffer::Config cfg;
  cfg.Enable = raw.Enable;
  cfg.ForceDnsMapping = raw.ForceDnsMapping;
  cfg.ParsePureIp = raw.ParsePureIp;

  // Upper-cases a copy of the name, so "tls" and "Tls" both give TLS. An unknown name gives
  // nullopt, which both branches below turn into an error.
  auto protocol = [](const std::string& name) -> std::optional<sniffer::Type> {
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper == "TLS") return sniffer::Type::TLS;
    if (upper == "HTTP") return sniffer::Type::HTTP;
    if (upper == "QUIC") return sniffer::Type::QUIC;
    return std::nullopt;
  };
  // A filled Sniff wins outright: the older Sniffing and Ports keys are then not read, not even to
  // check them.
  if (!raw.Sniff.empty()) {
    for (const auto& [name, entry] : raw.Sniff) {
      auto ports = utils::NewUnsignedRangesFromList<uint16_t>(entry.Ports);
      if (!ports) return Fail(ports.error());
      auto type = protocol(name);
      if (!type) return Fail(Errorf("not find the sniffer[%s]", name));
      // The entry's own OverrideDest wins, and the section's value fills in when the entry leaves
      // it unset. Names that differ only in letter case share one key, so the later one replaces
      // the earlier.
      cfg.Sniffers[*type] = {entry.OverrideDest.value_or(raw.OverrideDest), std::move(*ports)};
    }
  } else {
    if (raw.Enable && !raw.Sniffing.empty()) log::Warnln("Deprecated: Use Sniff instead");
    // The old form has one port list for all its protocols. It is parsed ahead of the loop, so a
    // bad list is an error even when Sniffing is empty.
    auto ports = utils::NewUnsignedRangesFromList<uint16_t>(raw.Ports);
    if (!ports) return Fail(ports.error());
    for (const auto& name : raw.Sniffing) {
      auto type = protocol(name);
      if (!type) return Fail(Errorf("not find the sniffer[%s]", name));
      // The ports are copied, not moved, since the next protocol in the loop needs them too.
      cfg.Sniffers[*type] = {raw.OverrideDest, *ports};
    }
  }

  // These four lists are parsed whether or not the sniffer is enabled, so a bad entry fails the
  // configuration either way. The rule providers must be in their table by now, or rule-set
  // references are not found.
  auto force = ParseDomain(raw.ForceDomain, "sniffer.force-domain", ruleProviders);
  if (!force) return Fail(Errorf("error in force-domain, error:%w", force.error()));
  cfg.ForceDomain = std::move(*force);
  auto src = ParseIPCIDR(raw.SkipSrcAddress, "sniffer.skip-src-address", ruleProviders);
  if (!src) return Fail(Errorf("error in skip-src-address, error:%w", src.error()));
  cfg.SkipSrcAddress = std::move(*src);
  auto dst = ParseIPCIDR(raw.SkipDstAddress, "sniffer.skip-dst-address", ruleProviders);
  if (!dst) return Fail(Errorf("error in skip-dst-address, error:%w", dst.error()));
  cfg.SkipDstAddress = std::move(*dst);
  auto skip = ParseDomain(raw.SkipDomain, "sniffer.skip-domain", ruleProviders);
  if (!skip) return Fail(Errorf("error in skip-domain, error:%w", skip.error()));
  cfg.SkipDomain = std::move(*skip);
  return cfg;
}

Result<std::vector<IPAddr>> SystemAddresses() {
  auto ifaces = platform::ListInterfaces();
  if (!ifaces) return Fail(ifaces.error());
  std::vector<IPAddr> out;
  for (const auto& i : *ifaces) {
    for (const auto& a : i.addresses) {
      // The byte count tells the family: 4 for IPv4, 16 for IPv6. An address of any other length
      // is left out without an error.
      if (a.addr.size() == 4) {
        out.push_back(IPAddr::V4({a.addr[0], a.addr[1], a.addr[2], a.addr[3]}));
      } else if (a.addr.size() == 16) {
        std::array<uint8_t, 16> b{};
        std::copy(a.addr.begin(), a.addr.end(), b.begin());
        out.push_back(IPAddr::V6(b));
      }
    }
  }
  return out;
}

bool IsGlobalUnicast6(const IPAddr& ip) {
  if (!ip.Is6() || ip.Is4In6()) return false;
  const auto& b = ip.Bytes();
  if (ip.IsUnspecified() || ip.IsLoopback()) return false;
  if (b[0] == 0xff) return false;                           // multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  return true;
}

}  // namespace vantorel::config::steps
