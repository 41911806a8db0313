#include "component/resource/fetcher.h"

#include <fcntl.h>

#include "common/asio.h"
#include "common/runtime.h"
#include "component/memory/memory.h"

namespace vantorel::resource::detail {

void Touch(const std::string& path, SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ns % 1000000000;
  ts[1] = ts[0];
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

std::optional<SystemTime> ModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(ns));
}

void ReleaseAfterLoad(size_t bytes) {
  // Small contents leave little behind; trimming walks the whole heap, so it is kept for the
  // large ones.
  if (bytes < (size_t{1} << 20)) return;
  asio::post(Runtime::Default().Blocking(), [] { memory::FreeOSMemory(); });
}

}  // namespace vantorel::resource::detail
