// Binary rule sets from downloaded providers: the zstd container with its header and bodies. Any
// bytes must end in a filled set or a clear error; decompression is bounded.

#include <cstdint>
#include <string_view>

#include "rules/provider/strategy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorel;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (auto behavior : {rules::provider::RuleBehavior::Domain, rules::provider::RuleBehavior::IPCIDR}) {
    auto s = rules::provider::NewStrategy(behavior, {});
    if (rules::provider::RulesMrsParse(bytes, *s, 1 << 20)) {
      constant::Metadata m;
      m.Host = "www.example.com";
      m.DstIP = IPAddr::V4(0x0A000001);
      (void)s->Match(m, {});
      (void)s->Count();
    }
  }
  return 0;
}
