#pragma once
// The I/O threads of a benchmark's engine runtime: the cores the process may run on (so a
// taskset mask counts), between 2 and 8.

#include <algorithm>

#include "common/cores.h"

namespace vantorel::bench {

inline unsigned RuntimeThreads() { return static_cast<unsigned>(std::clamp(UsableCores(), 2, 8)); }

}  // namespace vantorel::bench
