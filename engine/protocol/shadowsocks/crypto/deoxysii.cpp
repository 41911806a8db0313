// Deoxys-II-256-128 (the nonce-misuse-resistant mode of the Deoxys family, version 1.43): the
// tweakable block cipher Deoxys-BC-384 (16 AES rounds under a 384-bit tweakey: the 256-bit key
// and a 128-bit tweak) in the two-pass mode that first authenticates the message, then encrypts
// it in counter mode under the tag. Nonce 15 bytes, tag 16 bytes. No Debian library has it.
//
// The key's share of every round's subtweakey is computed once per object; each block only runs
// the tweak's byte permutation. On x86-64 with AES-NI the rounds are the AESENC instruction
// (this file is built with -maes -mssse3 there and chooses the path at run time); elsewhere the
// constant-time portable round of aes_round.cpp.
#include <sodium.h>

#include <cstring>

#include "protocol/shadowsocks/crypto/aead.h"
#include "protocol/shadowsocks/crypto/aes_round.h"

#if defined(__x86_64__) && defined(__AES__) && defined(__SSSE3__)
#include <immintrin.h>
#define VANTOREL_DEOXYS_NI 1
#endif

namespace vantorel::shadowsocks::crypto {
namespace {

constexpr int kRounds = 16;
constexpr size_t kNonce = 15;

// The tweak permutation h: byte i of the result is byte kH[i] of the input.
constexpr uint8_t kH[16] = {1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8};
constexpr uint8_t kRcon[kRounds + 1] = {0x2f, 0x5e, 0xbc, 0x63, 0xc6, 0x97, 0x35, 0x6a, 0xd4,
                                        0xb3, 0x7d, 0xfa, 0xef, 0xc5, 0x91, 0x39, 0x72};

// Tweak prefixes (the top four bits of the tweak).
constexpr uint8_t kPrefixMessage = 0x00, kPrefixMessagePartial = 0x40, kPrefixTag = 0x10, kPrefixEncrypt = 0x80;

inline void xor16(uint8_t* d, const uint8_t* s) {
  for (int i = 0; i < 16; ++i) d[i] ^= s[i];
}
inline void permuteH(uint8_t t[16]) {
  uint8_t o[16];
  for (int i = 0; i < 16; ++i) o[i] = t[kH[i]];
  std::memcpy(t, o, 16);
}
inline uint8_t lfsr2(uint8_t x) { return uint8_t((x << 1) | (((x >> 7) ^ (x >> 5)) & 1)); }
inline uint8_t lfsr3(uint8_t x) { return uint8_t((x >> 1) | (((x << 7) ^ (x << 1)) & 0x80)); }

class DeoxysII final : public Aead {
 public:
  explicit DeoxysII(std::span<const std::byte> key) : ni_(HasAesInstructions()) {
    uint8_t tk2[16], tk3[16];
    std::memcpy(tk3, key.data(), 16);
    std::memcpy(tk2, key.data() + 16, 16);
    for (int i = 0; i <= kRounds; ++i) {
      const uint8_t rc[8] = {1, 2, 4, 8, kRcon[i], kRcon[i], kRcon[i], kRcon[i]};
      for (int b = 0; b < 16; ++b) keyPart_[i][b] = uint8_t(tk2[b] ^ tk3[b] ^ (b < 8 ? rc[b] : 0));
      for (int b = 0; b < 16; ++b) {
        tk2[b] = lfsr2(tk2[b]);
        tk3[b] = lfsr3(tk3[b]);
      }
      permuteH(tk2);
      permuteH(tk3);
    }
    sodium_memzero(tk2, sizeof tk2);
    sodium_memzero(tk3, sizeof tk3);
  }
  ~DeoxysII() override { sodium_memzero(keyPart_, sizeof keyPart_); }
  size_t NonceSize() const override { return kNonce; }

  void Seal(const uint8_t* nonce, std::byte* data, size_t n) override {
    auto* p = reinterpret_cast<uint8_t*>(data);
    uint8_t tag[16];
    authenticate(nonce, p, n, tag);
    crypt(nonce, tag, p, n);
    std::memcpy(p + n, tag, 16);
  }
  bool Open(const uint8_t* nonce, std::byte* data, size_t n) override {
    if (n < kTagSize) return false;
    auto* p = reinterpret_cast<uint8_t*>(data);
    size_t m = n - kTagSize;
    uint8_t tag[16], want[16];
    std::memcpy(tag, p + m, 16);
    crypt(nonce, tag, p, m);
    authenticate(nonce, p, m, want);
    if (sodium_memcmp(want, tag, 16) == 0) return true;
    // Put the ciphertext back rather than leave unauthenticated plaintext behind.
    crypt(nonce, tag, p, m);
    return false;
  }

 private:
  // Deoxys-BC-384 under this key and `tweak`: out = E(in).
  void block(const uint8_t tweak[16], const uint8_t in[16], uint8_t out[16]) const {
#ifdef VANTOREL_DEOXYS_NI
    if (ni_) {
      const __m128i h = _mm_setr_epi8(1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8);
      __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tweak));
      __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      s = _mm_xor_si128(s, _mm_xor_si128(t, _mm_loadu_si128(reinterpret_cast<const __m128i*>(keyPart_[0]))));
      for (int i = 1; i <= kRounds; ++i) {
        t = _mm_shuffle_epi8(t, h);
        s = _mm_aesenc_si128(s, _mm_xor_si128(t, _mm_loadu_si128(reinterpret_cast<const __m128i*>(keyPart_[i]))));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
      return;
    }
#endif
    uint8_t t[16], s[16], k[16];
    std::memcpy(t, tweak, 16);
    for (int b = 0; b < 16; ++b) s[b] = uint8_t(in[b] ^ t[b] ^ keyPart_[0][b]);
    for (int i = 1; i <= kRounds; ++i) {
      permuteH(t);
      for (int b = 0; b < 16; ++b) k[b] = uint8_t(t[b] ^ keyPart_[i][b]);
      AesRound(s, k);
    }
    std::memcpy(out, s, 16);
  }

  // Four independent blocks: with the AES instructions their rounds overlap in the pipeline.
  void block4(const uint8_t tweak[4][16], const uint8_t* const in[4], uint8_t out[4][16]) const {
#ifdef VANTOREL_DEOXYS_NI
    if (ni_) {
      const __m128i h = _mm_setr_epi8(1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8);
      __m128i t[4], st[4];
      const __m128i k0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keyPart_[0]));
      for (int b = 0; b < 4; ++b) {
        t[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tweak[b]));
        st[b] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in[b])), _mm_xor_si128(t[b], k0));
      }
      for (int i = 1; i <= kRounds; ++i) {
        const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keyPart_[i]));
        for (int b = 0; b < 4; ++b) {
          t[b] = _mm_shuffle_epi8(t[b], h);
          st[b] = _mm_aesenc_si128(st[b], _mm_xor_si128(t[b], k));
        }
      }
      for (int b = 0; b < 4; ++b) _mm_storeu_si128(reinterpret_cast<__m128i*>(out[b]), st[b]);
      return;
    }
#endif
    for (int b = 0; b < 4; ++b) block(tweak[b], in[b], out[b]);
  }

  static void indexTweak(uint8_t prefix, uint64_t index, uint8_t t[16]) {
    std::memset(t, 0, 16);
    t[0] = prefix;
    for (int i = 0; i < 8; ++i) t[15 - i] = uint8_t(index >> (8 * i));
  }

  // The tag over the message (no associated data in this system).
  void authenticate(const uint8_t* nonce, const uint8_t* p, size_t n, uint8_t tag[16]) const {
    uint8_t sum[16] = {}, t[16], e[16];
    uint64_t i = 0;
    for (; n >= 64; n -= 64, p += 64, i += 4) {
      uint8_t tw[4][16], e4[4][16];
      const uint8_t* in[4] = {p, p + 16, p + 32, p + 48};
      for (int b = 0; b < 4; ++b) indexTweak(kPrefixMessage, i + b, tw[b]);
      block4(tw, in, e4);
      for (int b = 0; b < 4; ++b) xor16(sum, e4[b]);
    }
    for (; n >= 16; n -= 16, p += 16, ++i) {
      indexTweak(kPrefixMessage, i, t);
      block(t, p, e);
      xor16(sum, e);
    }
    if (n > 0) {
      uint8_t last[16] = {};
      std::memcpy(last, p, n);
      last[n] = 0x80;
      indexTweak(kPrefixMessagePartial, i, t);
      block(t, last, e);
      xor16(sum, e);
    }
    t[0] = kPrefixTag;
    std::memcpy(t + 1, nonce, kNonce);
    block(t, sum, tag);
  }

  static void counterTweak(const uint8_t tag[16], uint64_t j, uint8_t t[16]) {
    std::memcpy(t, tag, 16);
    t[0] |= kPrefixEncrypt;
    for (int i = 0; i < 8; ++i) t[15 - i] ^= uint8_t(j >> (8 * i));
  }

  // XORs the keystream E(tag | 0x80 ^ counter, 0 || nonce) into p.
  void crypt(const uint8_t* nonce, const uint8_t tag[16], uint8_t* p, size_t n) const {
    uint8_t in[16] = {}, t[16], ks[16];
    std::memcpy(in + 1, nonce, kNonce);
    uint64_t j = 0;
    for (; n >= 64; n -= 64, p += 64, j += 4) {
      uint8_t tw[4][16], ks4[4][16];
      const uint8_t* ins[4] = {in, in, in, in};
      for (int b = 0; b < 4; ++b) counterTweak(tag, j + b, tw[b]);
      block4(tw, ins, ks4);
      for (int b = 0; b < 4; ++b) xor16(p + 16 * b, ks4[b]);
    }
    for (; n > 0; ++j) {
      counterTweak(tag, j, t);
      block(t, in, ks);
      size_t k = n < 16 ? n : 16;
      for (size_t b = 0; b < k; ++b) p[b] ^= ks[b];
      p += k;
      n -= k;
    }
  }

  [[maybe_unused]] bool ni_;  // read only where the AES instructions are compiled in
  uint8_t keyPart_[kRounds + 1][16];
};

}  // namespace

AeadPtr NewDeoxysII(std::span<const std::byte> key) { return AeadPtr(new DeoxysII(key)); }

}  // namespace vantorel::shadowsocks::crypto
