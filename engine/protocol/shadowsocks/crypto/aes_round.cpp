/*
 * Computes one AES round bytewise in plain arithmetic and tells callers whether they may use CPU
 * instructions instead. AesRound substitutes and shifts into a scratch block, then mixes columns
 * and adds the key back into the state. The instruction check joins a CPU probe with a
 * process-wide switch.
 */
#include "protocol/shadowsocks/crypto/aes_round.h"

#include <atomic>

namespace vantorel::shadowsocks::crypto {
namespace {

// The negated top bit is an all-ones or zero mask, so 0x80 gives 0x1b and 0x01 gives 0x02.
inline uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ (0x1b & -(x >> 7))); }

// GF(2^8) product without branches or lookups.
inline uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    r ^= uint8_t(a & -((b >> i) & 1));
    a = xtime(a);
  }
  return r;
}

inline uint8_t rotl8(uint8_t x, int n) { return uint8_t((x << n) | (x >> (8 - n))); }

// The S-box: the inverse x^254 (0 maps to 0) followed by the affine map.
inline uint8_t sbox(uint8_t x) {
  uint8_t x2 = gmul(x, x), x3 = gmul(x2, x), x6 = gmul(x3, x3), x12 = gmul(x6, x6), x15 = gmul(x12, x3);
  uint8_t x30 = gmul(x15, x15), x60 = gmul(x30, x30), x120 = gmul(x60, x60), x240 = gmul(x120, x120);
  // The exponents add up: 240 + 12 + 2 = 254.
  uint8_t inv = gmul(gmul(x240, x12), x2);
  return uint8_t(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
}

}  // namespace

void AesRound(uint8_t state[16], const uint8_t roundKey[16]) {
  uint8_t t[16];
  // SubBytes and ShiftRows: row r of column c comes from column c + r.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) t[4 * c + r] = sbox(state[4 * ((c + r) % 4) + r]);
  for (int c = 0; c < 4; ++c) {
    uint8_t* s = t + 4 * c;
    // Works out to 2·s[r] ^ 3·s[r+1] ^ the other two bytes.
    uint8_t all = s[0] ^ s[1] ^ s[2] ^ s[3];
    for (int r = 0; r < 4; ++r)
      state[4 * c + r] = uint8_t(s[r] ^ all ^ xtime(s[r] ^ s[(r + 1) % 4]) ^ roundKey[4 * c + r]);
  }
}

namespace {
std::atomic<bool> allowInstructions{true};
}

bool HasAesInstructions() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3");
  // The switch can only withdraw support, never claim it for a CPU lacking it.
  return has && allowInstructions.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

// Aez samples the answer in its constructor, so existing objects keep their path.
void AllowAesInstructions(bool allowed) { allowInstructions.store(allowed, std::memory_order_relaxed); }

}  // namespace vantorel::shadowsocks::crypto
