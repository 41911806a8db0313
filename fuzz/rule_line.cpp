// Rule lines from profiles and rule sets: any text must end in a rule or a clear error, and a
// built rule must answer Match on a connection without a crash.

#include <cstdint>
#include <string_view>

#include "rules/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool needTarget : {true, false}) {
    auto p = vantorel::rules::ParseRulePayload(text, needTarget);
    auto r = vantorel::rules::ParseRule(p.kind, p.payload, p.target, p.params, nullptr);
    if (!r) continue;
    vantorel::constant::Metadata m;
    m.Host = "www.example.com";
    m.DstIP = vantorel::IPAddr::V4(0x0A000001);
    m.DstPort = 443;
    m.Process = "curl";
    m.ProcessPath = "/usr/bin/curl";
    (void)(*r)->Match(m, {});
    (void)(*r)->Payload();
  }
  return 0;
}
