/*
 * Decodes JSON and YAML into the atomic flag and counter. Input is first converted into a plain
 * local value and stored only once that succeeded, so a failure leaves the holder as it was and a
 * concurrent reader never sees a half-done decode. Null is not an error: it resets to false or 0.
 * JSON text is parsed and passed to FromJSON, which shares its converters with the Boost.JSON
 * hooks at the end, so both routes accept the same values.
 */
#include "common/atomic/type.h"

#include <fmt/format.h>

namespace vantorel::atomic {

namespace detail {

Result<boost::json::value> ParseJSON(std::string_view data) {
  boost::system::error_code ec;
  // The overload with an error code reports bad text without throwing. The text must be exactly
  // one JSON value: empty, cut-off or trailing input is an error.
  boost::json::value v = boost::json::parse(data, ec);
  if (ec) return Fail(Error::New(fmt::format("json: {}", ec.message())));
  return v;
}

namespace {
const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}
}  // namespace

Error JSONKindError(const boost::json::value& v, std::string_view type) {
  if (v.is_number()) {
    // Boost.JSON writes doubles with an exponent (1.5 becomes 1.5E0), so they are formatted with
    // fmt to read naturally in the message.
    std::string num = v.is_double() ? fmt::format("{}", v.get_double()) : boost::json::serialize(v);
    return Error::New(fmt::format("json: cannot unmarshal number {} into value of type {}", num, type));
  }
  return Error::New(fmt::format("json: cannot unmarshal {} into value of type {}", kindName(v), type));
}

Error YAMLKindError(const YAML::Node& node, std::string_view type) {
  std::string text = node.IsScalar() ? node.Scalar() : "";
  const char* tag = node.IsScalar() ? "!!str" : node.IsSequence() ? "!!seq" : node.IsMap() ? "!!map" : "!!null";
  // yaml-cpp counts lines from 0, hence the + 1.
  return Error::New(
      fmt::format("yaml: line {}: cannot unmarshal {} `{}` into {}", node.Mark().line + 1, tag, text, type));
}

}  // namespace detail

namespace {

Result<bool> boolFromJSON(const boost::json::value& v) {
  if (v.is_null()) return false;
  if (!v.is_bool()) return Fail(detail::JSONKindError(v, "bool"));
  return v.get_bool();
}

Result<int64_t> int64FromJSON(const boost::json::value& v) {
  if (v.is_null()) return int64_t{0};
  if (v.is_int64()) return v.get_int64();
  // Boost.JSON parses integers above INT64_MAX as uint64, but a value built in code may hold a
  // small number in that kind, so the range decides, not the kind. A double is refused even when
  // whole, such as 1e3.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.get_uint64());
  return Fail(detail::JSONKindError(v, "int64"));
}

}  // namespace

Result<> Bool::FromJSON(const boost::json::value& v) {
  auto b = boolFromJSON(v);
  if (!b) return Fail(b.error());
  Store(*b);
  return {};
}

Result<> Bool::UnmarshalJSON(std::string_view data) {
  auto v = detail::ParseJSON(data);
  if (!v) return Fail(v.error());
  return FromJSON(*v);
}

Result<> Bool::UnmarshalYAML(const YAML::Node& node) {
  // IsDefined is asked first: for a key that isn't there, yaml-cpp throws when the node's type is
  // queried.
  if (!node.IsDefined() || node.IsNull()) {
    Store(false);
    return {};
  }
  bool b = false;
  // yaml-cpp's conversion also takes words such as yes, no, on and off, so YAML is more lenient
  // here than JSON.
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, b)) return Fail(detail::YAMLKindError(node, "bool"));
  Store(b);
  return {};
}

Result<> Int64::FromJSON(const boost::json::value& v) {
  auto i = int64FromJSON(v);
  if (!i) return Fail(i.error());
  Store(*i);
  return {};
}

Result<> Int64::UnmarshalJSON(std::string_view data) {
  auto v = detail::ParseJSON(data);
  if (!v) return Fail(v.error());
  return FromJSON(*v);
}

Result<> Int64::UnmarshalYAML(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) {
    Store(0);
    return {};
  }
  int64_t i = 0;
  if (!node.IsScalar() || !YAML::convert<int64_t>::decode(node, i)) return Fail(detail::YAMLKindError(node, "int64"));
  Store(i);
  return {};
}

boost::json::result<Bool> tag_invoke(boost::json::try_value_to_tag<Bool>, const boost::json::value& jv) {
  auto b = boolFromJSON(jv);
  // This interface carries only an error code, so the detailed message is dropped.
  if (!b) return boost::json::make_error_code(boost::json::error::not_bool);
  return Bool(*b);
}

boost::json::result<Int64> tag_invoke(boost::json::try_value_to_tag<Int64>, const boost::json::value& jv) {
  auto i = int64FromJSON(jv);
  // Also the code for numbers that don't fit, such as 1.5 or one above INT64_MAX.
  if (!i) return boost::json::make_error_code(boost::json::error::not_number);
  return Int64(*i);
}

}  // namespace vantorel::atomic
