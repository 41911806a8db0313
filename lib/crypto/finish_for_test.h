#pragma once
// Test helper: runs a task to its end on the Qt loop and hands back its result or rethrows its
// failure. (The shared runTask did not come back from a task that failed.)
#include <exception>
#include <optional>

#include "runtime/async.h"
#include "testing/loop.h"

namespace vantorel::app::crypto::testing {

template <class T>
T finish(Task<T> task) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  spawn([](Task<T> t, std::optional<T>& v, std::exception_ptr& e, bool& d) -> Task<> {
    try {
      v.emplace(co_await t);
    } catch (...) {
      e = std::current_exception();
    }
    d = true;
  }(std::move(task), value, error, done));
  if (!app::testing::runUntil([&] { return done; })) throw std::runtime_error("task did not end");
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

inline void finish(Task<> task) {
  finish([](Task<> t) -> Task<bool> {
    co_await t;
    co_return true;
  }(std::move(task)));
}

}  // namespace vantorel::app::crypto::testing
