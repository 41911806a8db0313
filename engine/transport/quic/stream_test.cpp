#include "transport/quic/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "transport/quic/flow_control.h"
#include "transport/quic/rtt.h"

namespace vantorel::quic {
namespace {

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

TEST(QuicRangeSet, AddRemoveMerge) {
  RangeSet s;
  s.Add(10, 20);
  s.Add(30, 40);
  s.Add(20, 30);  // adjacent ranges merge
  EXPECT_EQ(s.Count(), 1u);
  EXPECT_EQ(s.ContiguousEnd(10), 40u);
  s.Remove(15, 35);
  EXPECT_EQ(s.Count(), 2u);
  EXPECT_EQ(s.ContiguousEnd(10), 15u);
  EXPECT_EQ(s.ContiguousEnd(15), 15u);
  EXPECT_EQ(s.ContiguousEnd(35), 40u);
  EXPECT_TRUE(s.Covers(36, 40));
  EXPECT_FALSE(s.Covers(12, 36));
  s.Add(0, 100);
  EXPECT_EQ(s.Count(), 1u);
  EXPECT_EQ(s.First(), std::make_pair(uint64_t(0), uint64_t(100)));
}

// Out-of-order, overlapping and duplicate pieces across block boundaries come back in order.
TEST(QuicReceiveBuffer, ReassemblesAnyOrder) {
  auto data = RandomBytes(5 * ByteStore::kBlock + 123, 1);
  struct Piece {
    size_t off, len;
  };
  std::vector<Piece> pieces;
  for (size_t off = 0; off < data.size(); off += 1000)
    pieces.push_back({off, std::min<size_t>(1500, data.size() - off)});
  std::mt19937 rng(7);
  std::shuffle(pieces.begin(), pieces.end(), rng);
  ReceiveBuffer rb;
  std::vector<uint8_t> got;
  std::vector<uint8_t> tmp(7000);
  for (size_t i = 0; i < pieces.size(); ++i) {
    auto& p = pieces[i];
    rb.Write(p.off, std::span(data).subspan(p.off, p.len));
    if (i % 3 == 0) rb.Write(p.off, std::span(data).subspan(p.off, p.len));  // duplicate
    // Read what is in order now, sometimes peeking first.
    while (rb.Readable()) {
      size_t peeked = rb.Peek(tmp);
      size_t n = rb.Read(tmp);
      ASSERT_EQ(peeked, n);
      got.insert(got.end(), tmp.begin(), tmp.begin() + long(n));
    }
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(rb.End(), data.size());
  // Old data written again after it was read is ignored.
  rb.Write(0, std::span(data).first(100));
  EXPECT_EQ(rb.Readable(), 0u);
}

// A stream that has gone quiet holds no block (an idle HTTP/3 connection keeps several such
// streams open for its life), and its next bytes, across a block's boundary too, arrive whole.
TEST(QuicStreamBuffers, QuietStreamsHoldNoBlock) {
  auto data = RandomBytes(2 * ByteStore::kBlock, 3);
  ReceiveBuffer rb;
  std::vector<uint8_t> got, tmp(ByteStore::kBlock);
  auto readAll = [&] {
    while (size_t n = rb.Read(tmp)) got.insert(got.end(), tmp.begin(), tmp.begin() + long(n));
  };
  const size_t cuts[] = {20, 50, ByteStore::kBlock - 10, ByteStore::kBlock + 10, data.size()};
  size_t at = 0;
  for (size_t cut : cuts) {
    rb.Write(at, std::span(data).subspan(at, cut - at));
    EXPECT_GT(rb.HeldBlocks(), 0u);
    readAll();
    EXPECT_EQ(rb.HeldBlocks(), 0u) << "after reading to " << cut;
    at = cut;
  }
  EXPECT_EQ(got, data);
  // Bytes beyond a gap are held until the gap is filled and everything is read.
  ReceiveBuffer gap;
  gap.Write(100, std::span(data).subspan(100, 50));
  gap.Write(0, std::span(data).first(60));
  EXPECT_EQ(gap.Read(tmp), 60u);
  EXPECT_GT(gap.HeldBlocks(), 0u);
  gap.Write(60, std::span(data).subspan(60, 40));
  ASSERT_EQ(gap.Read(tmp), 90u);
  EXPECT_TRUE(std::equal(tmp.begin(), tmp.begin() + 90, data.begin() + 60));
  EXPECT_EQ(gap.HeldBlocks(), 0u);

  SendBuffer sb;
  at = 0;
  for (size_t cut : cuts) {
    sb.Append(std::span(data).subspan(at, cut - at));
    while (true) {
      auto c = sb.Next(1200);
      if (c.len == 0) break;
      std::vector<uint8_t> out(c.len);
      sb.Copy(c.offset, out);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + long(c.offset))) << c.offset;
      sb.Sent(c);
      sb.OnAcked(c.offset, c.len);
    }
    EXPECT_EQ(sb.HeldBlocks(), 0u) << "after acknowledging to " << cut;
    at = cut;
  }
}

// The send buffer hands out new data, then lost ranges first; acknowledged bytes are never
// resent, and everything acknowledged frees the buffer.
TEST(QuicSendBuffer, LostRangesFirstAckedNeverResent) {
  auto data = RandomBytes(3 * ByteStore::kBlock + 77, 2);
  SendBuffer sb;
  sb.Append(std::span(data).first(40000));
  sb.Append(std::span(data).subspan(40000));
  std::vector<SendBuffer::Chunk> sent;
  while (true) {
    auto c = sb.Next(1200);
    if (c.len == 0) break;
    sb.Sent(c);
    sent.push_back(c);
  }
  EXPECT_EQ(sb.SendOffset(), data.size());
  // Every third chunk is lost, the rest acknowledged; chunk 1 is acknowledged after being
  // declared lost (a late ACK).
  for (size_t i = 0; i < sent.size(); ++i)
    if (i % 3 == 1) sb.OnLost(sent[i].offset, sent[i].len);
  for (size_t i = 0; i < sent.size(); ++i)
    if (i % 3 != 1 || i == 1) sb.OnAcked(sent[i].offset, sent[i].len);
  std::vector<uint8_t> out(1200);
  size_t resent = 0;
  while (true) {
    auto c = sb.Next(1200);
    if (c.len == 0) break;
    ASSERT_TRUE(c.retransmit);
    EXPECT_NE(c.offset, sent[1].offset);
    sb.Copy(c.offset, std::span(out).first(c.len));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + long(c.len), data.begin() + long(c.offset)));
    sb.Sent(c);
    sb.OnAcked(c.offset, c.len);
    resent += c.len;
  }
  EXPECT_GT(resent, 0u);
  EXPECT_TRUE(sb.AllAcked());
  EXPECT_EQ(sb.Buffered(), 0u);
}

// Growth on a path whose smoothed RTT is far below the timer granularity (loopback): the drain
// time is judged against a round trip of at least the granularity, so a fast reader's window
// still grows to its maximum, and a slow one's stays.
TEST(QuicFlowControl, WindowGrowthOnSubMillisecondRoundTrips) {
  constexpr Duration kMicro = 1000;
  struct Case {
    const char* name;
    Duration srtt;
    Duration drainTime;  // per half window
    uint64_t wantWindow;
  };
  for (const Case& c : {
           Case{"loopback, fast reader", 40 * kMicro, 300 * kMicro, 8000},
           Case{"loopback, reader slower than the floor", 40 * kMicro, 3000 * kMicro, 1000},
           Case{"no RTT sample yet, fast reader", 0, 300 * kMicro, 8000},
           Case{"long path, fast reader", 30 * kMillisecond, 20 * kMillisecond, 8000},
       }) {
    SCOPED_TRACE(c.name);
    ReceiveFlow f(1000, 8000);
    MonoTime now = 1'000'000'000;
    uint64_t grew;
    for (int i = 0; i < 8; ++i) {
      uint64_t half = f.Window() / 2;
      ASSERT_TRUE(f.OnReceived(f.Consumed() + half, grew));
      f.Consume(half);
      ASSERT_TRUE(f.ShouldUpdate());
      uint64_t limit = f.Update(now, c.srtt);
      EXPECT_EQ(limit, f.Consumed() + f.Window());
      now += c.drainTime;
    }
    EXPECT_EQ(f.Window(), c.wantWindow);
  }
}

TEST(QuicFlowControl, LimitsAndWindowGrowth) {
  ReceiveFlow f(1000, 8000);
  uint64_t grew;
  EXPECT_TRUE(f.OnReceived(1000, grew));
  EXPECT_EQ(grew, 1000u);
  EXPECT_FALSE(f.OnReceived(1001, grew));  // past the limit
  f.Consume(600);
  ASSERT_TRUE(f.ShouldUpdate());
  EXPECT_EQ(f.Update(1'000'000, 10'000'000), 1600u);  // first update: no growth yet
  f.Consume(600);
  // Drained half a window within two RTTs: the window doubles.
  EXPECT_EQ(f.Update(5'000'000, 10'000'000), 1200u + 2000u);
  f.Consume(100);
  // A slow reader keeps its window.
  EXPECT_EQ(f.Update(500'000'000, 10'000'000), 1300u + 2000u);

  SendFlow s(100);
  s.Use(100);
  EXPECT_TRUE(s.TakeBlocked());
  EXPECT_FALSE(s.TakeBlocked());  // once per limit
  EXPECT_FALSE(s.Raise(50));
  EXPECT_TRUE(s.Raise(200));
  EXPECT_EQ(s.Credit(), 100u);
}

}  // namespace
}  // namespace vantorel::quic
