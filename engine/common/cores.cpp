/*
 * Takes the smaller of two processor counts, the hardware's and the affinity mask's, never below
 * one.
 */
#include "common/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vantorel {

int UsableCores() {
  int machine = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency returns 0 when the count is unknown.
  if (machine <= 0) machine = 1;
  int allowed = machine;
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) allowed = CPU_COUNT(&set);
#endif
  return std::max(1, std::min(allowed, machine));
}

}  // namespace vantorel
