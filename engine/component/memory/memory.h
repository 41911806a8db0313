#pragma once
// Memory use of a process, for the connection statistics' memory reports, and giving unused
// memory back.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/json/value.hpp>

#include "common/error.h"

namespace vantorel::memory {

struct MemoryInfoStat {
  uint64_t RSS = 0;  // resident size in bytes, JSON "rss"
  uint64_t VMS = 0;  // virtual size in bytes, JSON "vms"
};

// The resident and virtual size of process `pid`, or the system's error.
Result<MemoryInfoStat> GetMemoryInfo(int32_t pid);

// Returns the allocator's free memory to the operating system.
void FreeOSMemory();

// Tests of this many proxies at once leave enough idle memory behind to give it back after them.
inline constexpr size_t kReleaseAfterTests = 128;
// After such a burst: the buffer pool's idle lists (the calling thread's and the shared ones) go
// back, and kReleaseSettle later the allocator is trimmed off the I/O threads (trimming walks
// every arena), once for the calls of that while.
inline constexpr std::chrono::milliseconds kReleaseSettle{250};
void ReleaseAfterBurst();

// Connections held at once and their peak since the last burst left. A burst (kBurst or more at
// once) has left when a quarter of its peak at most is still held: what it used can go back then.
class BurstGauge {
 public:
  static constexpr int64_t kBurst = 256;
  void Enter() {
    int64_t n = live_.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t peak = peak_.load(std::memory_order_relaxed);
    while (n > peak && !peak_.compare_exchange_weak(peak, n, std::memory_order_relaxed)) {
    }
  }
  void Leave() { live_.fetch_sub(1, std::memory_order_relaxed); }
  // True once for each burst that has left; the next peak counts from what is held now.
  bool BurstLeft() {
    int64_t live = live_.load(std::memory_order_relaxed);
    int64_t peak = peak_.load(std::memory_order_relaxed);
    if (peak < kBurst || live > peak / 4) return false;
    peak_.store(live, std::memory_order_relaxed);
    return true;
  }

 private:
  std::atomic<int64_t> live_{0}, peak_{0};
};

// The connections the listeners have accepted and still serve, whether or not they became
// tracked connections (a client that never finishes its handshake does not).
BurstGauge& AcceptedConnections();

// JSON form: {"rss": ..., "vms": ...}.
void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const MemoryInfoStat& m);

}  // namespace vantorel::memory
