// ThreadSanitizer stresses of QUIC connections: tasks on every I/O thread open, echo, reset and
// close streams of one client connection while the server serves each stream from another thread;
// dials on every I/O thread resume cached sessions while the shared root pool is extended and
// replaced.

#include "transport/quic/io_stress.h"

namespace vantorel::quic::stress {
namespace {

TEST(QuicStressTsan, ManyTasksOnTheStreamsOfOneConnection) { RunStreamStress({32, 12, 256 * 1024}); }
TEST(QuicStressTsan, ResumingDialsWhileTheSharedPoolChanges) { RunResumeStress({8, 10}); }

}  // namespace
}  // namespace vantorel::quic::stress
