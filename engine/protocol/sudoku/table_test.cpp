// Code tables: the generator against the vectors of testdata/table_vectors.py (an independent
// Python run of the published algorithm), grids, layouts, mode words and table properties.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "protocol/sudoku/obfs.h"
#include "protocol/sudoku/table.h"

namespace vantorel::sudoku {
namespace {

// The output of testdata/table_vectors.py (testdata/table_vectors.txt), copied here.
std::map<std::string, std::vector<std::string>> vectors() {
  // Each line is a name followed by its values. The entropy_byte lines hold three: the number of
  // groups for that byte, then the first and the last group in hex, so entropy_byte1 expects 128
  // groups from 4022640e to 07492b6d.
  static const char* lines[] = {
      "seed1_int63 5577006791947779410 8674665223082153551 6129484611666145821",
      "seed0_int63 8717895732742165505 2259404117704393152",
      "seedm5_int63 1811683815564572222",
      "entropy_byte0 12 00422d6f 4507682a",
      "entropy_byte1 128 4022640e 07492b6d",
      "entropy_byte255 12 20026d4f 0527486a",
      "hint_prefer_entropy 3987642741",
  };
  std::map<std::string, std::vector<std::string>> out;
  for (const char* line : lines) {
    std::istringstream s(line);
    std::string k, v;
    s >> k;
    while (s >> v) out[k].push_back(v);
  }
  return out;
}

std::string hex(const std::array<uint8_t, 4>& g) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : g) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

TEST(SudokuTable, GeneratorConstantsAndDraws) {
  const auto& c = LaggedFibonacci::Constants();
  EXPECT_EQ(c[0], -4181792142133755926LL);
  EXPECT_EQ(c[1], -4576982950128230565LL);
  EXPECT_EQ(c[2], 1395769623340756751LL);
  EXPECT_EQ(c[606], 4152330101494654406LL);
  auto v = vectors();
  ASSERT_FALSE(v.empty()) << "testdata/table_vectors.txt missing";
  struct Case {
    int64_t seed;
    const char* name;
  };
  // Draws are compared in sequence, so a skipped or extra draw shows at once. The name must be one
  // that vectors() holds: v[name] creates an empty list for an unknown one, and the loop would
  // then check nothing.
  for (auto [seed, name] : {Case{1, "seed1_int63"}, Case{0, "seed0_int63"}, Case{-5, "seedm5_int63"}}) {
    LaggedFibonacci r(seed);
    for (const auto& want : v[name]) EXPECT_EQ(std::to_string(r.Int63()), want) << name;
  }
}

TEST(SudokuTable, TableMatchesIndependentBuild) {
  auto v = vectors();
  auto t = NewTableWithCustom("sudoku-test-key", "prefer_entropy", "");
  ASSERT_TRUE(t) << t.error().Message();
  for (int i : {0, 1, 255}) {
    const auto& want = v["entropy_byte" + std::to_string(i)];
    ASSERT_EQ(want.size(), 3u);
    const auto& groups = (*t)->EncodeTable[size_t(i)];
    EXPECT_EQ(std::to_string(groups.size()), want[0]);
    EXPECT_EQ(hex(groups.front()), want[1]);
    EXPECT_EQ(hex(groups.back()), want[2]);
  }
  EXPECT_EQ(std::to_string((*t)->Hint()), v["hint_prefer_entropy"].at(0));
  EXPECT_EQ((*t)->Opposite(), t->get());
}

TEST(SudokuTable, Grids) {
  // A grid is its sixteen cells row by row, and the ends of the list help fix its order: the first
  // is 1234/3412/2143/4321, the last is the same grid with each digit d replaced by 5 - d.
  auto g = GenerateAllGrids();
  ASSERT_EQ(g.size(), 288u);
  EXPECT_EQ(g.front(), (Grid{1, 2, 3, 4, 3, 4, 1, 2, 2, 1, 4, 3, 4, 3, 2, 1}));
  EXPECT_EQ(g.back(), (Grid{4, 3, 2, 1, 2, 1, 4, 3, 3, 4, 1, 2, 1, 2, 3, 4}));
}

TEST(SudokuTable, Layouts) {
  auto a = ASCIILayout();
  auto e = EntropyLayout();
  auto c = NewCustomLayout("xpxvvpvv");
  ASSERT_TRUE(c);
  // The first index is a value of 0 to 3, the second a position of 0 to 15. In xpxvvpvv, read from
  // the high bit, x bits are set, p bits carry the value and v bits the position: 2 is 10 and 5 is
  // 0101, which gives 11101001, or 0xE9.
  EXPECT_EQ(a->encodeHint[2][5], 0x65);
  EXPECT_EQ(e->encodeHint[2][5], 0x45);
  EXPECT_EQ((*c)->encodeHint[2][5], 0xE9);
  // By the bit pattern of [2][5] this entry would be 0x7F, a control character; the ASCII layout
  // uses a newline instead, yet 0x7F still counts as a hint.
  EXPECT_EQ(a->encodeHint[3][15], 0x0A);
  EXPECT_TRUE(a->IsHint(0x7F));
  EXPECT_EQ((*c)->encodeHint[0][0], 0xA0);
  EXPECT_EQ((*c)->encodeHint[3][15], 0xFF);
  // 44 is the number of bytes with exactly one of the two x bits and at least five bits set: 2 *
  // (15 + 6 + 1). 0x2F lacks bit 7 and 0xDF lacks bit 5, so neither can pass for a hint.
  ASSERT_EQ((*c)->paddingPool.size(), 44u);
  EXPECT_EQ((*c)->paddingPool[0], 0x2F);
  EXPECT_EQ((*c)->paddingPool[1], 0x37);
  EXPECT_EQ((*c)->paddingPool[2], 0x3B);
  EXPECT_EQ((*c)->paddingPool.back(), 0xDF);
  EXPECT_EQ((*c)->padMarker, 0x2F);
  EXPECT_EQ((*c)->name, "custom(xpxvvpvv)");
  for (auto l : {a, e, *c}) {
    for (int v = 0; v < 64; ++v) {
      EXPECT_TRUE(l->IsHint(l->encodeGroup[v]));
      EXPECT_EQ(l->decodeGroup[l->encodeGroup[v]], v) << l->name;
    }
    for (auto p : l->paddingPool) EXPECT_FALSE(l->IsHint(p)) << l->name;
  }
  auto spaced = NewCustomLayout(" x p x v v p v v ");
  ASSERT_TRUE(spaced);
  EXPECT_EQ((*spaced)->encodeGroup, (*c)->encodeGroup);

  struct Bad {
    const char* pattern;
    const char* err;
  };
  // Each pattern reaches a different check. The last one also has a single p, so its message shows
  // that unknown characters are reported before the counts are judged.
  for (auto [p, err] : {Bad{"xpxvvpv", "custom table must have 8 symbols, got 7"},
                        Bad{"xxxpvvvv", "custom table must contain exactly 2 x, 2 p, 4 v"},
                        Bad{"xpxvvqvv", "invalid char 'q' in custom table"}}) {
    auto r = NewCustomLayout(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Message(), err);
  }
}

TEST(SudokuTable, ModeWords) {
  struct Case {
    const char* in;
    const char* want;  // empty: error
  };
  for (auto [in, want] :
       {Case{"", "prefer_entropy"}, Case{"  ENTROPY ", "prefer_entropy"}, Case{"prefer_entropy", "prefer_entropy"},
        Case{"up_entropy_down_entropy", "prefer_entropy"}, Case{"up_ascii_down_entropy", "up_ascii_down_entropy"},
        Case{"UP_ASCII_DOWN_ENTROPY", "up_ascii_down_entropy"}, Case{"up__down_", "prefer_entropy"},
        Case{"prefer_ascii", "prefer_ascii"}, Case{"up_ascii", ""}, Case{"ascii_down_entropy", ""},
        Case{"up_a_down_b", ""}}) {
    auto r = NormalizeASCIIMode(in);
    if (*want) {
      ASSERT_TRUE(r) << in;
      EXPECT_EQ(*r, want) << in;
    } else {
      ASSERT_FALSE(r) << in;
      EXPECT_EQ(r.error().Message(), std::string("invalid ascii mode: ") + in);
    }
  }
}

TEST(SudokuTable, EveryGroupDecodesAndKeysAreOrderFree) {
  for (auto [mode, pattern] : {std::pair{"prefer_ascii", ""}, std::pair{"prefer_entropy", "xpxvvpvv"}}) {
    auto t = NewTableWithCustom("k", mode, pattern);
    ASSERT_TRUE(t);
    size_t total = 0;
    for (int b = 0; b < 256; ++b) {
      const auto& gs = (*t)->EncodeTable[size_t(b)];
      EXPECT_TRUE(gs.size() == 12 || gs.size() == 128) << gs.size();
      total += gs.size();
      for (const auto& g : gs) EXPECT_EQ((*t)->DecodeMap.Get(PackHintsToKey(g)), b);
      // The encoders' compact form gives the same groups in the same order.
      const auto& row = (*t)->EncodeRow[size_t(b)];
      for (size_t i = 0; i < gs.size(); ++i) {
        // The low four bits of each byte in a cell word pick one of sixteen row entries, which
        // becomes the same byte of the group: 0x0F0A0500 takes row[0], row[5], row[10] and
        // row[15], lowest byte first. Cells and groups have separate start offsets because bytes
        // may share a cell list.
        uint32_t c = (*t)->EncodeCells[(*t)->EncodeCellStart[size_t(b)] + i], word = 0;
        for (size_t k = 0; k < 4; ++k) word |= uint32_t(row[(c >> (8 * k)) & 15]) << (8 * k);
        ASSERT_EQ(word, (*t)->EncodeGroups[(*t)->EncodeStart[size_t(b)] + i]) << b << " " << i;
      }
    }
    EXPECT_EQ((*t)->DecodeMap.Size(), total);  // no key shared by two bytes
    // One cell list per class of grids that differ by a relabelling of the digits (288 / 24).
    EXPECT_LE((*t)->EncodeCells.size(), 12u * 128u);
  }
  // The key holds the four bytes sorted, smallest on top, so the order in which they arrive
  // doesn't matter.
  EXPECT_EQ(PackHintsToKey({0x45, 0x12, 0x7A, 0x03}), 0x0312457Au);
  std::array<uint8_t, 4> g{9, 3, 7, 1};
  std::sort(g.begin(), g.end());
  std::set<uint32_t> keys;
  do keys.insert(PackHintsToKey(g));
  while (std::next_permutation(g.begin(), g.end()));
  EXPECT_EQ(keys.size(), 1u);
}

// The bulk decoder's grid sets answer as the map for every set of four bytes drawn from the
// layout's hint bytes and two that are none, repeats included (a byte twice is no key): through
// the decoders' look-up on the plain path and on the vector ones (the BMI2 form where the
// processor has it, and eight groups at a time where it has AVX2): every key, in each of its
// orders, in one call of many runs of groups, and each set that is no key at each place among
// eight keys, where the count decoded must stop at it.
TEST(SudokuTable, GridDecoderAgreesWithMap) {
  for (bool scalar : {false, true}) {
    ScalarForTest paths(scalar);
    for (auto [mode, pattern] :
         {std::pair{"prefer_entropy", ""}, std::pair{"prefer_ascii", ""}, std::pair{"prefer_entropy", "vvppxxvv"}}) {
      auto t = NewTableWithCustom("k", mode, pattern);
      ASSERT_TRUE(t);
      const auto& layout = (*t)->Layout();
      const GridDecoder& grids = (*t)->DecodeGrids;
      std::vector<uint8_t> bytes;
      for (const auto& row : layout.encodeHint) bytes.insert(bytes.end(), row.begin(), row.end());
      for (uint8_t b : {0x7F, 0xC3, 0x90, 0x01})
        if (std::find(bytes.begin(), bytes.end(), b) == bytes.end() && bytes.size() < 66) bytes.push_back(b);
      size_t keys = 0, wrong = 0;
      std::vector<uint8_t> keyGroups, keyValues, noneGroups;
      for (size_t a = 0; a < bytes.size(); ++a)
        for (size_t b = a; b < bytes.size(); ++b)
          for (size_t c = b; c < bytes.size(); ++c)
            for (size_t d = c; d < bytes.size(); ++d) {
              uint8_t g[4] = {bytes[d], bytes[a], bytes[c], bytes[b]};
              int want = (*t)->DecodeMap.Get(PackHintsToKey({g[0], g[1], g[2], g[3]}));
              keys += want >= 0;
              uint8_t v = 0;
              wrong += (DecodeGroups(grids, g, 1, &v) == 1 ? int(v) : -1) != want;
              auto& to = want >= 0 ? keyGroups : noneGroups;
              std::array<uint8_t, 4> o{bytes[a], bytes[b], bytes[c], bytes[d]};
              for (size_t n = (a + b + c + d) % 24; n-- > 0;) std::next_permutation(o.begin(), o.end());
              to.insert(to.end(), o.begin(), o.end());
              if (want >= 0) keyValues.push_back(uint8_t(want));
            }
      EXPECT_EQ(wrong, 0u) << mode << pattern << (scalar ? " scalar" : "");
      EXPECT_EQ(keys, (*t)->DecodeMap.Size()) << mode << pattern;
      std::vector<uint8_t> out(keyValues.size());
      EXPECT_EQ(DecodeGroups(grids, keyGroups.data(), keyValues.size(), out.data()), keyValues.size());
      EXPECT_TRUE(out == keyValues) << mode << pattern << (scalar ? " scalar" : "");
      size_t wrongRuns = 0;
      for (size_t j = 0; j * 4 < noneGroups.size(); ++j) {
        size_t at = j % 8, from = (j * 8) % (keyValues.size() - 8);
        uint8_t run[32], got[8];
        std::memcpy(run, keyGroups.data() + 4 * from, sizeof run);
        std::memcpy(run + 4 * at, noneGroups.data() + 4 * j, 4);
        wrongRuns += DecodeGroups(grids, run, 8, got) != at || std::memcmp(got, keyValues.data() + from, at) != 0;
      }
      EXPECT_EQ(wrongRuns, 0u) << mode << pattern << (scalar ? " scalar" : "");
      // One that is none deep in a long call: the count stops at it there too.
      std::vector<uint8_t> late(keyGroups.begin(), keyGroups.begin() + 4 * 3000);
      std::memcpy(late.data() + 4 * 2345, noneGroups.data(), 4);
      EXPECT_EQ(DecodeGroups(grids, late.data(), 3000, out.data()), 2345u);
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + 2345, keyValues.begin()));
    }
  }
}

TEST(SudokuTable, SplitDirectionsShareHint) {
  auto t = NewTableWithCustom("k", "up_ascii_down_entropy", "xpxvvpvv");
  ASSERT_TRUE(t);
  // The pattern shapes the entropy side alone, so up stays ASCII while down takes the custom
  // layout. Both tables carry one hint, and Opposite leads from each to the other.
  const Table* down = (*t)->Opposite();
  ASSERT_NE(down, t->get());
  EXPECT_TRUE((*t)->IsASCII);
  EXPECT_EQ(down->Layout().name, "custom(xpxvvpvv)");
  EXPECT_EQ(down->Hint(), (*t)->Hint());
  EXPECT_EQ(down->Opposite(), t->get());
}

}  // namespace
}  // namespace vantorel::sudoku
