#pragma once
// Memory use of a process, for the connection statistics' memory reports, and giving unused
// memory back.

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

// JSON form: {"rss": ..., "vms": ...}.
void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const MemoryInfoStat& m);

}  // namespace vantorel::memory
