/*
 * Turns a key text and a mode into the tables that encode and decode bytes as groups of four hints
 * on 4x4 grids. NewTableWithCustom parses the mode and builds one table per distinct direction;
 * each build resolves a byte layout, hashes the key into a seed, shuffles the full grid list and
 * gives the first 256 grids to the byte values. The grid list, cell sets, match counts and digit
 * patterns are computed on first use and then shared by later builds. The order of grids and of
 * generator draws decides which byte gets which grid, so changing either changes the code both
 * peers must agree on.
 */
#include "protocol/sudoku/table.h"

#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <map>
#include <mutex>

namespace vantorel::sudoku {

// Off x86 the flags keep their false defaults, and the plain paths run.
VectorFeatures DetectVectorFeatures() {
  VectorFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  f.popcnt = __builtin_cpu_supports("popcnt");
  f.avx2 = f.popcnt && __builtin_cpu_supports("avx2");
  f.ssse3 = f.popcnt && __builtin_cpu_supports("ssse3");
  f.bmi2 = f.popcnt && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#endif
  return f;
}

namespace {

constexpr int kCellSets = 1820;
// The lane tables keep one extra row after the last real rank, and gridPatterns sizes them from
// this count. If the two constants differed, kNoSet would index the wrong row.
static_assert(GridDecoder::Lanes::kNoSet == kCellSets);
constexpr int64_t kInt32Max = (int64_t(1) << 31) - 1;

uint32_t choose(uint32_t n, uint32_t k) {
  uint32_t r = 1;
  // After step m, r is C(n, m + 1), so each division is exact. The n < k test gives 0 for
  // impossible choices, which the rank sums rely on: cell 2 as third lowest adds C(2, 3) = 0.
  for (uint32_t m = 0; m < k; ++m) r = n < k ? 0 : r * (n - m) / (m + 1);
  return r;
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  // Text that is all white space has no first character to cut from and becomes the empty string.
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string lower(std::string s) {
  // The cast matters because std::tolower is undefined for negative char values other than EOF.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "ascii", "entropy" or empty when the word is not a mode.
std::string modeToken(std::string_view s) {
  auto t = lower(trimSpace(s));
  if (t == "ascii" || t == "prefer_ascii") return "ascii";
  // The empty word counts as entropy, so "up__down_ascii" parses as entropy up and ascii down.
  if (t == "entropy" || t == "prefer_entropy" || t.empty()) return "entropy";
  return {};
}

using CellSet = std::array<uint8_t, 4>;

// The sets come in lexicographic order, and a set's position here is its index in matchCounts.
// This is not the rank used by GridDecoder, which orders sets by their highest cell first.
const std::vector<CellSet>& cellSets() {
  static const std::vector<CellSet> sets = [] {
    std::vector<CellSet> out;
    out.reserve(kCellSets);
    for (uint8_t a = 0; a < 16; ++a)
      for (uint8_t b = a + 1; b < 16; ++b)
        for (uint8_t c = b + 1; c < 16; ++c)
          for (uint8_t d = c + 1; d < 16; ++d) out.push_back({a, b, c, d});
    return out;
  }();
  return sets;
}

// Initialised once even under concurrent first calls, as function-local statics are. Callers that
// reorder the grids must copy the list, since other builds read it too.
const std::vector<Grid>& allGrids() {
  static const std::vector<Grid> grids = GenerateAllGrids();
  return grids;
}

int digitIndex(const Grid& g, const CellSet& c) {
  // Grid digits are 1-4 and are stored as 0-3, with the lowest cell in the top two bits: digits 1,
  // 2, 3, 4 give 0 << 6 | 1 << 4 | 2 << 2 | 3 = 27.
  return (g[c[0]] - 1) << 6 | (g[c[1]] - 1) << 4 | (g[c[2]] - 1) << 2 | (g[c[3]] - 1);
}

// For every cell set and every four digits on it: how many grids carry them, counted to 2. Built
// once per process, so each table is a look-up per (byte, cell set) rather than a grid scan.
const std::vector<uint8_t>& matchCounts() {
  static const std::vector<uint8_t> counts = [] {
    std::vector<uint8_t> out(size_t(kCellSets) * 256, 0);
    const auto& sets = cellSets();
    for (const auto& g : allGrids()) {
      for (size_t s = 0; s < sets.size(); ++s) {
        auto& n = out[s * 256 + size_t(digitIndex(g, sets[s]))];
        // Callers test only whether the count is exactly 1, so stopping at 2 loses nothing and
        // keeps the count within a byte.
        if (n < 2) ++n;
      }
    }
    return out;
  }();
  return counts;
}

// The table-independent part of the vector look-up (GridDecoder::Lanes): digit patterns,
// relabellings and the canonical grid of each cell set and pattern.
struct GridPatterns {
  std::array<std::array<uint8_t, 4>, 24> relabel{};  // relabelling -> digit of each label
  std::array<uint32_t, 256> canon{};
  std::vector<uint8_t> sets;
  std::vector<Grid> grids;  // the canonical grids
};

const GridPatterns& gridPatterns() {
  static const GridPatterns p = [] {
    GridPatterns out;
    std::array<uint8_t, 4> perm{0, 1, 2, 3};
    // Starting from sorted order, next_permutation gives the 24 permutations lexicographically, so
    // index 0 is the identity. The test for canonical grids below depends on that.
    for (size_t i = 0; i < 24; ++i, std::next_permutation(perm.begin(), perm.end())) out.relabel[i] = perm;
    // Each digits word's labels (in order of first appearance) and the relabelling that gives
    // its digits back; a label unused (three digits) takes the digit unused.
    std::vector<std::array<uint8_t, 4>> patterns;
    for (uint32_t d = 0; d < 256; ++d) {
      // Digits 2, 0, 2, 1, lowest cell first, form d = 98. They get labels 0, 1, 0, 2, and digitOf
      // becomes 2, 0, 1 and then 3 for the unused label, which is relabelling 12.
      std::array<uint8_t, 4> label{}, digitOf{}, labelOf{0xFF, 0xFF, 0xFF, 0xFF};
      uint8_t n = 0;
      for (uint32_t i = 0; i < 4; ++i) {
        uint8_t digit = uint8_t(d >> (2 * i) & 3);
        if (labelOf[digit] == 0xFF) {
          labelOf[digit] = n;
          digitOf[n++] = digit;
        }
        label[i] = labelOf[digit];
      }
      if (n < 3) {
        out.canon[d] = 7;  // two digits on four cells leave the other two interchangeable
        continue;
      }
      for (uint8_t digit = 0; n < 4; ++digit)
        if (labelOf[digit] == 0xFF) digitOf[n++] = digit;
      auto at = std::find(patterns.begin(), patterns.end(), label);
      // New patterns are appended at the end, so indexes already written into canon stay valid.
      // Four distinct digits give one pattern and a single repeated pair gives six, so the indexes
      // run from 0 to 6 and leave 7 free as the marker.
      if (at == patterns.end()) at = patterns.insert(at, label);
      uint32_t relabel = uint32_t(std::find(out.relabel.begin(), out.relabel.end(), digitOf) - out.relabel.begin());
      out.canon[d] = uint32_t(at - patterns.begin()) | relabel << 8;
    }
    // A cell set and pattern pin a grid when exactly one grid has the pattern's labels as its
    // digits there (the identity relabelling).
    const auto& grids = allGrids();
    out.sets.assign(size_t(kCellSets + 1) * 8, 0);
    std::vector<std::pair<size_t, size_t>> found;  // (entry, grid)
    for (const auto& c : cellSets()) {
      // The index of this table is the rank by highest cell, not the position in cellSets. The
      // last set, 12, 13, 14, 15, gives 12 + 78 + 364 + 1365 = 1819.
      uint32_t rank = choose(c[0], 1) + choose(c[1], 2) + choose(c[2], 3) + choose(c[3], 4);
      std::array<size_t, 8> match{}, which{};
      for (size_t g = 0; g < grids.size(); ++g) {
        uint32_t d = 0;
        for (size_t i = 0; i < 4; ++i) d |= uint32_t(grids[g][c[i]] - 1) << (2 * i);
        // Skips grids whose digits here are not already their own labels. Each such grid is a
        // relabelling of one that is counted, so counting it too would hide patterns that pin a
        // grid.
        if (out.canon[d] >> 8 != 0 || (out.canon[d] & 7) == 7) continue;
        ++match[out.canon[d] & 7];
        which[out.canon[d] & 7] = g;
      }
      // which[q] holds the last grid seen, so it is meaningful only when the pattern matched
      // exactly once.
      for (size_t q = 0; q < 7; ++q)
        if (match[q] == 1) found.emplace_back(size_t(rank) * 8 + q, which[q]);
    }
    std::vector<int> index(grids.size(), -1);
    for (auto [entry, g] : found)
      if (index[g] < 0) {
        // A grid pinned by many entries is stored once, numbered in the order it is first met. The
        // number must fit in the bytes of sets, together with the count itself as the entry for
        // none.
        index[g] = int(out.grids.size());
        out.grids.push_back(grids[g]);
      }
    // Filling first makes the count the default for whatever found does not cover: unpinned
    // patterns, pattern 7 and the whole kNoSet row.
    std::fill(out.sets.begin(), out.sets.end(), uint8_t(out.grids.size()));
    for (auto [entry, g] : found) out.sets[entry] = uint8_t(index[g]);
    return out;
  }();
  return p;
}

void sha256(std::string_view s, unsigned char out[32]) {
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out);
}

ByteLayoutPtr makeASCII() {
  auto l = std::make_shared<ByteLayout>();
  l->name = "ascii";
  l->hintMask = 0x40;
  l->hintValue = 0x40;
  l->padMarker = 0x3F;
  for (int k = 0; k < 4; ++k)
    for (int c = 0; c < 16; ++c) {
      uint8_t b = uint8_t(0x40 | k << 4 | c);
      // 0x7F is the DEL control character, so code 63 is sent as a line feed instead. The other 63
      // codes keep their place in 0x40-0x7E.
      if (b == 0x7F) b = 0x0A;
      l->encodeHint[k][c] = b;
      l->encodeGroup[k << 4 | c] = b;
    }
  for (int b = 0; b < 256; ++b) {
    if (b & 0x40) {
      l->hintTable[b] = true;
      l->decodeGroup[b] = uint8_t(b & 0x3F);
    }
  }
  // 0x0A fails the test by hintMask and hintValue, so it has to be entered by hand. Both 0x0A and
  // 0x7F then decode to code 63, though the encoder tables hold only 0x0A.
  l->hintTable[0x0A] = true;
  l->decodeGroup[0x0A] = 63;
  for (int b = 0x20; b <= 0x3F; ++b) l->paddingPool.push_back(uint8_t(b));
  l->nibbleCodes = NibbleCodesOf(*l);
  return l;
}

ByteLayoutPtr makeEntropy() {
  auto l = std::make_shared<ByteLayout>();
  l->name = "entropy";
  l->hintMask = 0x90;
  l->hintValue = 0x00;
  l->padMarker = 0x80;
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 16; ++k) l->encodeHint[j][k] = uint8_t(j << 5 | k);
  // The two digit bits move up by one to leave bit 4 clear, because a hint must have bits 4 and 7
  // clear. Code 0x2B becomes 0x0B | 0x40 = 0x4B, and decoding gives 2 << 4 | 0x0B = 0x2B again.
  for (int v = 0; v < 64; ++v) l->encodeGroup[v] = uint8_t((v & 0x0F) | (v & 0x30) << 1);
  for (int b = 0; b < 256; ++b) {
    if ((b & 0x90) == 0) {
      l->hintTable[b] = true;
      l->decodeGroup[b] = uint8_t((b >> 5) << 4 | (b & 0x0F));
    }
  }
  // Each padding byte sets bit 7 or bit 4, so none can be read as a hint.
  for (int i = 0; i < 8; ++i) {
    l->paddingPool.push_back(uint8_t(0x80 + i));
    l->paddingPool.push_back(uint8_t(0x10 + i));
  }
  l->nibbleCodes = NibbleCodesOf(*l);
  return l;
}

}  // namespace

void GroupMap::SetKeyBytes(std::span<const uint8_t> bytes) {
  // Flags collapse repeated bytes, so each distinct byte takes one rank. Slots store ranks, not
  // bytes, so changing the key bytes after a Put would leave the stored keys meaningless.
  std::array<bool, 256> is{};
  for (auto b : bytes) is[b] = true;
  // Ranks in byte order, so that a key's sorted bytes give sorted ranks; more than 64 bytes
  // cannot be ranked in six bits (a layout has 64).
  rank_.fill(kNoRank);
  bit_.fill(0);
  uint8_t r = 0;
  for (size_t b = 0; b < 256 && r < 64; ++b) {
    if (!is[b]) continue;
    bit_[b] = uint64_t(1) << r;
    rank_[b] = r++;
  }
}

void GridDecoder::Build(const ByteLayout& l, std::span<const Grid> chosen) {
  // Bytes that are no hint in encodeHint keep this check bit, which makes any sum containing one
  // fail the look-up.
  byte_.fill(uint64_t(1) << kCheckShift);
  for (size_t j = 0; j < 4; ++j) {
    for (size_t k = 0; k < 16; ++k) {
      // The digits take bits 0-31 and the cells start at bit 34. Four digit words sum to less than
      // 2^34, so even groups with a repeated cell cannot carry from the digits into the cell bits.
      byte_[l.encodeHint[j][k]] = uint64_t(1) << (kCellShift + k) | uint64_t(j) << (2 * k);
    }
  }
  // Over every byte m of cells (most have more than four, for which the parts go unused).
  for (uint32_t m = 0; m < 256; ++m) {
    uint32_t i = 0, low = 0;
    for (uint32_t c = 0; c < 8; ++c)
      if (m >> c & 1) low += choose(c, ++i);
    lowPart_[m] = uint16_t(low);
    // k is the number of cells already counted in the low half. Cells 1, 3, 9, 12 give lowPart_ 1
    // + C(3, 2) = 4 and highPart_[2] C(9, 3) + C(12, 4) = 84 + 495, so the rank is 583.
    for (uint32_t k = 0; k < highPart_.size(); ++k) {
      uint32_t j = k, high = 0;
      for (uint32_t c = 0; c < 8; ++c)
        if (m >> c & 1) high += choose(8 + c, ++j);
      highPart_[k][m] = uint16_t(high);
    }
  }
  // The keys as (bitmap position, value): a chosen grid's digits on every cell set they pin.
  const auto& sets = cellSets();
  const auto& counts = matchCounts();
  std::vector<std::pair<uint32_t, uint8_t>> keys;
  keys.reserve(256 * 128);
  for (size_t v = 0; v < chosen.size() && v < 256; ++v) {
    for (size_t s = 0; s < sets.size(); ++s) {
      const auto& c = sets[s];
      int digits = digitIndex(chosen[v], c);
      // Digits shared by two or more grids are ambiguous and get no key. The test matches the one
      // in newSingleDirectionTable, so both decoders hold the same keys.
      if (counts[s * 256 + size_t(digits)] != 1) continue;
      // The bit of a key: its cell set's rank and its digits lowest cell first (digitIndex
      // puts the lowest cell's highest).
      uint32_t cells = 1u << c[0] | 1u << c[1] | 1u << c[2] | 1u << c[3], lo = cells & 0xFF;
      uint32_t rank = uint32_t(lowPart_[lo]) + highPart_[size_t(std::popcount(lo))][cells >> 8];
      // Reverses the order of the digit pairs: digitIndex 27, for digits 0, 1, 2, 3, becomes 0 | 1
      // << 2 | 2 << 4 | 3 << 6 = 228.
      uint32_t own = uint32_t(digits >> 6 | (digits >> 4 & 3) << 2 | (digits >> 2 & 3) << 4 | (digits & 3) << 6);
      keys.emplace_back(rank * 256 + own, uint8_t(v));
    }
  }
  // values_ is indexed by counting the bits below a key, so values must be appended in bitmap
  // order. The chosen grids must differ: a repeated position would add a value without a new bit
  // and shift the values after it.
  std::sort(keys.begin(), keys.end());
  bits_.assign(size_t(kCellSets) * 4, 0);
  before_.assign(bits_.size(), 0);
  values_.clear();
  for (const auto& [at, v] : keys) {
    bits_[at / 64] |= uint64_t(1) << (at % 64);
    values_.push_back(v);
  }
  uint32_t n = 0;
  for (size_t w = 0; w < bits_.size(); ++w) {
    before_[w] = n;
    n += uint32_t(std::popcount(bits_[w]));
  }
  buildLanes(l, chosen);
}

// Derives the vector form of the same look-up. canon and sets point into the process-wide
// patterns, which stay alive for the program's run, while values belongs to this table.
void GridDecoder::buildLanes(const ByteLayout& l, std::span<const Grid> chosen) {
  const GridPatterns& p = gridPatterns();
  Lanes& z = lanes_;
  z = Lanes{};
  z.canon = p.canon.data();
  z.sets = p.sets.data();
  z.noGrid = uint32_t(p.grids.size());
  // A code (digit << 4 | cell) as the sort code (cell << 2 | digit): a permutation of the bits,
  // so the nibble rule carries over.
  auto sortCode = [](uint8_t c) { return uint8_t((c & 15) << 2 | (c >> 4 & 3)); };
  const NibbleCodes& nc = l.nibbleCodes;
  z.ok = nc.ok;
  for (size_t i = 0; i < 16; ++i) {
    z.codeHigh[i] = sortCode(nc.high[i]);
    z.codeLow[i] = sortCode(nc.low[i]);
  }
  for (size_t j = 0; j < 2; ++j) {
    z.odd[j] = nc.odd[j];
    z.oddCode[j] = sortCode(nc.oddCode[j]);
  }
  for (uint32_t c = 0; c < 16; ++c) {
    z.choose2[c] = uint8_t(choose(c, 2));
    z.choose3[0][c] = uint8_t(choose(c, 3));
    // C(c, 3) reaches 455 and C(c, 4) reaches 1365, so these need a second byte table; C(c, 2)
    // stops at 105.
    z.choose3[1][c] = uint8_t(choose(c, 3) >> 8);
    z.choose4[0][c] = uint8_t(choose(c, 4));
    z.choose4[1][c] = uint8_t(choose(c, 4) >> 8);
  }
  for (const auto& row : l.encodeHint)
    for (uint8_t b : row) {
      // The low nibble's top bit picks the half, the high nibble the entry, and the last three
      // bits the bit: 0x4B sets bit 3 of keyHigh[4].
      auto& half = (b & 15) < 8 ? z.keyLow : z.keyHigh;
      half[b >> 4] = uint8_t(half[b >> 4] | 1u << (b & 7));
    }
  std::map<Grid, uint16_t> byteOf;
  for (size_t v = 0; v < chosen.size() && v < 256; ++v) byteOf.emplace(chosen[v], uint16_t(v));
  // The extra row for noGrid lets a look-up that found no grid still read a valid entry and get
  // kNotAByte, without a separate branch.
  z.values.assign(size_t(z.noGrid + 1) * 24, Lanes::kNotAByte);
  for (size_t k = 0; k < p.grids.size(); ++k)
    for (size_t r = 0; r < 24; ++r) {
      Grid g = p.grids[k];
      // Canonical digits 1-4 act as labels 0-3; the relabelling turns each into a digit, and
      // adding 1 returns it to grid form. Results outside the chosen grids stay kNotAByte.
      for (auto& d : g) d = uint8_t(p.relabel[r][d - 1] + 1);
      auto at = byteOf.find(g);
      if (at != byteOf.end()) z.values[k * 24 + r] = at->second;
    }
}

// Sizes the slots so that n entries fill at most three quarters, in a power of two because probing
// wraps with a mask. It also empties the map, so Put and Compact move the old slots out first and
// insert them again.
void GroupMap::Reserve(size_t n) {
  size_t cap = 16;
  while (cap * 3 < n * 4) cap <<= 1;
  slots_.assign(cap, 0);
  size_ = 0;
}

// Linear probing from the hash. p must not be 0, since an empty slot would then look like a match,
// and there must be a free slot or the loop would not end; Put and Compact see to both.
void GroupMap::insert(uint32_t p, uint8_t value) {
  size_t mask = slots_.size() - 1;
  for (size_t i = hash(p) & mask;; i = (i + 1) & mask) {
    uint32_t& s = slots_[i];
    if ((s >> 8) == p) {
      // A key put again takes the new value and leaves the size alone.
      s = p << 8 | value;
      return;
    }
    if (s == 0) {
      s = p << 8 | value;
      ++size_;
      return;
    }
  }
}

void GroupMap::Put(uint32_t key, uint8_t value) {
  uint32_t p = pack(rank_.data(), key);
  if (p == 0) return;  // not a group of key bytes: Get never finds it either
  // Grows before the insert would pass three quarters. With 16 slots and 12 entries the next Put
  // makes 13 * 4 > 48, and Reserve(26) moves to 64 slots.
  if (slots_.empty() || (size_ + 1) * 4 > slots_.size() * 3) {
    auto old = std::move(slots_);
    Reserve(std::max<size_t>((size_ + 1) * 2, old.size()));
    for (uint32_t s : old)
      if (s) insert(s >> 8, uint8_t(s));
  }
  insert(p, value);
}

void GroupMap::Compact() {
  auto old = std::move(slots_);
  // About a third full, so most look-ups end at their first slot, and small enough to stay in a
  // core's cache (256 KiB for a table's some 23000 groups; a fuller 128 KiB map was slower).
  Reserve(size_ * 2);
  for (uint32_t s : old)
    if (s) insert(s >> 8, uint8_t(s));
}

// Ignores case and outer white space. A split mode must have both an up and a down part, and each
// part is checked on its own by modeToken.
Result<ModePair> ParseASCIIMode(std::string_view mode) {
  auto t = lower(trimSpace(mode));
  if (t == "ascii" || t == "prefer_ascii") return ModePair{"ascii", "ascii"};
  if (t == "entropy" || t == "prefer_entropy" || t.empty()) return ModePair{"entropy", "entropy"};
  if (t.starts_with("up_")) {
    auto rest = std::string_view(t).substr(3);
    auto at = rest.find("_down_");
    if (at != std::string_view::npos) {
      auto up = rest.substr(0, at), down = rest.substr(at + 6);
      // Exactly two parts: a second "_down_" would make a third.
      if (down.find("_down_") == std::string_view::npos) {
        auto u = modeToken(up), d = modeToken(down);
        if (!u.empty() && !d.empty()) return ModePair{u, d};
      }
    }
  }
  return Fail(Errorf("invalid ascii mode: %s", std::string(mode)));
}

// Gives every spelling of a mode one name, so that "", "Entropy" and "prefer_entropy" all lead to
// the same fingerprint in NewTableWithCustom.
Result<std::string> NormalizeASCIIMode(std::string_view mode) {
  auto p = ParseASCIIMode(mode);
  if (!p) return Fail(p.error());
  if (p->up == "ascii" && p->down == "ascii") return std::string("prefer_ascii");
  if (p->up == "entropy" && p->down == "entropy") return std::string("prefer_entropy");
  return "up_" + p->up + "_down_" + p->down;
}

// Backtracks cell by cell with digits in rising order, giving the 288 valid grids in lexicographic
// order. The keyed shuffle starts from this order, so a different search order would give
// different tables for the same key.
std::vector<Grid> GenerateAllGrids() {
  std::vector<Grid> out;
  Grid g{};
  auto ok = [&](int cell, uint8_t d) {
    int r = cell / 4, c = cell % 4;
    for (int i = 0; i < 4; ++i) {
      if (g[r * 4 + i] == d || g[i * 4 + c] == d) return false;
    }
    // Rounds down to the top left cell of the 2x2 box: cell 14 is row 3, column 2, so its box
    // starts at row 2, column 2.
    int br = r / 2 * 2, bc = c / 2 * 2;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        if (g[(br + i) * 4 + bc + j] == d) return false;
    return true;
  };
  auto fill = [&](auto& self, int cell) -> void {
    if (cell == 16) {
      out.push_back(g);
      return;
    }
    for (uint8_t d = 1; d <= 4; ++d) {
      if (!ok(cell, d)) continue;
      g[cell] = d;
      self(self, cell + 1);
      // Zero marks an empty cell. A digit left behind would make ok reject valid choices for
      // earlier cells once the search backs up.
      g[cell] = 0;
    }
  };
  fill(fill, 0);
  return out;
}

ByteLayoutPtr ASCIILayout() {
  static const ByteLayoutPtr l = makeASCII();
  return l;
}

ByteLayoutPtr EntropyLayout() {
  static const ByteLayoutPtr l = makeEntropy();
  return l;
}

// Reads the pattern from bit 7 down to bit 0: x bits mark a hint, p bits carry the digit and v
// bits the cell, the more significant first. In "xpxvvpvv" the x bits are 0xA0, and code 43 (digit
// 2, cell 11) becomes 0xA0 | 0x40 | 0x13 = 0xF3.
Result<ByteLayoutPtr> NewCustomLayout(std::string_view pattern) {
  std::string p;
  for (char c : trimSpace(pattern))
    if (c != ' ') p += char(std::tolower(static_cast<unsigned char>(c)));
  // Spaces between symbols were dropped above and do not count, but a tab inside the pattern does,
  // and is then rejected as a symbol.
  if (p.size() != 8) return Fail(Errorf("custom table must have 8 symbols, got %d", p.size()));
  std::vector<uint8_t> xs, ps, vs;
  for (size_t i = 0; i < 8; ++i) {
    uint8_t bit = uint8_t(1u << (7 - i));
    switch (p[i]) {
      case 'x': xs.push_back(bit); break;
      case 'p': ps.push_back(bit); break;
      case 'v': vs.push_back(bit); break;
      default: {
        unsigned char ch = static_cast<unsigned char>(p[i]);
        std::string q = std::isprint(ch) ? std::string(1, char(ch)) : fmt::format("\\x{:02x}", ch);
        if (ch == '\'' || ch == '\\') q = "\\" + q;
        return Fail(Error::New("invalid char '" + q + "' in custom table"));
      }
    }
  }
  if (xs.size() != 2 || ps.size() != 2 || vs.size() != 4) {
    return Fail(Error::New("custom table must contain exactly 2 x, 2 p, 4 v"));
  }
  auto l = std::make_shared<ByteLayout>();
  uint8_t X = xs[0] | xs[1];
  l->name = "custom(" + p + ")";
  l->hintMask = X;
  l->hintValue = X;
  for (int v = 0; v < 64; ++v) {
    int h = v >> 4, lo = v & 15;
    uint8_t b = X;
    if (h & 2) b |= ps[0];
    if (h & 1) b |= ps[1];
    for (int k = 0; k < 4; ++k)
      if (lo & (1 << (3 - k))) b |= vs[k];
    l->encodeHint[h][lo] = b;
    l->encodeGroup[v] = b;
  }
  for (int b = 0; b < 256; ++b) {
    if ((b & X) == X) {
      l->hintTable[b] = true;
      uint8_t d = 0;
      if (b & ps[0]) d += 32;
      if (b & ps[1]) d += 16;
      for (int k = 0; k < 4; ++k)
        if (b & vs[k]) d += uint8_t(8 >> k);
      l->decodeGroup[b] = d;
    }
    // A hint needs both x bits, so a byte with just one can pad without being mistaken for it. At
    // least four of the other six bits must be set too, which gives 2 * (15 + 6 + 1) = 44 bytes,
    // so the pool has a front.
    int xbits = ((b & xs[0]) ? 1 : 0) + ((b & xs[1]) ? 1 : 0);
    if (xbits == 1 && std::popcount(unsigned(b)) >= 5) l->paddingPool.push_back(uint8_t(b));
  }
  l->padMarker = l->paddingPool.front();
  l->nibbleCodes = NibbleCodesOf(*l);
  return ByteLayoutPtr(std::move(l));
}

// Finds two nibble tables whose XOR gives the code of a hint byte, by flipping one bit at a time
// from a base hint. decodeGroup and hintTable must be complete before the call.
NibbleCodes NibbleCodesOf(const ByteLayout& l) {
  NibbleCodes nc;
  auto code = [&](unsigned b) { return uint8_t(l.decodeGroup[b] & 0x3F); };
  // From each hint byte as a base, each bit's share of the code (0 for the bits that make a byte
  // a hint); the base that leaves the fewest bytes outside the rule wins.
  size_t best = 3;
  for (unsigned base = 0; base < 256; ++base) {
    if (!l.IsHint(uint8_t(base))) continue;
    uint8_t share[8];
    for (unsigned i = 0; i < 8; ++i) {
      unsigned b = base ^ (1u << i);
      share[i] = l.IsHint(uint8_t(b)) ? uint8_t(code(base) ^ code(b)) : 0;
    }
    std::array<uint8_t, 16> hi{}, lo{};
    for (unsigned n = 0; n < 16; ++n) {
      // The base's code goes into the high table alone, so the XOR of both tables counts it once.
      // For the entropy layout with base 0, byte 0x4B gives high 0x20 and low 0x0B, hence 0x2B.
      hi[n] = code(base);
      for (unsigned i = 0; i < 4; ++i) {
        if (((n ^ (base >> 4)) >> i) & 1) hi[n] ^= share[4 + i];
        if (((n ^ base) >> i) & 1) lo[n] ^= share[i];
      }
    }
    std::vector<uint8_t> outside;
    for (unsigned b = 0; b < 256 && outside.size() < best; ++b) {
      if (l.IsHint(uint8_t(b)) && uint8_t(hi[b >> 4] ^ lo[b & 15]) != code(b)) outside.push_back(uint8_t(b));
    }
    if (outside.size() >= best) continue;
    best = outside.size();
    nc.high = hi;
    nc.low = lo;
    // Unused places hold the base with its own code: replacing it changes nothing.
    for (size_t j = 0; j < 2; ++j) {
      nc.odd[j] = j < outside.size() ? outside[j] : uint8_t(base);
      nc.oddCode[j] = code(nc.odd[j]);
    }
    if (best == 0) break;
  }
  nc.ok = best <= 2;
  return nc;
}

// The pattern matters only for entropy; ascii ignores it, even when it is malformed.
Result<ByteLayoutPtr> ResolveLayout(std::string_view layoutMode, std::string_view pattern) {
  auto m = lower(std::string(layoutMode));
  if (m == "ascii" || m == "prefer_ascii") return ASCIILayout();
  if (m == "entropy" || m == "prefer_entropy" || m.empty()) {
    if (!trimSpace(pattern).empty()) return NewCustomLayout(pattern);
    return EntropyLayout();
  }
  return Fail(Errorf("invalid ascii mode: %s", std::string(layoutMode)));
}

Result<std::shared_ptr<Table>> newSingleDirectionTable(std::string_view key, std::string_view layoutMode,
                                                       std::string_view pattern) {
  auto layout = ResolveLayout(layoutMode, pattern);
  if (!layout) return Fail(layout.error());
  auto t = std::make_shared<Table>();
  t->layout_ = *layout;
  t->PaddingPool = (*layout)->paddingPool;
  t->IsASCII = (*layout)->name == "ascii";

  unsigned char h[32];
  sha256(key, h);
  uint64_t s = 0;
  // The seed is the first eight hash bytes, most significant first, whatever the machine's byte
  // order.
  for (int i = 0; i < 8; ++i) s = s << 8 | h[i];
  LaggedFibonacci rng{int64_t(s)};
  // Shuffles a copy of all the grids, although only the first 256 are used: a shorter list would
  // change the draws and so the table.
  std::vector<Grid> shuffled = allGrids();
  rng.Shuffle(shuffled);

  const auto& sets = cellSets();
  const auto& counts = matchCounts();
  const auto& enc = (*layout)->encodeHint;
  std::vector<uint8_t> keyBytes;
  for (const auto& row : enc) keyBytes.insert(keyBytes.end(), row.begin(), row.end());
  // The packed keys are made of ranks, so the ranks must be set before the first Put below.
  t->DecodeMap.SetKeyBytes(keyBytes);
  t->DecodeMap.Reserve(256 * 128);
  std::map<std::vector<uint32_t>, uint32_t> cellLists;
  for (int i = 0; i < 256; ++i) {
    const Grid& g = shuffled[size_t(i)];
    auto& list = t->EncodeTable[size_t(i)];
    std::vector<uint32_t> cells;
    for (size_t s2 = 0; s2 < sets.size(); ++s2) {
      const auto& c = sets[s2];
      if (counts[s2 * 256 + size_t(digitIndex(g, c))] != 1) continue;
      std::array<uint8_t, 4> group;
      // Grid digits 1-4 select rows 0-3 of encodeHint, and the cell selects the column.
      for (int k = 0; k < 4; ++k) group[k] = enc[g[c[k]] - 1][c[k]];
      list.push_back(group);
      // Cells and groups are appended together, so index i means the same group in both lists.
      // Cell lists and EncodeRow can then rebuild the hint bytes that EncodeTable holds.
      cells.push_back(uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24);
      t->DecodeMap.Put(PackHintsToKey(group), uint8_t(i));
    }
    for (size_t c = 0; c < 16; ++c) t->EncodeRow[size_t(i)][c] = enc[g[c] - 1][c];
    // The map is keyed by the whole cell list, so an equal list reuses the offset of the first.
    // cells may have been moved from, which is why the copy below reads at->first.
    auto [at, fresh] = cellLists.try_emplace(std::move(cells), uint32_t(t->EncodeCells.size()));
    if (fresh) t->EncodeCells.insert(t->EncodeCells.end(), at->first.begin(), at->first.end());
    t->EncodeCellStart[size_t(i)] = at->second;
  }
  t->DecodeMap.Compact();
  t->DecodeGrids.Build(**layout, std::span(shuffled).first(256));
  for (size_t i = 0; i < 256; ++i) {
    t->EncodeStart[i] = uint32_t(t->EncodeGroups.size());
    t->EncodeCount[i] = uint32_t(t->EncodeTable[i].size());
    for (const auto& g : t->EncodeTable[i]) {
      t->EncodeGroups.push_back(uint32_t(g[0]) | uint32_t(g[1]) << 8 | uint32_t(g[2]) << 16 | uint32_t(g[3]) << 24);
    }
  }
  return t;
}

Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view mode, std::string_view pattern) {
  auto modes = ParseASCIIMode(mode);
  if (!modes) return Fail(modes.error());
  auto name = NormalizeASCIIMode(mode);
  if (!name) return Fail(name.error());
  // The pattern is dropped for an ascii direction, so it affects neither that table nor the
  // fingerprint.
  std::string upPattern = modes->up == "entropy" ? std::string(pattern) : std::string();
  std::string downPattern = modes->down == "entropy" ? std::string(pattern) : std::string();
  uint32_t hint = TableHintFingerprint(key, *name, upPattern, downPattern);
  auto up = newSingleDirectionTable(key, "prefer_" + modes->up, upPattern);
  if (!up) return Fail(up.error());
  (*up)->hint_ = hint;
  // With equal modes one table serves both directions and Opposite returns it. Otherwise the
  // uplink owns the downlink, which points back with a raw pointer: shared ownership both ways
  // would be a cycle that never frees. The downlink must therefore not be used to reach the uplink
  // after that is gone.
  if (modes->up != modes->down) {
    auto down = newSingleDirectionTable(key, "prefer_" + modes->down, downPattern);
    if (!down) return Fail(down.error());
    (*down)->hint_ = hint;
    (*down)->opposite_ = up->get();
    (*up)->oppositeOwned_ = std::move(*down);
  }
  return TablePtr(std::move(*up));
}

uint32_t TableHintFingerprint(std::string_view key, std::string_view mode, std::string_view upPattern,
                              std::string_view downPattern) {
  std::string s = "sudoku-table-hint";
  for (auto part : {std::string(key), std::string(mode), lower(trimSpace(upPattern)), lower(trimSpace(downPattern))}) {
    // The zero byte before each part keeps boundaries apart: for text without zero bytes, "ab"
    // then "c" hashes differently from "a" then "bc".
    s += '\0';
    s += part;
  }
  unsigned char h[32];
  sha256(s, h);
  return uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
}

const std::array<int64_t, 607>& LaggedFibonacci::Constants() {
  static const std::array<int64_t, 607> c = {
#include "protocol/sudoku/lfg_constants.inc"
  };
  return c;
}

namespace {
// Computes 48271 * x mod 2^31 - 1 without leaving 32 bits, using 2^31 - 1 = A * Q + R. For x =
// 44488, hi is 1 and lo is 0, so -3399 wraps to 2147480248, the exact product. x must lie from 1
// to 2^31 - 2; 0 would stay 0.
int32_t seedStep(int32_t x) {
  constexpr int32_t A = 48271, Q = 44488, R = 3399;
  int32_t hi = x / Q, lo = x % Q;
  x = A * lo - R * hi;
  if (x < 0) x += int32_t(kInt32Max);
  return x;
}
}  // namespace

LaggedFibonacci::LaggedFibonacci(int64_t seed) {
  const auto& cooked = Constants();
  tap_ = 0;
  feed_ = 607 - 273;
  seed %= kInt32Max;
  // The remainder takes the sign of the seed, so a negative one is lifted into range: -5 becomes
  // 2147483642. Zero is replaced below because seedStep cannot leave it.
  if (seed < 0) seed += kInt32Max;
  if (seed == 0) seed = 89482311;
  int32_t x = int32_t(seed);
  // The first 20 steps only stir the seed. After them each word takes three steps, shifted by 40,
  // 20 and 0 bits and combined with its constant; the number and order of steps fix the whole
  // sequence.
  for (int i = -20; i < 607; ++i) {
    x = seedStep(x);
    if (i >= 0) {
      uint64_t u = uint64_t(int64_t(x)) << 40;
      x = seedStep(x);
      u ^= uint64_t(int64_t(x)) << 20;
      x = seedStep(x);
      u ^= uint64_t(int64_t(x));
      u ^= uint64_t(cooked[size_t(i)]);
      vec_[size_t(i)] = int64_t(u);
    }
  }
}

int64_t LaggedFibonacci::Int63() {
  // Both positions walk downwards and wrap at 607, keeping their distance; the first call reads
  // 606 and 333.
  if (--tap_ < 0) tap_ += 607;
  if (--feed_ < 0) feed_ += 607;
  // Added as unsigned because signed overflow is undefined. The full 64-bit sum is stored as
  // state, and only the returned value loses its top bit.
  uint64_t x = uint64_t(vec_[size_t(feed_)]) + uint64_t(vec_[size_t(tap_)]);
  vec_[size_t(feed_)] = int64_t(x);
  return int64_t(x & ((uint64_t(1) << 63) - 1));
}

// Scales a 32-bit draw to 0..n-1 by taking the high half of v * n; n must be positive.
int32_t LaggedFibonacci::Int31n(int32_t n) {
  uint32_t v = Uint32();
  uint64_t prod = uint64_t(v) * uint64_t(uint32_t(n));
  uint32_t low = uint32_t(prod);
  if (low < uint32_t(n)) {
    // This is 2^32 mod n, the number of low halves to reject so that results are equally likely.
    // For n = 3 it is 1, so only low = 0 is drawn again. It is below n, so the outer test usually
    // spares the division. Redraws use up generator output and so affect the later shuffle.
    uint32_t thresh = uint32_t(-n) % uint32_t(n);
    while (low < thresh) {
      v = Uint32();
      prod = uint64_t(v) * uint64_t(uint32_t(n));
      low = uint32_t(prod);
    }
  }
  return int32_t(prod >> 32);
}

}  // namespace vantorel::sudoku
