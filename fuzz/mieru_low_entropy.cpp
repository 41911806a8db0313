// A received mieru low-entropy payload: the first 8 bytes give mode, rotation, half-mask and the
// extracted length as the metadata would; the rest is the encoded body. An accepted body must
// encode back to the same bytes with the padding bit it carried.
#include <algorithm>
#include <cstdint>
#include <span>

#include "protocol/mieru/crypto.h"

using namespace vantorel::protocol::mieru;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  int mode = data[0] % 6;
  uint8_t rotation = data[1];
  uint32_t half = (uint32_t(data[2]) << 24) | (uint32_t(data[3]) << 16) | (uint32_t(data[4]) << 8) | data[5];
  size_t extracted = (size_t(data[6]) << 8) | data[7];
  std::span<const uint8_t> body(data + 8, size - 8);
  auto out = LowEntropyDecode(mode, half, rotation, extracted, body);
  if (!out) return 0;
  if (out->size() != extracted) __builtin_trap();
  for (int pad = 0; pad < 2; pad++) {
    auto again = LowEntropyEncode(LowEntropyParams{mode, half, rotation, pad}, *out);
    if (!again) __builtin_trap();
    if (std::equal(again->begin(), again->end(), body.begin(), body.end())) return 0;
  }
  __builtin_trap();
}
