// ThreadSanitizer stress of the connection statistics: trackers joining and leaving the table,
// counting from many threads and closed from two threads at once, while the tick, snapshots and
// table walks run.

#include "tests/support/statistic_stress.h"

namespace vantorel::statistic::stress {
namespace {

TEST(StatisticStressTsan, TrackersAndCountersAcrossThreads) { RunTrackerStress({6, 400, 50}); }

}  // namespace
}  // namespace vantorel::statistic::stress
