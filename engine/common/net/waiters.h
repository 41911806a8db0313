#pragma once
// Coroutines that wait for a change of state guarded by their owner's mutex, like a condition
// variable: a waiter registers under the lock, releases it and sleeps until NotifyAll or its
// wake-up time, then takes the lock again and re-checks the state. The wake-up is posted to the
// waiter's executor, which must run on one thread (the engine's I/O contexts do).

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/asio.h"
#include "common/error.h"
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

// Runs task on ex and resumes the caller, on its own executor, with the result; `keep` stays alive
// until then (the object whose member coroutine `task` is). Use it to hop to an object's executor:
// with g++ 12, co_await on co_spawn(ex, <function object>, use_awaitable) destroys the function
// object's captures twice, while co_spawn of an awaitable is sound.
template <class T>
Task<T> RunOn(asio::any_io_executor ex, [[maybe_unused]] std::shared_ptr<void> keep, Task<T> task) {
  co_return co_await asio::co_spawn(ex, std::move(task), asio::use_awaitable);
}

// As RunOn, for a task that may outlive the caller's context: when that context is destroyed
// first (a short-lived loop; the caller's frame goes with it), task still runs to its end on ex
// and its result is dropped. RunOn would resume the caller through the destroyed context. The
// caller's executor must run on one thread.
template <class T>
Task<T> RunOnOutlivingCaller(asio::any_io_executor ex, Task<T> task) {
  struct State {
    std::mutex mu;
    asio::any_io_executor caller;
    asio::steady_timer* wake = nullptr;  // null once the caller's frame is gone
    bool done = false;
    std::exception_ptr err;
    std::optional<T> value;
  };
  auto st = std::make_shared<State>();
  st->caller = co_await asio::this_coro::executor;
  asio::steady_timer wake(st->caller, asio::steady_timer::time_point::max());
  struct Forget {
    State* s;
    ~Forget() {
      std::lock_guard l(s->mu);
      s->wake = nullptr;
    }
  };
  {
    std::lock_guard l(st->mu);
    st->wake = &wake;
  }
  Forget forget{st.get()};
  // The completion runs on ex (a lambda has no executor of its own), never on the caller's.
  asio::co_spawn(ex, std::move(task), [st](std::exception_ptr e, T v) {
    std::lock_guard l(st->mu);
    st->done = true;
    st->err = e;
    if (!e) st->value.emplace(std::move(v));
    // While wake is set the caller's frame, and so its context, still exist.
    if (st->wake) {
      asio::post(st->caller, [st] {
        std::lock_guard l(st->mu);
        if (st->wake) st->wake->cancel();
      });
    }
  });
  for (;;) {
    {
      std::lock_guard l(st->mu);
      if (st->done) break;
    }
    (void)co_await wake.async_wait(kUseTuple);
  }
  if (st->err) std::rethrow_exception(st->err);
  co_return std::move(*st->value);
}

// ex's I/O context when ex is an io_context's own executor (work-tracking or not); null for a
// strand or any other executor.
asio::io_context* IoContextOf(const asio::any_io_executor& ex);

// True when the calling thread runs ex's I/O context (so ex's objects may be touched inline).
bool InThread(const asio::any_io_executor& ex);

// True when ex's I/O context has stopped: nothing posted to it runs (unless it is restarted).
bool Stopped(const asio::any_io_executor& ex);

// Runs fn on ex: inline when the caller is on ex's thread (the future is ready on return), else
// posted; the future is ready once fn has run. Several may be handed out before any is waited for.
std::future<void> RunThere(const asio::any_io_executor& ex, std::function<void()> fn);

// The longest RunAndWait waits for its function: a stopped runtime never runs it.
inline constexpr std::chrono::seconds kRunAndWaitLimit{5};

// Runs fn on ex and returns once it has run: inline when the caller is on ex's thread, else posted
// and waited for (at most kRunAndWaitLimit). Closing a listening socket this
// way frees its address before the caller binds the next listener to it.
// Returns false when the wait gave up: fn may still run later, so it must own or share whatever it
// touches (never capture the caller's locals by reference).
bool RunAndWait(const asio::any_io_executor& ex, std::function<void()> fn);

// Closes c on its own executor and waits for it (as RunAndWait). The result lives in shared
// storage: after a time-out the close may still run, and it must not write to this frame.
template <class C>
Result<void> CloseAndWait(const std::shared_ptr<C>& c) {
  auto r = std::make_shared<Result<void>>();
  if (!RunAndWait(c->Executor(), [r, c] { *r = c->Close(); })) {
    return Fail(Error::New("close did not run within 5 s: the socket's runtime is stopped or stuck"));
  }
  return *r;
}

}  // namespace vantorel::net
