#pragma once
// The failure of a task as text, "" when it succeeds.
#include <exception>
#include <string>

#include "runtime/async.h"
#include "testing/loop.h"

namespace vantorel::app::core {

template <class T>
std::string failureOf(Task<T> task) {
  try {
    testing::runTask(std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace vantorel::app::core
