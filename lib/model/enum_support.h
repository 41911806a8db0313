#pragma once
// What every generated enumeration shares: its tables (EnumInfo, specialised in model/enums.h) and
// the JSON reader's failures, whose texts callers and tests compare exactly.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace vantorel::app {

template <class E>
struct EnumInfo;  // name, values, names, jsonTexts: one specialisation per enumeration

namespace detail {
// ArgumentError "A value must be provided. Supported values: a, b".
[[noreturn]] void throwEnumMissing(std::span<const std::string_view> texts);
// ArgumentError "`x` is not one of the supported values: a, b" (a non-text value shown as JSON).
[[noreturn]] void throwEnumUnknown(const boost::json::value& v, std::span<const std::string_view> texts);
}  // namespace detail

template <class E>
std::span<const E> enumValues() {
  return EnumInfo<E>::values;
}

template <class E>
std::optional<E> enumFromName(std::string_view name) {
  const auto& names = EnumInfo<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return EnumInfo<E>::values[i];
  return std::nullopt;
}

// Reads a JSON text through the enumeration's table; nullptr or null counts as missing.
template <class E>
E enumFromJson(const boost::json::value* v) {
  const auto& texts = EnumInfo<E>::jsonTexts;
  if (!v || v->is_null()) detail::throwEnumMissing(texts);
  if (const auto* s = v->if_string()) {
    std::string_view text(*s);
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (texts[i] == text) return EnumInfo<E>::values[i];
  }
  detail::throwEnumUnknown(*v, texts);
}

// Like enumFromJson, but a missing value gives the fallback (an unknown text still fails).
template <class E>
E enumFromJsonOr(const boost::json::value* v, E fallback) {
  if (!v || v->is_null()) return fallback;
  return enumFromJson<E>(v);
}

}  // namespace vantorel::app
