#include "common/collections/ordered_map.h"

#include "common/text/strings.h"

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
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      // A JSON text is UTF-8 (and a WebSocket text frame must be: browsers drop the stream at
      // the first bad byte), so a byte that begins no character becomes U+FFFD.
      auto [r, width] = text::DecodeRune(raw, i);
      if (r < 0) {
        out += "\\ufffd";
      } else if (r == 0x2028 || r == 0x2029) {
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(raw, i, width);
      }
      i += width - 1;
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
    // An explicit null counts as a scalar.
    case YAML::NodeType::Null: return 8;
    case YAML::NodeType::Undefined: return 0;
  }
  return 0;
}

}  // namespace vantorel::collections::detail
