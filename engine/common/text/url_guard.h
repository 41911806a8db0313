#pragma once
// Boost.URL 1.81 fails an assertion (aborting debug builds) on some malformed inputs instead of
// returning an error: a scheme followed by an empty path and then a byte no URI may hold, or a
// bare "?". Text from outside is checked with this before it reaches the parser.

#include <algorithm>
#include <string_view>

namespace vantorel::text {

// Only URI characters, and after a scheme a path that starts with "/".
inline bool ParsableURL(std::string_view s) {
  static constexpr std::string_view kMarks = "-._~:/?#[]@!$&'()*+,;=%";
  bool chars = std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kMarks.find(c) != std::string_view::npos;
  });
  size_t colon = s.find(':');
  bool schemed = colon != std::string_view::npos && colon < s.find_first_of("/?#");
  return chars && (!schemed || s.substr(colon + 1).starts_with('/'));
}

}  // namespace vantorel::text
