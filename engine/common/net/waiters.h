#pragma once
// Coroutines that wait for a change of state guarded by their owner's mutex, like a condition
// variable: a waiter registers under the lock, releases it and sleeps until NotifyAll or its
// wake-up time, then takes the lock again and re-checks the state. The wake-up is posted to the
// waiter's executor, which must run on one thread (the engine's I/O contexts do).

#include <memory>
#include <mutex>
#include <vector>

#include "common/asio.h"
#include "common/net/conn.h"

namespace vantorel::net {

class Waiters {
 public:
  // Call with lk held on the owner's mutex; returns with lk held again. Wakes at `until` at the
  // latest.
  Task<> Wait(std::unique_lock<std::mutex>& lk, TimePoint until = kNoDeadline);
  // Call with the owner's lock held: wakes every current waiter.
  void NotifyAll();

 private:
  struct Entry {
    explicit Entry(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
  };
  std::vector<std::shared_ptr<Entry>> entries_;
};

// A mutex for coroutines: held across suspension points, handed on in no particular order.
class AsyncMutex {
 public:
  Task<> Lock();
  void Unlock();

 private:
  std::mutex mu_;
  bool locked_ = false;
  Waiters waiters_;
};

// True when the calling thread runs ex's I/O context (so ex's objects may be touched inline).
bool InThread(const asio::any_io_executor& ex);

}  // namespace vantorel::net
