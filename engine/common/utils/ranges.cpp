/*
 * Holds the non-template helpers behind the range templates: trimming, decimal reading and the
 * error values.
 */
#include "common/utils/ranges.h"

namespace vantorel::utils {

const Error& ErrIntRanges() {
  static const Error& e = *new Error(Error::New("intRanges error"));
  return e;
}

namespace detail {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

Result<uint64_t> ParseUint64(std::string_view s) {
  static const Error& invalid = *new Error(Error::New("invalid unsigned number"));
  if (s.empty()) return Fail(invalid);
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(invalid);
    uint64_t d = uint64_t(c - '0');
    // Tested before the multiplication, which would wrap otherwise: with v = 1844674407370955161
    // the digit 5 still fits and gives UINT64_MAX, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return Fail(invalid);
    v = v * 10 + d;
  }
  return v;
}

Error InvalidRange(std::string_view item) { return Errorf("invalid range: %s", std::string(item)); }

}  // namespace detail
}  // namespace vantorel::utils
