#pragma once
// Coroutines on the Qt loop (QCoro tasks start at once and run on the UI thread) and the few ways
// the app combines them: fire and forget, time-outs, and runners that keep work in order.
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

#include "runtime/clock.h"
#include "runtime/completer.h"

namespace vantorel::app {

template <class T = void>
using Task = QCoro::Task<T>;

// The text of a caught error (an exception's what(), or a generic text).
std::string errorText(std::exception_ptr e);

// Prints "uncaught error: <what>: <error>" on the console; the app goes on.
void reportUncaught(const std::string& what, std::exception_ptr e);

// Runs a task without waiting for it. Its failure is printed as an uncaught error; never
// terminates the process.
void spawn(Task<> task, std::string what = "task");

template <class T>
void spawn(Task<T> task, std::string what = "task") {
  spawn([](Task<T> t) -> Task<> { co_await t; }(std::move(task)), std::move(what));
}

// The task's result, or nothing when timeout passes first. The task itself runs on (tasks cannot
// be stopped from outside); a late result or failure is dropped.
template <class T>
Task<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> withTimeout(
    Task<T> task, std::chrono::milliseconds timeout) {
  using V = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  Completer<std::optional<V>> done;
  [](Task<T> t, Completer<std::optional<V>> c) -> Task<> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await t;
        c.complete(V{});
      } else {
        c.complete(co_await t);
      }
    } catch (...) {
      c.fail(std::current_exception());
    }
  }(std::move(task), done);
  auto timer = clock().singleShot(timeout, [done]() mutable { done.complete(std::nullopt); });
  auto result = co_await done;
  timer->cancel();
  co_return result;
}

// The task's result, or fallback when timeout passes first.
template <class T>
Task<T> withTimeout(Task<T> task, std::chrono::milliseconds timeout, T fallback) {
  auto r = co_await withTimeout(std::move(task), timeout);
  co_return r ? std::move(*r) : std::move(fallback);
}

// Runs work one after another in the order asked for (FIFO): each run starts when the one before
// has ended, whether it succeeded or failed. A run's failure reaches its own caller only.
class SerialRunner {
 public:
  template <class F>
  auto run(F work) -> Task<typename std::invoke_result_t<F>::value_type> {
    Signal before = tail_;
    Signal mine;
    tail_ = mine;
    co_await before;
    struct Release {
      Signal s;
      ~Release() { s.complete({}); }
    } release{mine};
    co_return co_await work();
  }
  bool idle() const { return tail_.isCompleted(); }

 private:
  Signal tail_ = [] {
    Signal s;
    s.complete({});
    return s;
  }();
};

// Runs work so that runs never overlap and only the latest request matters: a request that
// arrives while a run is working waits for it and replaces any other request still waiting (the
// replaced one never runs). Each caller's task ends when the run that covers its request has
// ended. Failures are printed as uncaught errors, not handed to the callers.
class LatestWinsRunner {
 public:
  Task<> run(std::function<Task<>()> work);
  bool running() const { return running_; }

 private:
  bool running_ = false;
  std::function<Task<>()> pending_;
  std::vector<Signal> pendingWaiters_;
};

}  // namespace vantorel::app
