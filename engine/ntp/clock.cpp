#include "ntp/clock.h"

#include <atomic>
#include <cstdint>

namespace vantorel::ntp {
namespace {
std::atomic<int64_t> offsetNs{0};
}  // namespace

void SetOffset(std::chrono::nanoseconds offset) { offsetNs.store(offset.count(), std::memory_order_relaxed); }

std::chrono::nanoseconds Offset() { return std::chrono::nanoseconds(offsetNs.load(std::memory_order_relaxed)); }

std::chrono::system_clock::time_point Now() {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(Offset());
}

}  // namespace vantorel::ntp
