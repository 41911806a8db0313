/*
 * Turns byte strings and network addresses into seeded 64-bit hashes and supplies the random
 * seeds. HashBytes folds 16-byte blocks into a running state, then the tail, then the length. The
 * address overloads chain parts by using the hash of one as the seed of the next.
 */
#include "common/xsync/maphash.h"

#include <random>

#include "common/netip.h"

namespace vantorel::xsync {
namespace {

constexpr uint64_t kP0 = 0xa0761d6478bd642fULL;
constexpr uint64_t kP1 = 0xe7037ed1a0b428dbULL;
constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ULL;
constexpr uint64_t kP3 = 0x589965cc75374cc3ULL;

inline uint64_t read64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t read32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A per-thread generator seeded from the OS: cheap to draw from and safe for concurrent use.
uint64_t randomU64() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return gen();
}

}  // namespace

uint64_t MakeSeed() {
  uint64_t s;
  do {
    s = randomU64();
  } while (s == 0);
  return s;
}

uint64_t ProcessSeed() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const uint64_t seed = MakeSeed();
  return seed;
}

uint64_t HashBytes(uint64_t seed, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  const uint64_t len = n;
  uint64_t s = seed ^ kP0;
  uint64_t h = FoldMultiply(s ^ len, kP1);
  // Exactly 16 bytes are left to the tail, which covers them with two 8-byte reads.
  while (n > 16) {
    h = FoldMultiply(read64(p) ^ h ^ kP1, read64(p + 8) ^ s ^ kP2);
    p += 16;
    n -= 16;
  }
  uint64_t a = 0, b = 0;
  // The two reads may overlap, which covers the whole tail without passing its end: for n = 11
  // they take bytes 0-7 and 3-10.
  if (n >= 8) {
    a = read64(p);
    b = read64(p + n - 8);
  } else if (n >= 4) {
    a = read32(p);
    b = read32(p + n - 4);
  } else if (n > 0) {
    // For n = 1 all three picks are the same byte; for n = 2 the last two are.
    a = (uint64_t(p[0]) << 16) | (uint64_t(p[n / 2]) << 8) | p[n - 1];
  }
  h = FoldMultiply(a ^ h ^ kP1, b ^ s ^ kP2);
  return FoldMultiply(h ^ kP3, len ^ kP0 ^ s);
}

uint64_t Comparable(uint64_t seed, const IPAddr& a) {
  uint64_t h = HashBytes(seed ^ static_cast<uint64_t>(a.BitLen()), a.Bytes().data(), a.Bytes().size());
  if (!a.Zone().empty()) h = HashBytes(h, a.Zone().data(), a.Zone().size());
  return h;
}

uint64_t Comparable(uint64_t seed, const AddrPort& ap) { return MixIntegerKey(ap.port, Comparable(seed, ap.addr)); }

}  // namespace vantorel::xsync
