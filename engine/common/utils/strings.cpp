#include "common/utils/strings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

namespace vantorel::utils {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The pattern's \s: blank, tab, new line, form feed, carriage return.
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A whole decimal integer with an optional sign that fits 64 bits.
bool parseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    // A coarse bound that only keeps v from wrapping: v is at most 922337203685477580 here, so v *
    // 10 + 9 still fits 64 unsigned bits. The exact limit depends on the sign and is checked after
    // the loop.
    if (v > (uint64_t(1) << 63) / 10) return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (neg ? v > (uint64_t(1) << 63) : v > uint64_t(INT64_MAX)) return false;
  // Negating in unsigned arithmetic lets a magnitude of 2^63 become INT64_MIN without signed
  // overflow.
  out = neg ? int64_t(0 - v) : int64_t(v);
  return true;
}

// ^(\d+)\s*([KMGT]?)([Bb])ps$
uint64_t parseBps(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == 0) return 0;
  std::string_view digits = s.substr(0, i);
  while (i < s.size() && isPatternSpace(s[i])) ++i;
  uint64_t mul = 1;
  if (i < s.size()) {
    switch (s[i]) {
      case 'K':
        mul = 1000ull;
        ++i;
        break;
      case 'M':
        mul = 1000000ull;
        ++i;
        break;
      case 'G':
        mul = 1000000000ull;
        ++i;
        break;
      case 'T':
        mul = 1000000000000ull;
        ++i;
        break;
      default: break;
    }
  }
  if (i >= s.size() || (s[i] != 'B' && s[i] != 'b')) return 0;
  bool bits = s[i] == 'b';
  if (s.substr(i + 1) != "ps") return 0;
  uint64_t n = 0;
  for (char c : digits) {
    if (n > (UINT64_MAX - uint64_t(c - '0')) / 10) return 0;  // too large to be a bandwidth
    n = n * 10 + uint64_t(c - '0');
  }
  if (n != 0 && mul > UINT64_MAX / n) return 0;
  n *= mul;
  return bits ? n / 8 : n;
}

// A real number in the default text form: the shortest digits that read back exactly, in
// exponent form when the decimal exponent is below -4 or at least 6 ("1e+06", "0.0001").
std::string formatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, size_t(sci.ptr - buf));
  // The scientific form is printed first because its exponent picks the layout: 1000000.0 has
  // exponent 6 and stays "1e+06", while 123456.0 has 5 and is printed again as "123456".
  int exp = std::atoi(std::string(s.substr(s.find('e') + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, size_t(fixed.ptr - buf));
}

std::string format(const structure::Value& v) {
  using structure::ValueKind;
  switch (v.Kind()) {
    case ValueKind::Null: return "<nil>";
    case ValueKind::Bool: return *v.If<bool>() ? "true" : "false";
    case ValueKind::Int: return std::to_string(*v.If<int64_t>());
    case ValueKind::Uint: return std::to_string(*v.If<uint64_t>());
    case ValueKind::Float: return formatFloat(*v.If<double>());
    case ValueKind::String: return *v.If<std::string>();
    case ValueKind::List: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : *v.If<structure::Value::List>()) {
        if (!first) out += ' ';
        first = false;
        out += format(e);
      }
      return out + "]";
    }
    case ValueKind::Map: {
      // Maps print with their keys sorted.
      std::map<std::string, std::string> sorted;
      for (const auto& [k, e] : *v.If<structure::Value::Map>()) sorted[k] = format(e);
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + e;
      }
      return out + "]";
    }
  }
  return {};
}

}  // namespace

uint64_t StringToBps(std::string_view s) {
  if (s.empty()) return 0;
  int64_t n = 0;
  // "100" becomes "100 Mbps" and gives 12500000. Formatting the parsed number drops a plus sign,
  // so "+8" works, while "-5" keeps its minus and parseBps returns 0.
  if (parseInt(s, n)) return parseBps(fmt::format("{} Mbps", n));
  return parseBps(s);
}

const Error& ErrValueFormat() {
  static const Error& e = *new Error(Error::New("value format error, must be string or array"));
  return e;
}

Result<std::vector<std::string>> ToStringSlice(const structure::Value& v) {
  if (const auto* list = v.If<structure::Value::List>()) {
    std::vector<std::string> out;
    out.reserve(list->size());
    for (const auto& e : *list) out.push_back(format(e));
    return out;
  }
  // A string becomes one element as it stands, with no splitting at commas or blanks.
  if (const auto* s = v.If<std::string>()) return std::vector<std::string>{*s};
  return Fail(ErrValueFormat());
}

}  // namespace vantorel::utils
