/*
 * Turns a header such as `upload=1; total=12.9` into integers. The text is stripped of spaces,
 * lowercased and split at semicolons, and each value is tried first as an integer and then as a
 * real number. A part that cannot be read leaves its field as it was.
 */
#include "adapter/provider/subscription_info.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "common/log/log.h"
#include "common/text/strings.h"

namespace vantorel::provider {

namespace {

std::optional<int64_t> parseValue(const std::string& v) {
  int64_t i = 0;
  const char* b = v.data();
  const char* e = b + v.size();
  // from_chars accepts a minus but no plus. `+-5` keeps its plus and is refused, here and by
  // strtod.
  const char* digits = (b != e && *b == '+' && b + 1 != e && b[1] != '-') ? b + 1 : b;  // "+5" is 5
  auto [p, ec] = std::from_chars(digits, e, i);
  if (ec == std::errc() && p == e && !v.empty()) return i;
  // A real number, truncated toward zero; hexadecimal forms and words like "inf" are not numbers.
  if (v.empty() || v.find_first_not_of("0123456789+-.eE") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (end != v.c_str() + v.size() || !std::isfinite(d)) return std::nullopt;
  // The literal is 2^63 as a double, the first value whose cast to int64_t would be undefined.
  if (d >= 9.2233720368547758e18 || d <= -9.2233720368547758e18) return std::nullopt;
  return static_cast<int64_t>(d);
}

}  // namespace

SubscriptionInfo NewSubscriptionInfo(std::string_view header) {
  std::string text;
  text.reserve(header.size());
  for (char c : header) {
    // Lowercasing reaches the exponent too: `1.5E3` becomes `1.5e3`, still 1500.
    if (c != ' ') text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  SubscriptionInfo info;
  for (const auto& part : text::Split(text, ';')) {
    // The first `=` splits the part, so `upload=1=2` has the value `1=2`, which fails to parse.
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string key = part.substr(0, eq);
    std::string value = part.substr(eq + 1);
    auto n = parseValue(value);
    if (!n) {
      log::Warnln("[Provider] get subscription-userinfo: failed to parse value '%s'", value);
      continue;
    }
    // An unknown key is ignored, though its value was parsed above and may have drawn a warning.
    if (key == "upload") {
      info.Upload = *n;
    } else if (key == "download") {
      info.Download = *n;
    } else if (key == "total") {
      info.Total = *n;
    } else if (key == "expire") {
      info.Expire = *n;
    }
  }
  return info;
}

boost::json::object ToJSON(const SubscriptionInfo& info) {
  boost::json::object o;
  o["Upload"] = info.Upload;
  o["Download"] = info.Download;
  o["Total"] = info.Total;
  o["Expire"] = info.Expire;
  return o;
}

}  // namespace vantorel::provider
