// ThreadSanitizer stress of the concurrent map: loads, stores and deletes racing across many grows
// and shrinks, and clears racing with writers.

#include "tests/tsan/map_stress.h"

namespace vantorel::xsync::stress {
namespace {

TEST(MapStressTsan, LoadStoreDeleteAcrossGrowAndShrink) { RunGrowShrink({4, 3000, 3}); }

TEST(MapStressTsan, ClearRacingWithWriters) { RunWithClears(4, 40000); }

}  // namespace
}  // namespace vantorel::xsync::stress
