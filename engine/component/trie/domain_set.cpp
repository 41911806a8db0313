#include "component/trie/domain_set.h"

#include <algorithm>

#include "component/wildcard/wildcard.h"

namespace vantorel::trie {

namespace {

// Names at most this long are reversed on the stack.
constexpr size_t kStackKey = 256;

// Look-ups probe their candidates in batches of this many, each batch's buckets loaded together.
constexpr size_t kBatch = 8;

// Whether a key holds a byte that sorts before "*" (no domain name has one).
bool hidesWildcards(const std::vector<std::string>& keys) {
  return std::any_of(keys.begin(), keys.end(), [](const std::string& k) {
    return std::any_of(k.begin(), k.end(), [](char c) { return uint8_t(c) < uint8_t('*'); });
  });
}

}  // namespace

std::shared_ptr<DomainSet> DomainSet::Build(std::vector<std::string> patterns) {
  std::vector<std::string> keys;
  keys.reserve(patterns.size());
  for (auto& p : patterns) {
    std::string k;
    ReverseRunes(p, k);
    keys.push_back(std::move(k));
  }
  return fromKeys(std::move(keys));
}

std::shared_ptr<DomainSet> DomainSet::fromKeys(std::vector<std::string> keys) {
  if (keys.empty()) return nullptr;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  auto set = std::shared_ptr<DomainSet>(new DomainSet());
  // The walk tries a node's "*" and "+" edges first because they sort first; a byte below "*"
  // (no domain has one) would hide them behind it, and the keys would no longer answer one by
  // one. Such a set keeps the walk for every key.
  if (hidesWildcards(keys)) {
    set->rest_ = SuccinctSet::Build(keys);
    return set;
  }
  // A key goes to the table when its answer depends on exact bytes only: no "*", and a "+" only
  // where a label starts (what follows that "+" never matters: the walk answers yes there).
  std::vector<std::pair<std::string, uint8_t>> names;
  std::vector<std::string> rest;
  size_t bytes = 0;
  for (auto& k : keys) {
    size_t plus = k.find('+');
    if (k.find('*') != std::string::npos || (plus != std::string::npos && plus > 0 && k[plus - 1] != '.')) {
      rest.push_back(std::move(k));
    } else if (plus == 0) {
      set->underRoot_ = true;
    } else if (plus != std::string::npos) {
      k.resize(plus - 1);
      names.emplace_back(std::move(k), NameTable::kBelow);
    } else {
      names.emplace_back(std::move(k), NameTable::kExact);
    }
  }
  keys.clear();
  for (const auto& [name, flags] : names) bytes += name.size() + 2;
  // Offsets in the table are 32-bit; a list beyond that keeps the walk for every key.
  if (bytes >= (uint64_t(1) << 32) - 1) {
    for (auto& [name, flags] : names) {
      if (flags & NameTable::kExact) rest.push_back(name);
      if (flags & NameTable::kBelow) rest.push_back(name + ".+");
    }
    names.clear();
    std::sort(rest.begin(), rest.end());
  }
  std::sort(names.begin(), names.end());
  size_t w = 0;
  for (size_t r = 0; r < names.size(); ++r) {
    if (w > 0 && names[w - 1].first == names[r].first) {
      names[w - 1].second |= names[r].second;
    } else {
      if (w != r) names[w] = std::move(names[r]);
      ++w;
    }
  }
  names.resize(w);
  set->names_ = NameTable::Build(names);
  if (!rest.empty()) set->rest_ = SuccinctSet::Build(rest);
  return set;
}

bool DomainSet::Has(std::string_view domain) const {
  // The key: the name reversed by characters, then lower-cased.
  char stackBuf[kStackKey];
  std::string heap;
  std::string_view key;
  if (domain.size() <= sizeof(stackBuf)) {
    // One pass: reversed, ASCII capitals lowered, and whether anything needs the rune-wise form.
    unsigned high = 0;
    const size_t n = domain.size();
    for (size_t i = 0; i < n; ++i) {
      const auto c = uint8_t(domain[i]);
      high |= c;
      stackBuf[n - 1 - i] = char(c | (uint8_t(c - 'A') < 26 ? 0x20 : 0));
    }
    if (!(high & 0x80)) key = std::string_view(stackBuf, n);
  }
  if (key.data() == nullptr) {
    std::string rev;
    ReverseRunes(domain, rev);
    heap = wildcard::ToLower(rev);
    key = heap;
  }

  if (underRoot_ && !key.empty()) return true;
  if (!names_.Empty()) {
    // Candidates: every label boundary with something after it (a name whose "+." covers the
    // key), then the whole key (an exact name). The key's length marks the exact one.
    size_t ends[kBatch];
    uint64_t hashes[kBatch];
    size_t m = 0;
    auto probe = [&] {
      for (size_t i = 0; i < m; ++i) names_.Prefetch(hashes[i]);
      for (size_t i = 0; i < m; ++i) {
        uint8_t flags = names_.Find(key.substr(0, ends[i]), hashes[i]);
        if (flags & (ends[i] == key.size() ? NameTable::kExact : NameTable::kBelow)) return true;
      }
      m = 0;
      return false;
    };
    NameTable::PrefixHash hash(names_, key);
    auto add = [&](size_t end) {
      const uint64_t h = hash.At(end);
      if (!names_.MayHold(h)) return false;
      ends[m] = end;
      hashes[m] = h;
      return ++m == kBatch && probe();
    };
    for (size_t d = 0; d + 1 < key.size(); ++d) {
      if (key[d] == '.' && add(d)) return true;
    }
    if (add(key.size()) || (m > 0 && probe())) return true;
  }
  return rest_ && rest_->HasKey(key);
}

size_t DomainSet::MemoryBytes() const { return names_.MemoryBytes() + (rest_ ? rest_->MemoryBytes() : 0); }

std::vector<std::string> DomainSet::Keys() const {
  std::vector<std::string> out;
  if (underRoot_) out.emplace_back("+");
  names_.Foreach([&](std::string_view name, uint8_t flags) {
    if (flags & NameTable::kExact) out.emplace_back(name);
    if (flags & NameTable::kBelow) out.push_back(std::string(name) + ".+");
  });
  if (rest_) {
    if (auto more = rest_->Keys()) out.insert(out.end(), more->begin(), more->end());
  }
  return out;
}

void DomainSet::WriteBin(std::ostream& out) const {
  // A body read as it was (too odd to list its keys) goes out as it came in.
  if (names_.Empty() && !underRoot_ && rest_) return rest_->WriteBin(out);
  auto keys = Keys();
  std::sort(keys.begin(), keys.end());
  SuccinctSet::Build(keys).WriteBin(out);
}

Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(std::istream& in) {
  auto body = SuccinctSet::Read(in);
  if (!body) return Fail(body.error());
  auto keys = body->Keys();
  if (keys && !keys->empty()) return DomainSet::fromKeys(std::move(*keys));
  // No key at all, or a body too odd to list: its walk answers as it is.
  auto set = std::shared_ptr<DomainSet>(new DomainSet());
  set->rest_ = std::move(*body);
  return set;
}

}  // namespace vantorel::trie
