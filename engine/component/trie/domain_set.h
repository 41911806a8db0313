#pragma once
// A read-only, bitmap-encoded domain pattern set (a succinct trie over reversed patterns): two bit
// vectors and one byte per edge instead of a pointer tree. Answers only yes or no; shared by any
// number of readers without locks.

#include <cstdint>
#include <istream>
#include <ostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "constant/rule.h"
#include "component/trie/domain_trie.h"

namespace vantorel::trie {

class DomainSet final : public constant::DomainMatcher {
 public:
  // The set of the given pattern texts (as a trie's Foreach reports them); null when empty.
  static std::shared_ptr<DomainSet> Build(std::vector<std::string> patterns);

  // Whether the name falls under a stored pattern. Any text is looked up as it is (lower-cased).
  bool Has(std::string_view domain) const;
  bool MatchDomain(std::string_view domain) const override { return Has(domain); }

  // Heap bytes held by the set, index included.
  size_t MemoryBytes() const;
  // Every stored key (a reversed pattern), for checks; order breadth-first by edge.
  std::vector<std::string> Keys() const;
  // The binary body ReadDomainSetBin reads (tests and tools that make binary rule sets).
  void WriteBin(std::ostream& out) const;

 private:
  friend Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(std::istream& in);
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

// The set of a plain trie's patterns; null when the trie holds none.
template <class T>
std::shared_ptr<DomainSet> NewDomainSet(const DomainTrie<T>& t) {
  std::vector<std::string> patterns;
  t.Foreach([&](const std::string& p) { patterns.push_back(p); });
  return DomainSet::Build(std::move(patterns));
}

// Reads the binary body: version byte 1, then three big-endian signed 64-bit counts, each greater
// than 0 and followed by its data: the leaves words, the label-bitmap words, the label bytes.
// "version is invalid", "length is invalid", or "EOF"/"unexpected EOF" when the data ends early.
Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(std::istream& in);

}  // namespace vantorel::trie
