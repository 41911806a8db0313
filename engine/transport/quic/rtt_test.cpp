// The RTT estimator on sample sequences: the first sample, ack delays with and without the
// handshake confirmed, the minimum-RTT floor, and the PTO period.

#include "transport/quic/rtt.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantorel::quic::rtt_test {
namespace {

constexpr Duration ms = kMillisecond;

TEST(RTTStatsTest, Vectors) {
  struct Sample {
    Duration latest, ackDelay;
    bool confirmed;
  };
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    Duration min, smoothed, rttvar;
  };
  const Case cases[] = {
      {"first sample", {{100 * ms, 20 * ms, true}}, 100 * ms, 100 * ms, 50 * ms},
      // 160 - 20 = 140: smoothed 100 + 40/8, rttvar (3 x 50 + 40) / 4.
      {"ack delay subtracted", {{100 * ms, 0, true}, {160 * ms, 20 * ms, true}}, 100 * ms, 105 * ms, 47'500'000},
      // Confirmed: the 100 ms delay is capped at max_ack_delay (25 ms): 135.
      {"delay capped once confirmed",
       {{100 * ms, 0, true}, {160 * ms, 100 * ms, true}},
       100 * ms,
       104'375'000,
       46'250'000},
      // Not confirmed: the whole 50 ms counts: 110.
      {"delay not capped before confirmation",
       {{100 * ms, 0, false}, {160 * ms, 50 * ms, false}},
       100 * ms,
       101'250'000,
       40 * ms},
      // 110 - 20 would fall below min_rtt (100): the delay is not subtracted.
      {"never below min_rtt", {{100 * ms, 0, true}, {110 * ms, 20 * ms, true}}, 100 * ms, 101'250'000, 40 * ms},
      // The minimum takes raw samples, delay or not.
      {"new minimum", {{100 * ms, 0, true}, {60 * ms, 10 * ms, true}}, 60 * ms, 95 * ms, 47'500'000},
      {"non-positive sample ignored", {{100 * ms, 0, true}, {0, 0, true}, {-5, 0, true}}, 100 * ms, 100 * ms, 50 * ms},
  };
  for (const Case& c : cases) {
    RTTStats r;
    for (const Sample& s : c.samples) r.Update(s.latest, s.ackDelay, s.confirmed);
    EXPECT_EQ(r.MinRTT(), c.min) << c.name;
    EXPECT_EQ(r.SmoothedRTT(), c.smoothed) << c.name;
    EXPECT_EQ(r.RTTVar(), c.rttvar) << c.name;
  }
}

TEST(RTTStatsTest, BeforeTheFirstSampleAndPTO) {
  RTTStats r;
  // The contract's view is 0; loss detection and the PTO use the initial RTT.
  EXPECT_EQ(r.LatestRTT(), 0);
  EXPECT_EQ(r.MinRTT(), 0);
  EXPECT_EQ(r.SmoothedRTT(), 0);
  EXPECT_EQ(r.SmoothedOrInitial(), 333 * ms);
  EXPECT_EQ(r.PTOPeriod(false), 333 * ms + 4 * 166'500'000);
  EXPECT_EQ(r.PTOPeriod(true), 333 * ms + 4 * 166'500'000 + 25 * ms);

  r.SetMaxAckDelay(10 * ms);
  r.Update(2 * ms, 0, true);
  EXPECT_EQ(r.PTOPeriod(true), 2 * ms + 4 * ms + 10 * ms);
  // A tiny variance is floored at the granularity.
  for (int i = 0; i < 40; ++i) r.Update(2 * ms, 0, true);
  EXPECT_EQ(r.PTOPeriod(false), 2 * ms + kGranularity);

  r.Reset();
  EXPECT_FALSE(r.HasSample());
  EXPECT_EQ(r.MaxAckDelay(), 10 * ms);
}

}  // namespace
}  // namespace vantorel::quic::rtt_test
