// Rule sets in the yaml and text formats from downloaded providers: any bytes must give a set or a
// clear error, for every behaviour.

#include <cstdint>
#include <string_view>

#include "rules/parser.h"
#include "rules/provider/strategy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorel;
  if (size < 1) return 0;
  using constant::provider::RuleFormat;
  using rules::provider::RuleBehavior;
  const RuleBehavior behavior = RuleBehavior(data[0] % 3);
  const RuleFormat format = data[0] & 0x80 ? RuleFormat::YamlRule : RuleFormat::TextRule;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  rules::ParseRuleFunc parse = [](const std::string& k, const std::string& p, const std::string& t,
                                  const std::vector<std::string>& x,
                                  const rules::SubRules* s) { return rules::ParseRule(k, p, t, x, s); };
  auto s = rules::provider::NewStrategy(behavior, parse);
  if (rules::provider::RulesParse(bytes, *s, format)) {
    constant::Metadata m;
    m.Host = "www.example.com";
    m.DstIP = IPAddr::V4(0x0A000001);
    (void)s->Match(m, {});
  }
  return 0;
}
