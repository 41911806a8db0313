/*
 * Computes parity shards from data shards and rebuilds lost data shards, treating the bytes at one
 * position across the shards as a vector over GF(2^8). New builds the coding matrix once; Encode
 * multiplies its parity rows by the data, while ReconstructData inverts the rows of the shards
 * that arrived and multiplies those shards by the result. Both do their byte work in mulAdd, which
 * uses a vector loop where the CPU has one and a scalar loop for the rest. A coder's matrix does
 * not change after New, and the log and exp tables are shared by all coders.
 */
#include "protocol/shadowsocks/kcptun/reedsolomon.h"

#include <algorithm>
#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vantorel::kcptun {

namespace {

// Powers of 2 in the field and their logarithms. exp holds its cycle of 255 values twice, so the
// sum of two logs, at most 254 + 254 = 508, is a valid index without a modulo. log[0] stays 0
// although zero has no logarithm, so callers must handle zero first.
struct Tables {
  std::array<uint8_t, 256> log{};
  std::array<uint8_t, 510> exp{};
  Tables() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = exp[i + 255] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      // Brings x back to 8 bits: 0x80 doubled is 0x100, which becomes 0x1d, the value stored at
      // exp[8].
      if (x & 0x100) x ^= 0x11d;
    }
  }
};
const Tables& gf() {
  static const Tables t;
  return t;
}

uint8_t mul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  const auto& t = gf();
  return t.exp[t.log[a] + t.log[b]];
}
// The logs of a and its inverse add up to 255, and exp[255] is 1. For a = 1 the index is 255
// itself, which needs the second copy of the cycle.
uint8_t inv(uint8_t a) { return gf().exp[255 - gf().log[a]]; }  // a != 0
uint8_t power(uint8_t a, int n) {
  // Tested before a == 0 so that 0 to the power 0 is 1. Row 0 of the Vandermonde matrix is
  // therefore 1, 0, 0 and so on.
  if (n == 0) return 1;
  if (a == 0) return 0;
  return gf().exp[(gf().log[a] * n) % 255];
}

using Matrix = std::vector<std::vector<uint8_t>>;

// Gauss-Jordan over GF(2^8); false when m is singular.
bool invert(Matrix m, Matrix& out) {
  size_t n = m.size();
  out.assign(n, std::vector<uint8_t>(n, 0));
  for (size_t i = 0; i < n; ++i) out[i][i] = 1;
  for (size_t c = 0; c < n; ++c) {
    // Any non-zero pivot will do, since field arithmetic is exact and has no rounding error to
    // keep small.
    size_t p = c;
    while (p < n && m[p][c] == 0) ++p;
    if (p == n) return false;
    // out goes through the same swaps, scaling and additions as m, so it holds the inverse once m
    // has become the identity.
    std::swap(m[p], m[c]);
    std::swap(out[p], out[c]);
    uint8_t s = inv(m[c][c]);
    for (size_t j = 0; j < n; ++j) {
      m[c][j] = mul(m[c][j], s);
      out[c][j] = mul(out[c][j], s);
    }
    for (size_t r = 0; r < n; ++r) {
      if (r == c || m[r][c] == 0) continue;
      // Copied because the loop below clears m[r][c] when j reaches c, while later columns still
      // need the factor.
      uint8_t f = m[r][c];
      for (size_t j = 0; j < n; ++j) {
        m[r][j] ^= mul(f, m[c][j]);
        out[r][j] ^= mul(f, out[c][j]);
      }
    }
  }
  return true;
}

// Multiplication by a constant is linear over XOR, so coef * x is the product of its low nibble
// xor that of its high nibble: two 16-entry tables, which a byte shuffle looks up 16 or 32 bytes
// at a time.
struct NibbleTables {
  // The aligned loads in the vector loops fault on an address that is not a multiple of 16, hence
  // the alignas.
  alignas(16) uint8_t lo[16];
  alignas(16) uint8_t hi[16];
};

// An input byte 0x53 xors lo[3] and hi[5] into out, the products of the coefficient with 0x03 and
// 0x50.
size_t mulAddScalar(const NibbleTables& t, const uint8_t* in, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] ^= t.lo[in[i] & 0x0F] ^ t.hi[in[i] >> 4];
  return n;
}

#if defined(__x86_64__)
// Both return how many bytes they did (whole vectors); the rest is left to the scalar loop.
__attribute__((target("avx2"))) size_t mulAddAvx2(const NibbleTables& t, const uint8_t* in, uint8_t* out, size_t n) {
  // The AVX2 shuffle looks up within each 128-bit half, so both halves need a copy of the table.
  const __m256i lo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.lo)));
  const __m256i hi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.hi)));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    // The 64-bit shift moves bits in from the neighbouring byte, and the mask removes them. The
    // low nibble needs the mask too, as a shuffle index with its top bit set yields 0.
    __m256i p = _mm256_xor_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(x, mask)),
                                 _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(x, 4), mask)));
    __m256i* o = reinterpret_cast<__m256i*>(out + i);
    _mm256_storeu_si256(o, _mm256_xor_si256(_mm256_loadu_si256(o), p));
  }
  return i;
}

__attribute__((target("ssse3"))) size_t mulAddSsse3(const NibbleTables& t, const uint8_t* in, uint8_t* out, size_t n) {
  const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(t.lo));
  const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(t.hi));
  const __m128i mask = _mm_set1_epi8(0x0F);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m128i p = _mm_xor_si128(_mm_shuffle_epi8(lo, _mm_and_si128(x, mask)),
                              _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(x, 4), mask)));
    __m128i* o = reinterpret_cast<__m128i*>(out + i);
    _mm_storeu_si128(o, _mm_xor_si128(_mm_loadu_si128(o), p));
  }
  return i;
}
#endif

// out ^= coef * in
void mulAdd(uint8_t coef, std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (coef == 0) return;
  NibbleTables t;
  for (unsigned x = 0; x < 16; ++x) {
    t.lo[x] = mul(coef, uint8_t(x));
    t.hi[x] = mul(coef, uint8_t(x << 4));
  }
  size_t n = std::min(in.size(), out.size()), done = 0;
#if defined(__x86_64__)
  // The CPU is asked once. With AVX2 and 45 bytes, the vector loop does 32 and the scalar loop the
  // last 13; with neither feature, done stays 0 and the scalar loop does them all.
  static const bool avx2 = __builtin_cpu_supports("avx2"), ssse3 = __builtin_cpu_supports("ssse3");
  if (avx2) {
    done = mulAddAvx2(t, in.data(), out.data(), n);
  } else if (ssse3) {
    done = mulAddSsse3(t, in.data(), out.data(), n);
  }
#endif
  mulAddScalar(t, in.data() + done, out.data() + done, n - done);
}

}  // namespace

Result<std::unique_ptr<ReedSolomon>> ReedSolomon::New(int data, int parity) {
  // Each row is built from its own field element and GF(2^8) has 256 of them, so 200 + 56 shards
  // are accepted and 200 + 57 are not.
  if (data < 1 || parity < 1 || data + parity > 256) {
    return Fail(Errorf("reed-solomon: %d data and %d parity shards out of range", data, parity));
  }
  int total = data + parity;
  Matrix top(data, std::vector<uint8_t>(data));
  for (int r = 0; r < data; ++r)
    for (int c = 0; c < data; ++c) top[r][c] = power(static_cast<uint8_t>(r), c);
  Matrix topInv;
  if (!invert(top, topInv)) return Fail(Errorf("reed-solomon: singular matrix"));
  std::vector<uint8_t> m(size_t(total) * data);
  for (int r = 0; r < total; ++r) {
    for (int c = 0; c < data; ++c) {
      uint8_t v = 0;
      // Row r of the Vandermonde matrix times topInv. For r < data this gives row r of the
      // identity; the rows after that hold the parity coefficients.
      for (int k = 0; k < data; ++k) v ^= mul(power(static_cast<uint8_t>(r), k), topInv[k][c]);
      m[size_t(r) * data + c] = v;
    }
  }
  return std::unique_ptr<ReedSolomon>(new ReedSolomon(data, parity, std::move(m)));
}

Result<void> ReedSolomon::Encode(std::span<std::span<uint8_t>> shards) const {
  if (shards.size() != size_t(data_ + parity_)) return Fail(Errorf("reed-solomon: wrong number of shards"));
  size_t n = shards[0].size();
  for (auto s : shards)
    if (s.size() != n) return Fail(Errorf("reed-solomon: shards of different sizes"));
  for (int p = 0; p < parity_; ++p) {
    auto out = shards[data_ + p];
    // mulAdd xors into out, so old bytes in the parity buffer would end up in the result.
    std::fill(out.begin(), out.end(), 0);
    auto row = Row(data_ + p);
    for (int c = 0; c < data_; ++c) mulAdd(row[c], shards[c], out);
  }
  return {};
}

Result<void> ReedSolomon::ReconstructData(std::span<std::span<uint8_t>> shards, std::span<const bool> present) const {
  size_t total = size_t(data_ + parity_);
  if (shards.size() != total || present.size() != total) return Fail(Errorf("reed-solomon: wrong number of shards"));
  std::vector<int> rows;
  size_t n = 0;
  bool any = false;
  // Takes the first data_ shards present, so data shards come before parity: with 4 + 2 shards and
  // shard 1 lost, rows is 0, 2, 3, 4. Shards after that are not used, and their sizes are not
  // checked.
  for (size_t i = 0; i < total && rows.size() < size_t(data_); ++i) {
    if (!present[i]) continue;
    if (any && shards[i].size() != n) return Fail(Errorf("reed-solomon: shards of different sizes"));
    n = shards[i].size();
    any = true;
    rows.push_back(static_cast<int>(i));
  }
  if (rows.size() < size_t(data_)) return Fail(Errorf("reed-solomon: too few shards"));
  bool missing = false;
  for (int i = 0; i < data_; ++i) {
    if (present[i]) continue;
    missing = true;
    // The buffer of a missing shard must already have full size, because the rebuilt bytes are
    // copied into it.
    if (shards[i].size() != n) return Fail(Errorf("reed-solomon: shards of different sizes"));
  }
  if (!missing) return {};
  Matrix sub(data_, std::vector<uint8_t>(data_));
  for (int r = 0; r < data_; ++r) {
    // sub turns the data into the chosen shards, so its inverse turns them back: row i of dec
    // holds the weights that give data shard i.
    auto row = Row(rows[r]);
    for (int c = 0; c < data_; ++c) sub[r][c] = row[c];
  }
  Matrix dec;
  if (!invert(sub, dec)) return Fail(Errorf("reed-solomon: singular matrix"));
  // Rebuild into scratch first: the inputs must not change while they are read.
  std::vector<std::vector<uint8_t>> rebuilt;
  std::vector<int> which;
  for (int i = 0; i < data_; ++i) {
    if (present[i]) continue;
    std::vector<uint8_t> out(n, 0);
    for (int c = 0; c < data_; ++c) mulAdd(dec[i][c], shards[rows[c]], out);
    rebuilt.push_back(std::move(out));
    which.push_back(i);
  }
  for (size_t k = 0; k < which.size(); ++k) std::copy(rebuilt[k].begin(), rebuilt[k].end(), shards[which[k]].begin());
  return {};
}

}  // namespace vantorel::kcptun
