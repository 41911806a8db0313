/*
 * Hands the name to the inherited string_view formatter, which holds the parsed spec.
 */
#include "common/fmt.h"

#include <fmt/format.h>

namespace vantorel {

fmt::format_context::iterator NameFormatter::FormatName(std::string_view name, fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(name, ctx);
}

}  // namespace vantorel
