#pragma once
// Browser-like header values for outbounds that dress their requests as a browser's (the V2Ray
// HTTP obfuscation, the WebSocket headers of share links): drawn from fixed lists of 250 Chrome
// User-Agents and 20 host suffixes of content-delivery and cloud-service providers.

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::outbound {

extern const std::array<std::string_view, 250> kUserAgents;
extern const std::array<std::string_view, 20> kHostSuffixes;

// One of the User-Agents, at random.
std::string RandomUA();
// A random host-like name, and a random User-Agent for a header map that has none.
std::string RandHost();
void SetUserAgent(std::map<std::string, std::vector<std::string>>& header);

}  // namespace vantorel::outbound
