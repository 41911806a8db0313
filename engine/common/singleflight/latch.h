#pragma once
// A completion latch for coroutines: released once, awaited by any number of coroutines on any
// executors; each waiter resumes on its own executor.
//
// The releasing thread never touches a loop that is going away: a waiter's signal lives in the
// waiter's own frame, and the releaser reaches it only while the waiter's loop has not begun to
// shut down (LoopLife below), so a waiter left behind on an io_context that its owner destroys
// is dropped with that loop instead of being handed a wake-up on freed memory.

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "common/asio.h"
#include "common/context.h"

namespace vantorel::singleflight {

// Whether an execution context still runs its handlers: cleared, under its lock, when the context
// begins to shut down. Its service is made after the context's channel service, so it is shut
// down first: a thread that holds the lock and sees the context alive may still post to it.
class LoopLife {
 public:
  struct State {
    std::mutex mu;
    bool alive = true;
  };
  // The state of the context ex runs on.
  static std::shared_ptr<State> Of(const asio::any_io_executor& ex);
};

class Latch {
 public:
  // true once released; false when the waiting coroutine was cancelled first.
  Task<bool> Wait() { return Wait(Context::Background()); }

  // As Wait, and false as soon as ctx ends. The end of ctx wakes this waiter's own signal: no
  // second task or timer races the release.
  Task<bool> Wait(Context ctx) {
    auto ex = co_await asio::this_coro::executor;
    Signal signal(ex, 1);
    {
      std::lock_guard lk(mu_);
      if (released_) co_return true;
      waiters_.push_back({&signal, LoopLife::Of(ex)});
    }
    // The signal leaves the list with its waiter: also when the waiting task is torn down with
    // its loop.
    Unregister un{this, &signal};
    // Made after `un`, so stopped first: a callback running on another thread is waited for
    // while the signal still exists.
    auto reg = ctx.OnCancel([this, &signal](const Error&) { wake(&signal); });
    co_await signal.async_receive(kUseTuple);
    co_return Released();
  }

  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    // Under the latch's lock no waiter can leave (and free its signal), and under the loop's
    // lock its loop cannot begin to shut down. The channel posts its completion, so nothing
    // runs here.
    for (auto& w : waiters_) notify(w);
    waiters_.clear();
  }

  bool Released() const {
    std::lock_guard lk(mu_);
    return released_;
  }

 private:
  using Signal = asio::experimental::concurrent_channel<void(error_code)>;
  struct Waiter {
    Signal* signal;
    std::shared_ptr<LoopLife::State> loop;
  };
  struct Unregister {
    Latch* latch;
    Signal* signal;
    ~Unregister() {
      std::lock_guard lk(latch->mu_);
      std::erase_if(latch->waiters_, [this](const Waiter& w) { return w.signal == signal; });
    }
  };
  // Under the latch's lock: wakes the waiter unless its loop has begun to shut down.
  static void notify(const Waiter& w) {
    std::lock_guard life(w.loop->mu);
    if (w.loop->alive) w.signal->try_send(error_code{});
  }
  // Wakes one waiter that is still listed, as Release does.
  void wake(Signal* signal) {
    std::lock_guard lk(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [signal](const Waiter& w) { return w.signal == signal; });
    if (it != waiters_.end()) notify(*it);
  }

  mutable std::mutex mu_;
  bool released_ = false;
  std::vector<Waiter> waiters_;
};

}  // namespace vantorel::singleflight
