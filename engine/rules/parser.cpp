/*
 * Turns a rule line into a rule object in two steps: a splitter cuts the line at its commas and
 * sorts the items into kind, payload, target and parameters, then a builder looks the kind up in a
 * table and calls its constructor. Kinds that hold nested rules are handed a function leading back
 * to the builder, so their inner text goes through both steps again. The splitter accepts any
 * text; absent payloads, unknown kinds and malformed payloads surface as errors in the second
 * step.
 */
#include "rules/parser.h"

#include <algorithm>
#include <unordered_map>

#include <boost/container/small_vector.hpp>

#include "rules/common/geo.h"
#include "rules/common/kinds.h"
#include "rules/logic/logic.h"
#include "rules/provider/provider.h"

namespace vantorel::rules {

using constant::RulePtr;
using constant::RuleType;

namespace {

// Blanks (U+0020 only) around an item; tabs stay.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  // Still a view into the caller's text; an item made only of blanks comes out empty.
  return s;
}

// The items of one line; lines rarely have more than a few, so they stay off the heap.
using Items = boost::container::small_vector<std::string_view, 8>;

// Takes items from `from` up to but not including `to`. The items are already trimmed, so blanks
// next to inner commas are lost: "((DOMAIN, a.com))" comes back as "((DOMAIN,a.com))".
std::string join(const Items& items, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    out += items[i];
  }
  return out;
}

// Kinds whose payload may hold commas of its own.
bool commaPayload(std::string_view kind) {
  return kind == "AND" || kind == "OR" || kind == "NOT" || kind == "SUB-RULE" || kind == "DOMAIN-REGEX" ||
         kind == "PROCESS-NAME-REGEX" || kind == "PROCESS-PATH-REGEX";
}

struct Flags {
  bool source = false;
  bool noResolve = false;
};

// "src" and "no-resolve" exactly; a source match never resolves.
Flags parseParams(const std::vector<std::string>& params) {
  Flags f;
  for (const auto& p : params) {
    if (p == "src") f.source = true;
  }
  // Reads f.source, so it must follow the loop: "src" alone sets both flags. Other words, "SRC"
  // among them, are ignored.
  f.noResolve = f.source || std::find(params.begin(), params.end(), "no-resolve") != params.end();
  return f;
}

// A new keyword needs a value here, a row in keywords() and a case in ParseRule, and a place in
// commaPayload if its payload can hold commas. Two keywords may share a value, as IP-CIDR and
// IP-CIDR6 do.
enum class Kind {
  Domain,
  DomainSuffix,
  DomainKeyword,
  DomainWildcard,
  DomainRegex,
  GeoSite,
  GeoIP,
  SrcGeoIP,
  IPASN,
  SrcIPASN,
  IPCIDR,
  SrcIPCIDR,
  IPSuffix,
  SrcIPSuffix,
  DstPort,
  SrcPort,
  InPort,
  DSCP,
  Network,
  InType,
  InName,
  InUser,
  ProcessName,
  ProcessPath,
  ProcessNameRegex,
  ProcessPathRegex,
  ProcessNameWildcard,
  ProcessPathWildcard,
  Uid,
  RuleSet,
  And,
  Or,
  Not,
  SubRule,
  Match,
};

// Built on the first call and only read afterwards. The keys are views of string literals, which
// live as long as the program, and the lookup is case-sensitive.
const std::unordered_map<std::string_view, Kind>& keywords() {
  static const std::unordered_map<std::string_view, Kind> table = {
      {"DOMAIN", Kind::Domain},
      {"DOMAIN-SUFFIX", Kind::DomainSuffix},
      {"DOMAIN-KEYWORD", Kind::DomainKeyword},
      {"DOMAIN-WILDCARD", Kind::DomainWildcard},
      {"DOMAIN-REGEX", Kind::DomainRegex},
      {"GEOSITE", Kind::GeoSite},
      {"GEOIP", Kind::GeoIP},
      {"SRC-GEOIP", Kind::SrcGeoIP},
      {"IP-ASN", Kind::IPASN},
      {"SRC-IP-ASN", Kind::SrcIPASN},
      {"IP-CIDR", Kind::IPCIDR},
      {"IP-CIDR6", Kind::IPCIDR},
      {"SRC-IP-CIDR", Kind::SrcIPCIDR},
      {"IP-SUFFIX", Kind::IPSuffix},
      {"SRC-IP-SUFFIX", Kind::SrcIPSuffix},
      {"DST-PORT", Kind::DstPort},
      {"SRC-PORT", Kind::SrcPort},
      {"IN-PORT", Kind::InPort},
      {"DSCP", Kind::DSCP},
      {"NETWORK", Kind::Network},
      {"IN-TYPE", Kind::InType},
      {"IN-NAME", Kind::InName},
      {"IN-USER", Kind::InUser},
      {"PROCESS-NAME", Kind::ProcessName},
      {"PROCESS-PATH", Kind::ProcessPath},
      {"PROCESS-NAME-REGEX", Kind::ProcessNameRegex},
      {"PROCESS-PATH-REGEX", Kind::ProcessPathRegex},
      {"PROCESS-NAME-WILDCARD", Kind::ProcessNameWildcard},
      {"PROCESS-PATH-WILDCARD", Kind::ProcessPathWildcard},
      {"UID", Kind::Uid},
      {"RULE-SET", Kind::RuleSet},
      {"AND", Kind::And},
      {"OR", Kind::Or},
      {"NOT", Kind::Not},
      {"SUB-RULE", Kind::SubRule},
      {"MATCH", Kind::Match},
  };
  return table;
}

// One function object serves every logic rule; the logic constructors use it while parsing and do
// not keep it.
const ParseRuleFunc& parseFunc() {
  static const ParseRuleFunc f = [](const std::string& kind, const std::string& payload, const std::string& target,
                                    const std::vector<std::string>& params, const SubRules* subRules) {
    return ParseRule(kind, payload, target, params, subRules);
  };
  return f;
}

}  // namespace

RulePayload ParseRulePayload(std::string_view line, bool needTarget) {
  Items items;
  for (;;) {
    auto comma = line.find(',');
    // The item is pushed before the end test, so even an empty line yields one item and items[0]
    // below exists. A trailing comma adds an empty last item.
    items.push_back(trimBlanks(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  RulePayload out;
  out.kind = std::string(items[0]);
  // ASCII upper-casing: every keyword is ASCII, and other bytes stay as they are.
  for (auto& c : out.kind) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  const size_t n = items.size();
  if (n == 1) return out;
  // MATCH has no payload, so its second item is the target whatever needTarget says, and later
  // items are dropped.
  if (out.kind == "MATCH") {
    out.target = std::string(items[1]);
    return out;
  }
  if (commaPayload(out.kind)) {
    // Commas cannot tell payload from parameters here, so only the last item can be the target and
    // params stays empty. "AND,X" has n = 2: X becomes the target and the payload is empty, which
    // ParseRule refuses.
    if (needTarget) {
      out.target = std::string(items[n - 1]);
      out.payload = join(items, 1, n - 1);
    } else {
      out.payload = join(items, 1, n);
    }
    return out;
  }
  out.payload = std::string(items[1]);
  if (n == 2) return out;
  size_t paramsFrom = 2;
  if (needTarget) {
    out.target = std::string(items[2]);
    paramsFrom = 3;
  }
  for (size_t i = paramsFrom; i < n; ++i) out.params.emplace_back(items[i]);
  return out;
}

Result<RulePtr> ParseRule(const std::string& kind, const std::string& payload, const std::string& target,
                          const std::vector<std::string>& params, const SubRules*) {
  // Tested before the lookup, so an unknown kind without a payload gets this error rather than the
  // unsupported one.
  if (payload.empty() && kind != "MATCH") return Fail(Errorf("missing subsequent parameters: %s", kind));
  auto it = keywords().find(kind);
  if (it == keywords().end()) return Fail(Errorf("unsupported rule type: %s", kind));
  // Only the GEOIP, IP-ASN, IP-CIDR, IP-SUFFIX and RULE-SET cases use these flags; the SRC- forms
  // pass true for both, and other kinds ignore their parameters.
  const Flags flags = parseParams(params);
  switch (it->second) {
    case Kind::Domain: return NewDomainRule(DomainKind::Domain, payload, target);
    case Kind::DomainSuffix: return NewDomainRule(DomainKind::Suffix, payload, target);
    case Kind::DomainKeyword: return NewDomainRule(DomainKind::Keyword, payload, target);
    case Kind::DomainWildcard: return NewDomainRule(DomainKind::Wildcard, payload, target);
    case Kind::DomainRegex: return NewDomainRegex(payload, target);
    case Kind::GeoSite: return NewGEOSITE(payload, target);
    case Kind::GeoIP: return NewGEOIP(payload, target, flags.source, flags.noResolve);
    case Kind::SrcGeoIP: return NewGEOIP(payload, target, true, true);
    case Kind::IPASN: return NewIPASN(payload, target, flags.source, flags.noResolve);
    case Kind::SrcIPASN: return NewIPASN(payload, target, true, true);
    case Kind::RuleSet: return provider::NewRuleSet(payload, target, flags.source, flags.noResolve);
    case Kind::IPCIDR: return NewIPCIDR(payload, target, flags.source, flags.noResolve);
    case Kind::SrcIPCIDR: return NewIPCIDR(payload, target, true, true);
    case Kind::IPSuffix: return NewIPSuffix(payload, target, flags.source, flags.noResolve);
    case Kind::SrcIPSuffix: return NewIPSuffix(payload, target, true, true);
    case Kind::DstPort: return NewPort(payload, target, RuleType::DstPort);
    case Kind::SrcPort: return NewPort(payload, target, RuleType::SrcPort);
    case Kind::InPort: return NewPort(payload, target, RuleType::InPort);
    case Kind::DSCP: return NewDSCP(payload, target);
    case Kind::Network: return NewNetworkType(payload, target);
    case Kind::InType: return NewInType(payload, target);
    case Kind::InName: return NewInName(payload, target);
    case Kind::InUser: return NewInUser(payload, target);
    case Kind::ProcessName: return NewProcess(payload, target, RuleType::ProcessName);
    case Kind::ProcessPath: return NewProcess(payload, target, RuleType::ProcessPath);
    case Kind::ProcessNameRegex: return NewProcess(payload, target, RuleType::ProcessNameRegex);
    case Kind::ProcessPathRegex: return NewProcess(payload, target, RuleType::ProcessPathRegex);
    case Kind::ProcessNameWildcard: return NewProcess(payload, target, RuleType::ProcessNameWildcard);
    case Kind::ProcessPathWildcard: return NewProcess(payload, target, RuleType::ProcessPathWildcard);
    // UID stays in the table so that it gets its own message instead of the one for unknown kinds.
    case Kind::Uid: return Fail(Error::New("uid rule not support this platform"));
    case Kind::And: return logic::NewAND(payload, target, parseFunc());
    case Kind::Or: return logic::NewOR(payload, target, parseFunc());
    case Kind::Not: return logic::NewNOT(payload, target, parseFunc());
    case Kind::SubRule: return logic::NewSubRule(payload, target, parseFunc());
    case Kind::Match: return NewMatch(target);
  }
  // Every Kind returns from the switch; this covers a value outside the enum. Without a default, a
  // compiler can warn about an unhandled Kind.
  return Fail(Errorf("unsupported rule type: %s", kind));
}

}  // namespace vantorel::rules
