#include "common/collections/ordered_map.h"

namespace vantorel::collections::detail {

size_t FirstJSONByte(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r')) ++i;
  return i;
}

std::string EncodeJSONValue(const boost::json::value& v) {
  // Outside strings the serialized text has none of these bytes, so escaping them everywhere is
  // the same as escaping them inside strings.
  std::string raw = boost::json::serialize(v);
  std::string out;
  out.reserve(raw.size() + 1);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

int YAMLKindNumber(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return 2;
    case YAML::NodeType::Map: return 4;
    case YAML::NodeType::Scalar:
    case YAML::NodeType::Null: return 8;
    case YAML::NodeType::Undefined: return 0;
  }
  return 0;
}

}  // namespace vantorel::collections::detail
