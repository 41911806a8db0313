// Rabbit (RFC 4503, 128-bit key, 64-bit IV; Crypto++) with Poly1305 (libsodium), put together as
// RFC 8439 puts ChaCha20 and Poly1305 together: the nonce is Rabbit's IV, the first 32 keystream
// bytes key Poly1305, the message is XORed with the keystream that follows, and the tag covers
// the ciphertext padded to 16 bytes and the two 64-bit little-endian lengths (no associated data
// here, so its length is 0).
#include <crypto++/rabbit.h>
#include <sodium.h>

#include <cstring>

#include "protocol/shadowsocks/crypto/aead.h"

namespace vantorel::shadowsocks::crypto {
namespace {

class RabbitPoly1305 final : public Aead {
 public:
  explicit RabbitPoly1305(std::span<const std::byte> key) { std::memcpy(key_, key.data(), sizeof key_); }
  ~RabbitPoly1305() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return 8; }

  void Seal(const uint8_t* nonce, std::byte* data, size_t n) override {
    auto* p = reinterpret_cast<uint8_t*>(data);
    crypto_onetimeauth_poly1305_state st;
    start(nonce, &st);
    xorStream(p, n);
    tag(&st, p, n, p + n);
  }
  bool Open(const uint8_t* nonce, std::byte* data, size_t n) override {
    if (n < kTagSize) return false;
    auto* p = reinterpret_cast<uint8_t*>(data);
    size_t m = n - kTagSize;
    crypto_onetimeauth_poly1305_state st;
    start(nonce, &st);
    uint8_t want[kTagSize];
    tag(&st, p, m, want);
    if (sodium_memcmp(want, p + m, kTagSize) != 0) return false;
    xorStream(p, m);
    return true;
  }

 private:
  void start(const uint8_t* nonce, crypto_onetimeauth_poly1305_state* st) {
    rabbit_.SetKeyWithIV(key_, sizeof key_, nonce, 8);
    uint8_t polyKey[32];
    rabbit_.GenerateBlock(polyKey, sizeof polyKey);
    crypto_onetimeauth_poly1305_init(st, polyKey);
    sodium_memzero(polyKey, sizeof polyKey);
  }
  // Crypto++ 8.7's Rabbit gets in-place processing wrong (it writes the keystream over the input
  // before XORing), so the keystream goes to a scratch block and is XORed here.
  void xorStream(uint8_t* p, size_t n) {
    uint8_t ks[512];
    while (n > 0) {
      size_t k = n < sizeof ks ? n : sizeof ks;
      rabbit_.GenerateBlock(ks, k);
      for (size_t i = 0; i < k; ++i) p[i] ^= ks[i];
      p += k;
      n -= k;
    }
    sodium_memzero(ks, sizeof ks);
  }
  static void tag(crypto_onetimeauth_poly1305_state* st, const uint8_t* ct, size_t n, uint8_t out[kTagSize]) {
    static const uint8_t zeros[16] = {};
    crypto_onetimeauth_poly1305_update(st, ct, n);
    if (n % 16) crypto_onetimeauth_poly1305_update(st, zeros, 16 - n % 16);
    uint8_t lens[16] = {};
    uint64_t len = n;
    for (int i = 0; i < 8; ++i) lens[8 + i] = uint8_t(len >> (8 * i));
    crypto_onetimeauth_poly1305_update(st, lens, 16);
    crypto_onetimeauth_poly1305_final(st, out);
  }

  uint8_t key_[16];
  CryptoPP::RabbitWithIV::Encryption rabbit_;
};

}  // namespace

AeadPtr NewRabbitPoly1305(std::span<const std::byte> key) { return AeadPtr(new RabbitPoly1305(key)); }

}  // namespace vantorel::shadowsocks::crypto
