/*
 * Supplies the map's non-template helpers: the processor count that caps how many threads copy a
 * resize, and the abort on an unknown resize hint.
 */
#include "common/xsync/map.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vantorel::xsync::detail {

int Parallelism() {
  int machine = static_cast<int>(std::thread::hardware_concurrency());
  if (machine <= 0) machine = 1;
  int allowed = machine;
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) allowed = CPU_COUNT(&set);
#endif
  return std::max(1, std::min(allowed, machine));
}

int ResizeAssistLimit() {
  // Computed once: 8 usable processors give 7, and one still gives 1.
  static const int limit = std::clamp(Parallelism() - 1, 1, 31);
  return limit;
}

void FatalResizeHint(int hint) {
  std::fprintf(stderr, "unexpected resize hint: %d\n", hint);
  std::abort();
}

}  // namespace vantorel::xsync::detail
