// ChaCha8-Poly1305: the construction of RFC 8439 with an 8-round ChaCha (no Debian library
// offers reduced-round ChaCha with the 96-bit nonce layout), and XChaCha8-Poly1305, its 24-byte
// nonce form (an HChaCha subkey from the first 16 nonce bytes, both steps with 8 rounds). The
// keystream is ours, Poly1305 is libsodium's.
#include <sodium.h>

#include <cstring>

#include "protocol/shadowsocks/crypto/aead.h"

namespace vantorel::shadowsocks::crypto {
namespace {

// Seals and opens messages in place, with all the per-message state on the stack. Data runs
// through seal8, which encrypts and then tags the ciphertext, or open8, which checks the tag
// before it decrypts. Both take the keystream from block8: block 0 yields the one-time Poly1305
// key, and the data starts at block 1. The 24-byte form first derives a subkey and a 12-byte
// nonce, then takes the same path. The caller supplies the nonce, which must not repeat under one
// key.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// Little-endian whatever the host's byte order, and fit for unaligned input: bytes 01 02 03 04
// give 0x04030201.
inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Each step reads the word the step before it wrote, so the statements cannot be reordered.
inline void qr(uint32_t* s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 7);
}

inline void doubleRounds8(uint32_t s[16]) {
  // r counts single rounds: each pass does a column round and a diagonal round, so four passes
  // make 8.
  for (int r = 0; r < 8; r += 2) {
    qr(s, 0, 4, 8, 12);
    qr(s, 1, 5, 9, 13);
    qr(s, 2, 6, 10, 14);
    qr(s, 3, 7, 11, 15);
    qr(s, 0, 5, 10, 15);
    qr(s, 1, 6, 11, 12);
    qr(s, 2, 7, 8, 13);
    qr(s, 3, 4, 9, 14);
  }
}

// One 64-byte keystream block: key, 32-bit block counter, 96-bit nonce, 8 rounds.
void block8(const uint32_t key[8], uint32_t counter, const uint8_t nonce[12], uint8_t out[64]) {
  uint32_t in[16] = {0x61707865,       0x3320646e, 0x79622d32, 0x6b206574,    key[0],
                     key[1],           key[2],     key[3],     key[4],        key[5],
                     key[6],           key[7],     counter,    load32(nonce), load32(nonce + 4),
                     load32(nonce + 8)};
  uint32_t s[16];
  // The rounds run on a copy because the input words are needed again for the final addition.
  std::memcpy(s, in, sizeof s);
  doubleRounds8(s);
  for (int i = 0; i < 16; ++i) {
    // Without this addition the rounds could be run backwards from the output to the key.
    uint32_t v = s[i] + in[i];
    out[4 * i] = uint8_t(v);
    out[4 * i + 1] = uint8_t(v >> 8);
    out[4 * i + 2] = uint8_t(v >> 16);
    out[4 * i + 3] = uint8_t(v >> 24);
  }
}

// HChaCha with 8 rounds: the permuted words 0-3 and 12-15, without the final addition.
void hchacha8(const uint32_t key[8], const uint8_t nonce[16], uint32_t subkey[8]) {
  // The 16 nonce bytes fill words 12-15, where block8 has its counter and shorter nonce.
  uint32_t s[16] = {0x61707865,
                    0x3320646e,
                    0x79622d32,
                    0x6b206574,
                    key[0],
                    key[1],
                    key[2],
                    key[3],
                    key[4],
                    key[5],
                    key[6],
                    key[7],
                    load32(nonce),
                    load32(nonce + 4),
                    load32(nonce + 8),
                    load32(nonce + 12)};
  doubleRounds8(s);
  for (int i = 0; i < 4; ++i) {
    subkey[i] = s[i];
    subkey[4 + i] = s[12 + i];
  }
  // The full state can be inverted to the key, so it must not stay on the stack.
  sodium_memzero(s, sizeof s);
}

// XOR undoes itself, so this both encrypts and decrypts. For n = 100, block 1 covers 64 bytes and
// block 2 the other 36. A message must stay within 2^32 - 1 blocks, or ctr would come back to 0,
// the tag key's block.
void xorStream8(const uint32_t key[8], const uint8_t* nonce, uint8_t* p, size_t n) {
  uint8_t ks[64];
  for (uint32_t ctr = 1; n > 0; ++ctr) {
    block8(key, ctr, nonce, ks);
    size_t k = n < 64 ? n : 64;
    for (size_t i = 0; i < k; ++i) p[i] ^= ks[i];
    p += k;
    n -= k;
  }
}

void tag8(const uint32_t key[8], const uint8_t* nonce, const uint8_t* ct, size_t n, uint8_t out[16]) {
  uint8_t polyKey[64];
  block8(key, 0, nonce, polyKey);
  crypto_onetimeauth_poly1305_state st;
  // Poly1305 takes the first 32 bytes of the block; the rest is dropped.
  crypto_onetimeauth_poly1305_init(&st, polyKey);
  static const uint8_t zeros[16] = {};
  crypto_onetimeauth_poly1305_update(&st, ct, n);
  // Pads the ciphertext to a 16-byte boundary: n = 20 adds 12 zeros, n = 32 none.
  if (n % 16) crypto_onetimeauth_poly1305_update(&st, zeros, 16 - n % 16);
  uint8_t lens[16] = {};
  uint64_t len = n;
  // The first eight bytes stay zero, the length of the absent associated data. The ciphertext
  // length follows, low byte first: n = 300 gives 0x2c, 0x01.
  for (int i = 0; i < 8; ++i) lens[8 + i] = uint8_t(len >> (8 * i));
  crypto_onetimeauth_poly1305_update(&st, lens, 16);
  crypto_onetimeauth_poly1305_final(&st, out);
  sodium_memzero(polyKey, sizeof polyKey);
}

// The buffer needs kTagSize writable bytes beyond n for the tag.
void seal8(const uint32_t key[8], const uint8_t* nonce, uint8_t* p, size_t n) {
  xorStream8(key, nonce, p, n);
  tag8(key, nonce, p, n, p + n);
}

bool open8(const uint32_t key[8], const uint8_t* nonce, uint8_t* p, size_t n) {
  // n counts the tag too, so n == kTagSize is a valid empty message.
  if (n < kTagSize) return false;
  size_t m = n - kTagSize;
  uint8_t want[16];
  tag8(key, nonce, p, m, want);
  // Compares in constant time, and before decryption, so a rejected message leaves the buffer as
  // it came.
  if (sodium_memcmp(want, p + m, 16) != 0) return false;
  xorStream8(key, nonce, p, m);
  return true;
}

class ChaCha8Poly1305 final : public Aead {
 public:
  explicit ChaCha8Poly1305(std::span<const std::byte> key) {
    // Reads 32 bytes whatever the span's size; the caller must pass a key of that length.
    for (int i = 0; i < 8; ++i) key_[i] = load32(reinterpret_cast<const uint8_t*>(key.data()) + 4 * i);
  }
  ~ChaCha8Poly1305() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return 12; }
  void Seal(const uint8_t* nonce, std::byte* data, size_t n) override {
    seal8(key_, nonce, reinterpret_cast<uint8_t*>(data), n);
  }
  bool Open(const uint8_t* nonce, std::byte* data, size_t n) override {
    return open8(key_, nonce, reinterpret_cast<uint8_t*>(data), n);
  }

 private:
  uint32_t key_[8];
};

class XChaCha8Poly1305 final : public Aead {
 public:
  explicit XChaCha8Poly1305(std::span<const std::byte> key) {
    for (int i = 0; i < 8; ++i) key_[i] = load32(reinterpret_cast<const uint8_t*>(key.data()) + 4 * i);
  }
  ~XChaCha8Poly1305() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return 24; }
  void Seal(const uint8_t* nonce, std::byte* data, size_t n) override {
    Sub s(key_, nonce);
    seal8(s.key, s.nonce, reinterpret_cast<uint8_t*>(data), n);
  }
  bool Open(const uint8_t* nonce, std::byte* data, size_t n) override {
    Sub s(key_, nonce);
    return open8(s.key, s.nonce, reinterpret_cast<uint8_t*>(data), n);
  }

 private:
  // The per-message subkey and the 12-byte nonce of the inner AEAD.
  struct Sub {
    uint32_t key[8];
    uint8_t nonce[12] = {};
    Sub(const uint32_t k[8], const uint8_t* n) {
      hchacha8(k, n, key);
      // The first four bytes stay zero. Nonce bytes 16-23 go here and 0-15 went into the subkey,
      // so all 24 affect the result.
      std::memcpy(nonce + 4, n + 16, 8);
    }
    // Runs on every return path, so the subkey is also wiped when Open rejects a message.
    ~Sub() { sodium_memzero(key, sizeof key); }
  };
  uint32_t key_[8];
};

}  // namespace

// The key is copied into the object, so the caller may wipe its own afterwards.
AeadPtr NewChaCha8Poly1305(std::span<const std::byte> key) { return AeadPtr(new ChaCha8Poly1305(key)); }
AeadPtr NewXChaCha8Poly1305(std::span<const std::byte> key) { return AeadPtr(new XChaCha8Poly1305(key)); }

}  // namespace vantorel::shadowsocks::crypto
