#include "rules/parser.h"

namespace vantorel::rules {

namespace {
const Error& errNotBuilt() {
  static const Error e = Error::New("rule parser not built yet");
  return e;
}
}  // namespace

RulePayload ParseRulePayload(std::string_view line, bool) {
  return RulePayload{std::string(line), {}, {}, {}};
}

Result<constant::RulePtr> ParseRule(const std::string&, const std::string&, const std::string&,
                                    const std::vector<std::string>&, const SubRules*) {
  return Fail(errNotBuilt());
}

}  // namespace vantorel::rules
