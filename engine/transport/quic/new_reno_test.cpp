// The built-in controller's window through slow start, loss, recovery, congestion avoidance and
// persistent congestion, and the pacer's budget.

#include "transport/quic/new_reno.h"

#include <gtest/gtest.h>

#include "transport/quic/pacer.h"
#include "transport/quic/rtt.h"

namespace vantorel::quic::new_reno_test {
namespace {

constexpr ByteCount kMDS = 1200;

TEST(NewRenoTest, InitialAndMinimumWindow) {
  struct Case {
    ByteCount mds, initial;
  };
  for (Case c : {Case{1200, 12000}, Case{1280, 12800}, Case{1500, 14720}, Case{9000, 18000}}) {
    NewReno cc(c.mds);
    EXPECT_EQ(cc.GetCongestionWindow(), c.initial) << c.mds;
    EXPECT_EQ(NewReno::MinimumWindow(c.mds), 2 * c.mds);
  }
}

// A sender that keeps the window full: packets 0..n-1 sent, then acknowledged or lost one by one.
struct Sender {
  NewReno cc{kMDS};
  PacketNumber next = 0;
  MonoTime now = 1'000'000'000;

  void send(int n) {
    for (int i = 0; i < n; ++i) cc.OnPacketSent(now, 0, next++, kMDS, true);
  }
  void ack(PacketNumber pn) { cc.OnPacketAcked(pn, kMDS, cc.GetCongestionWindow(), now); }
};

TEST(NewRenoTest, WindowEvolution) {
  Sender s;
  s.send(10);
  for (PacketNumber pn = 0; pn < 10; ++pn) s.ack(pn);
  // Slow start: the window grows by every byte acknowledged.
  EXPECT_EQ(s.cc.GetCongestionWindow(), 24000);
  EXPECT_TRUE(s.cc.InSlowStart());

  s.send(20);  // 10..29
  // A loss halves the window and starts a recovery period.
  s.cc.OnCongestionEvent(12, kMDS, 24000);
  EXPECT_EQ(s.cc.GetCongestionWindow(), 12000);
  EXPECT_EQ(s.cc.SlowStartThreshold(), 12000);
  EXPECT_TRUE(s.cc.InRecovery());
  // More losses and an ECN mark of packets sent before recovery began are the same event.
  s.cc.OnCongestionEvent(13, kMDS, 24000);
  s.cc.OnCongestionEvent(29, 0, 24000);
  EXPECT_EQ(s.cc.GetCongestionWindow(), 12000);
  // Acknowledgements of those packets do not grow the window.
  for (PacketNumber pn = 14; pn < 30; ++pn) s.ack(pn);
  EXPECT_EQ(s.cc.GetCongestionWindow(), 12000);

  // After recovery, congestion avoidance: one datagram per window acknowledged.
  s.send(10);  // 30..39
  for (PacketNumber pn = 30; pn < 40; ++pn) s.ack(pn);
  EXPECT_FALSE(s.cc.InRecovery());
  EXPECT_FALSE(s.cc.InSlowStart());
  EXPECT_EQ(s.cc.GetCongestionWindow(), 12000 + kMDS);

  // A loss of a packet sent after recovery ended is a new event.
  s.send(1);  // 40
  s.cc.OnCongestionEvent(40, kMDS, 13200);
  EXPECT_EQ(s.cc.GetCongestionWindow(), 6600);

  // Persistent congestion: the minimum window, and the next loss reduces again.
  s.cc.OnPersistentCongestion();
  EXPECT_EQ(s.cc.GetCongestionWindow(), 2 * kMDS);
  s.cc.OnCongestionEvent(40, kMDS, 2400);
  EXPECT_EQ(s.cc.GetCongestionWindow(), 2 * kMDS);  // never below the minimum
  EXPECT_TRUE(s.cc.CanSend(2 * kMDS - 1));
  EXPECT_FALSE(s.cc.CanSend(2 * kMDS));
}

TEST(NewRenoTest, ApplicationLimitedDoesNotGrow) {
  NewReno cc(kMDS);
  cc.OnPacketSent(1, 0, 0, kMDS, true);
  // One packet in flight of a 12,000-byte window: slow start does not grow the window.
  cc.OnPacketAcked(0, kMDS, kMDS, 2);
  EXPECT_EQ(cc.GetCongestionWindow(), 12000);
  // Half the window in flight does.
  cc.OnPacketAcked(0, kMDS, 6000, 2);
  EXPECT_EQ(cc.GetCongestionWindow(), 13200);
}

TEST(NewRenoTest, DatagramSizeGrowsOnly) {
  NewReno cc(kMDS);
  cc.OnCongestionEvent(0, kMDS, 0);
  cc.OnPersistentCongestion();
  cc.SetMaxDatagramSize(1500);
  EXPECT_EQ(cc.MaxDatagramSize(), 1500);
  EXPECT_EQ(cc.GetCongestionWindow(), 3000);  // the minimum window follows the size
  cc.SetMaxDatagramSize(1300);
  EXPECT_EQ(cc.MaxDatagramSize(), 1500);
}

TEST(PacerTest, Budget) {
  constexpr ByteCount cwnd = 120000;
  constexpr Duration srtt = 100 * kMillisecond;  // 1.25 x 120,000 B / 100 ms = 1,500 B per ms
  Pacer p(kMDS);
  // Without an RTT sample nothing is paced.
  EXPECT_EQ(p.Budget(5, cwnd, 0), 10 * kMDS);
  EXPECT_EQ(p.TimeUntilSend(cwnd, 0), 0);

  MonoTime t = 1'000 * kMillisecond;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(p.HasBudget(t, cwnd, srtt)) << i;
    p.OnPacketSent(t, kMDS, cwnd, srtt);
  }
  // The burst is spent: the next datagram waits 1,200 / 1,500 ms.
  EXPECT_FALSE(p.HasBudget(t, cwnd, srtt));
  EXPECT_EQ(p.TimeUntilSend(cwnd, srtt), t + 800'000);
  EXPECT_FALSE(p.HasBudget(t + 799'999, cwnd, srtt));
  EXPECT_TRUE(p.HasBudget(t + 800'000, cwnd, srtt));
  // A long pause refills only one burst.
  EXPECT_EQ(p.Budget(t + 10'000 * kMillisecond, cwnd, srtt), 10 * kMDS);
  // A partly spent budget: 1,000 bytes left, a 200-byte wait.
  p.OnPacketSent(t + 10'000 * kMillisecond, 11000, cwnd, srtt);
  EXPECT_EQ(p.Budget(t + 10'000 * kMillisecond, cwnd, srtt), 1000);
  EXPECT_EQ(p.TimeUntilSend(cwnd, srtt), t + 10'000 * kMillisecond + 133'334);
}

TEST(NewRenoTest, PacesWithTheRTT) {
  RTTStats rtt;
  NewReno cc(kMDS);
  cc.SetRTTStatsProvider(&rtt);
  MonoTime t = kMillisecond;
  for (int i = 0; i < 20; ++i) cc.OnPacketSent(t, 0, i, kMDS, true);
  EXPECT_TRUE(cc.HasPacingBudget(t));  // no sample yet: unpaced
  EXPECT_EQ(cc.TimeUntilSend(0), 0);
  rtt.Update(10 * kMillisecond, 0, false);
  for (int i = 20; i < 30; ++i) cc.OnPacketSent(t, 0, i, kMDS, true);
  EXPECT_FALSE(cc.HasPacingBudget(t));
  // 1.25 x 12,000 B per 10 ms: 1,200 bytes take 0.8 ms.
  EXPECT_EQ(cc.TimeUntilSend(0), t + 800'000);
}

}  // namespace
}  // namespace vantorel::quic::new_reno_test
