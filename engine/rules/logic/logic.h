#pragma once
// AND, OR and NOT over inner rules written in brackets, and SUB-RULE, which hands a connection to
// a named sub-rule list when its condition holds.

#include <string>
#include <string_view>

#include "rules/parser.h"

namespace vantorel::rules::logic {

Result<constant::RulePtr> NewAND(std::string_view payload, std::string target, const ParseRuleFunc& parse);
Result<constant::RulePtr> NewOR(std::string_view payload, std::string target, const ParseRuleFunc& parse);
Result<constant::RulePtr> NewNOT(std::string_view payload, std::string target, const ParseRuleFunc& parse);
// The set name is not checked here: the configuration checks that it exists and that sets do not
// refer to each other in a circle. At match time the list comes from RuleMatchHelper::SubRules.
Result<constant::RulePtr> NewSubRule(std::string_view payload, std::string setName, const ParseRuleFunc& parse);

}  // namespace vantorel::rules::logic
