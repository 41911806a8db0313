/*
 * Decodes Base64 in one pass by shifting six bits per symbol into an accumulator and taking a byte
 * out whenever eight are there. Two lookup tables built at compile time cover the alphabets, and
 * padding is checked by counting symbols within the current group of four.
 */
#include "adapter/convert/base64.h"

#include <array>

namespace vantorel::convert {

namespace {

constexpr std::array<int8_t, 256> table(bool urlSafe) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = urlSafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                 : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kStd = table(false);
constexpr auto kURL = table(true);

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view s, Base64Mode mode) {
  const auto& t = mode.urlSafe ? kURL : kStd;
  std::string out;
  out.reserve(s.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;    // symbols of the current quantum
  size_t pad = 0;  // '=' seen
  for (char ch : s) {
    if (mode.skipNewlines && (ch == '\n' || ch == '\r')) continue;
    if (ch == '=') {
      if (!mode.padded || n < 2) return std::nullopt;
      pad++;
      if (n + pad > 4) return std::nullopt;
      continue;
    }
    if (pad) return std::nullopt;  // data after padding
    int8_t v = t[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // For "aGk" the values are 26, 6 and 36: after two symbols 12 bits hold 'h' with 4 left over,
    // after the third 10 bits give 'i' and 2 are left unused.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
    n = (n + 1) % 4;
  }
  if (mode.padded) {
    if (pad ? n + pad != 4 : n != 0) return std::nullopt;
  } else if (n == 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace vantorel::convert
