#pragma once
// Memory use of a process as the operating system reports it. One implementation per platform
// (memory_linux.cpp, memory_darwin.cpp) behind this one declaration.

#include <cstdint>

#include "common/error.h"

namespace vantorel::platform {

struct ProcessMemory {
  uint64_t rss = 0;  // resident size, bytes
  uint64_t vms = 0;  // virtual size, bytes
};

// The resident and virtual size of process `pid`, or the system error of reading them.
Result<ProcessMemory> ReadProcessMemory(int32_t pid);

}  // namespace vantorel::platform
