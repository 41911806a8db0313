/*
 * Builds the messages for enumeration values that are missing or unknown and throws them as
 * ArgumentError, with the accepted texts listed in table order.
 */
#include "model/enum_support.h"

#include <boost/json/serialize.hpp>

#include "runtime/errors.h"

namespace vantorel::app::detail {
namespace {
std::string joined(std::span<const std::string_view> texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += texts[i];
  }
  return out;
}
}  // namespace

void throwEnumMissing(std::span<const std::string_view> texts) {
  throw ArgumentError("A value must be provided. Supported values: " + joined(texts));
}

void throwEnumUnknown(const boost::json::value& v, std::span<const std::string_view> texts) {
  // A text is taken as it is, because serialize would put JSON quotes around it; the number 3
  // becomes `3`.
  std::string shown = v.is_string() ? std::string(v.get_string()) : boost::json::serialize(v);
  throw ArgumentError("`" + shown + "` is not one of the supported values: " + joined(texts));
}

}  // namespace vantorel::app::detail
