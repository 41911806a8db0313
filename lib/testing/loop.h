#pragma once
// Driving the Qt loop from a test body.
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <qcoro/qcorotask.h>

#include "../../tests/support/reserve.h"  // the app's tests have no include path to the source root

namespace vantorel::app::testing {

// Processes events until pred holds or timeout passes (real time); returns pred().
bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Processes events for d (real time).
void runFor(std::chrono::milliseconds d);

// A loopback port reserved for this process, free for TCP and UDP both when it was taken, below
// the ephemeral ports (tests/support/reserve.h says why). Inline, as the programs with a main of
// their own take nothing compiled in lib/testing/.
inline int freeLoopbackPort() {
  if (const int port = ::vantorel::testing::ReservePort()) return port;
  throw std::runtime_error("no loopback port is free for TCP and UDP");
}

// Runs the loop until task ends and returns its result (rethrows its failure). QCoro's waitFor
// never returns for a task that throws, so the failure is caught inside and rethrown here.
template <class T>
T runTask(QCoro::Task<T> task) {
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    QCoro::waitFor([](QCoro::Task<T> t, std::exception_ptr& e) -> QCoro::Task<> {
      try {
        co_await t;
      } catch (...) {
        e = std::current_exception();
      }
    }(std::move(task), error));
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> value;
    QCoro::waitFor([](QCoro::Task<T> t, std::optional<T>& v, std::exception_ptr& e) -> QCoro::Task<> {
      try {
        v.emplace(co_await t);
      } catch (...) {
        e = std::current_exception();
      }
    }(std::move(task), value, error));
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
}

// The failure of a task as text, "" when it succeeds.
template <class T>
std::string failureOf(QCoro::Task<T> task) {
  try {
    runTask(std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace vantorel::app::testing
