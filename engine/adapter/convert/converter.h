#pragma once
// Share links to proxy entries: a subscription body that is not a YAML document is a list of
// links, one per line, often base64-encoded as a whole. Each usable link becomes one proxy entry
// with the keys a YAML `proxies` entry has; each scheme's parser comes from the protocol registry.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/structure/value.h"

namespace vantorel::convert {

// The entries of every usable line, in line order; "convert v2ray subscribe error: format
// invalid" when none converts.
Result<std::vector<structure::Value>> ConvertsV2Ray(std::string_view data);

// Strict base64 (standard then URL-safe alphabet; padded when the length is a multiple of 4);
// "invalid base64-encoded string" otherwise.
Result<std::string> TryDecodeBase64(std::string_view s);

}  // namespace vantorel::convert
