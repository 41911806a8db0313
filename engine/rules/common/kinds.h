#pragma once
// The simple rule kinds: one record per kind, immutable after construction and shared by every
// connection task that matches. A rule asks for the destination IP or the owning process only
// through the RuleMatchHelper and only when it needs them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/text/regex.h"
#include "common/utils/ranges.h"
#include "component/cidr/ipcidr_set.h"
#include "constant/rule.h"

namespace vantorel::rules {

// "payloadRule error"
const Error& ErrPayload();

// Shared by every kind of this file: no rule provider behind it.
class Base : public constant::Rule {
 public:
  explicit Base(std::string adapter) : adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::vector<std::string> ProviderNames() const override { return {}; }

 protected:
  constant::RuleMatch hit(bool matched) const {
    if (!matched) return {};
    return {true, adapter_};
  }
  std::string adapter_;
};

enum class DomainKind { Domain, Suffix, Keyword, Wildcard };

// DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, DOMAIN-WILDCARD: the payload is stored in lower case and
// the name is compared as it is.
constant::RulePtr NewDomainRule(DomainKind kind, std::string_view payload, std::string target);
Result<constant::RulePtr> NewDomainRegex(std::string_view pattern, std::string target);

// IP-CIDR and its source form; an address matches only a prefix of its own family.
Result<constant::RulePtr> NewIPCIDR(std::string_view payload, std::string target, bool isSource, bool noResolve);
// IP-SUFFIX: the last bits of the address instead of the first.
Result<constant::RulePtr> NewIPSuffix(std::string_view payload, std::string target, bool isSource, bool noResolve);

// DST-PORT, SRC-PORT, IN-PORT: ruleType says which port. Numbers above 65535 are refused.
Result<constant::RulePtr> NewPort(std::string_view payload, std::string target, constant::RuleType ruleType);
Result<constant::RulePtr> NewDSCP(std::string_view payload, std::string target);
Result<constant::RulePtr> NewNetworkType(std::string_view payload, std::string target);
Result<constant::RulePtr> NewInType(std::string_view payload, std::string target);
Result<constant::RulePtr> NewInName(std::string_view payload, std::string target);
Result<constant::RulePtr> NewInUser(std::string_view payload, std::string target);

// PROCESS-NAME, PROCESS-PATH and their -REGEX and -WILDCARD forms (ruleType says which).
Result<constant::RulePtr> NewProcess(std::string_view pattern, std::string target, constant::RuleType ruleType);

constant::RulePtr NewMatch(std::string target);

}  // namespace vantorel::rules
