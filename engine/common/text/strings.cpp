#include "common/text/strings.h"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace vantorel::text {

namespace {

// Writes the fraction of v with prec digits into the back of out (built in reverse), leaving out
// trailing zeros and the point when all are zero; returns v without the fraction.
uint64_t putFrac(std::string& rev, uint64_t v, int prec) {
  // Turns on at the first non-zero digit from the right and stays on, so inner zeros are kept.
  // With v = 1100 and prec = 3 the digits are 0, 0, 1: "1" and "." are written and 1 is returned,
  // which later reads "1.1".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

// Appends the digits lowest first. Zero is handled apart because the loop would write nothing for
// it.
void putInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negate in unsigned arithmetic so the most negative value works too.
  uint64_t u = neg ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  std::string rev;
  // Below one second a single unit is used, and prec is the number of decimal places between it
  // and a nanosecond. From one second up, the units are chained: 90s builds "s03m1", which
  // reverses to "1m30s".
  if (u < 1'000'000'000ULL) {
    int prec;
    rev.push_back('s');
    if (u < 1'000ULL) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1'000'000ULL) {
      prec = 3;
      rev += "\xb5\xc2";  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = putFrac(rev, u, prec);
    putInt(rev, u);
  } else {
    rev.push_back('s');
    u = putFrac(rev, u, 9);
    putInt(rev, u % 60);
    u /= 60;
    // A larger unit appears only when something is left for it, but the smaller ones then stay
    // even at zero: 60s is "1m0s".
    if (u > 0) {
      rev.push_back('m');
      putInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        // Hours are the largest unit and are not reduced, so they can run far past 24.
        putInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

namespace {

enum class Frac { None, Trimmed, Fixed };

std::string formatRFC3339(std::chrono::system_clock::time_point t, bool utc, Frac frac) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder. For
  // -250 ms, secs is 0 and nanos is -250,000,000; the step makes them -1 and 750,000,000.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The _r forms fill the local tm instead of a shared static one, so concurrent calls do not
  // overwrite each other.
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  std::string out;
  out.reserve(36);
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
  if (frac == Frac::Fixed || (frac == Frac::Trimmed && nanos != 0)) {
    fmt::format_to(it, ".{:09}", nanos);
    // nanos is not zero here, so the trimming stops at a digit before it reaches the point:
    // ".120000000" becomes ".12".
    if (frac == Frac::Trimmed) {
      while (out.back() == '0') out.pop_back();
    }
  }
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is taken before off is made positive, so the divisions work on a plain magnitude.
    // An offset of 19,800 seconds gives 5 hours and 330 % 60 = 30 minutes, "+05:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    fmt::format_to(it, "{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool utc) {
  return formatRFC3339(t, utc, Frac::None);
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc) {
  return formatRFC3339(t, utc, Frac::Trimmed);
}

std::string FormatRFC3339NanoFixed(std::chrono::system_clock::time_point t, bool utc) {
  return formatRFC3339(t, utc, Frac::Fixed);
}

std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {-1, 1};
    int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

namespace {

// Printable outside ASCII: everything but control, format, separator (other than the ASCII
// space), private-use and noncharacter code points. Unassigned code points count as printable.
bool isPrintNonASCII(int32_t r) {
  struct Range {
    int32_t lo, hi;
  };
  static constexpr Range kNonPrint[] = {
      {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},    {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},    {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},  {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const auto& rg : kNonPrint)
    if (r >= rg.lo && r <= rg.hi) return false;
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Plain printable ASCII is copied in runs.
    size_t run = i;
    while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7F && s[run] != '"' && s[run] != '\\') ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    auto [r, width] = DecodeRune(s, i);
    if (r < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      i += width;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x20 && r < 0x7F) {
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x80 && isPrintNonASCII(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += "\\x";
            out.push_back(kHex[r >> 4]);
            out.push_back(kHex[r & 0xF]);
          } else {
            int digits = r < 0x10000 ? 4 : 8;
            out += digits == 4 ? "\\u" : "\\U";
            for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(r >> (4 * k)) & 0xF]);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

bool EnvBool(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return false;
  return ParseBool(v).value_or(false);
}

std::string_view StripBOM(std::string_view s) { return s.starts_with("\xEF\xBB\xBF") ? s.substr(3) : s; }

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  // Empty or all-blank text ends here, so the search from the back below is sure to find a byte.
  // For " a b ", b is 1 and the last hit is 3, which gives a length of 3.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    size_t i = s.find(sep);
    // Without a further separator i is npos and substr takes the whole rest, so the last piece is
    // stored before the loop ends: "a,," gives "a", "" and "".
    parts.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return parts;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    // Only s is lowered, so an upper-case letter in prefix can never match. The cast matters
    // because tolower is undefined for negative values other than EOF.
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // Works on bytes and ignores the locale, so multi-byte UTF-8 passes through unchanged.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace vantorel::text
