#pragma once
// Saved settings shown on the console keep their shape but not their secrets.
#include <string_view>

#include <boost/json/value.hpp>

namespace vantorel::app::desktop {

// Members whose texts are secrets: passwords, tokens, and links (a subscription link carries its
// access token).
bool isSecretKey(std::string_view key);

// A copy of v with the text of every secret member, at any depth, replaced by "***".
boost::json::value maskSecrets(const boost::json::value& v);

}  // namespace vantorel::app::desktop
