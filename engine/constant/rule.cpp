#include "constant/rule.h"

#include <array>

namespace vantorel::constant {

namespace {
constexpr std::array<std::string_view, 35> kRuleText = {"Domain",
                                                        "DomainSuffix",
                                                        "DomainKeyword",
                                                        "DomainRegex",
                                                        "DomainWildcard",
                                                        "GeoSite",
                                                        "GeoIP",
                                                        "SrcGeoIP",
                                                        "IPASN",
                                                        "SrcIPASN",
                                                        "IPCIDR",
                                                        "SrcIPCIDR",
                                                        "IPSuffix",
                                                        "SrcIPSuffix",
                                                        "SrcPort",
                                                        "DstPort",
                                                        "InPort",
                                                        "DSCP",
                                                        "InUser",
                                                        "InName",
                                                        "InType",
                                                        "ProcessName",
                                                        "ProcessPath",
                                                        "ProcessNameRegex",
                                                        "ProcessPathRegex",
                                                        "ProcessNameWildcard",
                                                        "ProcessPathWildcard",
                                                        "RuleSet",
                                                        "Network",
                                                        "Uid",
                                                        "SubRules",
                                                        "Match",
                                                        "AND",
                                                        "OR",
                                                        "NOT"};
}  // namespace

std::string_view String(RuleType t) {
  int v = int(t);
  if (v < 0 || size_t(v) >= kRuleText.size()) return "Unknown";
  return kRuleText[size_t(v)];
}

}  // namespace vantorel::constant
