#include "i18n/locale_match.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace vantorel::app::i18n {
namespace {

bool isSeparator(char c) { return c == '-' || c == '_'; }

// Where the language ends: the separator at position 2, or failing that at 3.
std::optional<size_t> separatorAt(std::string_view name) {
  // Size is checked before indexing, so short names are safe to probe. "fil-ph" fails at 2 and is
  // split at 3.
  for (size_t i : {size_t{2}, size_t{3}}) {
    if (name.size() > i && isSeparator(name[i])) return i;
  }
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values other than EOF, which a plain
  // char may hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string canonicalLocaleName(std::string_view name) {
  if (name == "C") return "en_ISO";
  if (name.size() <= 4) return std::string(name);
  auto sep = separatorAt(name);
  if (!sep) return std::string(name);
  std::string_view region = name.substr(*sep + 1);
  std::string out(name.substr(0, *sep));
  out += '_';
  // Region is everything after the first separator: "gb" becomes "GB", while "Hans_CN" has seven
  // characters and keeps its case.
  out += region.size() < 4 ? upper(region) : std::string(region);
  return out;
}

std::string languagePart(std::string_view name) {
  if (name.size() < 2) return std::string(name);
  if (auto sep = separatorAt(name)) return lower(name.substr(0, *sep));
  return name.size() < 4 ? lower(name) : std::string(name);
}

std::string swapDeprecatedLanguage(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> pairs{
      {{"iw", "he"}, {"fil", "tl"}, {"id", "in"}, {"no", "nb"}}};
  for (auto [a, b] : pairs) {
    // Whole names are compared, so "he_IL" is not swapped, but its language part "he" is.
    if (name == a) return std::string(b);
    if (name == b) return std::string(a);
  }
  return std::string(name);
}

std::optional<std::string> matchLocale(std::string_view name, const std::function<bool(const std::string&)>& isKnown) {
  std::string canonical = canonicalLocaleName(name);
  std::string language = languagePart(name);
  const std::string candidates[] = {
      std::string(name),
      canonical,
      language,
      swapDeprecatedLanguage(name),
      swapDeprecatedLanguage(language),
      swapDeprecatedLanguage(canonical),
      "fallback",
  };
  for (const auto& c : candidates) {
    if (isKnown(c)) return c;
  }
  return std::nullopt;
}

}  // namespace vantorel::app::i18n
