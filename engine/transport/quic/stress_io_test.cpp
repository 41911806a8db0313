// The connection stress of io_stress.h with small counts (tests/tsan runs it large under TSan).

#include "transport/quic/io_stress.h"

namespace vantorel::quic::stress {
namespace {

TEST(QuicStressTest, ManyTasksOnTheStreamsOfOneConnection) { RunStreamStress({8, 6, 64 * 1024}); }

}  // namespace
}  // namespace vantorel::quic::stress
