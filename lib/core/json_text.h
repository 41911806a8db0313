#pragma once
// Decoding the JSON texts of the core's replies.
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vantorel::app::core {

// The text as JSON, or FormatError with the parser's message.
boost::json::value parseJson(std::string_view text);
// The text as a JSON object; TypeError when it is another value.
boost::json::object parseObject(std::string_view text);

}  // namespace vantorel::app::core
