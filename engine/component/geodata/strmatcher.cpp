/*
 * Tests whether a domain name falls under a list of patterns, with two builders at the end that
 * turn a GeoSite list into a matcher. The succinct one puts full and domain entries into one set
 * and tries its other matchers in turn. The hash one fills an MphMatcherGroup, where AddPattern
 * collects, Build freezes the tables and Match reads them, so Build has to run after the last
 * AddPattern and before the first Match. The group walks a name from its last byte to its first,
 * which lets one pass test each suffix that starts at a dot.
 */
#include "component/geodata/strmatcher.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>

#include "component/trie/domain_trie.h"

namespace vantorel::strmatcher {

namespace {

class FullMatcher final : public Matcher {
 public:
  explicit FullMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view name) const override { return name == p_; }
  std::string String() const override { return "full:" + p_; }

 private:
  std::string p_;
};

class SubstrMatcher final : public Matcher {
 public:
  explicit SubstrMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view name) const override { return name.find(p_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + p_; }

 private:
  std::string p_;
};

class DomainMatcher final : public Matcher {
 public:
  explicit DomainMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view name) const override {
    if (!name.ends_with(p_)) return false;
    return name.size() == p_.size() || name[name.size() - p_.size() - 1] == '.';
  }
  std::string String() const override { return "domain:" + p_; }

 private:
  std::string p_;
};

class RegexMatcher final : public Matcher {
 public:
  explicit RegexMatcher(text::RegexPtr re) : re_(std::move(re)) {}
  bool Match(std::string_view name) const override { return re_->Search(name); }
  std::string String() const override { return "regexp:" + re_->Pattern(); }

 private:
  text::RegexPtr re_;
};

constexpr uint64_t m1 = 0xea38ec9079f01541ULL, m2 = 0x2723a30d96da1399ULL, m3 = 0x83cf8eadf876d2d7ULL,
                   m4 = 0xdbcfc27b643df693ULL;

// memcpy allows any alignment, and the swap on big-endian hosts keeps the hash independent of byte
// order.
uint64_t rd64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
uint32_t rd32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
uint64_t mix(uint64_t h) { return std::rotl(h * m1, 31) * m2; }

// The keyword automaton's symbol of a byte; bytes outside the table share symbol 0.
uint8_t symbol(uint8_t c) {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 26; i++) {
      t['a' + i] = uint8_t(i);
      t['A' + i] = uint8_t(i);
    }
    // The 17 marks take symbols 26 to 42 and the digits 43 to 52, which fills the 53 columns of
    // kSymbols. A further symbol needs wider trie rows.
    const char* punct = "!$&'()*+,;=:%-._~";
    for (int i = 0; punct[i]; i++) t[uint8_t(punct[i])] = uint8_t(26 + i);
    for (int i = 0; i < 10; i++) t['0' + i] = uint8_t(43 + i);
    return t;
  }();
  return table[c];
}

// A power of two strictly above v, except that 0 and 1 give 1: 3 gives 4, 4 gives 8. Build uses
// the size less one as a mask.
uint32_t nextPow2Above(uint32_t v) { return v <= 1 ? 1 : uint32_t(1) << std::bit_width(v); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(uint8_t(c)));
  return out;
}

}  // namespace

Result<MatcherPtr> New(Type type, std::string_view pattern) {
  switch (type) {
    case Type::Full: return MatcherPtr(std::make_unique<FullMatcher>(std::string(pattern)));
    case Type::Substr: return MatcherPtr(std::make_unique<SubstrMatcher>(std::string(pattern)));
    case Type::Domain: return MatcherPtr(std::make_unique<DomainMatcher>(std::string(pattern)));
    case Type::Regex: {
      auto re = text::Regex::Compile(pattern);
      if (!re) return Fail(re.error());
      return MatcherPtr(std::make_unique<RegexMatcher>(std::move(*re)));
    }
  }
  return Fail(Error::New("Unknown type"));
}

// Input over 32 bytes is folded into four lanes, 32 bytes a round; the tail's reads overlap
// instead of running past the end. For 70 bytes, two rounds leave 6, read as bytes 0 to 3 and 2 to
// 5. Seeds found by Build hold only while Lookup hashes the same way.
uint64_t MemHash(std::string_view str, uint64_t seed) {
  const char* p = str.data();
  uint64_t s = str.size();
  uint64_t h = seed + s * 1;
  if (s > 32) {
    uint64_t a = h, b = seed * 1, c = seed * 1, d = seed * 1;
    while (s >= 32) {
      a = std::rotl((a ^ rd64(p)) * m1, 31) * m2;
      b = std::rotl((b ^ rd64(p + 8)) * m2, 31) * m3;
      c = std::rotl((c ^ rd64(p + 16)) * m3, 31) * m4;
      d = std::rotl((d ^ rd64(p + 24)) * m4, 31) * m1;
      p += 32;
      s -= 32;
    }
    h = a ^ b ^ c ^ d;
  }
  if (s == 0) {
  } else if (s < 4) {
    h = mix(h ^ uint64_t(uint8_t(p[0])) ^ (uint64_t(uint8_t(p[s / 2])) << 8) ^ (uint64_t(uint8_t(p[s - 1])) << 16));
  } else if (s <= 8) {
    h = mix(h ^ uint64_t(rd32(p)) ^ (uint64_t(rd32(p + s - 4)) << 32));
  } else if (s <= 16) {
    h = mix(h ^ rd64(p));
    h = mix(h ^ rd64(p + s - 8));
  } else {
    h = mix(h ^ rd64(p));
    h = mix(h ^ rd64(p + 8));
    h = mix(h ^ rd64(p + s - 16));
    h = mix(h ^ rd64(p + s - 8));
  }
  h ^= h >> 29;
  h *= m3;
  h ^= h >> 32;
  return h;
}

// Going backwards, a suffix's hash is extended by the byte in front of it in one step, which
// AddPattern and Match repeat inline and must keep identical.
uint32_t RollingHash(std::string_view s) {
  uint32_t h = 0;
  for (size_t i = s.size(); i-- > 0;) h = h * 16777619u + uint8_t(s[i]);
  return h;
}

ACAutomaton::ACAutomaton() : trie_(1), fail_(1, 0), exists_(1, 0), ends_(1, 0) {}

// Inserts from the last byte, the direction Match reads in. An empty pattern marks the root, so
// that after Build any name matches. Patterns must be in before Build, which overwrites the
// missing edges.
void ACAutomaton::Add(std::string_view pattern) {
  uint32_t node = 0;
  for (size_t i = pattern.size(); i-- > 0;) {
    const uint8_t sym = symbol(uint8_t(pattern[i]));
    if (!trie_[node][sym].tree) {
      // Growing the table moves its nodes: index it again afterwards.
      trie_.emplace_back();
      fail_.push_back(0);
      exists_.push_back(0);
      ends_.push_back(0);
      trie_[node][sym] = {true, uint32_t(trie_.size() - 1)};
    }
    node = trie_[node][sym].next;
  }
  exists_[node] = 1;
}

// Works breadth first: a fail link leads to a shallower node, whose row and ends_ flag are already
// final when they are copied from.
void ACAutomaton::Build() {
  std::deque<uint32_t> queue;
  ends_[0] = exists_[0];
  for (auto& e : trie_[0]) {
    if (e.tree) {
      fail_[e.next] = 0;
      queue.push_back(e.next);
    }
  }
  while (!queue.empty()) {
    uint32_t u = queue.front();
    queue.pop_front();
    // A shorter pattern may end inside a longer one. With keywords xab and a, the name ab is read
    // as b, a; that node ends no pattern, but its fail node does.
    ends_[u] = exists_[u] || ends_[fail_[u]];
    for (size_t s = 0; s < kSymbols; s++) {
      Edge& e = trie_[u][s];
      uint32_t via = trie_[fail_[u]][s].next;
      if (e.tree) {
        fail_[e.next] = via;
        queue.push_back(e.next);
      } else {
        // The missing edge becomes a direct jump, so Match takes one step per byte and never
        // follows fail links.
        e = {false, via};
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view name) const {
  if (ends_[0]) return true;
  uint32_t node = 0;
  for (size_t i = name.size(); i-- > 0;) {
    node = trie_[node][symbol(uint8_t(name[i]))].next;
    if (ends_[node]) return true;
  }
  return false;
}

Result<uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type type) {
  switch (type) {
    case Type::Substr:
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      ac_->Add(pattern);
      break;
    case Type::Regex: {
      auto m = New(Type::Regex, pattern);
      if (!m) return Fail(m.error());
      otherMatchers_.emplace_back(std::move(*m), count_);
      break;
    }
    case Type::Full:
    case Type::Domain: {
      std::string p = lower(pattern);
      uint32_t h = RollingHash(p);
      // A domain pattern is stored twice, as example.com and .example.com, the second for names
      // below it. This must run before p is moved from.
      if (type == Type::Domain) ruleMap_.emplace("." + p, h * 16777619u + '.');
      ruleMap_.emplace(std::move(p), h);
      break;
    }
    default: return Fail(Error::New("Unknown type"));
  }
  return count_;
}

// Builds a two-level table: the rolling hash picks a seed in level0_, and the seeded hash picks a
// rule index in level1_. Eight rules give 4 seeds and 16 slots.
void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  // Lookup indexes rules_ without testing for emptiness, so a group of keywords alone still needs
  // one rule.
  if (ruleMap_.empty()) ruleMap_.emplace("empty___", RollingHash("empty___"));
  const uint32_t n = uint32_t(ruleMap_.size());
  level0_.assign(nextPow2Above(n / 4), 0);
  level0Mask_ = uint32_t(level0_.size() - 1);
  level1_.assign(nextPow2Above(n), 0);
  level1Mask_ = uint32_t(level1_.size() - 1);
  std::vector<std::vector<uint32_t>> buckets(level0_.size());
  for (auto& [key, h] : ruleMap_) {
    rules_.push_back(key);
    buckets[h & level0Mask_].push_back(uint32_t(rules_.size() - 1));
  }
  ruleMap_.clear();
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < buckets.size(); i++) {
    if (!buckets[i].empty()) order.push_back(i);
  }
  // The fullest buckets go first, while level1_ is emptiest, as they need several free slots under
  // a single seed.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });
  std::vector<bool> taken(level1_.size(), false);
  std::vector<uint32_t> mine;
  for (uint32_t b : order) {
    // Tries seeds until each key of the bucket has a free slot of its own. Slots are marked during
    // the attempt so that keys of the same bucket collide too, and a failed attempt frees just
    // those it took.
    for (uint64_t seed = 0;; seed++) {
      mine.clear();
      bool ok = true;
      for (uint32_t idx : buckets[b]) {
        uint32_t slot = uint32_t(MemHash(rules_[idx], seed)) & level1Mask_;
        if (taken[slot]) {
          ok = false;
          break;
        }
        taken[slot] = true;
        mine.push_back(slot);
        level1_[slot] = idx;
      }
      if (ok) {
        level0_[b] = uint32_t(seed);
        break;
      }
      for (uint32_t s : mine) taken[s] = false;
    }
  }
}

// Unknown keys land on some slot as well, so the full comparison decides.
bool MphMatcherGroup::Lookup(uint32_t h, std::string_view key) const {
  uint32_t seed = level0_[h & level0Mask_];
  uint32_t slot = uint32_t(MemHash(key, seed)) & level1Mask_;
  return rules_[level1_[slot]] == key;
}

std::vector<uint32_t> MphMatcherGroup::Match(std::string_view name) const {
  uint32_t h = 0;
  for (size_t i = name.size(); i-- > 0;) {
    h = h * 16777619u + uint8_t(name[i]);
    if (name[i] == '.' && Lookup(h, name.substr(i))) return {1};
  }
  if (Lookup(h, name)) return {1};
  if (ac_ && ac_->Match(name)) return {1};
  for (const auto& [m, id] : otherMatchers_) {
    if (m->Match(name)) return {id};
  }
  return {};
}

}  // namespace vantorel::strmatcher

namespace vantorel::geodata {

namespace {

class SuccinctDomainMatcher final : public DomainMatcher {
 public:
  bool ApplyDomain(std::string_view name) const override {
    if (set_ && set_->Has(name)) return true;
    for (const auto& m : others_) {
      if (m->Match(name)) return true;
    }
    return false;
  }
  int Count() const override { return count_; }

  std::shared_ptr<trie::DomainSet> set_;
  std::vector<strmatcher::MatcherPtr> others_;
  int count_ = 0;
};

class HashDomainMatcher final : public DomainMatcher {
 public:
  // Table rules were lower-cased by AddPattern and compare byte by byte, so the name is lowered
  // first; regular expressions see that form too.
  bool ApplyDomain(std::string_view name) const override {
    std::string l(name);
    for (auto& c : l) c = char(std::tolower(uint8_t(c)));
    return !group_.Match(l).empty();
  }
  int Count() const override { return count_; }

  strmatcher::MphMatcherGroup group_;
  int count_ = 0;
};

std::optional<strmatcher::Type> typeOf(DomainType t) {
  switch (t) {
    case DomainType::Plain: return strmatcher::Type::Substr;
    case DomainType::Regex: return strmatcher::Type::Regex;
    case DomainType::Domain: return strmatcher::Type::Domain;
    case DomainType::Full: return strmatcher::Type::Full;
  }
  return std::nullopt;
}

}  // namespace

// Entries of an unknown type are passed over but still counted, whereas NewMphMatcherGroup fails
// on them.
Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& domains) {
  auto m = std::make_shared<SuccinctDomainMatcher>();
  m->count_ = int(domains.size());
  trie::DomainTrie<trie::Empty> t;
  for (const auto& d : domains) {
    switch (d.type) {
      case DomainType::Plain:
      case DomainType::Regex: {
        auto one = strmatcher::New(*typeOf(d.type), d.value);
        if (!one) return Fail(one.error());
        m->others_.push_back(std::move(*one));
        break;
      }
      case DomainType::Domain:
        // The "+." prefix is all that sets a domain entry apart from a full one in the trie.
        if (auto r = t.Insert("+." + d.value, {}); !r) return Fail(r.error());
        break;
      case DomainType::Full:
        if (auto r = t.Insert(d.value, {}); !r) return Fail(r.error());
        break;
      default: break;
    }
  }
  // Without such entries set_ stays null, which ApplyDomain checks.
  if (!t.IsEmpty()) m->set_ = trie::NewDomainSet(t);
  return DomainMatcherPtr(std::move(m));
}

Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains) {
  auto m = std::make_shared<HashDomainMatcher>();
  for (const auto& d : domains) {
    auto t = typeOf(d.type);
    if (!t) return Fail(Errorf("unsupported domain type %d", int(d.type)));
    if (auto r = m->group_.AddPattern(d.value, *t); !r) return Fail(r.error());
  }
  m->group_.Build();
  m->count_ = int(domains.size());
  return DomainMatcherPtr(std::move(m));
}

}  // namespace vantorel::geodata
