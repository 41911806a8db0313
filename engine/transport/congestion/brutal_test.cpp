#include "transport/congestion/brutal.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantorel::congestion::brutal {
namespace {

constexpr quic::MonoTime kSecond = 1'000'000'000;

struct FixedRTT final : quic::RTTStatsProvider {
  quic::Duration latest = 0, smoothed = 0;
  quic::Duration LatestRTT() const override { return latest; }
  quic::Duration MinRTT() const override { return latest; }
  quic::Duration SmoothedRTT() const override { return smoothed; }
};

void feed(BrutalSender& s, quic::MonoTime at, size_t acked, size_t lost) {
  std::vector<quic::AckedPacketInfo> a(acked, quic::AckedPacketInfo{1, 1200, 0});
  std::vector<quic::LostPacketInfo> l(lost, quic::LostPacketInfo{2, 1200});
  s.OnCongestionEventEx(0, at, a, l);
}

TEST(BrutalTest, WindowFollowsRateRttAndAckRate) {
  BrutalSender s(12'500'000);
  FixedRTT rtt;
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.GetCongestionWindow(), 10240);  // no RTT sample yet
  rtt.latest = 80'000'000;
  rtt.smoothed = 100'000'000;  // the larger of the two counts
  EXPECT_EQ(s.GetCongestionWindow(), 1'875'000);
  EXPECT_TRUE(s.CanSend(1'874'999));
  EXPECT_FALSE(s.CanSend(1'875'000));
  feed(s, 100 * kSecond, 40, 10);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
  EXPECT_EQ(s.GetCongestionWindow(), 2'343'750);
}

TEST(BrutalTest, AckRateOverFiveSeconds) {
  struct Case {
    size_t acked, lost;
    double rate;
  } cases[] = {{49, 0, 1.0}, {40, 9, 1.0}, {40, 10, 0.8}, {45, 5, 0.9}, {10, 40, 0.8}, {1000, 0, 1.0}};
  for (const auto& c : cases) {
    BrutalSender s(1'000'000);
    feed(s, 50 * kSecond, c.acked, c.lost);
    EXPECT_DOUBLE_EQ(s.AckRate(), c.rate) << c.acked << " acked, " << c.lost << " lost";
  }
  // Counts spread over several seconds add up; counts older than five seconds stop counting even
  // when no later event overwrote their slot.
  BrutalSender s(1'000'000);
  feed(s, 10 * kSecond, 20, 10);
  feed(s, 12 * kSecond + 5, 20, 0);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
  feed(s, 16 * kSecond, 0, 0);  // the slot of second 10 is now stale
  EXPECT_DOUBLE_EQ(s.AckRate(), 1.0);
  // Same second: counts accumulate in one slot.
  feed(s, 16 * kSecond + 1, 45, 5);
  EXPECT_NEAR(s.AckRate(), 65.0 / 70.0, 1e-9);
}

TEST(BrutalTest, PacerBurstAndWait) {
  BrutalSender s(1'000'000);
  // A fresh pacer allows ten datagrams, not two milliseconds' worth (2,000 bytes).
  EXPECT_TRUE(s.HasPacingBudget(5 * kSecond));
  EXPECT_EQ(s.TimeUntilSend(0), 0);
  quic::MonoTime t = 5 * kSecond;
  for (int i = 0; i < 10; ++i) s.OnPacketSent(t, 0, i, 1252, true);
  EXPECT_FALSE(s.HasPacingBudget(t));
  // 1,252 bytes at 1,000,000 B/s: 1.252 ms after the last send.
  EXPECT_EQ(s.TimeUntilSend(0), t + 1'252'000);
  EXPECT_TRUE(s.HasPacingBudget(t + 1'252'000));

  // At a high rate the wait is still at least one millisecond.
  BrutalSender fast(10'000'000'000);
  for (int i = 0; i < 20000; ++i) fast.OnPacketSent(t, 0, i, 1252, true);
  EXPECT_EQ(fast.TimeUntilSend(0), t + 1'000'000);
  // A very long pause at a very high rate refills to the burst size without overflowing.
  Pacer p([] { return quic::ByteCount(1) << 60; });
  p.SentPacket(1, 1252);
  EXPECT_EQ(p.Budget(1'000'000 * kSecond), p.MaxBurstSize());
}

TEST(BrutalTest, LossRaisesPacingRate) {
  BrutalSender s(1'000'000);
  feed(s, 7 * kSecond, 40, 10);
  EXPECT_EQ(s.PacingRate(), 1'250'000);
  feed(s, 13 * kSecond, 60, 0);  // the lossy second is older than five seconds
  EXPECT_EQ(s.PacingRate(), 1'000'000);
}

}  // namespace
}  // namespace vantorel::congestion::brutal
