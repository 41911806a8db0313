// AEZ (version 5) with a 48-byte key used as it is (I, J, L), a 16-byte nonce, a 16-byte
// authenticator and no associated data: the plaintext followed by 16 zero bytes is enciphered as
// a whole under a tweak hashed from the authenticator length and the nonce (AEZ-tiny below 32
// bytes, AEZ-core from there), and an empty plaintext gets the pseudo-random function's 16
// bytes. Opening deciphers and checks the 16 zero bytes. No Debian library has AEZ.
//
// Every block operation is four or ten AES rounds: the AESENC instruction on x86-64 with AES-NI
// (this file is built with -maes there and chooses the path at run time), elsewhere the
// constant-time portable round of aes_round.cpp. Nothing branches or indexes on secret data.
#include <sodium.h>

#include <cstring>

#include "protocol/shadowsocks/crypto/aead.h"
#include "protocol/shadowsocks/crypto/aes_round.h"

#if defined(__x86_64__) && defined(__AES__)
#include <immintrin.h>
#define VANTOREL_AEZ_NI 1
#endif

namespace vantorel::shadowsocks::crypto {
namespace {

constexpr size_t kAezNonce = 16;
constexpr uint32_t kAezTauBits = 128;

inline void xor16(uint8_t* d, const uint8_t* s) {
  for (int i = 0; i < 16; ++i) d[i] ^= s[i];
}
// Doubling in GF(2^128), blocks read big-endian.
inline void dbl(uint8_t x[16]) {
  uint8_t carry = uint8_t(x[0] >> 7);
  for (int i = 0; i < 15; ++i) x[i] = uint8_t((x[i] << 1) | (x[i + 1] >> 7));
  x[15] = uint8_t((x[15] << 1) ^ (0x87 & -carry));
}

class Aez final : public Aead {
 public:
  explicit Aez(std::span<const std::byte> key) : ni_(HasAesInstructions()) {
    std::memcpy(I_, key.data(), 16);
    std::memcpy(J_, key.data() + 16, 16);
    std::memcpy(L_, key.data() + 32, 16);
    // k·L and k·J for k = 0..7.
    uint8_t l2[16], l4[16], j2[16], j4[16];
    std::memcpy(l2, L_, 16);
    dbl(l2);
    std::memcpy(l4, l2, 16);
    dbl(l4);
    std::memcpy(j2, J_, 16);
    dbl(j2);
    std::memcpy(j4, j2, 16);
    dbl(j4);
    for (int k = 0; k < 8; ++k) {
      std::memset(lmul_[k], 0, 16);
      std::memset(jmul_[k], 0, 16);
      if (k & 1) xor16(lmul_[k], L_), xor16(jmul_[k], J_);
      if (k & 2) xor16(lmul_[k], l2), xor16(jmul_[k], j2);
      if (k & 4) xor16(lmul_[k], l4), xor16(jmul_[k], j4);
    }
    sodium_memzero(l2, 16);
    sodium_memzero(l4, 16);
    sodium_memzero(j2, 16);
    sodium_memzero(j4, 16);
  }
  ~Aez() override {
    sodium_memzero(I_, 16);
    sodium_memzero(J_, 16);
    sodium_memzero(L_, 16);
    sodium_memzero(lmul_, sizeof lmul_);
    sodium_memzero(jmul_, sizeof jmul_);
  }
  size_t NonceSize() const override { return kAezNonce; }

  void Seal(const uint8_t* nonce, std::byte* data, size_t n) override {
    auto* p = reinterpret_cast<uint8_t*>(data);
    uint8_t delta[16];
    hash(nonce, delta);
    if (n == 0) {
      prf(delta, p);
      return;
    }
    std::memset(p + n, 0, kTagSize);
    encipher(delta, p, n + kTagSize, false);
  }

  bool Open(const uint8_t* nonce, std::byte* data, size_t n) override {
    if (n < kTagSize) return false;
    auto* p = reinterpret_cast<uint8_t*>(data);
    uint8_t delta[16];
    hash(nonce, delta);
    if (n == kTagSize) {
      uint8_t want[16];
      prf(delta, want);
      return sodium_memcmp(want, p, 16) == 0;
    }
    encipher(delta, p, n, true);
    static const uint8_t zeros[16] = {};
    return sodium_memcmp(p + n - kTagSize, zeros, 16) == 0;
  }

 private:
  // AES4 under round keys J, I, L, 0 (no whitening: the caller has XORed its offset in).
  void aes4(const uint8_t in[16], uint8_t out[16]) const {
#ifdef VANTOREL_AEZ_NI
    if (ni_) {
      __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      s = _mm_aesenc_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(J_)));
      s = _mm_aesenc_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(I_)));
      s = _mm_aesenc_si128(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(L_)));
      s = _mm_aesenc_si128(s, _mm_setzero_si128());
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
      return;
    }
#endif
    static const uint8_t zero[16] = {};
    uint8_t s[16];
    std::memcpy(s, in, 16);
    AesRound(s, J_);
    AesRound(s, I_);
    AesRound(s, L_);
    AesRound(s, zero);
    std::memcpy(out, s, 16);
  }
  // AES10 under round keys I, J, L, I, J, L, I, J, L, I.
  void aes10(const uint8_t in[16], uint8_t out[16]) const {
    const uint8_t* keys[3] = {I_, J_, L_};
#ifdef VANTOREL_AEZ_NI
    if (ni_) {
      __m128i k[3];
      for (int r = 0; r < 3; ++r) k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys[r]));
      __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      for (int r = 0; r < 10; ++r) s = _mm_aesenc_si128(s, k[r % 3]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
      return;
    }
#endif
    uint8_t s[16];
    std::memcpy(s, in, 16);
    for (int r = 0; r < 10; ++r) AesRound(s, keys[r % 3]);
    std::memcpy(out, s, 16);
  }

  // E^{j,i} for j >= 0, given ip = 2^ceil(i/8)·I: AES4(x ^ j·J ^ ip ^ (i mod 8)·L).
  void e(int j, uint64_t i, const uint8_t ip[16], const uint8_t x[16], uint8_t out[16]) const {
    uint8_t t[16];
    for (int b = 0; b < 16; ++b) t[b] = uint8_t(x[b] ^ jmul_[j][b] ^ ip[b] ^ lmul_[i % 8][b]);
    aes4(t, out);
  }
  // E^{0,i} for the small fixed i of the core and tiny (1 <= i <= 8: ip = 2·I).
  void e0(uint64_t i, const uint8_t x[16], uint8_t out[16]) const {
    uint8_t ip[16];
    std::memcpy(ip, I_, 16);
    dbl(ip);
    e(0, i, ip, x, out);
  }
  // E^{-1,i}: AES10(x ^ i·L), i <= 7.
  void eMinus(uint64_t i, const uint8_t x[16], uint8_t out[16]) const {
    uint8_t t[16];
    for (int b = 0; b < 16; ++b) t[b] = uint8_t(x[b] ^ lmul_[i][b]);
    aes10(t, out);
  }

  // One component of the tweak, hashed with index j: full blocks under E^{j,1..m}, a partial or
  // empty last block padded with 10* under E^{j,0}.
  void hashPart(int j, const uint8_t* s, size_t n, uint8_t sum[16]) const {
    uint8_t ip[16], out[16];
    std::memcpy(ip, I_, 16);
    uint64_t i = 1;
    for (; n >= 16; n -= 16, s += 16, ++i) {
      if (i % 8 == 1) dbl(ip);
      e(j, i, ip, s, out);
      xor16(sum, out);
    }
    if (n > 0 || i == 1) {
      uint8_t last[16] = {};
      std::memcpy(last, s, n);
      last[n] = 0x80;
      e(j, 0, I_, last, out);
      xor16(sum, out);
    }
  }
  void hash(const uint8_t* nonce, uint8_t delta[16]) const {
    std::memset(delta, 0, 16);
    uint8_t tau[16] = {};
    tau[12] = uint8_t(kAezTauBits >> 24);
    tau[13] = uint8_t(kAezTauBits >> 16);
    tau[14] = uint8_t(kAezTauBits >> 8);
    tau[15] = uint8_t(kAezTauBits);
    hashPart(3, tau, 16, delta);
    hashPart(4, nonce, kAezNonce, delta);
  }

  // 16 bytes of the pseudo-random function: E^{-1,3}(delta ^ [0]).
  void prf(const uint8_t delta[16], uint8_t out[16]) const { eMinus(3, delta, out); }

  void encipher(const uint8_t delta[16], uint8_t* p, size_t n, bool decipher) const {
    if (n < 32) {
      tiny(delta, p, n, decipher);
    } else {
      core(delta, p, n, decipher);
    }
  }

  // AEZ-tiny for 17 to 31 bytes: an 8-round Feistel network over two halves of n·4 bits each,
  // rounds keyed by E^{0,6}.
  void tiny(const uint8_t delta[16], uint8_t* p, size_t n, bool decipher) const {
    const size_t bits = n * 4;  // half of the message, in bits
    const int rounds = 8;
    uint8_t l[16] = {}, r[16] = {};
    getBits(p, 0, bits, l);
    getBits(p, bits, bits, r);
    for (int k = 0; k < rounds; ++k) {
      int idx = decipher ? rounds - 1 - k : k;
      uint8_t in[16], f[16];
      std::memcpy(in, r, 16);
      in[bits / 8] |= uint8_t(0x80 >> (bits % 8));
      xor16(in, delta);
      in[15] ^= uint8_t(idx);
      e0(6, in, f);
      maskBits(f, bits);
      xor16(f, l);
      std::memcpy(l, r, 16);
      std::memcpy(r, f, 16);
    }
    // The result is R ‖ L.
    std::memset(p, 0, n);
    putBits(r, p, 0, bits);
    putBits(l, p, bits, bits);
  }
  // Bits [from, from + count) of p, left-aligned into out (the rest of out is zero).
  static void getBits(const uint8_t* p, size_t from, size_t count, uint8_t out[16]) {
    std::memset(out, 0, 16);
    for (size_t b = 0; b < count; ++b) {
      size_t src = from + b;
      uint8_t bit = uint8_t((p[src / 8] >> (7 - src % 8)) & 1);
      out[b / 8] |= uint8_t(bit << (7 - b % 8));
    }
  }
  static void putBits(const uint8_t in[16], uint8_t* p, size_t from, size_t count) {
    for (size_t b = 0; b < count; ++b) {
      size_t dst = from + b;
      uint8_t bit = uint8_t((in[b / 8] >> (7 - b % 8)) & 1);
      p[dst / 8] |= uint8_t(bit << (7 - dst % 8));
    }
  }
  static void maskBits(uint8_t x[16], size_t bits) {
    for (size_t b = 0; b < 16; ++b) {
      if (b * 8 >= bits) {
        x[b] = 0;
      } else if (b * 8 + 8 > bits) {
        x[b] &= uint8_t(0xFF << (8 - bits % 8));
      }
    }
  }

  // AEZ-core for 32 bytes and more. Deciphering is the same walk with tweaks 1 and 2 of the
  // middle swapped.
  void core(const uint8_t delta[16], uint8_t* p, size_t n, bool decipher) const {
    const size_t m = (n - 32) / 32;    // pairs of full blocks before the tail
    const size_t d = n - 32 - 32 * m;  // bytes of the tail Muv, < 32
    uint8_t* uv = p + 32 * m;
    uint8_t* x = uv + d;
    uint8_t* y = x + 16;
    const uint64_t one = decipher ? 2 : 1, two = decipher ? 1 : 2;

    uint8_t ip[16], t[16], sum[16] = {};
    // Pass 1: W_i = M_i ^ E^{1,i}(M'_i) replaces M_i, X_i = M'_i ^ E^{0,0}(W_i) replaces M'_i.
    std::memcpy(ip, I_, 16);
    for (size_t i = 1; i <= m; ++i) {
      uint8_t* a = p + 32 * (i - 1);
      uint8_t* b = a + 16;
      if (i % 8 == 1) dbl(ip);
      e(1, i, ip, b, t);
      xor16(a, t);
      e(0, 0, I_, a, t);
      xor16(b, t);
      xor16(sum, b);
    }
    tailSum(uv, d, sum);
    uint8_t sx[16], sy[16], s[16];
    // S_x = M_x ^ delta ^ X ^ E^{0,1}(M_y); S_y = M_y ^ E^{-1,1}(S_x); S = S_x ^ S_y.
    e0(one, y, t);
    for (int b = 0; b < 16; ++b) sx[b] = uint8_t(x[b] ^ delta[b] ^ sum[b] ^ t[b]);
    eMinus(one, sx, t);
    for (int b = 0; b < 16; ++b) sy[b] = uint8_t(y[b] ^ t[b]);
    for (int b = 0; b < 16; ++b) s[b] = uint8_t(sx[b] ^ sy[b]);

    // Pass 2: S' = E^{2,i}(S); Y_i = W_i ^ S', Z_i = X_i ^ S'; C'_i = Y_i ^ E^{0,0}(Z_i);
    // C_i = Z_i ^ E^{1,i}(C'_i).
    std::memset(sum, 0, 16);
    std::memcpy(ip, I_, 16);
    for (size_t i = 1; i <= m; ++i) {
      uint8_t* a = p + 32 * (i - 1);
      uint8_t* b = a + 16;
      if (i % 8 == 1) dbl(ip);
      uint8_t sp[16], yv[16], z[16];
      e(2, i, ip, s, sp);
      for (int k = 0; k < 16; ++k) {
        yv[k] = uint8_t(a[k] ^ sp[k]);
        z[k] = uint8_t(b[k] ^ sp[k]);
      }
      xor16(sum, yv);
      e(0, 0, I_, z, t);
      for (int k = 0; k < 16; ++k) b[k] = uint8_t(yv[k] ^ t[k]);
      e(1, i, ip, b, t);
      for (int k = 0; k < 16; ++k) a[k] = uint8_t(z[k] ^ t[k]);
    }
    // The tail: C_u = M_u ^ E^{-1,4}(S), C_v = M_v ^ E^{-1,5}(S), each cut to its length.
    if (d > 0) {
      eMinus(4, s, t);
      size_t u = d < 16 ? d : 16;
      for (size_t k = 0; k < u; ++k) uv[k] ^= t[k];
      if (d > 16) {
        eMinus(5, s, t);
        for (size_t k = 0; k < d - 16; ++k) uv[16 + k] ^= t[k];
      }
    }
    tailSum(uv, d, sum);
    // C_y = S_x ^ E^{-1,2}(S_y); C_x = S_y ^ delta ^ Y ^ E^{0,2}(C_y).
    eMinus(two, sy, t);
    for (int b = 0; b < 16; ++b) y[b] = uint8_t(sx[b] ^ t[b]);
    e0(two, y, t);
    for (int b = 0; b < 16; ++b) x[b] = uint8_t(sy[b] ^ delta[b] ^ sum[b] ^ t[b]);
    sodium_memzero(sx, 16);
    sodium_memzero(sy, 16);
    sodium_memzero(s, 16);
  }
  // Adds the tail's share to a pass sum: E^{0,4}(U 10*) for a short tail, else E^{0,4}(U) ^
  // E^{0,5}(V 10*).
  void tailSum(const uint8_t* uv, size_t d, uint8_t sum[16]) const {
    if (d == 0) return;
    uint8_t blk[16] = {}, t[16];
    if (d < 16) {
      std::memcpy(blk, uv, d);
      blk[d] = 0x80;
      e0(4, blk, t);
      xor16(sum, t);
      return;
    }
    e0(4, uv, t);
    xor16(sum, t);
    std::memcpy(blk, uv + 16, d - 16);
    blk[d - 16] = 0x80;
    e0(5, blk, t);
    xor16(sum, t);
  }

  [[maybe_unused]] bool ni_;  // read only where the AES instructions are compiled in
  uint8_t I_[16], J_[16], L_[16];
  uint8_t lmul_[8][16], jmul_[8][16];
};

}  // namespace

AeadPtr NewAez(std::span<const std::byte> key) { return AeadPtr(new Aez(key)); }

}  // namespace vantorel::shadowsocks::crypto
