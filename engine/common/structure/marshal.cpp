/*
 * Supplies the untemplated steps of the JSON writer: byte lists to padded Base64, the error for
 * non-finite reals, and the reading of json tags.
 */
#include "common/structure/marshal.h"

namespace vantorel::structure::detail {

std::string encodeBase64(const uint8_t* data, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per started group of three bytes: n = 5 gives 7 / 3 * 4 = 8.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One byte left gives two characters and "==", two give three and "=": bytes 104, 105 become
  // "aGk=".
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Error unsupportedFloat(double d) { return Error::New(fmt::format("json: unsupported value: {}", d)); }

JSONTag jsonTag(std::string_view tags, std::string_view member) {
  std::string tag = LookupTag(tags, "json");
  JSONTag out;
  // Only a bare "-" skips the field; "-,omitempty" yields the key "-".
  if (tag == "-") {
    out.skip = true;
    return out;
  }
  std::string_view rest = tag;
  size_t comma = rest.find(',');
  out.key = std::string(rest.substr(0, comma));
  while (comma != std::string_view::npos) {
    rest.remove_prefix(comma + 1);
    comma = rest.find(',');
    if (rest.substr(0, comma) == "omitempty") out.omitEmpty = true;
  }
  // Covers both a missing tag and one with flags only, such as ",omitempty".
  if (out.key.empty()) out.key = FieldName(member);
  return out;
}

}  // namespace vantorel::structure::detail
