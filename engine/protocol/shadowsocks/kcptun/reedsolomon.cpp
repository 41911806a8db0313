#include "protocol/shadowsocks/kcptun/reedsolomon.h"

#include <array>

namespace vantorel::kcptun {

namespace {

struct Tables {
  std::array<uint8_t, 256> log{};
  std::array<uint8_t, 510> exp{};
  Tables() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = exp[i + 255] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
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
uint8_t inv(uint8_t a) { return gf().exp[255 - gf().log[a]]; }  // a != 0
uint8_t power(uint8_t a, int n) {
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
    size_t p = c;
    while (p < n && m[p][c] == 0) ++p;
    if (p == n) return false;
    std::swap(m[p], m[c]);
    std::swap(out[p], out[c]);
    uint8_t s = inv(m[c][c]);
    for (size_t j = 0; j < n; ++j) {
      m[c][j] = mul(m[c][j], s);
      out[c][j] = mul(out[c][j], s);
    }
    for (size_t r = 0; r < n; ++r) {
      if (r == c || m[r][c] == 0) continue;
      uint8_t f = m[r][c];
      for (size_t j = 0; j < n; ++j) {
        m[r][j] ^= mul(f, m[c][j]);
        out[r][j] ^= mul(f, out[c][j]);
      }
    }
  }
  return true;
}

// out ^= coef * in
void mulAdd(uint8_t coef, std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (coef == 0) return;
  const auto& t = gf();
  int lc = t.log[coef];
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i]) out[i] ^= t.exp[lc + t.log[in[i]]];
  }
}

}  // namespace

Result<std::unique_ptr<ReedSolomon>> ReedSolomon::New(int data, int parity) {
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
    if (shards[i].size() != n) return Fail(Errorf("reed-solomon: shards of different sizes"));
  }
  if (!missing) return {};
  Matrix sub(data_, std::vector<uint8_t>(data_));
  for (int r = 0; r < data_; ++r) {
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
