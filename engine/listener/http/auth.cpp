/*
 * Takes Basic proxy credentials from header value to user name and password in two steps, the
 * first stripping the scheme and the second decoding the rest. A missing or different scheme
 * yields an empty string rather than an error. Decoding that empty string gives empty text, which
 * has no colon and so fails with "invalid login".
 */
#include <array>
#include <cctype>

#include "listener/http/http.h"

namespace vantorel::listener::http {

namespace {

int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding, nothing else accepted.
std::optional<std::string> decodeBase64(std::string_view s) {
  // Whole groups of four keep s[i + j] below within bounds.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      unsigned char c = static_cast<unsigned char>(s[i + j]);
      if (c == '=') {
        // Padding only at the very end, in the last one or two places.
        if (i + 4 != s.size() || j < 2) return std::nullopt;
        v[j] = 0;
        ++pad;
        continue;
      }
      // Data after padding is refused, as in "QQ=A".
      if (pad > 0) return std::nullopt;
      v[j] = b64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits: "TWFu" gives 19, 22, 5, 46, so n is 0x4D616E, the bytes of
    // "Man".
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    // Each "=" drops one output byte, so "QQ==" yields just "A".
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    // Unused bits of a padded group must be zero.
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xf))) return std::nullopt;
  }
  return out;
}

}  // namespace

std::string ParseBasicProxyAuthorization(std::string_view header) {
  if (header.size() <= 5) return {};
  constexpr std::string_view prefix = "basic ";
  if (header.size() < prefix.size()) return {};
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Only the header side is lowered, so the prefix constant must stay lowercase. The cast
    // matters because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(header[i])) != prefix[i]) return {};
  }
  return std::string(header.substr(prefix.size()));
}

Result<std::pair<std::string, std::string>> DecodeBasicProxyAuthorization(std::string_view credentials) {
  auto plain = decodeBase64(credentials);
  if (!plain) return Fail(Error::New("illegal base64 data"));
  auto colon = plain->find(':');
  if (colon == std::string::npos) return Fail(Error::New("invalid login"));
  // Later colons stay in the password: "user:a:b" gives "user" and "a:b".
  return std::make_pair(plain->substr(0, colon), plain->substr(colon + 1));
}

}  // namespace vantorel::listener::http
