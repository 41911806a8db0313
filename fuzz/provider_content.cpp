// Subscription content: bytes (a YAML document with `proxies`, or share links, plain or base64)
// through the provider's parser with a filter, an exclusion and a renaming override; the same
// bytes as a "subscription-userinfo" header. Any input must end in proxies or a clear error.

#include <cstdint>
#include <string_view>

#include "adapter/convert/converter.h"
#include "adapter/provider/parser.h"
#include "adapter/provider/subscription_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorel;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const provider::ProxiesParserPtr parser = [] {
    provider::OverrideSchema o;
    o.ProxyName.push_back({"(\\w+)-(\\d+)", "$2 ${1}"});
    o.AdditionalSuffix = " *";
    return *provider::NewProxiesParser("fuzz", nullptr, "", "^skip", "", "", o);
  }();
  auto proxies = parser->Parse(in);
  if (proxies && proxies->empty()) __builtin_trap();  // an empty success is never given
  (void)convert::TryDecodeBase64(in);
  (void)provider::NewSubscriptionInfo(in);
  return 0;
}
