// The CUBIC/Reno sender by hand: its factors, one cut per loss episode, the minimum window across
// a datagram-size change, hybrid slow start's gates, and the pacer's burst and delay floor.

#include "transport/congestion/cubic_sender.h"

#include <gtest/gtest.h>

#include <cmath>

#include "transport/congestion/path_sim.h"

namespace vantorel::congestion::cubic_test {
namespace {

using quic::ByteCount;
using quic::Duration;
using quic::MonoTime;
using quic::PacketNumber;

constexpr Duration kMs = 1'000'000;
constexpr ByteCount kP = 1280;

using sim::FixedRTT;

// A sender on a fixed RTT that keeps its window full.
struct Sender {
  explicit Sender(bool reno) : cc(reno, kP, 32 * kP) { cc.SetRTTStatsProvider(&rtt); }
  FixedRTT rtt{50 * kMs};
  CubicSender cc;
  PacketNumber next = 0;
  MonoTime now = 1'000'000'000;

  PacketNumber send() {
    cc.OnPacketSent(now, 0, next, kP, true);
    return next++;
  }
  void ack(PacketNumber pn) { cc.OnPacketAcked(pn, kP, cc.GetCongestionWindow(), now); }
  void lose(PacketNumber pn) { cc.OnCongestionEvent(pn, kP, cc.GetCongestionWindow()); }
};

TEST(CubicTest, Factors) {
  Cubic c;
  EXPECT_EQ(c.Beta(), 0.7f);
  EXPECT_EQ(c.BetaLastMax(), 0.85f);
  EXPECT_EQ(c.Alpha(), 3 * 0.3f / 1.7f);
  EXPECT_NEAR(c.Alpha(), 0.5294, 1e-4);

  // A first loss remembers the window as W_max; a loss below W_max keeps 0.85 of the window.
  EXPECT_EQ(c.CongestionWindowAfterPacketLoss(100000), 70000);
  EXPECT_EQ(c.LastMaxCongestionWindow(), 100000);
  EXPECT_EQ(c.CongestionWindowAfterPacketLoss(80000), 56000);
  EXPECT_EQ(c.LastMaxCongestionWindow(), 68000);
  // Within one segment of W_max is not below it.
  EXPECT_EQ(c.CongestionWindowAfterPacketLoss(66720), 46704);
  EXPECT_EQ(c.LastMaxCongestionWindow(), 66720);
}

// After a cut from W_max the cubic curve is back at W_max after K = cbrt(W_max x 0.3 / 0.4 / 1280)
// seconds, and grows past it symmetrically.
TEST(CubicTest, CurveReturnsToLastMaximum) {
  Cubic c;
  const ByteCount wmax = 1000 * kP;
  const ByteCount cut = c.CongestionWindowAfterPacketLoss(wmax);
  const double k = std::cbrt(double(wmax - cut) / 0.4 / double(kP));  // seconds
  const MonoTime t0 = 1'000'000'000;
  const ByteCount huge = 100'000'000;  // enough acknowledged bytes that the ack cap never binds
  c.CongestionWindowAfterAck(huge, cut, 0, t0);
  EXPECT_NEAR(double(c.CongestionWindowAfterAck(huge, cut, 0, t0 + MonoTime(k * 1e9))), double(wmax), 0.01 * wmax);
  const ByteCount before = c.CongestionWindowAfterAck(huge, cut, 0, t0 + MonoTime(k / 2 * 1e9));
  const ByteCount after = c.CongestionWindowAfterAck(huge, cut, 0, t0 + MonoTime(k * 1.5 * 1e9));
  EXPECT_NEAR(double(wmax - before), double(after - wmax), 0.01 * wmax);
  // A Reno-friendly estimate never lets the window fall below what Reno would have.
  EXPECT_GE(c.CongestionWindowAfterAck(0, cut, 0, t0 + 1), cut);
}

TEST(CubicSenderTest, OneCutPerLossEpisode) {
  struct Case {
    bool reno;
    ByteCount afterFirst;
  };
  // 40,960 x 0.7 = 28,672 for both.
  for (Case c : {Case{false, 28672}, Case{true, 28672}}) {
    SCOPED_TRACE(c.reno ? "reno" : "cubic");
    Sender s(c.reno);
    for (int i = 0; i < 20; ++i) s.send();
    s.lose(3);
    EXPECT_EQ(s.cc.GetCongestionWindow(), c.afterFirst);
    EXPECT_EQ(s.cc.SlowStartThreshold(), c.afterFirst);
    // More losses of packets sent before the cut are the same episode.
    s.lose(4);
    s.lose(19);
    EXPECT_EQ(s.cc.GetCongestionWindow(), c.afterFirst);
    // Acknowledgements in recovery do not grow the window.
    s.ack(5);
    EXPECT_TRUE(s.cc.InRecovery());
    EXPECT_EQ(s.cc.GetCongestionWindow(), c.afterFirst);
    // A packet sent after the cut, acknowledged, ends the episode; its loss would start a new one.
    PacketNumber later = s.send();
    s.ack(later);
    EXPECT_FALSE(s.cc.InRecovery());
    PacketNumber lost = s.send();
    const ByteCount w = s.cc.GetCongestionWindow();
    s.lose(lost);
    EXPECT_EQ(s.cc.GetCongestionWindow(), c.reno ? ByteCount(double(w) * 0.7) : ByteCount(float(w) * 0.7f));
    EXPECT_LT(s.cc.GetCongestionWindow(), c.afterFirst);
  }
}

TEST(CubicSenderTest, MinimumWindowFollowsDatagramSize) {
  for (bool reno : {false, true}) {
    SCOPED_TRACE(reno ? "reno" : "cubic");
    Sender s(reno);
    for (int i = 0; i < 20; ++i) s.lose(s.send());
    ASSERT_EQ(s.cc.GetCongestionWindow(), 2 * 1280);
    s.cc.SetMaxDatagramSize(1452);
    EXPECT_EQ(s.cc.GetCongestionWindow(), 2904);
    // A shrinking size is the caller's bug: logged, and nothing changes.
    s.cc.SetMaxDatagramSize(1300);
    EXPECT_EQ(s.cc.GetCongestionWindow(), 2904);
    EXPECT_EQ(s.cc.PacerState().MaxBurstSize(), 10 * 1452);
  }
  // A window above the minimum is left as it is.
  Sender s(false);
  s.cc.SetMaxDatagramSize(1452);
  EXPECT_EQ(s.cc.GetCongestionWindow(), 32 * kP);
}

TEST(CubicSenderTest, CongestionAvoidanceGrowth) {
  // Reno: one datagram per window's worth of acknowledgements.
  Sender reno(true);
  for (int i = 0; i < 40; ++i) reno.send();
  reno.lose(0);
  const ByteCount w = reno.cc.GetCongestionWindow();
  const PacketNumber first = reno.next;
  for (int i = 0; i < 40; ++i) reno.send();
  for (int i = 0; i < w / kP - 1; ++i) reno.ack(first + i);
  EXPECT_EQ(reno.cc.GetCongestionWindow(), w);
  reno.ack(first + w / kP - 1);
  EXPECT_EQ(reno.cc.GetCongestionWindow(), w + kP);

  // Application-limited (little in flight): no growth, and the CUBIC epoch restarts.
  Sender cubic(false);
  for (int i = 0; i < 40; ++i) cubic.send();
  cubic.lose(0);
  const ByteCount cw = cubic.cc.GetCongestionWindow();
  PacketNumber pn = cubic.send();
  cubic.cc.OnPacketAcked(pn, kP, cw, cubic.now);  // window-limited: grows, epoch starts
  EXPECT_NE(cubic.cc.CubicState().Epoch(), 0);
  const ByteCount grown = cubic.cc.GetCongestionWindow();
  pn = cubic.send();
  cubic.cc.OnPacketAcked(pn, kP, cw - 10 * kP, cubic.now + 10 * kMs);
  EXPECT_EQ(cubic.cc.GetCongestionWindow(), grown);
  EXPECT_EQ(cubic.cc.CubicState().Epoch(), 0);
}

TEST(HybridSlowStartTest, ExitGates) {
  struct Case {
    const char* name;
    ByteCount windowPackets;
    Duration rise;  // latest RTT above the minimum in every sample of the round
    int samples;
    bool exit;
  };
  const Duration minRTT = 60 * kMs;  // threshold: 60 ms / 8 = 7.5 ms
  const Case cases[] = {
      {"eighth sample, rise above threshold", 16, 8 * kMs, 8, true},
      {"seventh sample only", 16, 8 * kMs, 7, false},
      {"rise below threshold", 16, 7 * kMs, 8, false},
      {"window below 16 packets", 15, 8 * kMs, 8, false},
      {"later samples keep the answer", 16, 8 * kMs, 12, true},
  };
  for (const Case& c : cases) {
    HybridSlowStart h;
    h.OnPacketSent(100);
    bool exit = false;
    for (int i = 0; i < c.samples; ++i) exit = h.ShouldExitSlowStart(minRTT + c.rise, minRTT, c.windowPackets);
    EXPECT_EQ(exit, c.exit) << c.name;
  }
  // The threshold is clamped to [4, 16] ms.
  for (auto [minR, rise, exit] : {std::tuple{10 * kMs, 4 * kMs + 1, true}, std::tuple{10 * kMs, 3 * kMs, false},
                                  std::tuple{400 * kMs, 16 * kMs + 1, true}, std::tuple{400 * kMs, 40 * kMs, true},
                                  std::tuple{400 * kMs, 16 * kMs, false}}) {
    HybridSlowStart h;
    bool got = false;
    for (int i = 0; i < 8; ++i) got = h.ShouldExitSlowStart(minR + rise, minR, 16);
    EXPECT_EQ(got, exit) << minR << " " << rise;
  }
}

TEST(CongestionPacerTest, BurstAndDelayFloor) {
  // No smoothed RTT: an infinite estimate, a burst of ten datagrams (1,252 bytes until told).
  Sender s(false);
  s.rtt.smoothed = 0;
  EXPECT_EQ(s.cc.BandwidthEstimate(), quic::kInfiniteBandwidth);
  EXPECT_EQ(s.cc.PacerState().MaxBurstSize(), 12520);
  EXPECT_TRUE(s.cc.HasPacingBudget(s.now));
  for (int i = 0; i < 9; ++i) s.send();
  EXPECT_FALSE(s.cc.HasPacingBudget(s.now));
  EXPECT_EQ(s.cc.TimeUntilSend(0), s.now + kMs);  // the 1 ms floor
  EXPECT_TRUE(s.cc.HasPacingBudget(s.now + 1));   // any time refills an infinite rate

  struct Case {
    ByteCount window;
    Duration srtt;
    Duration delay;  // after the budget ran dry
  };
  // 40,960 B / 100 ms = 3,276,800 bit/s, adjusted 512,000 B/s: 1,280 B take 2.5 ms.
  // 25.6 MB / 100 ms needs microseconds per datagram: the floor holds.
  for (Case c : {Case{32 * kP, 100 * kMs, 2'500'000}, Case{20000 * kP, 100 * kMs, kMs}}) {
    CubicSender cc(false, kP, c.window);
    cc.SetMaxDatagramSize(kP);
    FixedRTT rtt{c.srtt};
    cc.SetRTTStatsProvider(&rtt);
    const MonoTime t = 5'000'000'000;
    for (int i = 0; i < 1000 && cc.HasPacingBudget(t); ++i) cc.OnPacketSent(t, 0, i, kP, true);
    EXPECT_EQ(cc.TimeUntilSend(0), t + c.delay) << c.window;
    EXPECT_LE(cc.PacerState().Budget(t + 10'000'000'000), cc.PacerState().MaxBurstSize());
  }
}

}  // namespace
}  // namespace vantorel::congestion::cubic_test
