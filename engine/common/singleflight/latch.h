#pragma once
// A completion latch for coroutines: released once, awaited by any number of coroutines on any
// executors; each waiter resumes on its own executor.

#include <memory>
#include <mutex>
#include <vector>

#include "common/asio.h"

namespace vantorel::singleflight {

class Latch {
 public:
  // true once released; false when the waiting coroutine was cancelled first.
  Task<bool> Wait() {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Signal> s;
    {
      std::lock_guard lk(mu_);
      if (!released_) {
        s = std::make_shared<Signal>(ex, 1);
        waiters_.push_back(s);
      }
    }
    if (!s) co_return true;
    // The signal belongs to the waiter's executor: it leaves the list with its waiter, also when
    // the waiting task is torn down with its io_context.
    Unregister un{this, s.get()};
    auto [ec] = co_await s->async_receive(kUseTuple);
    co_return !ec || Released();
  }

  void Release() {
    std::vector<std::shared_ptr<Signal>> wake;
    {
      std::lock_guard lk(mu_);
      released_ = true;
      wake.swap(waiters_);
    }
    for (auto& s : wake) s->try_send(error_code{});
  }

  bool Released() const {
    std::lock_guard lk(mu_);
    return released_;
  }

 private:
  using Signal = asio::experimental::concurrent_channel<void(error_code)>;
  struct Unregister {
    Latch* latch;
    Signal* signal;
    ~Unregister() {
      std::lock_guard lk(latch->mu_);
      std::erase_if(latch->waiters_, [this](const auto& w) { return w.get() == signal; });
    }
  };
  mutable std::mutex mu_;
  bool released_ = false;
  std::vector<std::shared_ptr<Signal>> waiters_;
};

}  // namespace vantorel::singleflight
