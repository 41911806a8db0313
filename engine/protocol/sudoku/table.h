#pragma once
// The code table of one direction: every byte value owns a complete 4x4 Sudoku grid, and every
// set of four hints that determines that grid uniquely is one way to send the byte. Both peers
// derive the same table from the key text, so the ordering generator must be bit-exact.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantorel::sudoku {

using Grid = std::array<uint8_t, 16>;

// A layout's hint codes in the form the packed decoder's vector loop computes them: the code of
// a hint byte is high[b >> 4] ^ low[b & 15] but for at most two bytes, which are set apart. The
// layouts map bits of the byte to bits of the code, so this holds for them (the ASCII layout
// sends one code as a byte of its own); ok is false for a layout where it does not, and the
// byte loop decodes.
struct NibbleCodes {
  alignas(16) std::array<uint8_t, 16> high{}, low{};
  std::array<uint8_t, 2> odd{}, oddCode{};
  bool ok = false;
};

// How one 6-bit hint code is written as a wire byte, and which bytes pad.
struct ByteLayout {
  std::string name;
  uint8_t hintMask = 0, hintValue = 0, padMarker = 0;
  std::vector<uint8_t> paddingPool;
  std::array<bool, 256> hintTable{};
  std::array<std::array<uint8_t, 16>, 4> encodeHint{};
  std::array<uint8_t, 64> encodeGroup{};
  std::array<uint8_t, 256> decodeGroup{};
  NibbleCodes nibbleCodes;  // set last, from hintTable and decodeGroup
  bool IsHint(uint8_t b) const { return hintTable[b]; }
};
NibbleCodes NibbleCodesOf(const ByteLayout& l);
using ByteLayoutPtr = std::shared_ptr<const ByteLayout>;

// A flat open-addressing map from group key (four hint bytes, PackHintsToKey) to byte value.
// Each of the (at most 64) bytes keys are made of is held as its 6-bit rank, so that a slot (the
// three-byte packed key and the value) takes four bytes and the map, looked up once per byte
// received, stays small enough for the cache. A packed key is never 0 (the four bytes of a group
// differ), which marks an empty slot.
class GroupMap {
 public:
  GroupMap() { rank_.fill(kNoRank); }
  // The bytes keys are made of; set before the first Put.
  void SetKeyBytes(std::span<const uint8_t> bytes);
  void Reserve(size_t n);
  void Put(uint32_t key, uint8_t value);
  // Rebuilds at about a third full.
  void Compact();
  // -1 when absent.
  int Get(uint32_t key) const { return Finder(*this).Get(key); }
  size_t Size() const { return size_; }

  // Get over the map's storage held in registers, for loops that also store bytes (which would
  // otherwise make every lookup reload it).
  class Finder {
   public:
    explicit Finder(const GroupMap& m)
        : slots_(m.slots_.data()), mask_(m.slots_.empty() ? 0 : m.slots_.size() - 1), bit_(m.bit_.data()) {}
    int Get(uint32_t key) const {
      const uint8_t g[4] = {uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
      return GetGroup(g);
    }
    // The group's four bytes in any order. Their ranks as a set of bits give the sorted key
    // without a data-dependent branch (a sort would mispredict about half its swaps).
    int GetGroup(const uint8_t* g) const {
      uint64_t m = bit_[g[0]] | bit_[g[1]] | bit_[g[2]] | bit_[g[3]];
      uint32_t p = uint32_t(std::countr_zero(m)) << 18;
      m &= m - 1;
      p |= uint32_t(std::countr_zero(m)) << 12;
      m &= m - 1;
      p |= uint32_t(std::countr_zero(m)) << 6;
      m &= m - 1;
      // Four bits, no fewer (a byte twice, or one that is no key byte) and no more.
      if (m == 0 || (m & (m - 1)) != 0 || !slots_) return -1;
      p |= uint32_t(std::countr_zero(m));
      for (size_t i = hash(p) & mask_;; i = (i + 1) & mask_) {
        uint32_t s = slots_[i];
        if ((s >> 8) == p) return int(s & 0xFF);
        if (s == 0) return -1;
      }
    }

   private:
    const uint32_t* slots_;
    size_t mask_;
    const uint64_t* bit_;
  };

 private:
  static constexpr uint8_t kNoRank = 0xFF;
  static size_t hash(uint32_t p) { return size_t((uint64_t(p) * 0x9E3779B97F4A7C15ull) >> 40); }
  // The packed key, or 0 when a byte is not a key byte.
  static uint32_t pack(const uint8_t* rank, uint32_t key) {
    uint32_t a = rank[key >> 24], b = rank[(key >> 16) & 0xFF], c = rank[(key >> 8) & 0xFF], d = rank[key & 0xFF];
    if ((a | b | c | d) & 0x40) return 0;
    return a << 18 | b << 12 | c << 6 | d;
  }
  void insert(uint32_t p, uint8_t value);

  std::array<uint8_t, 256> rank_;
  std::array<uint64_t, 256> bit_{};  // 1 << rank, 0 for a byte that is no key byte
  std::vector<uint32_t> slots_;
  size_t size_ = 0;
};

// The processor features the vector paths of the encoders and decoders take, found once; each
// dispatch reads them once per call. ForceScalarForTest(true) clears them so that tests run the
// plain paths (on a processor with the vector ones those would otherwise run only for tails);
// false finds them again. Not for use while streams run on other threads.
struct VectorFeatures {
  bool avx2 = false;    // with POPCNT: the encoders
  bool ssse3 = false;   // with POPCNT: the gathers and the code join
  bool popcnt = false;  // the group look-up's bit counts
  bool bmi2 = false;    // with BMI and POPCNT: the group look-up's digits
};
VectorFeatures DetectVectorFeatures();
inline VectorFeatures& vectorFeatures() {
  static VectorFeatures f = DetectVectorFeatures();
  return f;
}
inline const VectorFeatures& Vector() { return vectorFeatures(); }
inline void ForceScalarForTest(bool scalar) { vectorFeatures() = scalar ? VectorFeatures{} : DetectVectorFeatures(); }
// ForceScalarForTest(scalar) for its scope; the features come back when it ends.
struct ScalarForTest {
  explicit ScalarForTest(bool scalar) { ForceScalarForTest(scalar); }
  ~ScalarForTest() { ForceScalarForTest(false); }
  ScalarForTest(const ScalarForTest&) = delete;
  ScalarForTest& operator=(const ScalarForTest&) = delete;
};

// The group look-up of the decoders, without hashing. Each hint byte adds its cell (one bit of
// sixteen) and its digit (two bits at the cell's place) into one word, so the sum of a group's
// four bytes is the same in any order: it gives the group's cell set and its digits on them. The
// cell set's rank picks four 64-bit words of a bitmap over its 256 digit choices, whose set bits
// are the table's keys; the key's value is found by counting the bits below it. It takes fewer
// instructions per group than intersecting per-byte sets of grids did, and its tables (some
// 110 KiB for a table's some 23000 keys) stay in a core's second-level cache, where the map's
// 256 KiB of slots were a cache miss each.
class GridDecoder {
 public:
  // `chosen[i]`: the grid of byte value i.
  void Build(const ByteLayout& l, std::span<const Grid> chosen);
  // The group's four bytes in any order; -1 when they are not a key.
  int GetGroup(const uint8_t* g) const {
    uint64_t s = sum(g);
    uint32_t cells = uint32_t(s >> kCellShift) & 0xFFFF, c = cells;
    unsigned c0 = unsigned(std::countr_zero(c));
    c &= c - 1;
    unsigned c1 = unsigned(std::countr_zero(c));
    c &= c - 1;
    unsigned c2 = unsigned(std::countr_zero(c));
    c &= c - 1;
    unsigned c3 = unsigned(std::countr_zero(c));
    // A byte that is no key byte, or a cell twice (its bits carry), leaves no four distinct cells:
    // then the fourth lowest bit is missing or not the last.
    if ((s >> kCheckShift) != 0 || c == 0 || (c & (c - 1)) != 0) return -1;
    uint32_t d = uint32_t(s);
    return find(cells,
                (d >> (2 * c0) & 3) | (d >> (2 * c1) & 3) << 2 | (d >> (2 * c2) & 3) << 4 | (d >> (2 * c3) & 3) << 6);
  }
#if defined(__x86_64__) || defined(__i386__)
  // GetGroup where the processor has BMI2 and POPCNT: the digits in one bit extraction.
  __attribute__((target("bmi,bmi2,popcnt"))) int GetGroupBMI2(const uint8_t* g) const {
    uint64_t s = sum(g);
    uint32_t cells = uint32_t(s >> kCellShift) & 0xFFFF;
    if ((s >> kCheckShift) != 0 || std::popcount(cells) != 4) return -1;
    return find(cells, __builtin_ia32_pext_si(uint32_t(s), __builtin_ia32_pdep_si(cells, 0x55555555u) * 3));
  }
#endif

  // What the vector look-up (eight groups at a time) reads. A group's grid does not depend on
  // the table: relabelling the digits of its hints relabels the grid, so the four digits reduce
  // to a pattern (their labels in order of first appearance, one of seven) and the relabelling.
  // The process-wide `sets` gives for each cell set and pattern the one grid of those hints
  // among a list of canonical grids (208; noGrid when there is none), and the table's own
  // `values` holds for each canonical grid and relabelling the byte of the relabelled grid (or
  // kNotAByte). Some 25 KiB in all, within a core's first-level cache.
  struct Lanes {
    static constexpr uint16_t kNotAByte = 0x100;
    static constexpr uint32_t kNoSet = 1820;  // a rank past the cell sets, for a group that is none
    // A key byte's sort code (cell << 2 | digit) is codeHigh[b >> 4] ^ codeLow[b & 15] but for
    // the bytes odd; whether it is a key byte at all, keyLow / keyHigh by nibble (HintBitmap's form).
    alignas(16) std::array<uint8_t, 16> codeHigh{}, codeLow{}, keyLow{}, keyHigh{};
    // C(c, 2), and the low and high bytes of C(c, 3) and C(c, 4), by cell c: the rank's terms.
    alignas(16) std::array<uint8_t, 16> choose2{};
    alignas(16) std::array<std::array<uint8_t, 16>, 2> choose3{}, choose4{};
    std::array<uint8_t, 2> odd{}, oddCode{};
    bool ok = false;  // the layout's codes follow the nibble rule
    // Per digits (two bits a cell, lowest cell first): pattern | relabelling << 8 (pattern 7:
    // fewer than three digits, no key).
    const uint32_t* canon = nullptr;
    // Per cell set rank (cells c0 < c1 < c2 < c3: c0 + C(c1, 2) + C(c2, 3) + C(c3, 4), or kNoSet)
    // * 8 + pattern, the canonical grid.
    const uint8_t* sets = nullptr;
    uint32_t noGrid = 0;  // the canonical grids' count, the entry of none
    // Per canonical grid * 24 + relabelling, and 24 kNotAByte for noGrid.
    std::vector<uint16_t> values;
  };
  const Lanes& VectorLanes() const { return lanes_; }

 private:
  static constexpr int kCellShift = 34, kCheckShift = 50;
  void buildLanes(const ByteLayout& l, std::span<const Grid> chosen);
  uint64_t sum(const uint8_t* g) const { return byte_[g[0]] + byte_[g[1]] + byte_[g[2]] + byte_[g[3]]; }
  // The cell set's rank (lowPart_ of its low eight cells plus highPart_ of the high eight after
  // that many) picks four words; `digits` (two bits a cell, lowest cell first) the bit.
  int find(uint32_t cells, uint32_t digits) const {
    uint32_t lo = cells & 0xFF;
    size_t w = (size_t(lowPart_[lo]) + highPart_[size_t(std::popcount(lo))][cells >> 8]) * 4 + (digits >> 6);
    uint64_t word = bits_[w], below = word & ((uint64_t(1) << (digits & 63)) - 1);
    if (!(word >> (digits & 63) & 1)) return -1;
    return values_[before_[w] + unsigned(std::popcount(below))];
  }
  // Per byte: 1 << cell at kCellShift and digit << 2 * cell (digit 0-3), or for a byte that is
  // no key byte a bit at or above kCheckShift.
  std::array<uint64_t, 256> byte_{};
  // A cell set's rank is the sum of C(c, i + 1) over its cells c in order (i from 0): lowPart_
  // sums the terms of the cells 0-7 of a byte of the set, highPart_[k] those of the cells 8-15
  // after k lower cells.
  std::array<uint16_t, 256> lowPart_{};
  std::array<std::array<uint16_t, 256>, 5> highPart_{};
  std::vector<uint64_t> bits_;    // four words per cell set
  std::vector<uint32_t> before_;  // per word, the keys in the words before it
  std::vector<uint8_t> values_;   // per key, in bitmap order
  Lanes lanes_;
};

class Table;
using TablePtr = std::shared_ptr<const Table>;

class Table {
 public:
  std::array<std::vector<std::array<uint8_t, 4>>, 256> EncodeTable;
  // EncodeTable flattened for the encoders: byte b's groups are EncodeGroups[EncodeStart[b] ..
  // + EncodeTable[b].size()), each its four bytes with the first in the low bits.
  std::vector<uint32_t> EncodeGroups;
  std::array<uint32_t, 256> EncodeStart{}, EncodeCount{};
  // The same groups in a form small enough for the first-level cache (a few KiB where
  // EncodeGroups takes some 90): byte b's group i has the four cells EncodeCells[EncodeCellStart[b]
  // + i] (one a byte, lowest first) and its hint byte on cell c is EncodeRow[b][c]. Bytes whose
  // grids pin the same cell sets (a relabelling of the digits keeps them) share one list.
  std::vector<uint32_t> EncodeCells;
  std::array<uint32_t, 256> EncodeCellStart{};
  std::array<std::array<uint8_t, 16>, 256> EncodeRow{};
  GroupMap DecodeMap;
  GridDecoder DecodeGrids;  // the same keys as DecodeMap
  std::vector<uint8_t> PaddingPool;
  bool IsASCII = false;

  const ByteLayout& Layout() const { return *layout_; }
  uint32_t Hint() const { return hint_; }
  // The table of the other direction (this table when both directions share a layout).
  const Table* Opposite() const { return oppositeOwned_ ? oppositeOwned_.get() : (opposite_ ? opposite_ : this); }

 private:
  friend Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view mode, std::string_view pattern);
  friend Result<std::shared_ptr<Table>> newSingleDirectionTable(std::string_view key, std::string_view layoutMode,
                                                                std::string_view pattern);
  ByteLayoutPtr layout_;
  uint32_t hint_ = 0;
  std::shared_ptr<const Table> oppositeOwned_;  // the uplink table owns the downlink one
  const Table* opposite_ = nullptr;             // the downlink table points back
};

// "ascii" or "entropy" for each direction; "invalid ascii mode: %s" otherwise.
struct ModePair {
  std::string up, down;
};
Result<ModePair> ParseASCIIMode(std::string_view mode);
Result<std::string> NormalizeASCIIMode(std::string_view mode);

std::vector<Grid> GenerateAllGrids();
Result<ByteLayoutPtr> NewCustomLayout(std::string_view pattern);
ByteLayoutPtr ASCIILayout();
ByteLayoutPtr EntropyLayout();
Result<ByteLayoutPtr> ResolveLayout(std::string_view layoutMode, std::string_view pattern);
Result<std::shared_ptr<Table>> newSingleDirectionTable(std::string_view key, std::string_view layoutMode,
                                                       std::string_view pattern);
// The uplink table, with its downlink table as Opposite().
Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view mode, std::string_view pattern);
uint32_t TableHintFingerprint(std::string_view key, std::string_view mode, std::string_view upPattern,
                              std::string_view downPattern);
// The order-free key of a hint group: its four bytes sorted, without branches (the decoders run
// it once per byte sent).
inline uint32_t PackHintsToKey(std::array<uint8_t, 4> b) {
  auto cx = [&](int i, int j) {
    uint8_t lo = std::min(b[size_t(i)], b[size_t(j)]), hi = std::max(b[size_t(i)], b[size_t(j)]);
    b[size_t(i)] = lo;
    b[size_t(j)] = hi;
  };
  cx(0, 1);
  cx(2, 3);
  cx(0, 2);
  cx(1, 3);
  cx(1, 2);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// The additive lagged Fibonacci generator that orders the grids (seeding, 63-bit output, the
// uniform draw and the shuffle exactly as published with its constant table).
class LaggedFibonacci {
 public:
  explicit LaggedFibonacci(int64_t seed);
  int64_t Int63();
  uint32_t Uint32() { return uint32_t(Int63() >> 31); }
  int32_t Int31n(int32_t n);
  template <class T>
  void Shuffle(std::vector<T>& v) {
    for (size_t i = v.size(); i-- > 1;) std::swap(v[i], v[size_t(Int31n(int32_t(i + 1)))]);
  }
  static const std::array<int64_t, 607>& Constants();

 private:
  std::array<int64_t, 607> vec_{};
  int tap_ = 0, feed_ = 0;
};

}  // namespace vantorel::sudoku
