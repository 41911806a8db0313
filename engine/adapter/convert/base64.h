#pragma once
// Base64 decoding in the variants subscription bodies use: standard or URL-safe alphabet, with or
// without padding, and optionally skipping line breaks. Non-zero trailing bits are accepted.

#include <optional>
#include <string>
#include <string_view>

namespace vantorel::convert {

struct Base64Mode {
  bool urlSafe = false;
  bool padded = true;
  bool skipNewlines = false;
};

// None when s is not valid in that variant.
std::optional<std::string> DecodeBase64(std::string_view s, Base64Mode mode);

}  // namespace vantorel::convert
