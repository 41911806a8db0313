#pragma once
// Memory use of a process, for the connection statistics' memory reports, and giving unused
// memory back.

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
// back, and the allocator is trimmed off the I/O threads (trimming walks every arena).
void ReleaseAfterBurst();

// JSON form: {"rss": ..., "vms": ...}.
void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const MemoryInfoStat& m);

}  // namespace vantorel::memory
