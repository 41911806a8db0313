#pragma once
// A mutex for coroutines that is held across a dial (the set-up of a shared session or device that
// later callers wait for). Its waits end with the waiter's context, and a dial made while holding
// it carries a mark in its context: should that dial lead back to the same lock (a dialer-proxy
// through a group that holds the proxy itself), it fails at once instead of waiting for itself.

#include <memory>
#include <mutex>
#include <vector>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"

namespace vantorel::net {

// "dial leads back to itself while it is set up": a wait for a lock the caller's own dial holds.
const Error& ErrDialLoop();

class DialMutex {
 public:
  // Waits until the mutex is free, or fails with ctx's error once ctx ends first, or with
  // ErrDialLoop at once when ctx was made by Holding this mutex.
  Task<Result<void>> Lock(const Context& ctx);
  void Unlock();
  // ctx marked as the context of a dial made while holding this mutex.
  Context Holding(const Context& ctx) const;

 private:
  struct Waiter;
  std::mutex mu_;
  bool locked_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vantorel::net
