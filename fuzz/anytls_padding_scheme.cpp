// Padding schemes a server announces: parsed, and every packet's sizes drawn within their bounds.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/anytls/padding.h"

using namespace vantorel::anytls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = padding::NewPaddingFactory(std::as_bytes(std::span(data, size)));
  if (!f) return 0;
  for (uint32_t n = 0; n < 16; ++n) {
    auto sizes = f->GenerateRecordPayloadSizes(n);
    if (sizes.size() > padding::kMaxItems) std::abort();
    for (int s : sizes) {
      if (s != padding::CheckMark && (s <= 0 || s > padding::kMaxSize)) std::abort();
    }
  }
  return 0;
}
