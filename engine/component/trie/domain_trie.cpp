/*
 * Splits a name or pattern into lower-cased labels, kept in text order, after rejecting malformed
 * text. White space is tested on the first and last characters only, so a space inside a label
 * passes.
 */
#include "component/trie/domain_trie.h"

#include "component/wildcard/wildcard.h"

namespace vantorel::trie {

namespace {

// Unicode white space (the characters a domain must not begin or end with).
bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Needs non-empty text. Four-byte, truncated or stray sequences give 0xFFFD, which isSpace does
// not match.
char32_t firstRune(std::string_view s) {
  auto b = uint8_t(s[0]);
  if (b < 0x80) return b;
  if ((b & 0xE0) == 0xC0 && s.size() >= 2) return char32_t(((b & 0x1F) << 6) | (uint8_t(s[1]) & 0x3F));
  if ((b & 0xF0) == 0xE0 && s.size() >= 3) {
    return char32_t(((b & 0x0F) << 12) | ((uint8_t(s[1]) & 0x3F) << 6) | (uint8_t(s[2]) & 0x3F));
  }
  return 0xFFFD;
}

char32_t lastRune(std::string_view s) {
  size_t i = s.size() - 1;
  // Steps back over at most three continuation bytes: for "a" then E3 80 80, i goes from 3 to 1
  // and the result is 0x3000.
  size_t stop = s.size() >= 4 ? s.size() - 4 : 0;
  while (i > stop && (uint8_t(s[i]) & 0xC0) == 0x80) --i;
  return firstRune(s.substr(i));
}

}  // namespace

const Error& ErrInvalidDomain() {
  // Never destroyed, so the reference stays valid during static destruction.
  static const Error& e = *new Error(Error::New("invalid domain"));
  return e;
}

bool ValidAndSplitDomain(std::string_view domain, std::vector<std::string>& labels) {
  labels.clear();
  // Must come first: firstRune and lastRune index into the text.
  if (domain.empty() || domain.back() == '.') return false;
  if (isSpace(firstRune(domain)) || isSpace(lastRune(domain))) return false;
  std::string lower = wildcard::IsLowerASCII(domain) ? std::string(domain) : wildcard::ToLower(domain);
  std::string_view rest = lower;
  for (;;) {
    auto dot = rest.find('.');
    labels.emplace_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() == 1) return !labels[0].empty();
  // Starts at 1 because ".example.com" has an empty first label; "a..b" fails here.
  for (size_t i = 1; i < labels.size(); ++i) {
    if (labels[i].empty()) {
      labels.clear();
      return false;
    }
  }
  return true;
}

}  // namespace vantorel::trie
