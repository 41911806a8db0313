// ThreadSanitizer stress of Vision connections: each client side is written from one thread and
// read from another while its outer TLS connection and the echoing server live on a third.

#include "tests/support/vision_stress.h"

namespace vantorel::vless::vision::stress {
namespace {

TEST(VisionStressTsan, ReadAndWriteFromTwoThreads) { RunStress(16, 1 << 20); }

}  // namespace
}  // namespace vantorel::vless::vision::stress
