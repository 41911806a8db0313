// The controllers on simulated paths: they fill a clean pipe, back off on loss, stay put when the
// application offers little, and allocate nothing per packet once warmed up.

#include <gtest/gtest.h>

#include <memory>

#include "transport/congestion/bbr_sender.h"
#include "transport/congestion/cubic_sender.h"
#include "transport/congestion/path_sim.h"

namespace vantorel::congestion::sim {
namespace sim_test {
namespace {

enum class Kind { Cubic, Reno, BBRv1 };

const char* nameOf(Kind k) { return k == Kind::Cubic ? "cubic" : k == Kind::Reno ? "new_reno" : "bbr_kelm_v1"; }

// As the selection by name builds them.
std::unique_ptr<quic::CongestionControl> make(Kind k, ByteCount p = 1280) {
  if (k == Kind::BBRv1) return std::make_unique<BBRSender>(p, 32 * 1280, 10000 * 1280, 42);
  return std::make_unique<CubicSender>(k == Kind::Reno, p, 32 * p);
}

struct Trace {
  ByteCount minWindow = kMaxByteCountForTrace, maxWindow = 0;
  static constexpr ByteCount kMaxByteCountForTrace = ByteCount{1} << 62;
};

// Runs `d` in 10 ms steps, noting the window's range.
Trace runTracing(PathSim& sim, quic::CongestionControl& cc, Duration d) {
  Trace t;
  for (Duration done = 0; done < d; done += 10 * kMs) {
    sim.RunFor(10 * kMs);
    t.minWindow = std::min(t.minWindow, cc.GetCongestionWindow());
    t.maxWindow = std::max(t.maxWindow, cc.GetCongestionWindow());
  }
  return t;
}

TEST(CongestionSimTest, FillsACleanPipe) {
  for (Kind k : {Kind::Cubic, Kind::Reno, Kind::BBRv1}) {
    SCOPED_TRACE(nameOf(k));
    PathConfig cfg;  // 100 Mbit/s, 50 ms, a queue of one BDP
    auto cc = make(k);
    PathSim sim(cfg, *cc);
    sim.RunFor(3 * kSec);
    Stats warm = sim.Snapshot();
    sim.RunFor(5 * kSec);
    const Stats& s = sim.Snapshot();
    EXPECT_GE(s.GoodputSince(warm), 0.85 * double(cfg.rate));
  }
}

// The first BBR is at the bottleneck rate within a second or two of a 50 ms path, and its window
// stays within 10,000 datagrams however much its estimate overshoots.
TEST(CongestionSimTest, FirstBBRStartup) {
  PathConfig cfg;
  BBRSender cc(1280, 32 * 1280, 10000 * 1280, 42);
  PathSim sim(cfg, cc);
  sim.RunFor(2 * kSec);
  Stats at3 = sim.Snapshot();
  Trace t = runTracing(sim, cc, kSec);
  EXPECT_GE(sim.Snapshot().GoodputSince(at3), 0.9 * double(cfg.rate));
  EXPECT_LE(t.maxWindow, 10000 * 1280);
  EXPECT_NEAR(double(cc.MaxBandwidth()), double(cfg.rate), 0.05 * double(cfg.rate));
}

TEST(CongestionSimTest, BacksOffOnLoss) {
  struct Case {
    const char* path;
    double randomLoss, burstStart;
  };
  for (Kind k : {Kind::Cubic, Kind::Reno}) {
    for (Case c : {Case{"random 1 %", 0.01, 0}, Case{"bursts", 0, 0.001}}) {
      SCOPED_TRACE(std::string(nameOf(k)) + ", " + c.path);
      PathConfig cfg;
      cfg.randomLoss = c.randomLoss;
      cfg.burstStart = c.burstStart;
      auto cc = make(k);
      PathSim sim(cfg, *cc);
      sim.RunFor(2 * kSec);
      Trace t = runTracing(sim, *cc, 10 * kSec);
      const Stats& s = sim.Snapshot();
      ASSERT_GT(s.declaredLost, 0);
      // The window is cut and regrows: it moves, stays above the minimum and well below the cap.
      EXPECT_LT(t.minWindow, t.maxWindow * 3 / 4);
      EXPECT_GE(t.minWindow, 2 * 1280);
      EXPECT_LT(t.maxWindow, 20000 * 1280);
      EXPECT_GT(s.delivered, 0);
    }
  }
}

// A sender that uses a fraction of its window does not grow it.
TEST(CongestionSimTest, ApplicationLimitedDoesNotGrow) {
  for (Kind k : {Kind::Cubic, Kind::Reno}) {
    SCOPED_TRACE(nameOf(k));
    PathConfig cfg;
    cfg.appRate = 2'000'000;  // 12.5 kB per RTT against a 40,960-byte window
    auto cc = make(k);
    PathSim sim(cfg, *cc);
    sim.RunFor(10 * kSec);
    EXPECT_EQ(cc->GetCongestionWindow(), 32 * 1280);
    EXPECT_NEAR(sim.Snapshot().GoodputSince(Stats{.at = kSec}), 2'000'000, 200'000);
  }
}

TEST(CongestionSimTest, NoAllocationPerPacketAfterWarmUp) {
  for (Kind k : {Kind::Cubic, Kind::Reno, Kind::BBRv1}) {
    SCOPED_TRACE(nameOf(k));
    PathConfig cfg;
    cfg.randomLoss = 0.001;
    cfg.ackAggregation = 5 * kMs;
    auto cc = make(k);
    PathSim sim(cfg, *cc);
    sim.RunFor(3 * kSec);
    Stats warm = sim.Snapshot();
    sim.RunFor(5 * kSec);
    const Stats& s = sim.Snapshot();
    ASSERT_GT(s.packetsSent - warm.packetsSent, 2000);
    ASSERT_GT(s.declaredLost - warm.declaredLost, 0);
    EXPECT_EQ(s.controllerAllocations - warm.controllerAllocations, 0);
  }
}

}  // namespace
}  // namespace sim_test
}  // namespace vantorel::congestion::sim
