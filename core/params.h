#pragma once
// The request record of updateConfig and the pieces of the profile road that need no parsed
// configuration: profile ids, the files of a profile, and the rule addition.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"

namespace vantorel::core {

// How to apply ("params").
struct ExtendedParams {
  bool IsPatch = false;
  bool IsCompatible = false;  // kept; no effect in the core
  std::optional<std::map<std::string, std::string>> SelectedMap;
  std::optional<std::string> TestURL;  // present (even empty): the new default test URL
  bool OverrideDns = false;
  bool OnlyStatisticsProxy = false;  // kept; no effect in the core
};

// updateConfig's data.
struct GenerateConfigParams {
  std::string ProfileId;
  boost::json::value Config;  // the app's settings in the configuration's JSON keys; null when absent
  ExtendedParams Params;
};

// Keys match without regard to case; a value of the wrong type is an error.
Result<GenerateConfigParams> DecodeGenerateConfigParams(std::string_view text);

// A profile id names a file below the home directory and nothing else: no separators, no "..",
// no NUL, not empty.
Result<void> CheckProfileId(std::string_view id);

// home/profiles/<id>.yaml
std::string ProfilePath(std::string_view home, std::string_view id);
// home/providers/<id>/<path>, cleaned so that it stays below home/providers/<id>/ whatever
// the path holds (a leading separator and ".." parts cannot climb out).
std::string ProviderPath(std::string_view home, std::string_view id, std::string_view path);

// The five IP look-up services that the app's own requests reach.
const std::vector<std::string>& IPLookupDomains();
// When the first rule is a two-part MATCH rule, the look-up services get DOMAIN rules to the same
// target in front of every rule; otherwise the rules stay unchanged.
void OverrideRules(std::vector<std::string>& rules);

}  // namespace vantorel::core
