#pragma once
// Fixed lists for share-link helpers: 250 Chrome browser User-Agents and 20 host suffixes of
// content-delivery and cloud-service providers.

#include <array>
#include <string_view>

namespace vantorel::convert {

extern const std::array<std::string_view, 250> kUserAgents;
extern const std::array<std::string_view, 20> kHostSuffixes;

}  // namespace vantorel::convert
