/*
 * Turns the page counts procfs reports for a process into byte sizes; a file that cannot be opened
 * or parsed gives an error, not zeros.
 */
#ifdef __linux__

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "common/platform/memory.h"

namespace vantorel::platform {

Result<ProcessMemory> ReadProcessMemory(int32_t pid) {
  // statm counts pages: total program size, then resident set.
  std::string path =
      pid == static_cast<int32_t>(getpid()) ? "/proc/self/statm" : "/proc/" + std::to_string(pid) + "/statm";
  std::ifstream in(path);
  if (!in) {
    // Code 0 would mean success, so ENOENT stands in when errno is 0.
    int e = errno != 0 ? errno : ENOENT;
    return Fail(std::error_code(e, std::system_category()));
  }
  uint64_t sizePages = 0, residentPages = 0;
  if (!(in >> sizePages >> residentPages)) return Fail(Errorf("read %s: malformed content", path));
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  // Resident goes first here, unlike in statm; 300 pages of 4096 bytes give 1228800.
  return ProcessMemory{residentPages * static_cast<uint64_t>(page), sizePages * static_cast<uint64_t>(page)};
}

}  // namespace vantorel::platform

#endif  // __linux__
