/*
 * Parses through Boost.JSON's error-code overload, so a syntax error surfaces as the app's
 * FormatError rather than a Boost exception, and parseObject adds its object check on top.
 */
#include "core/json_text.h"

#include <string>

#include <boost/json/parse.hpp>

#include "runtime/errors.h"

namespace vantorel::app::core {

boost::json::value parseJson(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) throw FormatError("not JSON: " + ec.message());
  return v;
}

boost::json::object parseObject(std::string_view text) {
  auto v = parseJson(text);
  if (!v.is_object()) throw TypeError("not a JSON object");
  return std::move(v.get_object());
}

}  // namespace vantorel::app::core
