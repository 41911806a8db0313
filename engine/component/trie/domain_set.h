#pragma once
// A read-only domain pattern set that answers only yes or no; shared by any number of readers
// without locks. Patterns are held as keys, reversed by characters ("+.example.com" is
// "moc.elpmaxe.+"). Keys without "*" sit in a hashed table of exact names (name_table.h), so a
// look-up probes each label boundary of the name once; the few others ("*" labels, a "+" inside a
// label) keep the succinct trie walk (succinct_set.h). A name falls under the set when it falls
// under one key, so the two parts answer together exactly as one trie.

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/trie/domain_trie.h"
#include "component/trie/name_table.h"
#include "component/trie/succinct_set.h"
#include "constant/rule.h"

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
  // Every stored key (a reversed pattern), for checks; in no particular order.
  std::vector<std::string> Keys() const;
  // The binary body ReadDomainSetBin reads (tests and tools that make binary rule sets).
  void WriteBin(std::ostream& out) const;

 private:
  friend Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(std::istream& in);
  static std::shared_ptr<DomainSet> fromKeys(std::vector<std::string> keys);

  bool underRoot_ = false;  // the key "+": every name but the empty one
  NameTable names_;
  std::optional<SuccinctSet> rest_;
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
