#pragma once
// Matching a locale name against the locales that have messages: the name itself, then its
// canonical form, its language, the deprecated-code partners of those, then "fallback".
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::app::i18n {

// "C" -> "en_ISO"; "en-us" -> "en_US", "zh_cn" -> "zh_CN"; "zh_Hans_CN" and names of four
// characters or fewer stay as they are.
std::string canonicalLocaleName(std::string_view name);

// The lower-cased language before the separator ("en_US" -> "en"); a name without one is
// lower-cased when shorter than four characters, else kept.
std::string languagePart(std::string_view name);

// iw/he, fil/tl, id/in, no/nb swapped for their partner, each way; any other name is kept.
std::string swapDeprecatedLanguage(std::string_view name);

// The first candidate of name that isKnown accepts, or none.
std::optional<std::string> matchLocale(std::string_view name, const std::function<bool(const std::string&)>& isKnown);

}  // namespace vantorel::app::i18n
