/*
 * Turns the payload text of a rule into a rule object that tests a connection's metadata. The New
 * functions parse and check the payload, so a bad one fails there and Match has no parse errors to
 * handle. The rule classes are private to the file and leave it as RulePtr; they hand the target
 * to Base and report through its hit, or return an empty result for a miss. Address and process
 * rules first call back through the helper, and only then read the metadata fields that the
 * callback may fill.
 */
#include "rules/common/kinds.h"

#include <algorithm>
#include <limits>

#include "component/wildcard/wildcard.h"

namespace vantorel::rules {

using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;
using constant::RulePtr;

// The object is never deleted, so the reference stays good even while other statics are being
// destroyed.
const Error& ErrPayload() {
  static const Error& e = *new Error(Error::New("payloadRule error"));
  return e;
}

namespace {

// Text that is already lower-case ASCII is copied as it is, which spares the full conversion for
// the usual domain name.
std::string lower(std::string_view s) { return wildcard::IsLowerASCII(s) ? std::string(s) : wildcard::ToLower(s); }

// ---------------------------------------------------------------------------------------------
// Domain kinds

class DomainRule final : public Base {
 public:
  // The value must arrive in lower case, as from NewDomainRule, because Match compares bytes and
  // folds nothing.
  DomainRule(DomainKind kind, std::string value, std::string target)
      : Base(std::move(target)), kind_(kind), value_(std::move(value)) {}

  constant::RuleType RuleType() const override {
    switch (kind_) {
      case DomainKind::Domain: return constant::RuleType::Domain;
      case DomainKind::Suffix: return constant::RuleType::DomainSuffix;
      case DomainKind::Keyword: return constant::RuleType::DomainKeyword;
      case DomainKind::Wildcard: return constant::RuleType::DomainWildcard;
    }
    return constant::RuleType::Domain;
  }
  std::string Payload() const override { return value_; }

  RuleMatch Match(Metadata& m, const RuleMatchHelper&) override {
    switch (kind_) {
      case DomainKind::Domain: return hit(m.RuleHost() == value_);
      case DomainKind::Suffix: {
        const std::string& name = m.RuleHost();
        if (name.size() == value_.size()) return hit(name == value_);
        return hit(name.size() > value_.size() && name.ends_with(value_) &&
                   name[name.size() - value_.size() - 1] == '.');
      }
      case DomainKind::Keyword: return hit(m.RuleHost().find(value_) != std::string::npos);
      case DomainKind::Wildcard:
        // The name as the client asked for it, not the sniffed one.
        return hit(wildcard::Match(value_, m.Host));
    }
    return {};
  }

 private:
  DomainKind kind_;
  std::string value_;
};

// The expression is compiled without regard to case by NewDomainRegex, so the pattern keeps its
// own spelling and Payload can return it unchanged. It is searched for anywhere in the name, so a
// pattern for the whole name needs its own anchors.
class DomainRegexRule final : public Base {
 public:
  DomainRegexRule(text::RegexPtr re, std::string target) : Base(std::move(target)), re_(std::move(re)) {}
  constant::RuleType RuleType() const override { return constant::RuleType::DomainRegex; }
  std::string Payload() const override { return re_->Pattern(); }
  RuleMatch Match(Metadata& m, const RuleMatchHelper&) override { return hit(re_->Search(m.RuleHost())); }

 private:
  text::RegexPtr re_;
};

// ---------------------------------------------------------------------------------------------
// Address kinds

// Asks for the destination address unless the rule reads the source or must not resolve.
void askIP(const RuleMatchHelper& h, bool isSource, bool noResolve) {
  if (!isSource && !noResolve && h.ResolveIP) h.ResolveIP();
}

class IPCIDRRule final : public Base {
 public:
  IPCIDRRule(cidr::Prefix p, std::string target, bool isSource, bool noResolve)
      : Base(std::move(target)), prefix_(std::move(p)), isSource_(isSource), noResolve_(noResolve) {}
  constant::RuleType RuleType() const override {
    return isSource_ ? constant::RuleType::SrcIPCIDR : constant::RuleType::IPCIDR;
  }
  std::string Payload() const override { return prefix_.String(); }
  RuleMatch Match(Metadata& m, const RuleMatchHelper& h) override {
    // Has to come before the address is read, so that a destination stored by the callback is the
    // one tested.
    askIP(h, isSource_, noResolve_);
    return hit(cidr::PrefixContains(prefix_, isSource_ ? m.SrcIP : m.DstIP));
  }

 private:
  cidr::Prefix prefix_;
  bool isSource_, noResolve_;
};

class IPSuffixRule final : public Base {
 public:
  IPSuffixRule(cidr::Prefix p, std::string payload, std::string target, bool isSource, bool noResolve)
      : Base(std::move(target)),
        prefix_(std::move(p)),
        payload_(std::move(payload)),
        isSource_(isSource),
        noResolve_(noResolve) {}
  constant::RuleType RuleType() const override {
    return isSource_ ? constant::RuleType::SrcIPSuffix : constant::RuleType::IPSuffix;
  }
  std::string Payload() const override { return payload_; }
  RuleMatch Match(Metadata& m, const RuleMatchHelper& h) override {
    askIP(h, isSource_, noResolve_);
    const IPAddr& ip = isSource_ ? m.SrcIP : m.DstIP;
    // Differing families never match, and equal lengths also keep the byte indexes below valid for
    // both addresses.
    if (!ip.IsValid() || ip.BitLen() != prefix_.addr.BitLen()) return {};
    const size_t len = size_t(ip.BitLen() / 8);
    const auto& a = ip.Bytes();
    const auto& b = prefix_.addr.Bytes();
    const size_t whole = size_t(prefix_.bits / 8);
    // Whole bytes are compared from the end of the address: /10 on IPv4 gives len 4 and whole 1,
    // so just byte 3. A length of 0 compares nothing and hits any address of the family.
    for (size_t i = len - whole; i < len; ++i) {
      if (a[i] != b[i]) return {};
    }
    if (int rest = prefix_.bits % 8; rest != 0) {
      // The byte just before the whole ones. It exists because a remainder means that whole is
      // less than len. For /10 it is byte 2, with mask (1 << 2) - 1 = 3 for its low bits.
      size_t at = len - whole - 1;
      uint8_t mask = uint8_t((1u << rest) - 1);
      if ((a[at] & mask) != (b[at] & mask)) return {};
    }
    return hit(true);
  }

 private:
  cidr::Prefix prefix_;
  std::string payload_;
  bool isSource_, noResolve_;
};

// ---------------------------------------------------------------------------------------------
// Ports, DSCP, network and inbound kinds

// Reads a number that must fit T: a larger one is refused instead of being cut to its low bits.
template <std::unsigned_integral T>
Result<T> readStrict(std::string_view s) {
  auto v = utils::detail::ParseUint64(s);
  if (!v) return Fail(v.error());
  // Without this check the cast would turn 65536 into port 0 for a 16-bit type.
  if (*v > std::numeric_limits<T>::max()) return Fail(ErrPayload());
  return static_cast<T>(*v);
}

// One class serves the source, inbound and destination port kinds, with the rule type choosing the
// field. A type other than SrcPort and InPort reads the destination port.
class PortRule final : public Base {
 public:
  PortRule(utils::IntRanges<uint16_t> ranges, std::string payload, std::string target, constant::RuleType t)
      : Base(std::move(target)), ranges_(std::move(ranges)), payload_(std::move(payload)), type_(t) {}
  constant::RuleType RuleType() const override { return type_; }
  std::string Payload() const override { return payload_; }
  RuleMatch Match(Metadata& m, const RuleMatchHelper&) override {
    uint16_t port = type_ == constant::RuleType::SrcPort  ? m.SrcPort
                    : type_ == constant::RuleType::InPort ? m.InPort
                                                          : m.DstPort;
    for (const auto& r : ranges_) {
      if (r.Contains(port)) return hit(true);
    }
    return {};
  }

 private:
  utils::IntRanges<uint16_t> ranges_;
  std::string payload_;
  constant::RuleType type_;
};

class DSCPRule final : public Base {
 public:
  DSCPRule(utils::IntRanges<uint8_t> ranges, std::string payload, std::string target)
      : Base(std::move(target)), ranges_(std::move(ranges)), payload_(std::move(payload)) {}
  constant::RuleType RuleType() const override { return constant::RuleType::DSCP; }
  std::string Payload() const override { return payload_; }
  // No range ("*") means every value.
  RuleMatch Match(Metadata& m, const RuleMatchHelper&) override { return hit(ranges_.Check(m.DSCP)); }

 private:
  utils::IntRanges<uint8_t> ranges_;
  std::string payload_;
};

class NetworkRule final : public Base {
 public:
  NetworkRule(constant::NetWork n, std::string target) : Base(std::move(target)), network_(n) {}
  constant::RuleType RuleType() const override { return constant::RuleType::Network; }
  std::string Payload() const override { return network_ == constant::NetWork::TCP ? "tcp" : "udp"; }
  RuleMatch Match(Metadata& m, const RuleMatchHelper&) override { return hit(m.NetWork == network_); }

 private:
  constant::NetWork network_;
};

// Items of an inbound list: split at "/", trimmed; an empty item is the kind's error.
Result<std::vector<std::string>> splitList(std::string_view payload, const char* emptyMessage) {
  std::vector<std::string> out;
  // The last item has no slash after it: substr with npos takes the rest, and the loop ends once
  // it is stored. So "a/b/" goes round a third time with nothing left and fails, as do "a//b" and
  // an empty payload.
  for (;;) {
    auto slash = payload.find('/');
    auto item = utils::detail::TrimSpace(payload.substr(0, slash));
    if (item.empty()) return Fail(Error::New(emptyMessage));
    out.emplace_back(item);
    if (slash == std::string_view::npos) break;
    payload.remove_prefix(slash + 1);
  }
  return out;
}

// The payload is stored beside the parsed types because one word can stand for two of them, so the
// text could not be rebuilt from the list.
class InTypeRule final : public Base {
 public:
  InTypeRule(std::vector<constant::Type> types, std::string payload, std::string target)
      : Base(std::move(target)), types_(std::move(types)), payload_(std::move(payload)) {}
  constant::RuleType RuleType() const override { return constant::RuleType::InType; }
  std::string Payload() const override { return payload_; }
  RuleMatch Match(Metadata& m, const RuleMatchHelper&) override {
    return hit(std::find(types_.begin(), types_.end(), m.Type) != types_.end());
  }

 private:
  std::vector<constant::Type> types_;
  std::string payload_;
};

// Serves both the inbound user and the inbound name kinds, chosen by the flag. Names are compared
// exactly, with case.
class InListRule final : public Base {
 public:
  InListRule(bool user, std::vector<std::string> names, std::string payload, std::string target)
      : Base(std::move(target)), user_(user), names_(std::move(names)), payload_(std::move(payload)) {}
  constant::RuleType RuleType() const override {
    return user_ ? constant::RuleType::InUser : constant::RuleType::InName;
  }
  std::string Payload() const override { return payload_; }
  RuleMatch Match(Metadata& m, const RuleMatchHelper&) override {
    const std::string& v = user_ ? m.InUser : m.InName;
    return hit(std::find(names_.begin(), names_.end(), v) != names_.end());
  }

 private:
  bool user_;
  std::vector<std::string> names_;
  std::string payload_;
};

// ---------------------------------------------------------------------------------------------
// Process kinds

class ProcessRule final : public Base {
 public:
  // The regex must be set for the two regex types, since Match uses it there without a check;
  // NewProcess sees to that and leaves it null for the others. The lowered pattern is made once
  // here, as the wildcard types need it for every match.
  ProcessRule(std::string pattern, std::string target, constant::RuleType t, text::RegexPtr re)
      : Base(std::move(target)),
        pattern_(std::move(pattern)),
        lowered_(lower(pattern_)),
        type_(t),
        re_(std::move(re)) {}
  constant::RuleType RuleType() const override { return type_; }
  std::string Payload() const override { return pattern_; }
  RuleMatch Match(Metadata& m, const RuleMatchHelper& h) override {
    // Called first because it may fill in the process fields read below. An empty callback is
    // skipped, and the fields are then used as they stand.
    if (h.FindProcess) h.FindProcess();
    bool byPath = type_ == constant::RuleType::ProcessPath || type_ == constant::RuleType::ProcessPathRegex ||
                  type_ == constant::RuleType::ProcessPathWildcard;
    const std::string& v = byPath ? m.ProcessPath : m.Process;
    switch (type_) {
      case constant::RuleType::ProcessNameRegex:
      case constant::RuleType::ProcessPathRegex: return hit(re_->Search(v));
      case constant::RuleType::ProcessNameWildcard:
      case constant::RuleType::ProcessPathWildcard:
        // Both sides are lowered to make the wildcard test ignore case.
        return hit(wildcard::Match(lowered_, wildcard::IsLowerASCII(v) ? v : wildcard::ToLower(v)));
      // The plain name and path types need the whole text to be equal, with case ignored.
      default: return hit(wildcard::EqualFold(v, pattern_));
    }
  }

 private:
  std::string pattern_;
  std::string lowered_;
  constant::RuleType type_;
  text::RegexPtr re_;
};

// Hits every connection, so rules placed after it in a list tried in order are not reached.
class MatchRule final : public Base {
 public:
  using Base::Base;
  constant::RuleType RuleType() const override { return constant::RuleType::Match; }
  std::string Payload() const override { return {}; }
  RuleMatch Match(Metadata&, const RuleMatchHelper&) override { return hit(true); }
};

}  // namespace

RulePtr NewDomainRule(DomainKind kind, std::string_view payload, std::string target) {
  return std::make_shared<DomainRule>(kind, lower(payload), std::move(target));
}

Result<RulePtr> NewDomainRegex(std::string_view pattern, std::string target) {
  auto re = text::Regex::Compile(pattern, text::Regex::kCaseless);
  if (!re) return Fail(re.error());
  return RulePtr(std::make_shared<DomainRegexRule>(std::move(*re), std::move(target)));
}

Result<RulePtr> NewIPCIDR(std::string_view payload, std::string target, bool isSource, bool noResolve) {
  auto p = cidr::ParsePrefix(payload);
  // The parser's own message is replaced by the shared payload error.
  if (!p) return Fail(ErrPayload());
  return RulePtr(std::make_shared<IPCIDRRule>(*p, std::move(target), isSource, noResolve));
}

Result<RulePtr> NewIPSuffix(std::string_view payload, std::string target, bool isSource, bool noResolve) {
  auto p = cidr::ParsePrefix(payload);
  if (!p) return Fail(ErrPayload());
  return RulePtr(std::make_shared<IPSuffixRule>(*p, std::string(payload), std::move(target), isSource, noResolve));
}

Result<RulePtr> NewPort(std::string_view payload, std::string target, constant::RuleType ruleType) {
  auto ranges = utils::detail::newIntRanges<uint16_t>(payload, &readStrict<uint16_t>);
  if (!ranges) return Fail(Errorf("%w, %w", ErrPayload(), ranges.error()));
  // A payload can parse to no ranges at all, and a port rule without ranges could never hit, so it
  // is refused. NewDSCP accepts the same result, as there it means every value.
  if (ranges->empty()) return Fail(ErrPayload());
  return RulePtr(std::make_shared<PortRule>(std::move(*ranges), std::string(payload), std::move(target), ruleType));
}

Result<RulePtr> NewDSCP(std::string_view payload, std::string target) {
  // Read wide, then bound: a value beyond 63 gets the DSCP message whatever its size.
  auto wide = utils::detail::newIntRanges<uint64_t>(payload, &utils::detail::ReadUnsigned<uint64_t>);
  if (!wide) return Fail(Errorf("parse DSCP rule fail: %w", wide.error()));
  utils::IntRanges<uint8_t> ranges;
  for (const auto& r : *wide) {
    // DSCP is a six-bit field, so 63 is its highest value. Both ends are checked before they are
    // narrowed: cut to eight bits, 300 would pass as 44.
    if (r.Start() > 63 || r.End() > 63) return Fail(Error::New("DSCP couldn't be negative or exceed 63"));
    ranges.emplace_back(uint8_t(r.Start()), uint8_t(r.End()));
  }
  return RulePtr(std::make_shared<DSCPRule>(std::move(ranges), std::string(payload), std::move(target)));
}

Result<RulePtr> NewNetworkType(std::string_view payload, std::string target) {
  std::string up(payload);
  // Upper-casing a copy makes "tcp", "Tcp" and "TCP" equal. The rule keeps only the parsed
  // network, so Payload gives lower case whatever was written.
  for (auto& c : up) c = char(std::toupper(uint8_t(c)));
  if (up == "TCP") return RulePtr(std::make_shared<NetworkRule>(constant::NetWork::TCP, std::move(target)));
  if (up == "UDP") return RulePtr(std::make_shared<NetworkRule>(constant::NetWork::UDP, std::move(target)));
  return Fail(Error::New("unsupported network type, only TCP/UDP"));
}

Result<RulePtr> NewInType(std::string_view payload, std::string target) {
  auto items = splitList(payload, "in type couldn't be empty");
  if (!items) return Fail(items.error());
  std::vector<constant::Type> types;
  for (auto& item : *items) {
    // Items are raised in place before they are compared or parsed, so the kind names ignore case.
    for (auto& c : item) c = char(std::toupper(uint8_t(c)));
    // "SOCKS" covers both protocol versions, so it adds two types; every other word adds the one
    // that ParseType returns, and an unknown word fails the whole rule.
    if (item == "SOCKS") {
      types.push_back(constant::Type::SOCKS4);
      types.push_back(constant::Type::SOCKS5);
      continue;
    }
    auto t = constant::ParseType(item);
    if (!t) return Fail(t.error());
    types.push_back(*t);
  }
  // The payload that is reported is the whole text in upper case, slashes and spacing included:
  // "socks/http" comes back as "SOCKS/HTTP".
  std::string up(payload);
  for (auto& c : up) c = char(std::toupper(uint8_t(c)));
  return RulePtr(std::make_shared<InTypeRule>(std::move(types), std::move(up), std::move(target)));
}

Result<RulePtr> NewInName(std::string_view payload, std::string target) {
  auto items = splitList(payload, "in name couldn't be empty");
  if (!items) return Fail(items.error());
  return RulePtr(std::make_shared<InListRule>(false, std::move(*items), std::string(payload), std::move(target)));
}

Result<RulePtr> NewInUser(std::string_view payload, std::string target) {
  auto items = splitList(payload, "in user couldn't be empty");
  if (!items) return Fail(items.error());
  return RulePtr(std::make_shared<InListRule>(true, std::move(*items), std::string(payload), std::move(target)));
}

Result<RulePtr> NewProcess(std::string_view pattern, std::string target, constant::RuleType ruleType) {
  text::RegexPtr re;
  // Only the regex types compile the pattern, so a bad expression fails here and a wildcard or
  // plain name is never read as one.
  if (ruleType == constant::RuleType::ProcessNameRegex || ruleType == constant::RuleType::ProcessPathRegex) {
    auto r = text::Regex::Compile(pattern, text::Regex::kCaseless);
    if (!r) return Fail(r.error());
    re = std::move(*r);
  }
  return RulePtr(std::make_shared<ProcessRule>(std::string(pattern), std::move(target), ruleType, std::move(re)));
}

RulePtr NewMatch(std::string target) { return std::make_shared<MatchRule>(std::move(target)); }

}  // namespace vantorel::rules
