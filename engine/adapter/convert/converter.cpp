#include "adapter/convert/converter.h"

#include <algorithm>

#include "adapter/convert/base64.h"
#include "adapter/convert/link.h"
#include "adapter/registry.h"
#include "common/text/strings.h"

namespace vantorel::convert {

using structure::Value;

namespace {

// A port the entry's decoding takes: a number, or a text of digits; or a port range instead.
bool usablePort(const Value& entry) {
  const Value* port = entry.Get("port");
  if (!port) return entry.Get("port-range") != nullptr;
  if (const auto* text = port->If<std::string>())
    return !text->empty() && std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; });
  return port->Kind() == structure::ValueKind::Int || port->Kind() == structure::ValueKind::Uint ||
         port->Kind() == structure::ValueKind::Float;
}

// Each kind's parser is registered by its protocol under the link's scheme. An entry without a
// usable port (a trojan:// link without one, a base64 host that decoded into something else) is
// dropped like any other unusable line: built with the others, it would fail the whole list.
void convertLine(Names& names, std::string_view line, std::vector<Value>& out) {
  size_t sep = line.find("://");
  std::string scheme = Lower(line.substr(0, sep));
  LinkParser parse = adapter::Protocols().FindLink(scheme);
  if (!parse) return;
  auto from = static_cast<std::ptrdiff_t>(out.size());
  parse(names, line, out);
  out.erase(std::remove_if(out.begin() + from, out.end(), [](const Value& e) { return !usablePort(e); }), out.end());
}

}  // namespace

Result<std::string> TryDecodeBase64(std::string_view s) {
  // "aGk=" has length 4 and is read as padded, "aGk" as unpadded.
  const bool padded = s.size() % 4 == 0;
  if (auto d = DecodeBase64(s, {.urlSafe = false, .padded = padded})) return *d;
  if (auto d = DecodeBase64(s, {.urlSafe = true, .padded = padded})) return *d;
  static const Error& e = *new Error(Error::New("invalid base64-encoded string"));
  return Fail(e);
}

Result<std::vector<Value>> ConvertsV2Ray(std::string_view data) {
  data = text::StripBOM(data);
  std::string text;
  if (auto d = DecodeBase64Lenient(data)) {
    text = std::string(text::StripBOM(*d));
  } else {
    text = std::string(data);
  }
  Names names;
  std::vector<Value> out;
  auto lines = text::Split(text, '\n');
  out.reserve(lines.size());
  for (auto& line : lines) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (line.empty() || line.find("://") == std::string::npos) continue;
    convertLine(names, line, out);
  }
  if (out.empty()) {
    static const Error& e = *new Error(Error::New("convert v2ray subscribe error: format invalid"));
    return Fail(e);
  }
  return out;
}

}  // namespace vantorel::convert
