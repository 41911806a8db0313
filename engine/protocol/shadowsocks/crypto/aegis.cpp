// AEGIS-128L and AEGIS-256 (as published, 128-bit tag), which no Debian crypto
// library offers. Both are built from the AES round function: AES-NI on x86-64 processors that
// have it, the ARMv8 AES instructions where the compiler targets them, and otherwise a portable
// round that computes the S-box arithmetically (inversion in GF(2^8)) instead of through a table,
// so that it stays free of secret-dependent memory accesses; it is slow and only a fallback.
#include <sodium.h>

#include <cstring>

#include "protocol/shadowsocks/crypto/aead.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VANTOREL_AEGIS_X86 1
#define VANTOREL_AEGIS_TARGET __attribute__((target("aes")))
#else
#define VANTOREL_AEGIS_TARGET
#endif
#if defined(__aarch64__) && defined(__ARM_FEATURE_AES)
#include <arm_neon.h>
#define VANTOREL_AEGIS_ARM 1
#endif

namespace vantorel::shadowsocks::crypto {
namespace {

// The portable block: 16 bytes in AES state order held in two words (every operation on them is
// byte-wise, so the byte order of the words does not matter).
struct AegisSoftBlock {
  uint64_t w[2];
};

struct AegisSoftOps {
  using B = AegisSoftBlock;
  static B load(const uint8_t* p) {
    B b;
    std::memcpy(b.w, p, 16);
    return b;
  }
  static void store(uint8_t* p, B b) { std::memcpy(p, b.w, 16); }
  static B xor_(B a, B b) { return {{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1]}}; }
  static B and_(B a, B b) { return {{a.w[0] & b.w[0], a.w[1] & b.w[1]}}; }

  // Byte-wise doubling in GF(2^8) of eight packed bytes.
  static uint64_t xtime(uint64_t x) {
    uint64_t hi = (x >> 7) & 0x0101010101010101ULL;
    return ((x & 0x7f7f7f7f7f7f7f7fULL) << 1) ^ (hi * 0x1b);
  }
  // Byte-wise product in GF(2^8) of eight packed bytes, without branches on the values.
  static uint64_t mul(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) {
      r ^= a & (((b >> i) & 0x0101010101010101ULL) * 0xff);
      a = xtime(a);
    }
    return r;
  }
  static uint64_t rotlBytes(uint64_t x, int k) {
    uint64_t lowMask = (0xffULL >> (8 - k)) * 0x0101010101010101ULL;  // bits that wrap around
    return ((x << k) & ~lowMask) | ((x >> (8 - k)) & lowMask);
  }
  // The AES S-box of eight packed bytes: x^254 (the inverse, 0 for 0), then the affine map.
  static uint64_t sub(uint64_t x) {
    uint64_t x2 = mul(x, x), x3 = mul(x2, x), x6 = mul(x3, x3), x7 = mul(x6, x), x14 = mul(x7, x7);
    uint64_t x15 = mul(x14, x), x30 = mul(x15, x15), x31 = mul(x30, x), x62 = mul(x31, x31);
    uint64_t x63 = mul(x62, x), x126 = mul(x63, x63), x127 = mul(x126, x), inv = mul(x127, x127);
    return inv ^ rotlBytes(inv, 1) ^ rotlBytes(inv, 2) ^ rotlBytes(inv, 3) ^ rotlBytes(inv, 4) ^ 0x6363636363636363ULL;
  }
  // One AES encryption round: SubBytes, ShiftRows, MixColumns, then the round key.
  static B round(B in, B rk) {
    uint8_t s[16], t[16];
    uint64_t w[2] = {sub(in.w[0]), sub(in.w[1])};
    std::memcpy(s, w, 16);
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) t[4 * c + r] = s[4 * ((c + r) % 4) + r];
    for (int c = 0; c < 4; ++c) {
      uint8_t* a = t + 4 * c;
      uint8_t all = a[0] ^ a[1] ^ a[2] ^ a[3], a0 = a[0];
      for (int r = 0; r < 4; ++r) {
        uint8_t next = r == 3 ? a0 : a[r + 1];
        uint8_t d = a[r] ^ next;
        d = uint8_t((d << 1) ^ ((d >> 7) * 0x1b));
        a[r] ^= all ^ d;
      }
    }
    B out;
    std::memcpy(out.w, t, 16);
    return xor_(out, rk);
  }
};

#ifdef VANTOREL_AEGIS_X86
struct AegisX86Ops {
  using B = __m128i;
  VANTOREL_AEGIS_TARGET static B load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  VANTOREL_AEGIS_TARGET static void store(uint8_t* p, B b) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b); }
  VANTOREL_AEGIS_TARGET static B xor_(B a, B b) { return _mm_xor_si128(a, b); }
  VANTOREL_AEGIS_TARGET static B and_(B a, B b) { return _mm_and_si128(a, b); }
  VANTOREL_AEGIS_TARGET static B round(B in, B rk) { return _mm_aesenc_si128(in, rk); }
};
#endif

#ifdef VANTOREL_AEGIS_ARM
struct AegisArmOps {
  using B = uint8x16_t;
  static B load(const uint8_t* p) { return vld1q_u8(p); }
  static void store(uint8_t* p, B b) { vst1q_u8(p, b); }
  static B xor_(B a, B b) { return veorq_u8(a, b); }
  static B and_(B a, B b) { return vandq_u8(a, b); }
  // AESE adds its key before SubBytes: with a zero key it leaves the round key for the end.
  static B round(B in, B rk) { return veorq_u8(vaesmcq_u8(vaeseq_u8(in, vdupq_n_u8(0))), rk); }
};
#endif

const uint8_t kAegisC0[16] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d,
                              0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
const uint8_t kAegisC1[16] = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1,
                              0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

// The length block of the finalisation: associated data (none here) and message, in bits.
template <class O>
VANTOREL_AEGIS_TARGET typename O::B aegisLengthBlock(size_t msgLen) {
  uint8_t b[16] = {};
  uint64_t bits = uint64_t(msgLen) * 8;
  for (int i = 0; i < 8; ++i) b[8 + i] = uint8_t(bits >> (8 * i));
  return O::load(b);
}

// AEGIS-128L: eight blocks of state, 32-byte message blocks.
template <class O>
struct Aegis128LState {
  using B = typename O::B;
  B s[8];

  VANTOREL_AEGIS_TARGET void update(B m0, B m1) {
    B t = s[7];
    s[7] = O::round(s[6], s[7]);
    s[6] = O::round(s[5], s[6]);
    s[5] = O::round(s[4], s[5]);
    s[4] = O::round(s[3], O::xor_(s[4], m1));
    s[3] = O::round(s[2], s[3]);
    s[2] = O::round(s[1], s[2]);
    s[1] = O::round(s[0], s[1]);
    s[0] = O::round(t, O::xor_(s[0], m0));
  }
  VANTOREL_AEGIS_TARGET void init(const uint8_t* key, const uint8_t* nonce) {
    B k = O::load(key), n = O::load(nonce), c0 = O::load(kAegisC0), c1 = O::load(kAegisC1);
    s[0] = O::xor_(k, n);
    s[1] = c1;
    s[2] = c0;
    s[3] = c1;
    s[4] = O::xor_(k, n);
    s[5] = O::xor_(k, c0);
    s[6] = O::xor_(k, c1);
    s[7] = O::xor_(k, c0);
    for (int i = 0; i < 10; ++i) update(n, k);
  }
  VANTOREL_AEGIS_TARGET void keystream(B& z0, B& z1) const {
    z0 = O::xor_(O::xor_(s[6], s[1]), O::and_(s[2], s[3]));
    z1 = O::xor_(O::xor_(s[2], s[5]), O::and_(s[6], s[7]));
  }
  VANTOREL_AEGIS_TARGET void encrypt(uint8_t* p, size_t n) {
    B z0, z1;
    for (; n >= 32; n -= 32, p += 32) {
      keystream(z0, z1);
      B m0 = O::load(p), m1 = O::load(p + 16);
      O::store(p, O::xor_(m0, z0));
      O::store(p + 16, O::xor_(m1, z1));
      update(m0, m1);
    }
    if (n > 0) {
      uint8_t pad[32] = {};
      std::memcpy(pad, p, n);
      keystream(z0, z1);
      B m0 = O::load(pad), m1 = O::load(pad + 16);
      O::store(pad, O::xor_(m0, z0));
      O::store(pad + 16, O::xor_(m1, z1));
      std::memcpy(p, pad, n);
      update(m0, m1);
      sodium_memzero(pad, sizeof pad);
    }
  }
  VANTOREL_AEGIS_TARGET void decrypt(uint8_t* p, size_t n) {
    B z0, z1;
    for (; n >= 32; n -= 32, p += 32) {
      keystream(z0, z1);
      B m0 = O::xor_(O::load(p), z0), m1 = O::xor_(O::load(p + 16), z1);
      O::store(p, m0);
      O::store(p + 16, m1);
      update(m0, m1);
    }
    if (n > 0) {
      uint8_t pad[32] = {};
      std::memcpy(pad, p, n);
      keystream(z0, z1);
      O::store(pad, O::xor_(O::load(pad), z0));
      O::store(pad + 16, O::xor_(O::load(pad + 16), z1));
      std::memcpy(p, pad, n);
      // The state takes the plaintext padded with zeros, not the keystream's tail.
      std::memset(pad + n, 0, 32 - n);
      update(O::load(pad), O::load(pad + 16));
      sodium_memzero(pad, sizeof pad);
    }
  }
  VANTOREL_AEGIS_TARGET void finish(size_t msgLen, uint8_t* tag, size_t tagLen) {
    B t = O::xor_(s[2], aegisLengthBlock<O>(msgLen));
    for (int i = 0; i < 7; ++i) update(t, t);
    if (tagLen == 16) {
      B a = s[0];
      for (int i = 1; i < 7; ++i) a = O::xor_(a, s[i]);
      O::store(tag, a);
    } else {
      O::store(tag, O::xor_(O::xor_(s[0], s[1]), O::xor_(s[2], s[3])));
      O::store(tag + 16, O::xor_(O::xor_(s[4], s[5]), O::xor_(s[6], s[7])));
    }
  }
};

// AEGIS-256: six blocks of state, 16-byte message blocks.
template <class O>
struct Aegis256State {
  using B = typename O::B;
  B s[6];

  VANTOREL_AEGIS_TARGET void update(B m) {
    B t = s[5];
    s[5] = O::round(s[4], s[5]);
    s[4] = O::round(s[3], s[4]);
    s[3] = O::round(s[2], s[3]);
    s[2] = O::round(s[1], s[2]);
    s[1] = O::round(s[0], s[1]);
    s[0] = O::round(t, O::xor_(s[0], m));
  }
  VANTOREL_AEGIS_TARGET void init(const uint8_t* key, const uint8_t* nonce) {
    B k0 = O::load(key), k1 = O::load(key + 16), n0 = O::load(nonce), n1 = O::load(nonce + 16);
    B c0 = O::load(kAegisC0), c1 = O::load(kAegisC1), kn0 = O::xor_(k0, n0), kn1 = O::xor_(k1, n1);
    s[0] = kn0;
    s[1] = kn1;
    s[2] = c1;
    s[3] = c0;
    s[4] = O::xor_(k0, c0);
    s[5] = O::xor_(k1, c1);
    for (int i = 0; i < 4; ++i) {
      update(k0);
      update(k1);
      update(kn0);
      update(kn1);
    }
  }
  VANTOREL_AEGIS_TARGET B keystream() const { return O::xor_(O::xor_(s[1], s[4]), O::xor_(s[5], O::and_(s[2], s[3]))); }
  VANTOREL_AEGIS_TARGET void encrypt(uint8_t* p, size_t n) {
    for (; n >= 16; n -= 16, p += 16) {
      B m = O::load(p);
      O::store(p, O::xor_(m, keystream()));
      update(m);
    }
    if (n > 0) {
      uint8_t pad[16] = {};
      std::memcpy(pad, p, n);
      B m = O::load(pad);
      O::store(pad, O::xor_(m, keystream()));
      std::memcpy(p, pad, n);
      update(m);
      sodium_memzero(pad, sizeof pad);
    }
  }
  VANTOREL_AEGIS_TARGET void decrypt(uint8_t* p, size_t n) {
    for (; n >= 16; n -= 16, p += 16) {
      B m = O::xor_(O::load(p), keystream());
      O::store(p, m);
      update(m);
    }
    if (n > 0) {
      uint8_t pad[16] = {};
      std::memcpy(pad, p, n);
      O::store(pad, O::xor_(O::load(pad), keystream()));
      std::memcpy(p, pad, n);
      std::memset(pad + n, 0, 16 - n);
      update(O::load(pad));
      sodium_memzero(pad, sizeof pad);
    }
  }
  VANTOREL_AEGIS_TARGET void finish(size_t msgLen, uint8_t* tag, size_t tagLen) {
    B t = O::xor_(s[3], aegisLengthBlock<O>(msgLen));
    for (int i = 0; i < 7; ++i) update(t);
    if (tagLen == 16) {
      B a = s[0];
      for (int i = 1; i < 6; ++i) a = O::xor_(a, s[i]);
      O::store(tag, a);
    } else {
      O::store(tag, O::xor_(O::xor_(s[0], s[1]), s[2]));
      O::store(tag + 16, O::xor_(O::xor_(s[3], s[4]), s[5]));
    }
  }
};

// Whole messages in one function of the instruction set's target, so that the state's methods
// inline into it and the state stays in registers.
template <class State>
VANTOREL_AEGIS_TARGET void aegisSeal(const uint8_t* key, const uint8_t* nonce, uint8_t* p, size_t n, size_t tagLen) {
  State st;
  st.init(key, nonce);
  st.encrypt(p, n);
  st.finish(n, p + n, tagLen);
}
template <class State>
VANTOREL_AEGIS_TARGET void aegisOpen(const uint8_t* key, const uint8_t* nonce, uint8_t* p, size_t n, size_t tagLen,
                                     uint8_t* tag) {
  State st;
  st.init(key, nonce);
  st.decrypt(p, n);
  st.finish(n, tag, tagLen);
}

template <class State, size_t KeyLen, size_t NonceLen>
class Aegis final : public Aead {
 public:
  Aegis(std::span<const std::byte> key, size_t tagLen) : tagLen_(tagLen) { std::memcpy(key_, key.data(), KeyLen); }
  ~Aegis() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return NonceLen; }

  void Seal(const uint8_t* nonce, std::byte* data, size_t n) override {
    aegisSeal<State>(key_, nonce, reinterpret_cast<uint8_t*>(data), n, tagLen_);
  }
  bool Open(const uint8_t* nonce, std::byte* data, size_t n) override {
    if (n < tagLen_) return false;
    auto* p = reinterpret_cast<uint8_t*>(data);
    size_t m = n - tagLen_;
    uint8_t want[32];
    aegisOpen<State>(key_, nonce, p, m, tagLen_, want);
    bool ok = sodium_memcmp(want, p + m, tagLen_) == 0;
    // A forged message leaves no plaintext behind.
    if (!ok) sodium_memzero(p, m);
    return ok;
  }

 private:
  uint8_t key_[KeyLen];
  size_t tagLen_;
};

template <class O>
AeadPtr makeAegis(AeadKind kind, std::span<const std::byte> key, size_t tagLen) {
  if (kind == AeadKind::Aegis128L) return AeadPtr(new Aegis<Aegis128LState<O>, 16, 16>(key, tagLen));
  return AeadPtr(new Aegis<Aegis256State<O>, 32, 32>(key, tagLen));
}

}  // namespace

AeadPtr NewAegis(AeadKind kind, std::span<const std::byte> key, size_t tagLen, bool portable) {
#ifdef VANTOREL_AEGIS_X86
  if (!portable && __builtin_cpu_supports("aes")) {
    return makeAegis<AegisX86Ops>(kind, key, tagLen);
  }
#endif
#ifdef VANTOREL_AEGIS_ARM
  if (!portable) return makeAegis<AegisArmOps>(kind, key, tagLen);
#endif
  return makeAegis<AegisSoftOps>(kind, key, tagLen);
}

}  // namespace vantorel::shadowsocks::crypto
