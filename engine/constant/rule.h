#pragma once
// Rule interfaces and rule kinds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fmt.h"
#include "constant/metadata.h"

namespace vantorel::constant {

enum class RuleType : int {
  Domain = 0,
  DomainSuffix,
  DomainKeyword,
  DomainRegex,
  DomainWildcard,
  GeoSite,
  GeoIP,
  SrcGeoIP,
  IPASN,
  SrcIPASN,
  IPCIDR,
  SrcIPCIDR,
  IPSuffix,
  SrcIPSuffix,
  SrcPort,
  DstPort,
  InPort,
  DSCP,
  InUser,
  InName,
  InType,
  ProcessName,
  ProcessPath,
  ProcessNameRegex,
  ProcessPathRegex,
  ProcessNameWildcard,
  ProcessPathWildcard,
  RuleSet,
  Network,
  Uid,
  SubRules,
  Match,
  AND,
  OR,
  NOT,
};
// "Domain", "GeoIP", ...; "Unknown" for other values.
std::string_view String(RuleType t);

// Look-ups a rule may ask for during Match; either may be empty, and the rule then works with
// what the metadata holds. Each does its work at most once per connection.
//
// Both are plain calls and must never block: the tunnel's versions may only note the request.
// When a Match asked for a look-up that was not done yet, the tunnel performs it (a DNS
// query or a process look-up, asynchronously), then calls the same rule's Match again and uses
// only the second answer. Rules therefore keep Match free of effects other than caching look-up
// results in the metadata, and cache nothing about an address they do not have.
class Rule;

struct RuleMatchHelper {
  std::function<void()> ResolveIP;    // resolve Host into DstIP
  std::function<void()> FindProcess;  // find the owning process
  // The named sub-rule list of the walk's configuration, or null when there is none by that name.
  // SUB-RULE rules look their list up here at match time, so a rule never holds the table that
  // holds it; outside a walk with sub-rules it is empty and every list reads as empty.
  std::function<const std::vector<std::shared_ptr<Rule>>*(std::string_view name)> SubRules;
  // Set by the walk while a look-up asked for during this Match is still to be done: the walk
  // then asks the same rule again, so the present answer is provisional and not to be counted.
  const bool* Provisional = nullptr;
  // The instant (Unix nanoseconds) the rule wrappers note for the matches and misses of this walk,
  // read once per walk instead of once per rule tried; 0 makes each wrapper read the clock.
  int64_t WalkNanos = 0;
};

// Whether a rule matched and, if so, the name of its target.
struct RuleMatch {
  bool matched = false;
  std::string adapter;
};

class Rule {
 public:
  virtual ~Rule() = default;
  // The target proxy or group name.
  virtual std::string Adapter() const = 0;
  virtual RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  virtual std::string Payload() const = 0;
  // Names of the rule providers the rule refers to.
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

// A rule with a disable switch and hit counters, for the control interfaces.
class RuleWrapper : public Rule {
 public:
  virtual std::chrono::system_clock::time_point HitAt() const = 0;
  virtual uint64_t HitCount() const = 0;
  virtual bool IsDisabled() const = 0;
  virtual std::chrono::system_clock::time_point MissAt() const = 0;
  virtual uint64_t MissCount() const = 0;
  virtual void SetDisabled(bool disabled) = 0;
  // The wrapped rule.
  virtual RulePtr Unwrap() const = 0;
};
using RuleWrapperPtr = std::shared_ptr<RuleWrapper>;

// A rule backed by a data set.
class RuleGroup : public Rule {
 public:
  // Number of entries of the data set.
  virtual int GetRecodeSize() const = 0;
};

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};
using DomainMatcherPtr = std::shared_ptr<DomainMatcher>;

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const IPAddr& ip) const = 0;
};
using IpMatcherPtr = std::shared_ptr<IpMatcher>;

}  // namespace vantorel::constant

template <>
struct fmt::formatter<vantorel::constant::RuleType> : vantorel::NameFormatter {
  auto format(vantorel::constant::RuleType v, fmt::format_context& ctx) const {
    return FormatName(vantorel::constant::String(v), ctx);
  }
};
