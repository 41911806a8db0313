#pragma once
// printf-style formatting as the engine's fixed texts are written ("[%s] %s --> %s match %s"),
// lenient the way log texts need: %v and %w take any value, %s also formats numbers, a verb that
// does not fit its value falls back to the value's default form, and missing or extra values are
// marked in the text instead of failing. Error values format as their message.

#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "common/error.h"

namespace vantorel::text {

namespace detail {
std::string VSprintf(std::string_view format, size_t nargs, fmt::format_args args);
}  // namespace detail

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return detail::VSprintf(format, sizeof...(Args), fmt::make_format_args(vantorel::detail::PrintfArg(args)...));
}

}  // namespace vantorel::text

namespace vantorel::text {

// Joins values in their default forms, putting a space between two neighbours only when neither
// is a text: Sprint("a", 1, 2) is "a1 2".
template <class... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  bool prevText = false;
  bool first = true;
  auto one = [&](const auto& a) {
    constexpr bool isText = std::is_convertible_v<decltype(a), std::string_view>;
    if (!first && !isText && !prevText) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", vantorel::detail::PrintfArg(a));
    prevText = isText;
    first = false;
  };
  (one(args), ...);
  (void)one;  // unused when there are no values
  return out;
}

}  // namespace vantorel::text
