#pragma once
// Watches a few files (certificates, keys) and calls back when any of them may have changed.
// Editors and certificate managers replace files by renaming a new one over the old, so a
// watcher looks at the containing directories as well as at the files themselves. Changes that
// arrive close together (a certificate and its key written one after the other) are coalesced
// into one callback.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace vantorel::watcher {

using Callback = std::function<void()>;

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Starts delivering callbacks, one at a time, on the watcher's own thread.
  virtual Result<void> Start() = 0;
  // Stops the watcher; no callback runs once Close has returned. Idempotent.
  virtual void Close() = 0;
};
using WatcherPtr = std::unique_ptr<Watcher>;

inline constexpr std::chrono::milliseconds kDefaultCoalesce{100};

// A watcher of the given files; onChange runs once per burst of changes, `coalesce` after the
// last change seen.
Result<WatcherPtr> New(std::vector<std::string> paths, Callback onChange,
                       std::chrono::milliseconds coalesce = kDefaultCoalesce);

}  // namespace vantorel::watcher
