#pragma once
// The code table of one direction: every byte value owns a complete 4x4 Sudoku grid, and every
// set of four hints that determines that grid uniquely is one way to send the byte. Both peers
// derive the same table from the key text, so the ordering generator must be bit-exact.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantorel::sudoku {

using Grid = std::array<uint8_t, 16>;

// How one 6-bit hint code is written as a wire byte, and which bytes pad.
struct ByteLayout {
  std::string name;
  uint8_t hintMask = 0, hintValue = 0, padMarker = 0;
  std::vector<uint8_t> paddingPool;
  std::array<bool, 256> hintTable{};
  std::array<std::array<uint8_t, 16>, 4> encodeHint{};
  std::array<uint8_t, 64> encodeGroup{};
  std::array<uint8_t, 256> decodeGroup{};
  bool IsHint(uint8_t b) const { return hintTable[b]; }
};
using ByteLayoutPtr = std::shared_ptr<const ByteLayout>;

// A flat open-addressing map from group key to byte value; 0 is never a key (the four bytes of a
// group differ, so one of them is non-zero).
class GroupMap {
 public:
  void Reserve(size_t n);
  void Put(uint32_t key, uint8_t value);
  // -1 when absent.
  int Get(uint32_t key) const {
    if (slots_.empty()) return -1;
    size_t mask = slots_.size() - 1;
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      const auto& s = slots_[i];
      if (s.key == key) return s.value;
      if (s.key == 0) return -1;
    }
  }
  size_t Size() const { return size_; }

 private:
  static size_t hash(uint32_t k) { return (uint64_t(k) * 0x9E3779B97F4A7C15ull) >> 32; }
  struct Slot {
    uint32_t key = 0;
    uint8_t value = 0;
  };
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

class Table;
using TablePtr = std::shared_ptr<const Table>;

class Table {
 public:
  std::array<std::vector<std::array<uint8_t, 4>>, 256> EncodeTable;
  GroupMap DecodeMap;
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
uint32_t PackHintsToKey(std::array<uint8_t, 4> b);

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
