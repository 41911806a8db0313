/*
 * Hashes a string eight bytes at a time into a state started from a seed that is drawn once per
 * process. The tail of zero to seven bytes goes in last, together with the length.
 */
#include "common/utils/maphash.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace vantorel::utils {

namespace {

constexpr uint64_t kP0 = 0xa0761d6478bd642full;
constexpr uint64_t kP1 = 0xe7037ed1a0b428dbull;
constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ull;

uint64_t drawSeed() {
  uint64_t s = 0;
  while (s == 0) {
    if (getrandom(&s, sizeof s, 0) != ssize_t(sizeof s)) {
      if (errno == EINTR) continue;
      s = uint64_t(reinterpret_cast<uintptr_t>(&s)) ^ 0x9e3779b97f4a7c15ull;
    }
  }
  return s;
}

const uint64_t& seed() {
  static const uint64_t s = drawSeed();
  return s;
}

inline uint64_t mix(uint64_t a, uint64_t b) {
  // Folding the high half of the product into the low half lets the upper input bits affect the
  // whole result.
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return uint64_t(r) ^ uint64_t(r >> 64);
}

inline uint64_t load(const char* p, size_t n) {
  uint64_t v = 0;
  if (n > 0) std::memcpy(&v, p, n);
  return v;
}

}  // namespace

uint64_t MapHash(std::string_view s) {
  uint64_t h = seed() ^ kP0;
  const char* p = s.data();
  size_t n = s.size();
  while (n >= 8) {
    h = mix(h ^ load(p, 8), kP1);
    p += 8;
    n -= 8;
  }
  // The length separates inputs whose padded tails are equal: "" and a single zero byte both load
  // 0, but add 0 and 8.
  h = mix(h ^ load(p, n) ^ (uint64_t(s.size()) << 3), kP1);
  return mix(h ^ kP2, kP2 ^ seed());
}

}  // namespace vantorel::utils
