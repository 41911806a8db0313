// BBR with profiles on the simulated path: it fills a 100 Mbit/s, 50 ms path within 3 s and drains
// the queue it built in STARTUP, keeps most of the path under random loss, does not grow its window
// when the application offers less than the path carries, and allocates nothing per packet once
// warmed up.

#include <gtest/gtest.h>

#include "transport/congestion/path_sim.h"
#include "transport/congestion/v2/bbr_sender.h"

namespace vantorel::congestion::v2 {
namespace {

constexpr Duration kSimMs = congestion::sim::kMs;
constexpr Duration kSimSec = congestion::sim::kSec;
using congestion::sim::PathConfig;
using congestion::sim::PathSim;
using congestion::sim::Stats;

BbrSender newSender(const PathConfig& cfg, std::string_view profile, uint64_t seed = 7) {
  return BbrSender(cfg.datagramSize, 32 * cfg.datagramSize, 20000 * cfg.datagramSize, profile, seed);
}

TEST(CongestionV2BbrSimTest, FillsThePathAndDrainsItsStartupQueue) {
  for (const char* profile : {"standard", "aggressive", "conservative"}) {
    SCOPED_TRACE(profile);
    PathConfig cfg;  // 100 Mbit/s, 25 ms each way, a queue of one BDP
    BbrSender cc = newSender(cfg, profile);
    PathSim sim(cfg, cc);
    sim.RunFor(2 * kSimSec);
    const Stats atTwo = sim.Snapshot();
    sim.RunFor(1 * kSimSec);
    const Stats atThree = sim.Snapshot();
    EXPECT_GE(atThree.GoodputSince(atTwo), 0.9 * double(cfg.rate));
    EXPECT_EQ(cc.Mode(), BbrMode::ProbeBW);
    // Past STARTUP the queue stays short: a fraction of the 50 ms round trip on average.
    sim.RunFor(4 * kSimSec);
    const Stats& later = sim.Snapshot();
    EXPECT_LT(later.MeanQueueDelaySince(atThree), 12 * kSimMs);
    EXPECT_GE(later.GoodputSince(atThree), 0.9 * double(cfg.rate));
  }
}

TEST(CongestionV2BbrSimTest, KeepsThePathUnderRandomLoss) {
  PathConfig cfg;
  cfg.randomLoss = 0.01;
  BbrSender cc = newSender(cfg, "standard");
  PathSim sim(cfg, cc);
  sim.RunFor(3 * kSimSec);
  const Stats warm = sim.Snapshot();
  sim.RunFor(5 * kSimSec);
  // Loss is not congestion to BBR: well above what a loss-halving sender keeps at 1 %.
  EXPECT_GE(sim.Snapshot().GoodputSince(warm), 0.75 * double(cfg.rate));
}

TEST(CongestionV2BbrSimTest, ApplicationLimitedSenderDoesNotGrow) {
  PathConfig cfg;
  cfg.appRate = 10'000'000;  // a tenth of the path (after the backlog the simulation starts with)
  BbrSender cc = newSender(cfg, "standard");
  PathSim sim(cfg, cc);
  sim.RunFor(3 * kSimSec);
  const Stats warm = sim.Snapshot();
  const ByteCount window = cc.GetCongestionWindow();
  const Bandwidth estimate = cc.BandwidthEstimate();
  sim.RunFor(7 * kSimSec);
  const Stats& s = sim.Snapshot();
  EXPECT_NEAR(s.GoodputSince(warm), double(cfg.appRate), 0.05 * double(cfg.appRate));
  // Application-limited samples neither raise the estimate nor the window.
  EXPECT_LE(cc.BandwidthEstimate(), estimate);
  EXPECT_LE(cc.GetCongestionWindow(), window);
  EXPECT_LT(s.MeanQueueDelaySince(warm), 2 * kSimMs);
}

TEST(CongestionV2BbrSimTest, NoAllocationPerPacketAfterWarmUp) {
  for (const char* profile : {"standard", "conservative"}) {
    SCOPED_TRACE(profile);
    PathConfig cfg;
    cfg.randomLoss = 0.005;
    cfg.ackAggregation = 5 * kSimMs;
    BbrSender cc = newSender(cfg, profile);
    PathSim sim(cfg, cc);
    sim.RunFor(3 * kSimSec);
    const Stats warm = sim.Snapshot();
    sim.RunFor(5 * kSimSec);
    const Stats& s = sim.Snapshot();
    ASSERT_GT(s.packetsSent - warm.packetsSent, 10000);
    EXPECT_EQ(s.controllerAllocations - warm.controllerAllocations, 0);
  }
}

}  // namespace
}  // namespace vantorel::congestion::v2
