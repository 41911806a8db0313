// ThreadSanitizer stress of one QUIC connection: tasks on every I/O thread open, echo, reset and
// close streams of one client connection while the server serves each stream from another thread.

#include "transport/quic/io_stress.h"

namespace vantorel::quic::stress {
namespace {

TEST(QuicStressTsan, ManyTasksOnTheStreamsOfOneConnection) { RunStreamStress({32, 12, 256 * 1024}); }

}  // namespace
}  // namespace vantorel::quic::stress
