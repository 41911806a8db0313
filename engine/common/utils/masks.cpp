#include "common/utils/masks.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace vantorel::utils {

namespace {

struct RandomPool {
  static constexpr size_t kSize = 4096;
  std::array<std::byte, kSize> bytes;
  size_t used = kSize;
};

}  // namespace

bool FillRandom(std::span<std::byte> out) {
  if (out.size() > RandomPool::kSize) {
    return RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(out.size())) == 1;
  }
  thread_local RandomPool pool;
  if (pool.used + out.size() > pool.bytes.size()) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(pool.bytes.data()), int(pool.bytes.size())) != 1) return false;
    pool.used = 0;
  }
  std::memcpy(out.data(), pool.bytes.data() + pool.used, out.size());
  pool.used += out.size();
  return true;
}

void XorMask32(std::span<const std::byte, 32> mask, const std::byte* in, std::byte* out, size_t n) {
  // 16-byte vectors (SSE2 or NEON); the compiler does not form them itself here, as it cannot rule
  // out the overlap.
  using V = uint64_t __attribute__((vector_size(16)));
  V lo, hi;
  std::memcpy(&lo, mask.data(), sizeof lo);
  std::memcpy(&hi, mask.data() + sizeof lo, sizeof hi);
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    V a, b, c, d;
    std::memcpy(&a, in + i, 16);
    std::memcpy(&b, in + i + 16, 16);
    std::memcpy(&c, in + i + 32, 16);
    std::memcpy(&d, in + i + 48, 16);
    a ^= lo;
    b ^= hi;
    c ^= lo;
    d ^= hi;
    std::memcpy(out + i, &a, 16);
    std::memcpy(out + i + 16, &b, 16);
    std::memcpy(out + i + 32, &c, 16);
    std::memcpy(out + i + 48, &d, 16);
  }
  for (; i < n; ++i) out[i] = in[i] ^ mask[i % 32];
}

}  // namespace vantorel::utils
