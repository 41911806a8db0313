// The domain trie and the succinct set: the pattern forms, their precedence, the binary body,
// and both checked against a brute-force matcher on a generated list.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

#include "component/trie/domain_set.h"
#include "component/trie/domain_trie.h"
#include "component/trie/succinct_set.h"
#include "component/wildcard/wildcard.h"

namespace vantorel::trie {
namespace {

TEST(DomainTrie, Precedence) {
  DomainTrie<std::string> t;
  ASSERT_TRUE(t.Insert("a.example.com", "X"));
  ASSERT_TRUE(t.Insert("*.example.com", "Y"));
  ASSERT_TRUE(t.Insert("+.example.com", "Z"));
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"a.example.com", "X"}, {"b.example.com", "Y"},   {"c.b.example.com", "Z"},  {"example.com", "Z"},
      {"EXAMPLE.COM", "Z"},   {"example.org", nullptr}, {".example.com", nullptr}, {"", nullptr},
  };
  for (const auto& c : cases) {
    auto* n = t.Search(c.name);
    if (!c.want) {
      EXPECT_EQ(n, nullptr) << c.name;
    } else {
      ASSERT_NE(n, nullptr) << c.name;
      EXPECT_EQ(n->Data(), c.want) << c.name;
    }
  }
  ASSERT_TRUE(t.Insert("a.example.com", "X2"));  // the last insert wins
  EXPECT_EQ(t.Search("a.example.com")->Data(), "X2");
  t.Optimize();
  EXPECT_EQ(t.Search("c.b.example.com")->Data(), "Z");
}

TEST(DomainTrie, ValidAndForms) {
  std::vector<std::string> labels;
  for (const char* bad : {"", "example..com", "example.com.", " example.com", "example.com ", "a.\xc2\xa0"}) {
    EXPECT_FALSE(ValidAndSplitDomain(bad, labels)) << bad;
  }
  for (const char* good : {".example.com", "*.example.com", "+.example.com", "+", "\xc3\x89.com"}) {
    EXPECT_TRUE(ValidAndSplitDomain(good, labels)) << good;
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"\xc3\xa9", "com"}));

  DomainTrie<Empty> t;
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_FALSE(t.Insert("bad..com", {}));
  EXPECT_TRUE(t.IsEmpty());
  ASSERT_TRUE(t.Insert(".example.com", {}));
  EXPECT_TRUE(t.Search("a.example.com"));
  EXPECT_TRUE(t.Search("b.a.example.com"));
  EXPECT_FALSE(t.Search("example.com"));

  DomainTrie<Empty> all;
  ASSERT_TRUE(all.Insert("+", {}));
  EXPECT_TRUE(all.Search("anything.test"));
  auto set = NewDomainSet(all);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->Has("anything.test"));
}

TEST(DomainSet, Forms) {
  DomainTrie<Empty> dot;
  ASSERT_TRUE(dot.Insert(".example.com", {}));
  auto s = NewDomainSet(dot);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Has("a.example.com"));
  EXPECT_FALSE(s->Has("example.com"));

  DomainTrie<Empty> star;
  ASSERT_TRUE(star.Insert("*.example.com", {}));
  ASSERT_TRUE(star.Insert("\xc3\xa9t\xc3\xa9.test", {}));
  s = NewDomainSet(star);
  EXPECT_TRUE(s->Has("a.example.com"));
  EXPECT_TRUE(s->Has("A.EXAMPLE.COM"));
  EXPECT_FALSE(s->Has("b.a.example.com"));
  EXPECT_FALSE(s->Has("example.com"));
  EXPECT_TRUE(s->Has("\xc3\xa9t\xc3\xa9.test"));
  EXPECT_TRUE(s->Has("\xc3\x89T\xc3\x89.TEST"));

  EXPECT_EQ(NewDomainSet(DomainTrie<Empty>{}), nullptr);
  std::shared_ptr<DomainSet> none;
  EXPECT_FALSE(none && none->Has("a.com"));
}

// ---- differential check ----

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, '.')) out.push_back(part);
  if (!s.empty() && s.back() == '.') out.emplace_back();
  return out;
}

// Labels right-aligned: a "*" label stands for exactly one label.
bool labelsMatch(const std::vector<std::string>& pat, const std::vector<std::string>& name, size_t nameFrom) {
  if (name.size() - nameFrom != pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] != "*" && pat[i] != name[nameFrom + i]) return false;
  }
  return true;
}

bool brute(const std::string& pattern, const std::string& nameLower) {
  if (pattern == "+") return true;
  auto name = split(nameLower);
  if (pattern.rfind("+.", 0) == 0) return brute(pattern.substr(2), nameLower) || brute(pattern.substr(1), nameLower);
  if (pattern.rfind('.', 0) == 0) {
    auto rest = split(pattern.substr(1));
    for (size_t from = 1; from < name.size(); ++from) {
      if (labelsMatch(rest, name, from)) return true;
    }
    return false;
  }
  return labelsMatch(split(pattern), name, 0);
}

TEST(DomainSet, AgreesWithBruteForce) {
  std::mt19937 rng(7);
  const std::vector<std::string> labels = {"a", "b", "ab", "ba", "x-y", "9", "\xc3\xa9", "com", "net"};
  const std::vector<std::string> prefixes = {"", "", "*.", ".", "+."};
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  auto name = [&](size_t maxLabels, bool stars) {
    std::string s;
    size_t n = 1 + rng() % maxLabels;
    for (size_t i = 0; i < n; ++i) {
      if (i) s += '.';
      s += (stars && i + 1 < n && rng() % 6 == 0) ? std::string("*") : pick(labels);
    }
    return s;
  };

  for (int round = 0; round < 40; ++round) {
    DomainTrie<Empty> trie;
    std::vector<std::string> patterns;
    size_t count = 1 + rng() % 60;
    for (size_t i = 0; i < count; ++i) {
      std::string p = pick(prefixes) + name(3, true);
      ASSERT_TRUE(trie.Insert(p, {})) << p;
      patterns.push_back(p);
    }
    auto set = NewDomainSet(trie);
    ASSERT_TRUE(set);
    std::string all;
    for (const auto& p : patterns) all += p + " ";
    SCOPED_TRACE("patterns: " + all);
    for (int q = 0; q < 300; ++q) {
      std::string n = name(5, false);
      bool want = false;
      for (const auto& p : patterns) want = want || brute(p, n);
      EXPECT_EQ(trie.Search(n) != nullptr, want) << "trie, name " << n << " round " << round;
      EXPECT_EQ(set->Has(n), want) << "set, name " << n << " round " << round;
      // Upper-case ASCII letters fold the same way.
      std::string upper = n;
      for (auto& c : upper) c = char(std::toupper(uint8_t(c)));
      EXPECT_EQ(set->Has(upper), want) << upper;
    }
  }
}

// Any keys at all, as a body from elsewhere may hold them ("*" and "+" inside labels, empty
// labels, upper case, non-ASCII): the set read from their body answers as the succinct walk over
// the same keys, which is the reference the hashed table replaces.
TEST(DomainSet, AgreesWithTheSuccinctWalk) {
  std::mt19937 rng(11);
  const std::vector<std::string> pieces = {"a", "b", "c", ".", ".", "*", "+", "A", "\xc3\xa9", "ab."};
  auto text = [&](size_t maxPieces) {
    std::string s;
    for (size_t i = 0, n = rng() % (maxPieces + 1); i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  auto keyOf = [](const std::string& name) {
    std::string rev;
    ReverseRunes(name, rev);
    return wildcard::ToLower(rev);
  };
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> keys = {"moc"};  // a body has one label at least
    for (size_t i = 0, n = rng() % 40; i < n; ++i) keys.push_back(text(6));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    auto walk = SuccinctSet::Build(keys);
    std::ostringstream body;
    walk.WriteBin(body);
    std::istringstream in(body.str());
    auto set = ReadDomainSetBin(in);
    ASSERT_TRUE(set) << set.error().Message();
    std::string all;
    for (const auto& k : keys) all += "[" + k + "] ";
    SCOPED_TRACE("keys: " + all);
    auto got = (*set)->Keys();
    std::sort(got.begin(), got.end());
    // "+" ends what a key can match: keys come back cut there.
    std::vector<std::string> cut;
    for (auto k : keys) {
      if (auto p = k.find('+'); p != std::string::npos) k.resize(p + 1);
      cut.push_back(k);
    }
    std::sort(cut.begin(), cut.end());
    cut.erase(std::unique(cut.begin(), cut.end()), cut.end());
    EXPECT_EQ(got, cut);
    for (int q = 0; q < 400; ++q) {
      std::string name = q < int(keys.size()) ? keys[size_t(q)] + text(2) : text(8);
      if (q % 3 == 0) name = text(2) + name;
      EXPECT_EQ((*set)->Has(name), walk.HasKey(keyOf(name))) << "name [" << name << "]";
    }
  }
}

// Enough names that buckets overflow into their neighbours: every stored name and every name
// under a "+." pattern is found, near misses are not.
TEST(DomainSet, LargeListAgreesWithTheWalk) {
  std::mt19937 rng(5);
  auto label = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += char('a' + rng() % 26);
    return s;
  };
  std::vector<std::string> patterns, names;
  for (int i = 0; i < 30000; ++i) {
    std::string n = label(1 + rng() % 10) + "." + label(2 + rng() % 2);
    names.push_back(n);
    patterns.push_back(n);
    if (i % 3) patterns.push_back("+." + n);  // as a trie reports "+.": the name and below it
  }
  auto set = DomainSet::Build(patterns);
  std::vector<std::string> keys;
  for (const auto& p : patterns) {
    std::string k;
    ReverseRunes(p, k);
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  auto walk = SuccinctSet::Build(keys);
  for (size_t i = 0; i < names.size(); ++i) {
    for (const std::string& q : {names[i], "x." + names[i], names[i] + "x", names[i].substr(1), "a.b." + names[i]}) {
      std::string k;
      ReverseRunes(q, k);
      ASSERT_EQ(set->Has(q), walk.HasKey(k)) << q;
    }
    ASSERT_TRUE(set->Has(names[i]));
  }
}

// ---- binary body ----

void putU64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out += char(v >> (8 * i));
}

// A body written the way other tools write it, from a built set's own parts.
std::string body(const std::vector<uint64_t>& leaves, const std::vector<uint64_t>& bitmap, const std::string& labels) {
  std::string out(1, '\x01');
  putU64(out, leaves.size());
  for (auto w : leaves) putU64(out, w);
  putU64(out, bitmap.size());
  for (auto w : bitmap) putU64(out, w);
  putU64(out, labels.size());
  out += labels;
  return out;
}

TEST(DomainSet, BinaryBody) {
  // Keys "moc.a" and "moc.b" (a.com, b.com): root -m-> 1 -o-> 2 -c-> 3 -.-> 4 -a-> 5, 4 -b-> 6.
  // Bitmap: 0 1 | 0 1 | 0 1 | 0 1 | 0 0 1 | 1 | 1  -> bits 0..12.
  uint64_t bitmap = 0;
  for (int b : {1, 3, 5, 7, 10, 11, 12}) bitmap |= uint64_t(1) << b;
  uint64_t leaves = (uint64_t(1) << 5) | (uint64_t(1) << 6);
  std::string good = body({leaves}, {bitmap}, "moc.ab");
  std::istringstream in(good);
  auto set = ReadDomainSetBin(in);
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_TRUE((*set)->Has("a.com"));
  EXPECT_TRUE((*set)->Has("B.com"));
  EXPECT_FALSE((*set)->Has("c.com"));
  EXPECT_FALSE((*set)->Has("com"));

  struct Case {
    std::string data;
    std::string error;
  } cases[] = {
      {std::string("\x02") + good.substr(1), "version is invalid"},
      {"", "EOF"},
      {body({leaves}, {}, "moc.ab"), "length is invalid"},
      {good.substr(0, good.size() - 2), "unexpected EOF"},
      {good.substr(0, 5), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    std::istringstream bad(c.data);
    auto r = ReadDomainSetBin(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // A count far beyond the data fails on the data, without reserving for the count.
  std::string huge(1, '\x01');
  putU64(huge, uint64_t(1) << 60);
  std::istringstream h(huge);
  EXPECT_FALSE(ReadDomainSetBin(h));

  // Parts that disagree (leaves too short, labels shorter than the bitmap says) never read out
  // of bounds; the answer is simply no.
  std::istringstream odd(body({0}, {bitmap}, "mo"));
  auto o = ReadDomainSetBin(odd);
  ASSERT_TRUE(o);
  EXPECT_FALSE((*o)->Has("a.com"));
}

// A built set and the same set read back from its body answer alike.
TEST(DomainSet, KeysRoundTrip) {
  DomainTrie<Empty> t;
  for (const char* p : {"+.example.com", "a.b.test", "*.c.test"}) ASSERT_TRUE(t.Insert(p, {}));
  auto set = NewDomainSet(t);
  auto keys = set->Keys();
  std::set<std::string> got(keys.begin(), keys.end());
  EXPECT_EQ(got, (std::set<std::string>{"moc.elpmaxe", "moc.elpmaxe.+", "tset.b.a", "tset.c.*"}));
}

}  // namespace
}  // namespace vantorel::trie
