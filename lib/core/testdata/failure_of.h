#pragma once
// The failure of a task as text, "" when it succeeds: runTask cannot wait for a task that fails
// (QCoro's waitFor leaves its loop running), so the failure is caught inside.
#include <exception>
#include <string>

#include "runtime/async.h"
#include "testing/loop.h"

namespace vantorel::app::core {

template <class T>
std::string failureOf(Task<T> task) {
  return testing::runTask([](Task<T> t) -> Task<std::string> {
    try {
      co_await t;
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "";
  }(std::move(task)));
}

}  // namespace vantorel::app::core
