#pragma once
// Rule lines ("DOMAIN-SUFFIX,example.com,Proxy,no-resolve") into rules: `ParseRulePayload` splits a
// line, `ParseRule` builds the rule of its kind through the keyword table.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "constant/rule.h"

namespace vantorel::rules {

// Named sub-rule lists of a profile, for SUB-RULE; nested parsing hands none.
using SubRules = std::map<std::string, std::vector<constant::RulePtr>, std::less<>>;

// The parts of one rule line: kind (upper case), payload, target (empty when the line has none)
// and the parameters after the target.
struct RulePayload {
  std::string kind;
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};

// Splits a line at every ",", trimming blanks; never fails. With `needTarget` the target is taken
// from the line, without it every item after the payload is a parameter.
RulePayload ParseRulePayload(std::string_view line, bool needTarget);

// The signature of ParseRule, handed to rule kinds that parse nested lines.
using ParseRuleFunc = std::function<Result<constant::RulePtr>(
    const std::string& kind, const std::string& payload, const std::string& target,
    const std::vector<std::string>& params, const SubRules* subRules)>;

// The rule of `kind` (already upper case) or the constructor's error. `subRules` is accepted for
// the callers' sake and not kept: a SUB-RULE finds its list at match time through
// RuleMatchHelper::SubRules, from the same table the tunnel walks, so no rule points into a map
// that the configuration later moves or drops.
Result<constant::RulePtr> ParseRule(const std::string& kind, const std::string& payload, const std::string& target,
                                    const std::vector<std::string>& params, const SubRules* subRules);

}  // namespace vantorel::rules
