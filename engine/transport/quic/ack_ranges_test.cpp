#include "transport/quic/ack_ranges.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace vantorel::quic {
namespace {

using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;

Pairs pairs(const AckRanges& a) {
  Pairs p;
  for (const AckRange& r : a.Ranges()) p.emplace_back(r.smallest, r.largest);
  return p;
}

TEST(QuicAckRanges, MergesRangesAndFindsDuplicates) {
  AckRanges a;
  EXPECT_EQ(a.Largest(), kNoPacketNumber);
  for (uint64_t pn : {0, 1, 2, 9, 5, 6}) EXPECT_TRUE(a.Add(pn, MonoTime(100 + pn)));
  EXPECT_EQ(pairs(a), (Pairs{{9, 9}, {5, 6}, {0, 2}}));
  EXPECT_TRUE(a.Add(4, 500));  // joins the range above it
  EXPECT_TRUE(a.Add(3, 600));  // joins two ranges into one
  EXPECT_EQ(pairs(a), (Pairs{{9, 9}, {0, 6}}));
  EXPECT_EQ(a.Largest(), 9u);
  EXPECT_EQ(a.LargestTime(), MonoTime(109));  // late arrivals of older numbers leave it
  for (uint64_t pn : {0, 3, 6, 9}) EXPECT_FALSE(a.Add(pn, 700)) << pn;
  EXPECT_FALSE(a.IsDuplicate(7));
  EXPECT_TRUE(a.Add(10, 800));
  EXPECT_EQ(a.LargestTime(), MonoTime(800));
  EXPECT_EQ(pairs(a), (Pairs{{9, 10}, {0, 6}}));
}

TEST(QuicAckRanges, BoundedAndDropped) {
  AckRanges a(3);
  for (uint64_t pn : {0, 2, 4, 6}) EXPECT_TRUE(a.Add(pn, 1));
  // The oldest range went; it and everything below count as seen, the gap above it does not.
  EXPECT_EQ(pairs(a), (Pairs{{6, 6}, {4, 4}, {2, 2}}));
  EXPECT_EQ(a.Floor(), 1u);
  EXPECT_FALSE(a.Add(0, 1));
  EXPECT_TRUE(a.Add(1, 1));
  EXPECT_TRUE(a.Add(3, 1));
  EXPECT_EQ(pairs(a), (Pairs{{6, 6}, {1, 4}}));

  a.DropBelow(5);
  EXPECT_EQ(pairs(a), (Pairs{{6, 6}}));
  EXPECT_TRUE(a.IsDuplicate(4));
  EXPECT_TRUE(a.Add(5, 2));
  EXPECT_EQ(pairs(a), (Pairs{{5, 6}}));

  // A range cut in the middle by DropBelow keeps its upper part.
  AckRanges b;
  for (uint64_t pn = 10; pn <= 20; ++pn) b.Add(pn, 1);
  b.DropBelow(15);
  EXPECT_EQ(pairs(b), (Pairs{{15, 20}}));
  EXPECT_EQ(b.Floor(), 15u);
}

// The ranges feed the ACK encoder; the frame decoder reads the same numbers back.
TEST(QuicAckRanges, RoundTripThroughAckFrame) {
  AckRanges a;
  for (uint64_t pn : {1000, 1001, 1003, 1200, 1201, 1202, 5, 70000}) a.Add(pn, 1);
  std::vector<uint8_t> buf(64);
  size_t n = WriteAck(buf, a.Ranges(), 7, nullptr);
  ASSERT_GT(n, 0u);
  buf.resize(n);
  FrameDecoder d(buf, PacketType::kOneRTT);
  Frame f;
  ASSERT_TRUE(d.Next(f));
  auto& ack = std::get<AckFrame>(f);
  Pairs got;
  AckFrame::Ranges it(ack);
  for (AckRange r; it.Next(r);) got.emplace_back(r.smallest, r.largest);
  EXPECT_EQ(got, pairs(a));
  EXPECT_EQ(ack.largest, 70000u);
}

}  // namespace
}  // namespace vantorel::quic
