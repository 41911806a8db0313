// BBR with profiles: the profiles' values, the initial pacing and the pacer's floor, how STARTUP
// ends (rounds without growth by profile, loss events), recovery only after full bandwidth, the
// first PROBE_BW phase, and the windows across a datagram-size increase.

#include "transport/congestion/v2/bbr_sender.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace vantorel::congestion::v2 {
namespace {

constexpr Duration kMillis = 1'000'000;
constexpr ByteCount kP = 1280;

struct FixedRtt : quic::RTTStatsProvider {
  Duration latest = 0, min = 0, smoothed = 0;
  Duration LatestRTT() const override { return latest; }
  Duration MinRTT() const override { return min; }
  Duration SmoothedRTT() const override { return smoothed; }
};

// Drives a sender round by round: each round sends `packets` packets 1 ms apart, then one
// acknowledgement 50 ms after the last covers them all (or all but the `lost` first ones, each
// lost in an event of its own first). The delivery rate stays the same from round to round.
class Rounds {
 public:
  explicit Rounds(BbrSender& s) : s_(s) { s_.SetRTTStatsProvider(&rtt_); }

  void Round(int packets = 20, int lost = 0) {
    std::vector<quic::AckedPacketInfo> acked;
    const PacketNumber first = next_;
    for (int i = 0; i < packets; ++i) {
      now_ += kMillis;
      inFlight_ += kP;
      s_.OnPacketSent(now_, inFlight_, next_, kP, true);
      if (i >= lost) acked.push_back({next_, kP, 0});
      ++next_;
    }
    now_ += 50 * kMillis;
    rtt_.latest = rtt_.smoothed = 50 * kMillis;
    rtt_.min = 50 * kMillis;
    for (int i = 0; i < lost; ++i) {
      const quic::LostPacketInfo l[] = {{first + i, kP}};
      s_.OnCongestionEventEx(inFlight_, now_, {}, l);
      inFlight_ -= kP;
    }
    s_.OnCongestionEventEx(inFlight_, now_, acked, {});
    inFlight_ -= static_cast<ByteCount>(acked.size()) * kP;
  }

  // An acknowledgement that also reports a loss, within one event.
  void AckWithLoss() {
    now_ += kMillis;
    s_.OnPacketSent(now_, inFlight_ + kP, next_, kP, true);
    s_.OnPacketSent(now_, inFlight_ + 2 * kP, next_ + 1, kP, true);
    now_ += 50 * kMillis;
    const quic::AckedPacketInfo a[] = {{next_ + 1, kP, 0}};
    const quic::LostPacketInfo l[] = {{next_, kP}};
    s_.OnCongestionEventEx(inFlight_ + 2 * kP, now_, a, l);
    next_ += 2;
  }

 private:
  BbrSender& s_;
  FixedRtt rtt_;
  MonoTime now_ = 1000 * kMillis;
  PacketNumber next_ = 1;
  ByteCount inFlight_ = 0;
};

// The round in which STARTUP ended; 0 when it did not within `limit` rounds.
uint64_t startupRounds(BbrSender& s, Rounds& r, int limit = 10) {
  for (int i = 0; i < limit && s.Mode() == BbrMode::Startup; ++i) r.Round();
  return s.Mode() == BbrMode::Startup ? 0 : s.RoundTripCount();
}

TEST(CongestionV2BbrTest, Profiles) {
  struct Case {
    const char* name;
    double highGain, highCwndGain;
    // The first round has less than the initial window in flight (application-limited), the
    // second sets the estimate, then numStartupRtts rounds without growth.
    uint64_t startupEndsInRound;
  };
  const Case cases[] = {
      {"standard", 2.885, 2.0, 5},
      {"aggressive", 3.0, 2.25, 6},
      {"conservative", 2.25, 1.75, 4},
      // Anything else is "standard", kept as given.
      {"Conservative", 2.885, 2.0, 5},
      {"", 2.885, 2.0, 5},
      {"fast", 2.885, 2.0, 5},
  };
  for (const Case& c : cases) {
    BbrSender s(kP, 32 * kP, 20000 * kP, c.name, 1);
    EXPECT_EQ(s.Profile(), c.name);
    EXPECT_EQ(s.Mode(), BbrMode::Startup);
    EXPECT_DOUBLE_EQ(s.PacingGain(), c.highGain) << c.name;
    EXPECT_DOUBLE_EQ(s.CongestionWindowGain(), c.highCwndGain) << c.name;
    Rounds r(s);
    EXPECT_EQ(startupRounds(s, r), c.startupEndsInRound) << c.name;
    EXPECT_EQ(s.Mode(), BbrMode::ProbeBW) << c.name;  // nothing left in flight to drain
  }
}

TEST(CongestionV2BbrTest, InitialPacingAndThePacerFloor) {
  BbrSender s(kP, 32 * kP, 20000 * kP, "standard", 1);
  FixedRtt rtt;
  s.SetRTTStatsProvider(&rtt);
  // 2.885 x 40,960 bytes per 100 ms.
  EXPECT_EQ(s.PacingRate(), 9'453'568u);
  EXPECT_EQ(s.PacerBandwidth(), 1'181'696u);
  // A 4 ms burst is below ten datagrams at that rate: the first burst is ten datagrams.
  EXPECT_EQ(s.GetPacer().Budget(1, s.PacerBandwidth()), 10 * 1280);

  // A small window over a long path would pace at 3,640 bytes a second: the floor holds.
  BbrSender slow(kP, 4 * kP, 20000 * kP, "standard", 1);
  FixedRtt longPath;
  longPath.min = 10'000 * kMillis;
  slow.SetRTTStatsProvider(&longPath);
  EXPECT_EQ(slow.PacerBandwidth(), BbrSender::kMinPacerBandwidth);
}

TEST(CongestionV2BbrTest, PacerBudgetAndDelay) {
  Pacer p;
  p.SetMaxDatagramSize(1000);
  const uint64_t bw = 1'000'000;                 // a byte per microsecond; a 4 ms burst is 4,000 bytes
  EXPECT_EQ(p.Budget(5 * kMillis, bw), 10'000);  // nothing sent: the burst limit (ten datagrams)
  p.SentPacket(10 * kMillis, 9'500, bw);
  EXPECT_EQ(p.Budget(10 * kMillis, bw), 500);
  EXPECT_EQ(p.Budget(10 * kMillis + 200'000, bw), 700);  // 200 us refill
  // 500 bytes missing take 0.5 ms, but a wait is never below 1 ms.
  EXPECT_EQ(p.TimeUntilSend(bw), 11 * kMillis);
  EXPECT_EQ(p.TimeUntilSend(100'000), 15 * kMillis);  // 500 bytes at 100 kB/s
  // An infinite bandwidth saturates: the budget is the burst limit, never past it or negative.
  const uint64_t inf = quic::kInfiniteBandwidth;
  EXPECT_EQ(p.Budget(20 * kMillis, inf), p.MaxBurstSize(inf));
  EXPECT_GT(p.MaxBurstSize(inf), 0);
  p.SentPacket(30 * kMillis, 1'000'000'000'000, bw);
  EXPECT_EQ(p.Budget(30 * kMillis, bw), 0);
}

TEST(CongestionV2BbrTest, StartupEndsOnLoss) {
  // A round without growth that lost 8 times over 2 % of the flight ends STARTUP at the next round
  // start; 7 losses do not.
  for (int losses : {7, 8}) {
    BbrSender s(kP, 32 * kP, 20000 * kP, "aggressive", 1);
    Rounds r(s);
    r.Round(40);
    r.Round(40);
    ASSERT_EQ(s.Mode(), BbrMode::Startup);
    r.Round(40, losses);
    EXPECT_EQ(s.Mode() != BbrMode::Startup, losses == 8) << losses;
    EXPECT_EQ(s.IsAtFullBandwidth(), losses == 8) << losses;
  }
}

TEST(CongestionV2BbrTest, RecoveryOnlyAfterFullBandwidth) {
  BbrSender s(kP, 32 * kP, 20000 * kP, "standard", 1);
  Rounds r(s);
  r.Round();
  r.AckWithLoss();
  EXPECT_EQ(s.Mode(), BbrMode::Startup);
  EXPECT_EQ(s.RecoveryState(), BbrRecoveryState::NotInRecovery);
  while (!s.IsAtFullBandwidth()) r.Round();
  r.AckWithLoss();
  EXPECT_EQ(s.RecoveryState(), BbrRecoveryState::Conservation);
  EXPECT_LE(s.GetCongestionWindow(), s.RecoveryWindow());
  EXPECT_GE(s.RecoveryWindow(), s.MinCongestionWindow());
  // A loss-free round beyond the recovery end leaves recovery.
  r.Round();
  EXPECT_EQ(s.RecoveryState(), BbrRecoveryState::NotInRecovery);
}

TEST(CongestionV2BbrTest, ProbeBandwidthNeverStartsDraining) {
  std::set<int> offsets;
  for (uint64_t seed = 1; seed <= 200; ++seed) {
    BbrSender s(kP, 32 * kP, 20000 * kP, "conservative", seed * 0x9e3779b97f4a7c15ULL);
    Rounds r(s);
    ASSERT_NE(startupRounds(s, r), 0u);
    ASSERT_EQ(s.Mode(), BbrMode::ProbeBW);
    EXPECT_NE(s.PacingGain(), 0.75);
    offsets.insert(s.CycleOffset());
  }
  EXPECT_EQ(offsets, (std::set<int>{0, 2, 3, 4, 5, 6, 7}));
}

TEST(CongestionV2BbrTest, DatagramSizeIncrease) {
  struct Case {
    ByteCount initialWindow;
    ByteCount wantWindow;  // after 1,280 -> 1,452
  };
  const Case cases[] = {
      {32 * 1280, 32 * 1452},  // the initial window is rescaled with the size
      {4 * 1280, 4 * 1452},    // so is the minimum window
  };
  for (const Case& c : cases) {
    BbrSender s(1280, c.initialWindow, 20000 * 1280, "standard", 1);
    s.SetMaxDatagramSize(1452);
    EXPECT_EQ(s.GetCongestionWindow(), c.wantWindow) << c.initialWindow;
    EXPECT_EQ(s.MinCongestionWindow(), 4 * 1452);
    EXPECT_EQ(s.MaxCongestionWindow(), 20000 * 1452);
    EXPECT_EQ(s.MaxDatagramSize(), 1452);
    EXPECT_EQ(s.GetPacer().MaxDatagramSize(), 1452);
  }

  // A grown window is neither: it stays as it is. A smaller size is refused.
  BbrSender s(1280, 32 * 1280, 20000 * 1280, "standard", 1);
  Rounds r(s);
  r.Round(40);
  const ByteCount grown = s.GetCongestionWindow();
  ASSERT_NE(grown, 32 * 1280);
  s.SetMaxDatagramSize(1452);
  EXPECT_EQ(s.GetCongestionWindow(), grown);
  s.SetMaxDatagramSize(1300);
  EXPECT_EQ(s.MaxDatagramSize(), 1452);
  EXPECT_EQ(s.MinCongestionWindow(), 4 * 1452);
}

}  // namespace
}  // namespace vantorel::congestion::v2
