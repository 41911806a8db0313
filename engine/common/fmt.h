#pragma once
// The base of the formatters that print a value by its name ("{}" of an enum, an error). Its one
// function is compiled in common/fmt.cpp, so headers that declare such formatters need only
// fmt/core.h, not the whole of fmt/format.h.

#include <string_view>

#include <fmt/core.h>

namespace vantorel {

struct NameFormatter : fmt::formatter<std::string_view> {
  // Writes name under the parsed width, fill and alignment, as a string would be.
  fmt::format_context::iterator FormatName(std::string_view name, fmt::format_context& ctx) const;
};

}  // namespace vantorel
