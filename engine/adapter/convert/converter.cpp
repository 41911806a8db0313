#include "adapter/convert/converter.h"

#include "adapter/convert/base64.h"
#include "adapter/convert/link.h"
#include "adapter/registry.h"
#include "common/text/strings.h"

namespace vantorel::convert {

using structure::Value;

namespace {

// Each kind's parser is registered by its protocol under the link's scheme.
void convertLine(Names& names, std::string_view line, std::vector<Value>& out) {
  size_t sep = line.find("://");
  std::string scheme = Lower(line.substr(0, sep));
  if (LinkParser parse = adapter::Protocols().FindLink(scheme)) parse(names, line, out);
}

}  // namespace

Result<std::string> TryDecodeBase64(std::string_view s) {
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
