/*
 * Lets builds for other platforms link: every request for a watcher returns an error.
 */
#ifndef __linux__
#include "common/watcher/watcher.h"

namespace vantorel::watcher {

Result<WatcherPtr> New(std::vector<std::string>, Callback, std::chrono::milliseconds) {
  return Fail(Error::New("file watching is not supported on this platform"));
}

}  // namespace vantorel::watcher
#endif  // !__linux__
