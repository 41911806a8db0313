// The KCP tunnel's datagram input on arbitrary bytes: the first byte picks the packet cipher
// ("none" or "aes"), the rest is the datagram. What opens must lie inside the datagram, after the
// nonce and checksum; what fails is dropped.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/kcptun/crypt.h"

using namespace vantorel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto key = kcptun::DeriveKey("k");
  static const auto none = *kcptun::NewPacketCrypt("none", key);
  static const auto aes = *kcptun::NewPacketCrypt("aes", key);
  auto& crypt = (data[0] & 1) ? *aes : *none;
  std::vector<uint8_t> in(data + 1, data + size);
  auto payload = crypt.Open(in);
  if (payload) {
    if (payload->data() != in.data() + kcptun::kCryptHeaderSize) __builtin_trap();
    if (payload->size() != in.size() - kcptun::kCryptHeaderSize) __builtin_trap();
  }
  return 0;
}
