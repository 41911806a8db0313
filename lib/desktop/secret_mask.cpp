/*
 * Copies a JSON value by walking down through its objects and arrays, and swaps string members
 * with a secret key for a fixed mask.
 */
#include "desktop/secret_mask.h"

#include <array>

namespace vantorel::app::desktop {

bool isSecretKey(std::string_view key) {
  static constexpr std::array<std::string_view, 5> keys{"password", "secret", "token", "url", "uri"};
  for (auto k : keys) {
    if (key == k) return true;
  }
  return false;
}

boost::json::value maskSecrets(const boost::json::value& v) {
  if (const auto* o = v.if_object()) {
    boost::json::object out;
    for (const auto& [k, member] : *o) {
      // The key counts only for string members: {"token": "a", "port": 1} becomes {"token": "***",
      // "port": 1}.
      out[k] = member.is_string() && isSecretKey(k) ? boost::json::value("***") : maskSecrets(member);
    }
    return out;
  }
  if (const auto* a = v.if_array()) {
    boost::json::array out;
    for (const auto& item : *a) out.push_back(maskSecrets(item));
    return out;
  }
  return v;
}

}  // namespace vantorel::app::desktop
