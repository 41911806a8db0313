/*
 * Holds the failure side of the JSON readers: typeError words the message and throws, and asObject
 * uses it to reject whatever is not an object.
 */
#include "model/json_io.h"

namespace vantorel::app::json {

namespace {
std::string_view kindName(const value* v) {
  // A null pointer means the key is absent, which the message keeps apart from a key holding null.
  if (!v) return "nothing";
  switch (v->kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "a boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "a number";
    case boost::json::kind::string: return "a text";
    case boost::json::kind::array: return "a list";
    case boost::json::kind::object: return "an object";
  }
  return "a value";
}
}  // namespace

void typeError(std::string_view key, std::string_view expected, const value* got) {
  throw TypeError("\"" + std::string(key) + "\": expected " + std::string(expected) + ", got " +
                  std::string(kindName(got)));
}

// The result refers into v, so it must not outlive it.
const boost::json::object& asObject(const value& v, std::string_view what) {
  const auto* o = v.if_object();
  if (!o) typeError(what, "an object", &v);
  return *o;
}

}  // namespace vantorel::app::json
