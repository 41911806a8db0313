#include "component/wildcard/wildcard.h"

#include <locale.h>
#include <clocale>
#include <cwctype>

namespace vantorel::wildcard {

namespace {

// Only the latest star is retried, because an earlier star's shortest match leaves the most room
// for the rest. With a*b*c and aXbYbZc the second star first covers nothing, then grows to YbZ
// until c fits.
bool matchByString(std::string_view pattern, std::string_view name) {
  size_t t = 0, p = 0;
  size_t star = std::string_view::npos, starT = 0;
  while (t < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      starT = t;
      continue;
    }
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[t])) {
      ++p;
      ++t;
      continue;
    }
    if (star == std::string_view::npos) return false;
    // Let the last star cover one more byte and retry after it.
    t = ++starT;
    p = star + 1;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Full Unicode case tables come from the C library's UTF-8 locale; without one only ASCII folds.
locale_t utf8Locale() {
  // Created once on first use and kept for the life of the process; a null result is kept too.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", locale_t(0));
    return l;
  }();
  return loc;
}

char32_t lowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (auto l = utf8Locale()) return char32_t(towlower_l(wint_t(c), l));
  return c;
}

char32_t upperRune(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (auto l = utf8Locale()) return char32_t(towupper_l(wint_t(c), l));
  return c;
}

// Decodes one UTF-8 sequence at s[i]; on invalid input returns the single byte with len 1 and
// valid = false.
struct Rune {
  char32_t c;
  size_t len;
  bool valid;
};

Rune decode(std::string_view s, size_t i) {
  auto b = uint8_t(s[i]);
  if (b < 0x80) return {b, 1, true};
  size_t n = 0;
  char32_t c = 0, min = 0;
  if ((b & 0xE0) == 0xC0)
    n = 2, c = b & 0x1F, min = 0x80;
  else if ((b & 0xF0) == 0xE0)
    n = 3, c = b & 0x0F, min = 0x800;
  else if ((b & 0xF8) == 0xF0)
    n = 4, c = b & 0x07, min = 0x10000;
  else
    return {b, 1, false};
  if (i + n > s.size()) return {b, 1, false};
  for (size_t k = 1; k < n; ++k) {
    auto cb = uint8_t(s[i + k]);
    if ((cb & 0xC0) != 0x80) return {b, 1, false};
    c = (c << 6) | (cb & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {b, 1, false};
  return {c, n, true};
}

void encode(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool Match(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern == "*" || pattern == name) return true;
  return matchByString(pattern, name);
}

bool IsLowerASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  // Lowering can change a character's encoded length, so the input size is only a first guess.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto r = decode(s, i);
    if (!r.valid) {
      out += s[i];
    } else {
      encode(out, lowerRune(r.c));
    }
    i += r.len;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ra = decode(a, i), rb = decode(b, j);
    // An invalid byte E9 and a valid é both carry the value 0xE9, so validity has to be compared
    // first.
    if (ra.valid != rb.valid) return false;
    if (!ra.valid) {
      // Both mappings are tried because some letters share only one: with the Unicode tables σ and
      // final ς differ in lower case but both have Σ as upper case.
      if (a[i] != b[j]) return false;
    } else if (ra.c != rb.c && lowerRune(ra.c) != lowerRune(rb.c) && upperRune(ra.c) != upperRune(rb.c)) {
      return false;
    }
    i += ra.len;
    j += rb.len;
  }
  return i == a.size() && j == b.size();
}

}  // namespace vantorel::wildcard
