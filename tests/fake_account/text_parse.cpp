#include "text_parse.h"

#include <boost/json.hpp>

#include <charconv>
#include <set>

namespace vantorel::fake_account {

namespace json = boost::json;

namespace {

// Takes the whole text or nothing: "503" gives 503, while "", "12x", "+5" and an overflowing
// number give nothing. A minus sign is accepted, so callers check the range.
std::optional<int> toInt(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::pair<std::string, Fault>> parseFaultSpec(std::string_view spec) {
  auto eq = spec.find('=');
  if (eq == std::string_view::npos || eq == 0 || spec[0] != '/') return std::nullopt;
  std::string path(spec.substr(0, eq));
  Fault f;
  std::string_view rest = spec.substr(eq + 1);
  if (rest.empty()) return std::nullopt;
  // For "drop,delay:50" the first pass sets drop and the second stores 50. A trailing comma leaves
  // an empty knob, which is refused; a repeated knob overwrites the earlier value.
  while (true) {
    auto comma = rest.find(',');
    std::string_view knob = rest.substr(0, comma);
    if (knob == "drop") {
      f.drop = true;
    } else if (knob == "malformed") {
      f.malformed = true;
    } else if (knob.starts_with("status:")) {
      auto v = toInt(knob.substr(7));
      if (!v || *v < 100 || *v > 599) return std::nullopt;
      f.status = *v;
    } else if (knob.starts_with("delay:")) {
      auto v = toInt(knob.substr(6));
      if (!v || *v < 0 || *v > 600000) return std::nullopt;
      f.delayMs = *v;
    } else {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return std::pair{std::move(path), f};
}

namespace {

// Keys whose values never reach the console.
bool secretKey(std::string_view key) {
  static const std::set<std::string_view> keys = {"passwd",        "repasswd",  "password", "access_token",
                                                  "refresh_token", "jwt_token", "emailcode"};
  return keys.contains(key);
}

json::value masked(const json::value& v) {
  if (v.is_object()) {
    json::object out;
    // A secret key's value is replaced whatever its type, so nothing nested under it is visited.
    for (const auto& [k, x] : v.get_object()) out[k] = secretKey(k) ? json::value("***") : masked(x);
    return out;
  }
  if (v.is_array()) {
    json::array out;
    for (const auto& x : v.get_array()) out.push_back(masked(x));
    return out;
  }
  return v;
}

}  // namespace

std::string maskedForConsole(const std::string& body) {
  if (body.empty()) return "";
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  // Without keys to mask by, just the length is shown: "a=1" gives "<3 bytes>".
  if (ec) return "<" + std::to_string(body.size()) + " bytes>";
  return json::serialize(masked(v));
}

std::string queryParam(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    // The first match wins and the first '=' splits, so "k=a=b" gives "a=b" for k.
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return "";
}

}  // namespace vantorel::fake_account
