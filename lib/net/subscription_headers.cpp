/*
 * Reads two response headers with different strictness. The quota reader cuts the text at each ";"
 * and turns a value it cannot read into 0, without throwing. The file name reader first splits the
 * header into parameters, minding quotes, then prefers filename* and throws FormatError when its
 * escapes or its UTF-8 are bad. The helpers look at views into the caller's text, while the
 * results are copies that may outlive it.
 */
#include "net/subscription_headers.h"

#include <charconv>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include "runtime/errors.h"

namespace vantorel::app::net {

namespace {

// Compared by hand because std::isspace is undefined for negative values, which bytes above 0x7F
// are where char is signed.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> decimal(std::string_view s) {
  s = trim(s);
  // from_chars takes "-" but not "+", so one "+" is removed here; the check for "-" after it keeps
  // "+-1" from reading as -1.
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "1.5" stops at the dot and gives none, as does a number too
  // big for 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Parameter {
  std::string name;
  std::optional<std::string> value;
};

// "value; name=token; name="quoted \" text"": the parameters after the first ";". Lenient: an
// unterminated quote runs to the end.
std::vector<Parameter> parameters(std::string_view s) {
  std::vector<Parameter> out;
  auto semi = s.find(';');
  if (semi == std::string_view::npos) return out;
  std::size_t i = semi + 1;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
    Parameter p{std::string(trim(s.substr(start, i - start))), std::nullopt};
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && isSpace(s[i])) ++i;
      std::string v;
      if (i < s.size() && s[i] == '"') {
        for (++i; i < s.size() && s[i] != '"'; ++i) {
          // A backslash takes the next character literally, so an escaped quote does not end the
          // value; a backslash at the very end is kept.
          if (s[i] == '\\' && i + 1 < s.size()) ++i;
          v += s[i];
        }
        if (i < s.size()) ++i;  // the closing quote
        while (i < s.size() && s[i] != ';') ++i;
      } else {
        std::size_t vs = i;
        while (i < s.size() && s[i] != ';') ++i;
        v = std::string(trim(s.substr(vs, i - vs)));
      }
      p.value = std::move(v);
    }
    if (i < s.size() && s[i] == ';') ++i;
    if (!p.name.empty()) out.push_back(std::move(p));
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecodeUtf8(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      bytes += s[i];
      continue;
    }
    // Both digits must lie inside the text, so "50%" fails. For "%20" they give 2 * 16 + 0 = 32, a
    // space.
    int hi = i + 2 < s.size() ? hexDigit(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) throw FormatError("bad percent escape in the file name of content-disposition");
    bytes += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Decoding serves only as a check; the raw bytes are returned. Stateless makes a character cut
  // off at the end an error, where a stateful decoder would wait for more input.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The decoder does its work when its result is converted to QString, so without this variable
  // hasError() would have nothing to report.
  QString text = utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  Q_UNUSED(text);
  if (utf8.hasError()) throw FormatError("malformed UTF-8 in the file name of content-disposition");
  return bytes;
}

}  // namespace

SubscriptionInfo parseSubscriptionUserinfo(std::optional<std::string_view> header) {
  SubscriptionInfo n;
  if (!header) return n;
  std::string_view rest = *header;
  while (true) {
    auto semi = rest.find(';');
    auto part = trim(rest.substr(0, semi));
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      auto key = part.substr(0, eq);
      auto value = part.substr(eq + 1);
      value = value.substr(0, value.find('='));  // "a=1=2" reads as a=1
      std::int64_t* slot = key == "upload"     ? &n.upload
                           : key == "download" ? &n.download
                           : key == "total"    ? &n.total
                           : key == "expire"   ? &n.expire
                                               : nullptr;
      // An unreadable value stores 0 and so wipes an earlier good one: "upload=1; upload=x" ends
      // as 0.
      if (slot) *slot = decimal(value).value_or(0);
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return n;
}

std::optional<std::string> filenameFromContentDisposition(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  auto params = parameters(*header);
  auto find = [&](std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> found;  // the last one, as a map of parameters would hold
    for (const auto& p : params)
      if (equalsNoCase(p.name, name) && p.value) found = p.value;
    return found;
  };
  if (auto star = find("filename*")) {
    // Only two adjacent apostrophes count, so "UTF-8'en'x" falls through to the plain filename.
    // The charset named before them is not looked at; the bytes must be UTF-8 in any case.
    auto sep = star->find("''");
    if (sep != std::string::npos) {
      std::string_view encoded = std::string_view(*star).substr(sep + 2);
      encoded = encoded.substr(0, encoded.find("''"));
      return percentDecodeUtf8(encoded);
    }
  }
  return find("filename");
}

}  // namespace vantorel::app::net
