// SHAKE128 on our own Keccak-f[1600]: the masks and padding lengths of a VMess body are drawn
// from one stream per direction, two bytes at a time, for the whole life of the connection.
#include <cstring>

#include "protocol/vmess/crypto.h"

namespace vantorel::vmess {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL, 0x000000000000808bULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000aULL, 0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
// Rotation offsets and lane order of the combined rho and pi steps.
constexpr int kRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

inline uint64_t rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

// Lanes are little-endian in the byte view of the state.
inline void xorByte(uint64_t* st, size_t i, std::byte b) {
  st[i / 8] ^= uint64_t(std::to_integer<uint8_t>(b)) << (8 * (i % 8));
}
inline std::byte getByte(const uint64_t* st, size_t i) { return std::byte(st[i / 8] >> (8 * (i % 8))); }

}  // namespace

void Shake128::permute() {
  uint64_t* a = st_;
  for (uint64_t rc : kRoundConstants) {
    uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    uint64_t t = a[1];
    for (int i = 0; i < 24; ++i) {
      int j = kPi[i];
      uint64_t next = a[j];
      a[j] = rotl(t, kRho[i]);
      t = next;
    }
    for (int y = 0; y < 25; y += 5) {
      uint64_t row[5];
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    a[0] ^= rc;
  }
}

Shake128::Shake128(std::span<const std::byte> seed) {
  size_t off = 0;
  while (seed.size() - off >= kRate) {
    for (size_t i = 0; i < kRate; ++i) xorByte(st_, i, seed[off + i]);
    permute();
    off += kRate;
  }
  size_t rest = seed.size() - off;
  for (size_t i = 0; i < rest; ++i) xorByte(st_, i, seed[off + i]);
  // The SHAKE domain bits and the pad10*1 ends.
  xorByte(st_, rest, std::byte{0x1f});
  xorByte(st_, kRate - 1, std::byte{0x80});
  // pos_ == kRate: the first squeeze permutes.
}

void Shake128::Squeeze(std::byte* out, size_t n) {
  while (n > 0) {
    if (pos_ == kRate) {
      permute();
      pos_ = 0;
    }
    size_t take = std::min(n, kRate - pos_);
    for (size_t i = 0; i < take; ++i) out[i] = getByte(st_, pos_ + i);
    pos_ += take;
    out += take;
    n -= take;
  }
}

}  // namespace vantorel::vmess
