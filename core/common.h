#pragma once
// The bridge's process-wide state: the initialised and running flags, the bridge lock, the log
// subscription with its pump, the delay-test limiter, and the engine hooks that become pushes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/sync.h"

namespace vantorel::hub {
struct Engine;  // hub/hub.h
}  // namespace vantorel::hub

namespace vantorel::core {

// A lock that one task takes and another may release (changeProxy hands it to its selection
// task). Waiting for it suspends the task, never a thread.
class AsyncLock {
 public:
  AsyncLock();
  Task<void> Lock();
  void Unlock();

 private:
  Channel<char> tokens_;
};

// Releases a taken AsyncLock on every way out of a scope.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncLock& l) : l_(&l) {}
  ~AsyncLockGuard() {
    if (l_) l_->Unlock();
  }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;

 private:
  AsyncLock* l_;
};

// Bounds the delay tests that run at once; a further test waits for a free slot.
class Limiter {
 public:
  explicit Limiter(size_t n);
  Task<void> Acquire();
  void Release();

 private:
  Channel<char> tokens_;
};

struct Bridge {
  std::atomic<bool> isInit{false};
  std::atomic<bool> isRunning{false};
  AsyncLock lock;
  Limiter testBatch{50};

  std::mutex logMu;  // orders startLog and stopLog
  log::Subscription logSub;
};

Bridge& State();

// The engine the bridge applies configurations to: made with the first call, never destroyed
// (listeners may still be closing while the process exits).
hub::Engine& Engine();

// Installs the delay, request and loaded hooks (once, at start).
void InstallHooks();

// A fresh log subscription with its pump (an earlier one is ended first).
void StartLog();
// Ends the log subscription, when there is one.
void StopLog();

// Returns unused memory to the system.
void FreeOSMemory();

}  // namespace vantorel::core
