// Ascon-128 and Ascon-128a (Ascon v1.2), which no Debian crypto
// library offers. The permutation is plain 64-bit logic with no table or data-dependent branch,
// so it runs in constant time as written.
#include <sodium.h>

#include <bit>
#include <cstring>

#include "protocol/shadowsocks/crypto/aead.h"

namespace vantorel::shadowsocks::crypto {
namespace {

inline uint64_t asconRor(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline uint64_t asconLoad(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return std::endian::native == std::endian::big ? v : std::byteswap(v);
}
inline void asconStore(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, 8);
}
// The first n (< 8) bytes at p as the top bytes of a word.
inline uint64_t asconLoadPartial(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (56 - 8 * i);
  return v;
}
inline void asconStorePartial(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
// The padding bit behind n bytes of a word.
inline uint64_t asconPad(size_t n) { return uint64_t(0x80) << (56 - 8 * n); }

struct AsconState {
  uint64_t x[5];

  // The last `rounds` rounds of the 12-round permutation.
  void permute(int rounds) {
    uint64_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4];
    for (int r = 12 - rounds; r < 12; ++r) {
      x2 ^= uint64_t(0xf0 - r * 0x0f);
      x0 ^= x4;
      x4 ^= x3;
      x2 ^= x1;
      uint64_t t0 = ~x0 & x1, t1 = ~x1 & x2, t2 = ~x2 & x3, t3 = ~x3 & x4, t4 = ~x4 & x0;
      x0 ^= t1;
      x1 ^= t2;
      x2 ^= t3;
      x3 ^= t4;
      x4 ^= t0;
      x1 ^= x0;
      x0 ^= x4;
      x3 ^= x2;
      x2 = ~x2;
      x0 ^= asconRor(x0, 19) ^ asconRor(x0, 28);
      x1 ^= asconRor(x1, 61) ^ asconRor(x1, 39);
      x2 ^= asconRor(x2, 1) ^ asconRor(x2, 6);
      x3 ^= asconRor(x3, 10) ^ asconRor(x3, 17);
      x4 ^= asconRor(x4, 7) ^ asconRor(x4, 41);
    }
    x[0] = x0;
    x[1] = x1;
    x[2] = x2;
    x[3] = x3;
    x[4] = x4;
  }
};

// Rate is 8 (Ascon-128) or 16 bytes (Ascon-128a).
template <size_t Rate>
class Ascon final : public Aead {
  static constexpr int kB = Rate == 8 ? 6 : 8;  // rounds between data blocks
  static constexpr uint64_t kIV = Rate == 8 ? 0x80400c0600000000ULL : 0x80800c0800000000ULL;

 public:
  explicit Ascon(std::span<const std::byte> key) {
    auto* k = reinterpret_cast<const uint8_t*>(key.data());
    k0_ = asconLoad(k);
    k1_ = asconLoad(k + 8);
  }
  ~Ascon() override {
    sodium_memzero(&k0_, sizeof k0_);
    sodium_memzero(&k1_, sizeof k1_);
  }
  size_t NonceSize() const override { return 16; }

  void Seal(const uint8_t* nonce, std::byte* data, size_t n) override {
    auto* p = reinterpret_cast<uint8_t*>(data);
    AsconState s = start(nonce);
    for (; n >= Rate; n -= Rate, p += Rate) {
      for (size_t w = 0; w < Rate / 8; ++w) {
        s.x[w] ^= asconLoad(p + 8 * w);
        asconStore(p + 8 * w, s.x[w]);
      }
      s.permute(kB);
    }
    // The last, partial block (possibly empty) with its padding.
    size_t w = n / 8, r = n % 8;
    for (size_t i = 0; i < w; ++i) {
      s.x[i] ^= asconLoad(p + 8 * i);
      asconStore(p + 8 * i, s.x[i]);
    }
    s.x[w] ^= asconLoadPartial(p + 8 * w, r) ^ asconPad(r);
    asconStorePartial(p + 8 * w, s.x[w], r);
    finish(s, p + n);
  }

  bool Open(const uint8_t* nonce, std::byte* data, size_t n) override {
    if (n < kTagSize) return false;
    auto* p = reinterpret_cast<uint8_t*>(data);
    n -= kTagSize;
    const uint8_t* tag = p + n;
    AsconState s = start(nonce);
    for (; n >= Rate; n -= Rate, p += Rate) {
      for (size_t w = 0; w < Rate / 8; ++w) {
        uint64_t c = asconLoad(p + 8 * w);
        asconStore(p + 8 * w, s.x[w] ^ c);
        s.x[w] = c;
      }
      s.permute(kB);
    }
    size_t w = n / 8, r = n % 8;
    for (size_t i = 0; i < w; ++i) {
      uint64_t c = asconLoad(p + 8 * i);
      asconStore(p + 8 * i, s.x[i] ^ c);
      s.x[i] = c;
    }
    // The ciphertext replaces the leading r bytes of the word; the rest keeps the state's bytes.
    uint64_t c = asconLoadPartial(p + 8 * w, r);
    asconStorePartial(p + 8 * w, s.x[w] ^ c, r);
    uint64_t keep = r == 0 ? ~uint64_t(0) : ~uint64_t(0) >> (8 * r);
    s.x[w] = c | (s.x[w] & keep);
    s.x[w] ^= asconPad(r);
    uint8_t want[kTagSize];
    finish(s, want);
    return sodium_memcmp(want, tag, kTagSize) == 0;
  }

 private:
  AsconState start(const uint8_t* nonce) const {
    AsconState s{{kIV, k0_, k1_, asconLoad(nonce), asconLoad(nonce + 8)}};
    s.permute(12);
    s.x[3] ^= k0_;
    s.x[4] ^= k1_;
    // No associated data: only the domain separation bit.
    s.x[4] ^= 1;
    return s;
  }
  void finish(AsconState& s, uint8_t* tag) const {
    s.x[Rate / 8] ^= k0_;
    s.x[Rate / 8 + 1] ^= k1_;
    s.permute(12);
    asconStore(tag, s.x[3] ^ k0_);
    asconStore(tag + 8, s.x[4] ^ k1_);
  }

  uint64_t k0_, k1_;
};

}  // namespace

AeadPtr NewAscon128(std::span<const std::byte> key) { return AeadPtr(new Ascon<8>(key)); }
AeadPtr NewAscon128a(std::span<const std::byte> key) { return AeadPtr(new Ascon<16>(key)); }

}  // namespace vantorel::shadowsocks::crypto
