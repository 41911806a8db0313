// The first BBR by hand: its STARTUP exit, the PROBE_BW phases it starts in, recovery, the window
// cap and the minimum window across a datagram-size change.

#include "transport/congestion/bbr_sender.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "transport/congestion/path_sim.h"

namespace vantorel::congestion::bbr_v1_test {
namespace {

using quic::ByteCount;
using quic::Duration;
using quic::MonoTime;
using quic::PacketNumber;
using Mode = BBRSender::Mode;
using Recovery = BBRSender::RecoveryState;

constexpr Duration kMs = 1'000'000;
constexpr ByteCount kP = 1280;

struct Driver {
  explicit Driver(uint64_t seed = 1) : cc(kP, 32 * 1280, 10000 * 1280, seed) { cc.SetRTTStatsProvider(&rtt); }
  sim::FixedRTT rtt{50 * kMs};
  BBRSender cc;
  PacketNumber next = 0;
  MonoTime now = 1'000'000'000;
  ByteCount inFlight = 0;

  PacketNumber send() {
    inFlight += kP;
    cc.OnPacketSent(now, inFlight, next, kP, true);
    return next++;
  }
  // One event: the numbers in `acked` acknowledged, those in `lost` lost.
  void event(const std::vector<PacketNumber>& acked, const std::vector<PacketNumber>& lost = {}) {
    std::vector<quic::AckedPacketInfo> a;
    std::vector<quic::LostPacketInfo> l;
    for (PacketNumber pn : acked) a.push_back({pn, kP, 0});
    for (PacketNumber pn : lost) l.push_back({pn, kP});
    const ByteCount prior = inFlight;
    inFlight -= ByteCount(a.size() + l.size()) * kP;
    cc.OnCongestionEventEx(prior, now, a, l);
  }
  // Sends n packets and, one RTT later, acknowledges them all at once: one round.
  void round(int n) {
    std::vector<PacketNumber> pns;
    for (int i = 0; i < n; ++i) pns.push_back(send());
    now += 50 * kMs;
    event(pns);
  }
  // A round whose window-over-RTT estimate is `estimate` bits per second when the event is judged.
  void roundAt(double estimate, int n = 10) {
    rtt.smoothed = Duration(double(cc.GetCongestionWindow()) * 8e9 / estimate);
    round(n);
  }
};

TEST(BBRv1Test, StartupEndsAfterThreeRoundsWithoutGrowth) {
  struct Case {
    const char* name;
    std::vector<double> growth;  // the estimate's factor per round
    int fullAt;                  // 1-based round that reaches full bandwidth; 0: none
  };
  // Growth counts against the estimate of the last round that grew by 25 %, so small gains add up.
  const Case cases[] = {
      {"flat", {1, 1, 1, 1, 1}, 3},
      {"24 % once, then flat", {1.24, 1, 1, 1}, 3},
      {"5 % per round", {1.05, 1.05, 1.05, 1.05}, 3},
      {"10 % per round adds up past 25 % every third round", {1.1, 1.1, 1.1, 1.1, 1.1, 1.1, 1.1}, 0},
      {"26 % per round", {1.26, 1.26, 1.26, 1.26, 1.26}, 0},
      {"growth restarts the count", {1, 1, 1.3, 1, 1, 1}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver d;
    double estimate = 10e6;
    d.roundAt(estimate);  // the first round sets the baseline
    for (size_t r = 0; r < c.growth.size(); ++r) {
      estimate *= c.growth[r];
      d.roundAt(estimate);
      EXPECT_EQ(d.cc.IsAtFullBandwidth(), c.fullAt != 0 && int(r) + 1 >= c.fullAt) << "round " << r + 1;
    }
    if (c.fullAt) {
      EXPECT_NE(d.cc.CurrentMode(), Mode::Startup);
    }
  }
}

TEST(BBRv1Test, ProbeBWNeverStartsInTheDrainingPhase) {
  std::set<int> offsets;
  for (uint64_t seed = 0; seed < 200; ++seed) {
    Driver d(seed);
    for (int r = 0; r < 5; ++r) d.roundAt(10e6);
    ASSERT_EQ(d.cc.CurrentMode(), Mode::ProbeBW) << seed;
    EXPECT_NE(d.cc.CycleOffset(), 1) << seed;
    EXPECT_NE(d.cc.PacingGain(), 0.75) << seed;
    offsets.insert(d.cc.CycleOffset());
  }
  // Every other phase does occur.
  EXPECT_EQ(offsets, (std::set<int>{0, 2, 3, 4, 5, 6, 7}));
}

TEST(BBRv1Test, RecoveryEndsWithALossFreeAckPastTheEpisode) {
  Driver d;
  std::vector<PacketNumber> pns;
  for (int i = 0; i < 10; ++i) pns.push_back(d.send());  // 0..9
  d.now += 50 * kMs;
  d.event({0, 1, 2, 3, 4}, {5});
  ASSERT_EQ(d.cc.CurrentRecoveryState(), Recovery::Conservation);
  // The window in recovery is the flight plus what was acknowledged.
  EXPECT_EQ(d.cc.GetCongestionWindow(), std::max<ByteCount>(10 * kP + 5 * kP, d.cc.MinCongestionWindow()));

  struct Step {
    const char* name;
    int send;  // new packets before the event
    std::vector<PacketNumber> acked, lost;
    bool inRecovery;
  };
  const Step steps[] = {
      {"up to the episode's end, no loss", 0, {6, 7, 8, 9}, {}, true},
      {"past it, with a loss", 3, {10}, {11}, true},  // the episode now ends at 12
      {"up to the new end", 0, {12}, {}, true},
      {"past it, no loss", 1, {13}, {}, false},
  };
  for (const Step& s : steps) {
    for (int i = 0; i < s.send; ++i) d.send();
    d.now += 10 * kMs;
    d.event(s.acked, s.lost);
    EXPECT_EQ(d.cc.InRecovery(), s.inRecovery) << s.name;
  }
}

TEST(BBRv1Test, WindowLimitsAndDatagramSize) {
  // Before the first smoothed RTT: infinite estimate, a ten-datagram burst, STARTUP growth only
  // capped at 10,000 datagrams.
  Driver d;
  d.rtt = sim::FixedRTT{};
  d.rtt.min = d.rtt.latest = 50 * kMs;
  EXPECT_EQ(d.cc.BandwidthEstimate(), quic::kInfiniteBandwidth);
  EXPECT_EQ(d.cc.PacerState().MaxBurstSize(), 12520);
  for (int r = 0; r < 20; ++r) d.round(1000);
  EXPECT_EQ(d.cc.GetCongestionWindow(), 10000 * kP);
  d.cc.SetMaxDatagramSize(1452);
  for (int r = 0; r < 5; ++r) d.round(1000);
  EXPECT_EQ(d.cc.GetCongestionWindow(), 10000 * 1452);

  // At full bandwidth a window whose target collapses stops at four datagrams, and follows the
  // datagram size from there.
  Driver f;
  for (int r = 0; r < 5; ++r) f.roundAt(10e6);
  ASSERT_TRUE(f.cc.IsAtFullBandwidth());
  f.rtt.smoothed = 1000'000 * kMs;
  f.round(2);
  ASSERT_EQ(f.cc.GetCongestionWindow(), 4 * kP);
  f.cc.SetMaxDatagramSize(1452);
  EXPECT_EQ(f.cc.GetCongestionWindow(), 4 * 1452);
  // A shrinking size is the caller's bug: logged, nothing changes.
  f.cc.SetMaxDatagramSize(1400);
  EXPECT_EQ(f.cc.GetCongestionWindow(), 4 * 1452);
  EXPECT_EQ(f.cc.MinCongestionWindow(), 4 * 1452);
}

// The sampler: rates from the flight, nothing for unknown numbers, losses leave the table.
TEST(BBRv1Test, SamplerRates) {
  BandwidthSampler s;
  const MonoTime t0 = 1'000'000'000;
  // Ten packets 1 ms apart from an idle start, acknowledged 1 ms apart one RTT later.
  for (int i = 0; i < 10; ++i) s.OnPacketSent(t0 + i * kMs, i, 1000, (i + 1) * 1000, true);
  BandwidthSample first = s.OnPacketAcked(t0 + 50 * kMs, 0);
  EXPECT_TRUE(first.stateAtSend.isValid);
  EXPECT_EQ(first.rtt, 50 * kMs);
  BandwidthSample later;
  for (int i = 1; i < 9; ++i) later = s.OnPacketAcked(t0 + (50 + i) * kMs, i);
  // Packet 8: sent at 8,000 bytes per 8 ms since packet 0 (8 Mbit/s), but its acknowledgement
  // measures 9,000 bytes over the 58 ms since packet 0 left: the smaller, 1,241,376 bit/s.
  EXPECT_EQ(later.bandwidth, 9000ull * 1'000'000'000 / 58'000'000 * 8);
  s.OnCongestionEvent(9);
  EXPECT_EQ(s.TotalBytesLost(), 1000);
  EXPECT_EQ(s.TrackedPackets(), 0u);
  BandwidthSample unknown = s.OnPacketAcked(t0 + 70 * kMs, 9);
  EXPECT_FALSE(unknown.stateAtSend.isValid);
  EXPECT_EQ(unknown.bandwidth, 0u);
  // A number already tracked is not replaced.
  s.OnPacketSent(t0 + 80 * kMs, 20, 1000, 1000, true);
  s.OnPacketSent(t0 + 81 * kMs, 20, 500, 1500, true);
  EXPECT_EQ(s.TrackedPackets(), 1u);
}

// The packet table keeps every record through growth and deletions in any order.
TEST(BBRv1Test, PacketTable) {
  ConnectionStates t;
  std::set<PacketNumber> live;
  uint64_t r = 12345;
  PacketNumber next = 0;
  for (int i = 0; i < 20000; ++i) {
    r = r * 6364136223846793005ULL + 1442695040888963407ULL;
    if ((r >> 60) < 9 || live.empty()) {
      ConnectionStateOnSentPacket s;
      s.packetNumber = next;
      s.size = next % 1500;
      ASSERT_TRUE(t.Insert(s));
      live.insert(next++);
    } else {
      auto it = live.begin();
      std::advance(it, (r >> 20) % std::min<size_t>(live.size(), 50));
      ConnectionStateOnSentPacket out;
      ASSERT_TRUE(t.Take(*it, &out));
      EXPECT_EQ(out.packetNumber, *it);
      EXPECT_EQ(out.size, *it % 1500);
      live.erase(it);
    }
  }
  EXPECT_EQ(t.Size(), live.size());
  for (PacketNumber pn : live) {
    ConnectionStateOnSentPacket out;
    EXPECT_TRUE(t.Take(pn, &out)) << pn;
  }
  ConnectionStateOnSentPacket out;
  EXPECT_FALSE(t.Take(next, &out));
  EXPECT_EQ(t.Size(), 0u);
}

}  // namespace
}  // namespace vantorel::congestion::bbr_v1_test
