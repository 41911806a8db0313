#pragma once
// The fixed table of countries and regions by their Chinese name. Node names begin with such a name
// and a space ("香港 01"); the name picks the node's flag and the region tab that lists it.
#include <string>
#include <string_view>

namespace vantorel::app::pages {

struct CountryRegion {
  std::string_view flag;   // ISO 3166 code for the flag picture ("CHN" for one row)
  std::string_view group;  // region group: 东亚, 北美, 欧洲, 南美, 东南亚, 西亚, 南亚, 非洲, 大洋洲, 其他
};

class CountryRegionTable {
 public:
  // The row of a country name (exact match), or nullptr.
  static const CountryRegion* find(std::string_view key);
  static std::size_t size();
};

// The text before the first space; the whole name when it has none. No trimming.
std::string_view countryKeyOf(std::string_view name);
// The flag code of a node name; "HK" for an empty name or one whose key is not in the table.
std::string flagCodeOf(std::string_view name);
// The flag set's blank flag: the picture of what stands for no country (groups, built-ins).
inline constexpr const char* kBlankFlag = "_generic";
// The region group of a node name; "其他" for an empty name or one whose key is not in the table.
std::string regionOf(std::string_view name);

}  // namespace vantorel::app::pages
