/*
 * Translates the provider enums to display names and configuration words back to enums. Each
 * String overload uses the enum's number as an index into its own table, so table order must
 * follow the enum values in the header; the parsers use separate lower-case words.
 */
#include "constant/provider/interface.h"

#include <array>

namespace vantorel::constant::provider {

namespace {
template <size_t N>
std::string_view lookup(const std::array<std::string_view, N>& table, int v) {
  // The sign is tested before the cast, since a negative number would turn into a huge index.
  if (v < 0 || size_t(v) >= N) return "Unknown";
  return table[size_t(v)];
}
}  // namespace

std::string_view String(ProviderType t) {
  static constexpr std::array<std::string_view, 2> t_ = {"Proxy", "Rule"};
  return lookup(t_, int(t));
}
std::string_view String(VehicleType t) {
  static constexpr std::array<std::string_view, 4> t_ = {"File", "HTTP", "Compatible", "Inline"};
  return lookup(t_, int(t));
}
std::string_view String(RuleBehavior b) {
  static constexpr std::array<std::string_view, 3> t_ = {"Domain", "IPCIDR", "Classical"};
  return lookup(t_, int(b));
}
std::string_view String(RuleFormat f) {
  static constexpr std::array<std::string_view, 3> t_ = {"YamlRule", "TextRule", "MrsRule"};
  return lookup(t_, int(f));
}

Result<RuleBehavior> ParseBehavior(std::string_view s) {
  if (s == "domain") return RuleBehavior::Domain;
  if (s == "ipcidr") return RuleBehavior::IPCIDR;
  if (s == "classical") return RuleBehavior::Classical;
  return Fail(Errorf("unsupported behavior type: %s", std::string(s)));
}

Result<RuleFormat> ParseRuleFormat(std::string_view s) {
  // A missing format means YAML, whereas ParseBehavior has no default and rejects the empty
  // string.
  if (s.empty() || s == "yaml") return RuleFormat::YamlRule;
  if (s == "text") return RuleFormat::TextRule;
  if (s == "mrs") return RuleFormat::MrsRule;
  return Fail(Errorf("unsupported format type: %s", std::string(s)));
}

}  // namespace vantorel::constant::provider
