#pragma once
// The bitmap-encoded trie over reversed patterns that the binary rule-set body stores (two bit
// vectors and one byte per edge instead of a pointer tree). DomainSet keeps it for the keys its
// hashed table does not hold ("*" labels, a "+" inside a label) and for what it reads and writes
// as a body; it is also the reference walk the table is checked against.

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantorel::trie {

// Reverses s by characters (UTF-8 sequences) into out; a stray byte stands alone, so any text
// reverses without loss.
void ReverseRunes(std::string_view s, std::string& out);

class SuccinctSet {
 public:
  // The set of the given keys (reversed patterns), sorted and without duplicates; they must not
  // be empty as a list.
  static SuccinctSet Build(const std::vector<std::string>& sortedKeys);
  // Reads the binary body (see ReadDomainSetBin).
  static Result<SuccinctSet> Read(std::istream& in);

  // Whether the key (a name reversed by characters, then lower-cased) falls under a stored key.
  bool HasKey(std::string_view key) const;

  // Every stored key, cut after a "+" (the walk answers there and never reads below), or none
  // when the body is too odd to list them (a node whose edges do not ascend by byte or sort
  // before "*", a key longer than 4096 bytes, more keys or bytes than a real list holds): its
  // parts then only serve HasKey.
  std::optional<std::vector<std::string>> Keys() const;
  void WriteBin(std::ostream& out) const;
  size_t MemoryBytes() const;

 private:
  void buildIndex();
  // Position of the k-th (from 0) one bit of labelBitmap_, or npos.
  size_t selectIthOne(size_t k) const;
  bool labelBit(size_t p) const { return (labelBitmap_[p >> 6] >> (p & 63)) & 1; }
  bool leaf(size_t n) const { return (n >> 6) < leaves_.size() && ((leaves_[n >> 6] >> (n & 63)) & 1); }
  // First edge position of node n, or npos when the bitmap has no such node.
  size_t firstEdge(size_t n) const { return n == 0 ? 0 : plusOne(selectIthOne(n - 1)); }
  static size_t plusOne(size_t p) { return p == npos ? npos : p + 1; }

  static constexpr size_t npos = ~size_t(0);
  static constexpr size_t kSelectStep = 64;  // one select sample per 64 one bits

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> labelBitmap_;
  std::string labels_;
  std::vector<uint32_t> ranks_;    // ones before each word, plus the total
  std::vector<uint32_t> selects_;  // word holding every kSelectStep-th one
  size_t ones_ = 0;
};

}  // namespace vantorel::trie
