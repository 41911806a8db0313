#pragma once
// Domain matchers built from a GeoSite list: the succinct group (full and domain entries in the
// compact domain set, keywords and regular expressions tried in turn) and the hash group (full and
// domain entries in a two-level minimal perfect hash table, keywords in an Aho-Corasick automaton,
// regular expressions in a list). Both are built once and then only read, by many threads.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/text/regex.h"
#include "component/geodata/proto.h"
#include "component/trie/domain_set.h"

namespace vantorel::strmatcher {

enum class Type : uint8_t { Full = 0, Substr = 1, Domain = 2, Regex = 3 };

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view name) const = 0;
  virtual std::string String() const = 0;
};
using MatcherPtr = std::unique_ptr<Matcher>;

// A single matcher; a regular expression that does not compile gives its error.
Result<MatcherPtr> New(Type type, std::string_view pattern);

// Seeded string hash of the hash table.
uint64_t MemHash(std::string_view s, uint64_t seed);
// Rolling hash of a text, taken from its last byte to its first.
uint32_t RollingHash(std::string_view s);

// Keyword automaton over names read from their last byte to their first; letters without regard
// to case.
class ACAutomaton {
 public:
  ACAutomaton();
  void Add(std::string_view pattern);
  void Build();
  bool Match(std::string_view name) const;

 private:
  struct Edge {
    bool tree = false;
    uint32_t next = 0;
  };
  static constexpr size_t kSymbols = 53;
  std::vector<std::array<Edge, kSymbols>> trie_;
  std::vector<uint32_t> fail_;
  std::vector<uint8_t> exists_;
  std::vector<uint8_t> ends_;
};

class MphMatcherGroup {
 public:
  // Adds a pattern; the id every pattern reports.
  Result<uint32_t> AddPattern(std::string_view pattern, Type type);
  void Build();
  bool Lookup(uint32_t h, std::string_view key) const;
  // Ids of what matched a lower-case name; empty when nothing did.
  std::vector<uint32_t> Match(std::string_view name) const;
  size_t Level0Size() const { return level0_.size(); }
  size_t Level1Size() const { return level1_.size(); }

 private:
  std::unique_ptr<ACAutomaton> ac_;
  std::vector<std::pair<MatcherPtr, uint32_t>> otherMatchers_;
  std::vector<std::string> rules_;
  std::vector<uint32_t> level0_;
  uint32_t level0Mask_ = 0;
  std::vector<uint32_t> level1_;
  uint32_t level1Mask_ = 0;
  uint32_t count_ = 1;
  std::unordered_map<std::string, uint32_t> ruleMap_;
};

}  // namespace vantorel::strmatcher

namespace vantorel::geodata {

// What GEOSITE rules ask: whether a name falls under a list.
class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool ApplyDomain(std::string_view name) const = 0;
  // Number of list entries the matcher was built from.
  virtual int Count() const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& domains);
Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains);

}  // namespace vantorel::geodata
