// The connection stresses of io_stress.h with small counts (tests/tsan runs them large under TSan).

#include "transport/quic/io_stress.h"

namespace vantorel::quic::stress {
namespace {

TEST(QuicStressTest, ManyTasksOnTheStreamsOfOneConnection) { RunStreamStress({8, 6, 64 * 1024}); }
TEST(QuicStressTest, ResumingDialsWhileTheSharedPoolChanges) { RunResumeStress({4, 4}); }

}  // namespace
}  // namespace vantorel::quic::stress
