/*
 * Sends failures of work that nobody awaits to the console, and lets the first caller of
 * LatestWinsRunner also carry out requests that arrive meanwhile.
 */
#include "runtime/async.h"

#include <stdexcept>

#include "runtime/console.h"

namespace vantorel::app {

std::string errorText(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
  return "";
}

void reportUncaught(const std::string& what, std::exception_ptr e) {
  consolePrint("uncaught error: " + what + ": " + errorText(e));
}

void spawn(Task<> task, std::string what) {
  // Task and text are parameters, not captures, so they live in the coroutine's frame after
  // spawn() returns.
  [](Task<> t, std::string w) -> Task<> {
    try {
      co_await t;
    } catch (...) {
      reportUncaught(w, std::current_exception());
    }
  }(std::move(task), std::move(what));
}

Task<> LatestWinsRunner::run(std::function<Task<>()> work) {
  if (running_) {
    pending_ = std::move(work);
    Signal mine;
    pendingWaiters_.push_back(mine);
    co_await mine;
    co_return;
  }
  running_ = true;
  try {
    co_await work();
  } catch (...) {
    reportUncaught("serialized run", std::current_exception());
  }
  while (pending_) {
    // Emptied before the await, so requests arriving during this run form the next batch. Waiters
    // of replaced requests end with this run too.
    auto next = std::exchange(pending_, {});
    auto waiters = std::exchange(pendingWaiters_, {});
    try {
      co_await next();
    } catch (...) {
      reportUncaught("serialized run", std::current_exception());
    }
    for (auto& w : waiters) w.complete({});
  }
  running_ = false;
}

}  // namespace vantorel::app
