#include <gtest/gtest.h>

#include "common/utils/ranges.h"

namespace vantorel::utils {
namespace {

TEST(IntRangesTest, ParsesTheTextSyntax) {
  struct Case {
    const char* text;
    const char* want;  // String of the result, or nullptr for an error
  };
  const Case cases[] = {
      {"", "*"},
      {"*", "*"},
      {"  *  ", "*"},
      {"80,443/1000-2000", "80/443/1000-2000"},
      {" [1000 - 2000] ", "1000-2000"},
      {"2000-1000", "1000-2000"},
      {"1,,2", "1/2"},
      {"80/", "80"},
      {"80, ,443", "80/0/443"},        // a blank item is not empty before trimming: 0-0
      {"80,80,1-100", "80/80/1-100"},  // kept as given: no sorting, no merging
      {"65536", "0"},                  // low 16 bits
      {"70000", "4464"},
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<uint16_t>(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->String(), c.want) << c.text;
  }
}

TEST(IntRangesTest, RejectsBadItemsNamingThem) {
  // "-5" and "5-" split at the dash into an empty half, which is not a number. The last item fails
  // because it exceeds 64 bits, unlike 65536, which is read and then cut down to T.
  for (const char* item : {"1-2-3", "-5", "5-", "a", "0x10", "+5", "99999999999999999999"}) {
    auto r = NewUnsignedRanges<uint16_t>(std::string("80,") + item);
    ASSERT_FALSE(r.has_value()) << item;
    EXPECT_EQ(r.error().Message(), std::string("invalid range: ") + item);
    EXPECT_FALSE(r.error().Is(ErrIntRanges()));
  }
  // The message quotes the item after trimming, so the outer blanks are gone.
  auto one = NewUnsignedRange<uint16_t>("  7-x ");
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().Message(), "invalid range: 7-x");
}

TEST(IntRangesTest, LimitsTheNumberOfItems) {
  std::string text = "1";
  for (int i = 2; i <= 28; ++i) text += "," + std::to_string(i);
  auto ok = NewUnsignedRanges<uint16_t>(text);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 28u);

  auto bad = NewUnsignedRanges<uint16_t>(text + ",29");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "intRanges error, too many ranges to use, maximum support 28 ranges");
  EXPECT_TRUE(bad.error().Is(ErrIntRanges()));
  // Empty items count towards the limit.
  EXPECT_FALSE(NewUnsignedRanges<uint16_t>(std::string(28, '/')).has_value());

  // The list form has no limit of 28, and it skips the empty text instead of turning it into 0-0.
  std::vector<std::string> list(40, "5");
  list.push_back("");
  auto fromList = NewUnsignedRangesFromList<uint16_t>(list);
  ASSERT_TRUE(fromList.has_value());
  EXPECT_EQ(fromList->size(), 40u);
  EXPECT_FALSE(NewUnsignedRangesFromList<uint16_t>({"1", "x"}).has_value());
}

TEST(IntRangesTest, CheckAndRange) {
  IntRanges<uint16_t> any;
  EXPECT_TRUE(any.Check(0));
  EXPECT_TRUE(any.Check(65535));

  auto r = NewUnsignedRanges<uint16_t>("80/1000-2000");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Check(80));
  EXPECT_TRUE(r->Check(1000));
  EXPECT_TRUE(r->Check(2000));
  EXPECT_FALSE(r->Check(81));
  EXPECT_FALSE(r->Check(2001));

  auto top = NewUnsignedRanges<uint16_t>("65530-65535");
  ASSERT_TRUE(top.has_value());
  // The cap of 100 calls ends the loop even if the iteration wrapped past 65535, so a regression
  // shows as a wrong count and not as a hang.
  int calls = 0;
  top->Range([&](uint16_t) { return ++calls < 100; });
  EXPECT_EQ(calls, 6);  // ends at the largest value, no wrap to 0

  std::vector<uint8_t> seen;
  auto dscp = NewUnsignedRanges<uint8_t>("3-5,4");
  ASSERT_TRUE(dscp.has_value());
  // The third call returns false, which must end the outer walk too: the 4 of the second item
  // never arrives.
  dscp->Range([&](uint8_t v) {
    seen.push_back(v);
    return seen.size() < 3;
  });
  EXPECT_EQ(seen, (std::vector<uint8_t>{3, 4, 5}));  // stopped at once by the callback
}

TEST(IntRangesTest, Merge) {
  // Sorting gives 1-3, 4-4, 5-6, and each start is the previous end plus one, so all three join.
  IntRanges<uint64_t> r{{5, 6}, {1, 3}, {4, 4}};
  EXPECT_EQ(r.Merge().String(), "1-6");
  // Here 3 + 1 is less than 5, so the gap at 4 keeps the ranges apart.
  IntRanges<uint64_t> apart{{5, 6}, {1, 3}};
  EXPECT_EQ(apart.Merge().String(), "1-3/5-6");
  // A range inside the current one must not shorten its end.
  IntRanges<uint64_t> inner{{1, 5}, {2, 3}};
  EXPECT_EQ(inner.Merge().String(), "1-5");
  // An end of 255 has no successor in uint8_t; Merge checks for the maximum before adding one, or
  // the sum would wrap to 0.
  IntRanges<uint8_t> top{{250, 255}, {0, 1}, {253, 254}, {255, 255}};
  EXPECT_EQ(top.Merge().String(), "0-1/250-255");
  IntRanges<uint64_t> empty;
  EXPECT_TRUE(empty.Merge().empty());
}

}  // namespace
}  // namespace vantorel::utils
