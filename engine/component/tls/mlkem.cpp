/*
 * Implements ML-KEM-768 on polynomials of 256 coefficients modulo 3329, taking only hashing,
 * randomness, comparison and wiping from OpenSSL. Key generation expands two seeds into a matrix
 * seed and small secrets; encapsulation hashes the message with the key to get both the shared
 * secret and the encryption randomness. Decapsulation decrypts, encrypts again and compares, so
 * pkeEncrypt must be fully deterministic. Arithmetic keeps coefficients below kQ. Matrix products
 * happen in the NTT domain, and results return through invNtt before noise is added and they are
 * compressed.
 */
#include "component/tls/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace vantorel::tls {

namespace {

constexpr int kN = 256;
constexpr uint32_t kQ = 3329;
constexpr int kK = 3;
// Ciphertext bits per coefficient for u and v. A polynomial packed at d bits takes 32 * d bytes,
// so a ciphertext is 3 * 320 + 128 = 1088 bytes.
constexpr int kDu = 10;
constexpr int kDv = 4;
// An uncompressed polynomial: 256 coefficients of 12 bits are 384 bytes.
constexpr size_t kPolyBytes = 384;

using Poly = std::array<uint16_t, kN>;
using Vec = std::array<Poly, kK>;

// Powers of 17, a primitive 256th root of unity modulo kQ. The zeta exponents are 7-bit reversed
// to match the order in which the transforms use them: i = 1 reverses to 64, so zeta[1] = 17^64 =
// 1729. The gammas are the odd powers mulAcc needs, such as 17 for i = 0 and 17^129 = 3312 for i =
// 1.
struct Zetas {
  uint16_t zeta[128];
  uint16_t gamma[128];
  Zetas() {
    auto pow17 = [](unsigned e) {
      uint32_t r = 1;
      for (unsigned i = 0; i < e; ++i) r = r * 17 % kQ;
      return uint16_t(r);
    };
    for (unsigned i = 0; i < 128; ++i) {
      unsigned br = 0;
      for (int b = 0; b < 7; ++b) br |= ((i >> b) & 1) << (6 - b);
      zeta[i] = pow17(br);
      gamma[i] = pow17(2 * br + 1);
    }
  }
};
const Zetas& zetas() {
  // Built on first use; the language guarantees a single initialisation even when several threads
  // arrive at once.
  static const Zetas z;
  return z;
}

inline uint16_t addq(uint32_t a, uint32_t b) { return uint16_t((a + b) % kQ); }
// Adding kQ first keeps the unsigned difference from wrapping, provided b is at most kQ: subq(2,
// 5) is 3326.
inline uint16_t subq(uint32_t a, uint32_t b) { return uint16_t((a + kQ - b) % kQ); }
inline uint16_t mulq(uint32_t a, uint32_t b) { return uint16_t(a * b % kQ); }

// In-place forward transform. It stops at len 2 because kQ has no 512th root of unity, so the
// result is 128 pairs, each a polynomial of degree one, and not 256 separate values.
void ntt(Poly& f) {
  const auto& z = zetas();
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint32_t zeta = z.zeta[i++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = mulq(zeta, f[j + len]);
        // The upper half is written first because it needs the old f[j], which the next line
        // overwrites.
        f[j + len] = subq(f[j], t);
        f[j] = addq(f[j], t);
      }
    }
  }
}

void invNtt(Poly& f) {
  const auto& z = zetas();
  // Walks the zetas from 127 down to 1, the reverse of ntt. Taking the difference as upper minus
  // lower supplies the minus sign that turns these zetas into the inverses needed.
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint32_t zeta = z.zeta[i--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = addq(t, f[j + len]);
        f[j + len] = mulq(zeta, subq(f[j + len], t));
      }
    }
  }
  // Each of the seven layers doubles the values, and 3303 is the inverse of 128: 128 * 3303 =
  // 422784 = 127 * 3329 + 1.
  for (auto& c : f) c = mulq(c, 3303);
}

// acc += f * g in the NTT domain.
void mulAcc(Poly& acc, const Poly& f, const Poly& g) {
  const auto& z = zetas();
  for (int i = 0; i < 128; ++i) {
    uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    // Multiplies two pairs modulo X^2 - gamma, so the a1 * b1 term folds back into the constant.
    // The sums stay far below 32 bits: at most 2 * 3328^2, about 22 million.
    uint32_t c0 = (a0 * b0 + mulq(mulq(a1, b1), z.gamma[i])) % kQ;
    uint32_t c1 = (a0 * b1 + a1 * b0) % kQ;
    acc[2 * i] = addq(acc[2 * i], c0);
    acc[2 * i + 1] = addq(acc[2 * i + 1], c1);
  }
}

// Hashes the inputs as one concatenated string. The length n matters only for the SHAKE functions;
// with SHA3 the digest size decides, so out must have room for all of it.
void xof(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> in, uint8_t* out, size_t n) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, md, nullptr);
  for (auto s : in) EVP_DigestUpdate(c, s.data(), s.size());
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(c, out, n);
  } else {
    unsigned m = 0;
    EVP_DigestFinal_ex(c, out, &m);
  }
  EVP_MD_CTX_free(c);
}

// Rejection sampling of a uniform NTT-domain polynomial from SHAKE128(rho || a || b).
void sampleNtt(Poly& f, const uint8_t rho[32], uint8_t a, uint8_t b) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_shake128(), nullptr);
  EVP_DigestUpdate(c, rho, 32);
  uint8_t ab[2] = {a, b};
  EVP_DigestUpdate(c, ab, 2);
  // 168 bytes per SHAKE128 block; 5 blocks almost always suffice, more are drawn when not.
  uint8_t buf[168 * 8];
  // 840 bytes give 560 candidates of 12 bits, of which about 81 percent fall below kQ, and 256 are
  // needed.
  size_t have = 168 * 5;
  EVP_DigestFinalXOF(c, buf, have);
  int j = 0;
  size_t pos = 0;
  while (j < kN) {
    if (pos + 3 > have) {
      // Squeezing again is not possible after a final call in OpenSSL 3.0; start over longer.
      have = have + 168 * 3 > sizeof buf ? sizeof buf : have + 168 * 3;
      // A longer SHAKE output begins with the same bytes as a shorter one, so sampling goes on at
      // pos without repeating or skipping candidates.
      EVP_DigestInit_ex(c, EVP_shake128(), nullptr);
      EVP_DigestUpdate(c, rho, 32);
      EVP_DigestUpdate(c, ab, 2);
      EVP_DigestFinalXOF(c, buf, have);
      if (pos + 3 > have) std::abort();  // needs more than 1344 bytes: probability ~2^-500
    }
    // Three bytes hold two 12-bit candidates: 12 34 56 gives d1 = 0x412 = 1042 and d2 = 0x563 =
    // 1379. Values of kQ or more are dropped, not reduced, to keep the result uniform.
    uint32_t d1 = buf[pos] | uint32_t(buf[pos + 1] & 0x0f) << 8;
    uint32_t d2 = buf[pos + 1] >> 4 | uint32_t(buf[pos + 2]) << 4;
    pos += 3;
    if (d1 < kQ) f[j++] = uint16_t(d1);
    if (d2 < kQ && j < kN) f[j++] = uint16_t(d2);
  }
  EVP_MD_CTX_free(c);
}

// Centred binomial sample with eta = 2 from PRF(s, n) = SHAKE256(s || n, 128).
void cbd2(Poly& f, const uint8_t s[32], uint8_t n) {
  uint8_t buf[128];
  uint8_t nb[1] = {n};
  xof(EVP_shake256(), {std::span<const uint8_t>(s, 32), std::span<const uint8_t>(nb, 1)}, buf, sizeof buf);
  for (int i = 0; i < kN; ++i) {
    // Four bits per coefficient: two for x, two for y.
    uint8_t bits = uint8_t(buf[i / 2] >> (4 * (i & 1)));
    int x = (bits & 1) + ((bits >> 1) & 1);
    int y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
    // Each result is between -2 and 2, stored modulo kQ: bits 1100 give x = 0, y = 2 and so 3327.
    f[i] = uint16_t((x - y + int(kQ)) % int(kQ));
  }
}

// Packs the low bits first and expects each coefficient below 2^d. With d = 12, 0x412 and 0x563
// become 12 34 56. Since 256 * d is a multiple of 8, no bits are left over at the end.
void encode(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint32_t(f[i]) << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = uint8_t(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// The inverse of encode, without reduction: at 12 bits a value can reach 4095, which is why
// parseEK checks the range afterwards.
void decode(Poly& f, int d, const uint8_t* in) {
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t(in[o++]) << bits;
      bits += 8;
    }
    f[i] = uint16_t(acc & ((1u << d) - 1));
    acc >>= d;
    bits -= d;
  }
}

// round(2^d / q * x) mod 2^d, without a data-dependent division (q is a constant).
inline uint16_t compress(uint16_t x, int d) {
  uint32_t v = ((uint32_t(x) << d) + kQ / 2) / kQ;
  // The mask wraps values that round up to 2^d back to 0. With d = 1, 833 to 2496 become 1, while
  // 2497 gives 2 and wraps to 0.
  return uint16_t(v & ((1u << d) - 1));
}
inline uint16_t decompress(uint16_t y, int d) { return uint16_t((uint32_t(y) * kQ + (1u << (d - 1))) >> d); }

struct PKE {
  Vec t;
  uint8_t rho[32];
};

void genMatrixRow(Poly (&row)[kK], const uint8_t rho[32], int i, bool transpose) {
  for (int j = 0; j < kK; ++j) {
    // A[i][j] = SampleNTT(rho || j || i).
    if (transpose) {
      sampleNtt(row[j], rho, uint8_t(i), uint8_t(j));
    } else {
      sampleNtt(row[j], rho, uint8_t(j), uint8_t(i));
    }
  }
}

void pkeEncrypt(const PKE& ek, const uint8_t m[32], const uint8_t r[32], uint8_t* ct) {
  Vec y, e1;
  Poly e2;
  // Each sample needs its own counter value: 0 to 2 for y, 3 to 5 for e1 and 6 for e2. Changing
  // the order would change the ciphertext.
  uint8_t n = 0;
  for (int i = 0; i < kK; ++i) cbd2(y[i], r, n++);
  for (int i = 0; i < kK; ++i) cbd2(e1[i], r, n++);
  cbd2(e2, r, n);
  for (auto& p : y) ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly row[kK];
    genMatrixRow(row, ek.rho, i, true);
    Poly u{};
    for (int j = 0; j < kK; ++j) mulAcc(u, row[j], y[j]);
    invNtt(u);
    for (int c = 0; c < kN; ++c) u[c] = compress(addq(u[c], e1[i][c]), kDu);
    encode(u, kDu, ct + size_t(i) * 32 * kDu);
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) mulAcc(v, ek.t[j], y[j]);
  invNtt(v);
  for (int c = 0; c < kN; ++c) {
    // A message bit of 1 becomes 1665, half of kQ rounded up, the point farthest from 0;
    // multiplying avoids a branch on a secret bit.
    uint16_t mu = uint16_t(((m[c / 8] >> (c % 8)) & 1) * ((kQ + 1) / 2));
    v[c] = compress(addq(addq(v[c], e2[c]), mu), kDv);
  }
  encode(v, kDv, ct + size_t(kK) * 32 * kDu);
}

void pkeDecrypt(const uint8_t* dkPke, const uint8_t* ct, uint8_t m[32]) {
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly u, s;
    decode(u, kDu, ct + size_t(i) * 32 * kDu);
    for (auto& c : u) c = decompress(c, kDu);
    ntt(u);
    decode(s, 12, dkPke + size_t(i) * kPolyBytes);
    mulAcc(w, s, u);
  }
  invNtt(w);
  Poly v;
  decode(v, kDv, ct + size_t(kK) * 32 * kDu);
  std::memset(m, 0, 32);
  for (int c = 0; c < kN; ++c) {
    // Subtracting s * u leaves the encoded bit plus small noise, and compressing to one bit rounds
    // it away: anything from 833 to 2496 reads as 1.
    uint16_t x = subq(decompress(v[c], kDv), w[c]);
    m[c / 8] |= uint8_t(compress(x, 1) << (c % 8));
  }
}

// Reads an encapsulation key; false when a coefficient is not reduced (the modulus check).
bool parseEK(std::span<const uint8_t> ek, PKE& out) {
  if (ek.size() != kMLKEM768EncapsKeySize) return false;
  for (int i = 0; i < kK; ++i) {
    decode(out.t[i], 12, ek.data() + size_t(i) * kPolyBytes);
    for (auto c : out.t[i]) {
      if (c >= kQ) return false;
    }
  }
  std::memcpy(out.rho, ek.data() + kK * kPolyBytes, 32);
  return true;
}

}  // namespace

MLKEMKeyPair MLKEM768KeyGen(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z) {
  uint8_t g[64];
  uint8_t k[1] = {kK};
  // The byte kK after d separates these keys from those another parameter set would derive from
  // the same seed.
  xof(EVP_sha3_512(), {d, std::span<const uint8_t>(k, 1)}, g, 64);
  const uint8_t* rho = g;
  const uint8_t* sigma = g + 32;
  Vec s, e;
  uint8_t n = 0;
  for (int i = 0; i < kK; ++i) cbd2(s[i], sigma, n++);
  for (int i = 0; i < kK; ++i) cbd2(e[i], sigma, n++);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);
  MLKEMKeyPair kp;
  for (int i = 0; i < kK; ++i) {
    Poly row[kK];
    genMatrixRow(row, rho, i, false);
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) mulAcc(t, row[j], s[j]);
    encode(t, 12, kp.ek.data() + size_t(i) * kPolyBytes);
    encode(s[i], 12, kp.dk.data() + size_t(i) * kPolyBytes);
  }
  std::memcpy(kp.ek.data() + kK * kPolyBytes, rho, 32);
  // The decapsulation key is laid out as 1152 bytes of s, the 1184-byte encapsulation key, its
  // 32-byte hash and z, 2400 in all. MLKEM768Decapsulate relies on these offsets.
  uint8_t* p = kp.dk.data() + kK * kPolyBytes;
  std::memcpy(p, kp.ek.data(), kp.ek.size());
  p += kp.ek.size();
  xof(EVP_sha3_256(), {kp.ek}, p, 32);
  std::memcpy(p + 32, z.data(), 32);
  OPENSSL_cleanse(g, sizeof g);
  for (auto& poly : s) OPENSSL_cleanse(poly.data(), sizeof poly);
  return kp;
}

MLKEMKeyPair MLKEM768Generate() {
  uint8_t seed[64];
  if (RAND_bytes(seed, 64) != 1) std::abort();
  auto kp = MLKEM768KeyGen(std::span<const uint8_t, 32>(seed, 32), std::span<const uint8_t, 32>(seed + 32, 32));
  OPENSSL_cleanse(seed, sizeof seed);
  return kp;
}

bool MLKEM768Encapsulate(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m,
                         std::array<uint8_t, kMLKEM768CiphertextSize>& ct, std::array<uint8_t, 32>& ss) {
  PKE pke;
  if (!parseEK(ek, pke)) return false;
  uint8_t h[32], kr[64];
  xof(EVP_sha3_256(), {ek}, h, 32);
  // The first half of kr becomes the shared secret and the second half the encryption randomness.
  // Hashing the key in ties the secret to this recipient.
  xof(EVP_sha3_512(), {m, std::span<const uint8_t>(h, 32)}, kr, 64);
  pkeEncrypt(pke, m.data(), kr + 32, ct.data());
  std::memcpy(ss.data(), kr, 32);
  OPENSSL_cleanse(kr, sizeof kr);
  return true;
}

bool MLKEM768EncapsulateRandom(std::span<const uint8_t> ek, std::array<uint8_t, kMLKEM768CiphertextSize>& ct,
                               std::array<uint8_t, 32>& ss) {
  uint8_t m[32];
  if (RAND_bytes(m, 32) != 1) std::abort();
  bool ok = MLKEM768Encapsulate(ek, std::span<const uint8_t, 32>(m, 32), ct, ss);
  OPENSSL_cleanse(m, sizeof m);
  return ok;
}

bool MLKEM768Decapsulate(std::span<const uint8_t> dk, std::span<const uint8_t> ct, std::array<uint8_t, 32>& ss) {
  if (dk.size() != kMLKEM768DecapsKeySize || ct.size() != kMLKEM768CiphertextSize) return false;
  const uint8_t* dkPke = dk.data();
  std::span<const uint8_t> ekPke = dk.subspan(kK * kPolyBytes, kMLKEM768EncapsKeySize);
  const uint8_t* h = dk.data() + kK * kPolyBytes + kMLKEM768EncapsKeySize;
  const uint8_t* z = h + 32;
  uint8_t m[32], kr[64], rej[32];
  pkeDecrypt(dkPke, ct.data(), m);
  xof(EVP_sha3_512(), {std::span<const uint8_t>(m, 32), std::span<const uint8_t>(h, 32)}, kr, 64);
  // The rejection secret is computed whether or not it is needed, and depends only on z and the
  // ciphertext, so repeating a bad ciphertext gives the same answer.
  xof(EVP_shake256(), {std::span<const uint8_t>(z, 32), ct}, rej, 32);
  PKE pke;
  // The embedded key goes through the modulus check too, so a damaged decapsulation key can also
  // end in false.
  if (!parseEK(ekPke, pke)) return false;
  std::array<uint8_t, kMLKEM768CiphertextSize> again;
  pkeEncrypt(pke, m, kr + 32, again.data());
  // Constant-time choice between the real and the rejection secret.
  uint8_t mask = uint8_t(CRYPTO_memcmp(again.data(), ct.data(), ct.size()) != 0 ? 0xff : 0x00);
  for (int i = 0; i < 32; ++i) ss[i] = uint8_t((kr[i] & ~mask) | (rej[i] & mask));
  OPENSSL_cleanse(m, sizeof m);
  OPENSSL_cleanse(kr, sizeof kr);
  return true;
}

}  // namespace vantorel::tls
