// The path simulator against the transport's built-in controller: the path itself must be sound
// (never faster than its bottleneck, queueing bounded by its queue, losses as configured) before
// it can judge a controller. Also home of the test executable's counting operator new.

#include "transport/congestion/path_sim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "transport/quic/new_reno.h"

namespace {

thread_local int64_t tAllocations = 0;

void* countedAlloc(std::size_t n) {
  ++tAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* countedAlignedAlloc(std::size_t n, std::align_val_t al) {
  ++tAllocations;
  std::size_t a = std::max(std::size_t(al), sizeof(void*));
  void* p = nullptr;
  if (posix_memalign(&p, a, n ? n : 1) == 0) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every allocation of the test executable passes here so that the simulator can count those a
// controller makes.
void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++tAllocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  ++tAllocations;
  return std::malloc(n ? n : 1);
}
void* operator new(std::size_t n, std::align_val_t al) { return countedAlignedAlloc(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return countedAlignedAlloc(n, al); }
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return countedAlignedAlloc(n, al);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return countedAlignedAlloc(n, al);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace vantorel::congestion::sim {

int64_t ThreadAllocations() { return tAllocations; }

namespace {

TEST(PathSimTest, PathHonoursItsLimits) {
  struct Case {
    const char* name;
    PathConfig cfg;
  };
  PathConfig clean;
  PathConfig lossy;
  lossy.randomLoss = 0.01;
  PathConfig bursty;
  bursty.burstStart = 0.002;
  PathConfig aggregated;
  aggregated.ackAggregation = 10 * kMs;
  const Case cases[] = {
      {"clean", clean}, {"random loss", lossy}, {"burst loss", bursty}, {"ack aggregation", aggregated}};
  for (const Case& c : cases) {
    quic::NewReno cc(c.cfg.datagramSize);
    PathSim sim(c.cfg, cc);
    sim.RunFor(10 * kSec);
    const Stats& s = sim.Snapshot();
    SCOPED_TRACE(c.name);
    EXPECT_GT(s.delivered, 0);
    // Never faster than the bottleneck.
    EXPECT_LE(s.GoodputSince(Stats{}), double(c.cfg.rate) * 1.001);
    // Queueing delay is bounded by the queue: one BDP of 50 ms, drained at the bottleneck rate.
    EXPECT_LE(s.maxQueueDelay, 51 * kMs);
    if (c.cfg.randomLoss > 0) {
      double rate = double(s.droppedRandom) / double(s.packetsSent);
      EXPECT_NEAR(rate, c.cfg.randomLoss, c.cfg.randomLoss / 3);
    }
    if (c.cfg.burstStart > 0) {
      EXPECT_GT(s.droppedRandom, 0);
    }
  }
}

TEST(PathSimTest, SameSeedSameRun) {
  PathConfig cfg;
  cfg.randomLoss = 0.02;
  auto run = [&](uint64_t seed) {
    cfg.seed = seed;
    quic::NewReno cc(cfg.datagramSize);
    PathSim sim(cfg, cc);
    sim.RunFor(3 * kSec);
    return sim.Snapshot();
  };
  Stats a = run(7), b = run(7), c = run(8);
  EXPECT_EQ(a.delivered, b.delivered);
  EXPECT_EQ(a.packetsSent, b.packetsSent);
  EXPECT_EQ(a.droppedRandom, b.droppedRandom);
  EXPECT_NE(a.droppedRandom, c.droppedRandom);
}

// An application that offers less than the path carries gets all of it through, and the queue
// stays empty.
TEST(PathSimTest, ApplicationLimitedSenderIsCarried) {
  PathConfig cfg;
  cfg.appRate = 10'000'000;
  quic::NewReno cc(cfg.datagramSize);
  PathSim sim(cfg, cc);
  sim.RunFor(2 * kSec);
  Stats warm = sim.Snapshot();
  sim.RunFor(5 * kSec);
  const Stats& s = sim.Snapshot();
  EXPECT_NEAR(s.GoodputSince(warm), 10'000'000, 500'000);
  EXPECT_EQ(s.droppedQueue, 0);
}

}  // namespace
}  // namespace vantorel::congestion::sim
