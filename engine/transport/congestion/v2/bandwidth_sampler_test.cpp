// The sampler's storage (the packet-number queue over its doubling ring), the choice of the
// reference ack point, delivery-rate samples around idle periods, and ack-aggregation tracking.

#include "transport/congestion/v2/bandwidth_sampler.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantorel::congestion::v2 {
namespace {

constexpr Duration kMs = 1'000'000;

TEST(CongestionV2StorageTest, QueueIndexesByPacketNumber) {
  PacketNumberIndexedQueue<int> q(2);
  EXPECT_FALSE(q.Emplace(-1, 1));
  ASSERT_TRUE(q.Emplace(10, 100));
  ASSERT_TRUE(q.Emplace(13, 130));
  EXPECT_EQ(q.EntrySlotsUsed(), 4u);  // 10, two absent entries, 13
  EXPECT_EQ(q.NumberOfPresentEntries(), 2u);
  EXPECT_EQ(q.Get(11), nullptr);
  EXPECT_EQ(q.Get(9), nullptr);
  EXPECT_EQ(q.Get(14), nullptr);
  ASSERT_NE(q.Get(13), nullptr);
  EXPECT_EQ(*q.Get(13), 130);
  // Never older than the newest stored number.
  EXPECT_FALSE(q.Emplace(12, 120));
  EXPECT_FALSE(q.Emplace(13, 131));
  EXPECT_EQ(*q.Get(13), 130);

  q.RemoveUpTo(11);  // 10 goes, and the absent 11 and 12 with it
  EXPECT_EQ(q.FirstPacket(), 13);
  EXPECT_EQ(q.EntrySlotsUsed(), 1u);
  EXPECT_EQ(q.NumberOfPresentEntries(), 1u);
  EXPECT_EQ(q.Get(10), nullptr);
  EXPECT_EQ(*q.Get(13), 130);

  q.RemoveUpTo(100);
  EXPECT_EQ(q.FirstPacket(), -1);
  EXPECT_EQ(q.NumberOfPresentEntries(), 0u);
  // An emptied queue starts over at any number.
  ASSERT_TRUE(q.Emplace(5, 50));
  EXPECT_EQ(q.FirstPacket(), 5);
}

TEST(CongestionV2StorageTest, RingDoublesAndKeepsOrder) {
  RingBuffer<int> zero;
  zero.PushBack(7);
  EXPECT_EQ(zero.Capacity(), 1u);
  EXPECT_EQ(zero.Len(), 1u);

  RingBuffer<int> r(4);
  for (int i = 1; i <= 4; ++i) r.PushBack(i);
  EXPECT_EQ(r.Len(), 4u);  // full
  r.PopFront();
  r.PopFront();
  r.PushBack(5);
  r.PushBack(6);  // wrapped round, full again
  EXPECT_EQ(r.Capacity(), 4u);
  r.PushBack(7);  // grows while wrapped
  EXPECT_EQ(r.Capacity(), 8u);
  std::vector<int> got;
  for (size_t i = 0; i < r.Len(); ++i) got.push_back(r.At(i));
  EXPECT_EQ(got, (std::vector<int>{3, 4, 5, 6, 7}));
  EXPECT_EQ(r.Front(), 3);
  EXPECT_EQ(r.Back(), 7);
  r.Clear();
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(r.Capacity(), 8u);
}

TEST(CongestionV2SamplerTest, ChoosesTheReferencePoint) {
  struct Case {
    std::vector<AckPoint> candidates;
    ByteCount totalAcked;
    std::optional<MonoTime> chosenTime;
    size_t left;
  };
  const std::vector<AckPoint> three = {{1, 100}, {2, 200}, {3, 300}};
  const Case cases[] = {
      {{}, 0, std::nullopt, 0},
      {{{1, 100}}, 500, 1, 1},
      // A candidate beyond the packet's total is never chosen over its predecessor.
      {three, 50, 1, 3},
      {three, 150, 1, 3},
      {three, 250, 2, 2},
      // None beyond: the last one, alone from then on.
      {three, 300, 3, 1},
      {three, 1000, 3, 1},
  };
  for (const Case& c : cases) {
    RingBuffer<AckPoint> ring(2);
    for (const AckPoint& p : c.candidates) ring.PushBack(p);
    std::optional<AckPoint> chosen = ChooseA0Point(ring, c.totalAcked);
    ASSERT_EQ(chosen.has_value(), c.chosenTime.has_value()) << c.totalAcked;
    if (chosen) {
      EXPECT_EQ(chosen->ackTime, *c.chosenTime) << c.totalAcked;
    }
    EXPECT_EQ(ring.Len(), c.left) << c.totalAcked;
  }
}

TEST(CongestionV2SamplerTest, IdlePeriodsAndTheReferencePoint) {
  BandwidthSampler s;
  // A busy start: ten packets a millisecond apart, each acknowledged 100 ms later.
  for (PacketNumber n = 1; n <= 10; ++n) s.OnPacketSent(n * kMs, n, 1000, (n - 1) * 1000, true);
  for (PacketNumber n = 1; n <= 10; ++n) s.OnPacketAcknowledged(100 * kMs + n * kMs, n);

  // After five idle seconds the first packet measures only itself: the idle time does not
  // dilute it, and it has no send rate of its own.
  const MonoTime t = 6000 * kMs;
  s.OnPacketSent(t, 11, 1000, 0, true);
  s.OnPacketSent(t + kMs, 12, 1000, 1000, true);
  BandwidthSample first = s.OnPacketAcknowledged(t + 100 * kMs, 11);
  ASSERT_TRUE(first.stateAtSend.isValid);
  EXPECT_EQ(first.rtt, 100 * kMs);
  EXPECT_EQ(first.sendRate, quic::kInfiniteBandwidth);
  EXPECT_EQ(first.bandwidth, 80'000u);  // 1,000 bytes in 100 ms
  // The next one measures its send rate from the first one's send time.
  BandwidthSample next = s.OnPacketAcknowledged(t + 101 * kMs, 12);
  ASSERT_TRUE(next.stateAtSend.isValid);
  EXPECT_EQ(next.sendRate, 8'000'000u);  // 1,000 bytes in 1 ms
  EXPECT_EQ(next.stateAtSend.bytesInFlight, 2000);

  // An acknowledgement not later than the reference point gives no sample.
  BandwidthSampler same;
  same.OnPacketSent(10 * kMs, 1, 1000, 0, true);
  same.OnPacketSent(11 * kMs, 2, 1000, 1000, true);
  EXPECT_FALSE(same.OnPacketAcknowledged(10 * kMs, 1).stateAtSend.isValid);
  EXPECT_FALSE(same.OnPacketAcknowledged(9 * kMs, 2).stateAtSend.isValid);
  EXPECT_EQ(same.TotalBytesAcked(), 2000);
  // An unknown packet neither samples nor counts.
  EXPECT_FALSE(same.OnPacketAcknowledged(20 * kMs, 7).stateAtSend.isValid);
  EXPECT_EQ(same.TotalBytesAcked(), 2000);
}

TEST(CongestionV2SamplerTest, EventReportsTheNewestPacketsState) {
  BandwidthSampler s;
  for (PacketNumber n = 1; n <= 4; ++n) s.OnPacketSent(n * kMs, n, 1000, (n - 1) * 1000, true);
  // Lost 4 is newer than acknowledged 2: its state is the event's.
  const quic::AckedPacketInfo acked[] = {{1, 1000, 0}, {2, 1000, 0}};
  const quic::LostPacketInfo lost[] = {{4, 1000}};
  CongestionEventSample e = s.OnCongestionEvent(50 * kMs, acked, lost, 0, quic::kInfiniteBandwidth, 1);
  EXPECT_EQ(e.lastPacketSendState.totalBytesSent, 4000);
  EXPECT_EQ(e.sampleRtt, 48 * kMs);
  EXPECT_EQ(s.TotalBytesLost(), 1000);
  // Losses alone carry the lost state and no sample.
  const quic::LostPacketInfo lost3[] = {{3, 1000}};
  e = s.OnCongestionEvent(60 * kMs, {}, lost3, 0, quic::kInfiniteBandwidth, 1);
  EXPECT_EQ(e.lastPacketSendState.totalBytesSent, 3000);
  EXPECT_EQ(e.sampleMaxBandwidth, 0u);
  EXPECT_EQ(e.sampleRtt, kInfiniteRTT);
}

TEST(CongestionV2SamplerTest, AckAggregation) {
  const Bandwidth w = 8'000'000;  // 1,000 bytes per millisecond
  MaxAckHeightTracker t(10);
  EXPECT_EQ(t.Update(w, false, 1, 1 * kMs, 1000), 0);     // the first epoch
  EXPECT_EQ(t.Update(w, false, 1, 2 * kMs, 1000), 0);     // at the bandwidth's pace: a new epoch
  EXPECT_EQ(t.Update(w, false, 2, 3 * kMs, 5000), 0);     // 1,000 bytes in 1 ms: a new epoch of 5,000
  EXPECT_EQ(t.Update(w, false, 2, 4 * kMs, 1000), 5000);  // 6,000 where 1,000 were expected
  EXPECT_EQ(t.Get(), 5000);

  // A bandwidth four times higher explains 4,000 of those 6,000 bytes: 2,000 stay extra. The
  // acknowledgement that brings it is back at the pace, so the filter keeps what was reduced.
  MaxAckHeightTracker reduce(10);
  reduce.SetReduceExtraAckedOnBandwidthIncrease(true);
  reduce.Update(w, false, 1, 2 * kMs, 1000);
  reduce.Update(w, false, 2, 3 * kMs, 5000);
  EXPECT_EQ(reduce.Update(w, false, 2, 4 * kMs, 1000), 5000);
  EXPECT_EQ(reduce.Update(4 * w, true, 3, 50 * kMs, 1000), 0);
  EXPECT_EQ(reduce.Get(), 2000);

  // Overestimate avoidance only counts bursts beyond twice the bandwidth's bytes.
  for (double threshold : {1.0, 2.0}) {
    MaxAckHeightTracker th(10);
    th.SetAckAggregationBandwidthThreshold(threshold);
    th.Update(w, false, 1, 1 * kMs, 1500);
    EXPECT_EQ(th.Update(w, false, 1, 2 * kMs, 500), threshold == 1.0 ? 1000 : 0) << threshold;
  }

  MaxAckHeightTracker reset(10);
  reset.Update(w, false, 1, 1 * kMs, 5000);
  reset.Update(w, false, 1, 2 * kMs, 1000);
  EXPECT_EQ(reset.Get(), 5000);
  reset.Reset(3);
  EXPECT_EQ(reset.Get(), 0);
}

}  // namespace
}  // namespace vantorel::congestion::v2
