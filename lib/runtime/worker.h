#pragma once
// Work that must not hold up the UI thread (decoding a large reply): runs fn on a short-lived
// thread of its own and hands its result, or its failure, back to the UI thread. fn gets only what
// it captured (copies); it must not touch the app's objects.
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include "runtime/async.h"
#include "runtime/completer.h"

namespace vantorel::app {

namespace detail {
// Runs job on a new thread; the closure job returns is run on the UI thread afterwards.
void startWorker(std::function<std::function<void()>()> job);
}  // namespace detail

// Not a coroutine itself: fn moves straight into the worker's job.
template <class F>
Task<std::invoke_result_t<F>> runOnWorker(F fn) {
  using T = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<T>, "runOnWorker: the work returns its result");
  Completer<T> done;
  detail::startWorker([fn = std::move(fn), done]() mutable -> std::function<void()> {
    try {
      auto value = std::make_shared<T>(fn());
      return [done, value]() mutable { done.complete(std::move(*value)); };
    } catch (...) {
      return [done, e = std::current_exception()]() mutable { done.fail(e); };
    }
  });
  return done.future();
}

}  // namespace vantorel::app
