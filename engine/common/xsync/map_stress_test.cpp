// The map's concurrency stress at small counts, for the normal and AddressSanitizer builds (the
// ThreadSanitizer build runs it at full size: tests/tsan).

#include "tests/tsan/map_stress.h"

namespace vantorel::xsync::stress {
namespace {

TEST(MapStress, LoadStoreDeleteAcrossGrowAndShrink) { RunGrowShrink({3, 600, 2}); }

TEST(MapStress, ClearRacingWithWriters) { RunWithClears(3, 5000); }

}  // namespace
}  // namespace vantorel::xsync::stress
