#ifdef __APPLE__

#include <libproc.h>
#include <sys/proc_info.h>

#include <cerrno>

#include "common/platform/memory.h"

namespace vantorel::platform {

Result<ProcessMemory> ReadProcessMemory(int32_t pid) {
  struct proc_taskinfo info {};
  errno = 0;
  int n = proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &info, sizeof(info));
  if (n == -1) return Fail(std::error_code(errno, std::system_category()));
  // The call also fails by returning a short count (0 for a process that is gone); report that
  // instead of zero sizes, so callers keep their last good value.
  if (n < static_cast<int>(sizeof(info))) {
    if (errno != 0) return Fail(std::error_code(errno, std::system_category()));
    return Fail(Errorf("proc_pidinfo of pid %d returned %d bytes", pid, n));
  }
  return ProcessMemory{info.pti_resident_size, info.pti_virtual_size};
}

}  // namespace vantorel::platform

#endif  // __APPLE__
