#pragma once
// Driving the Qt loop from a test body.
#include <chrono>
#include <functional>

#include <qcoro/qcorotask.h>

namespace vantorel::app::testing {

// Processes events until pred holds or timeout passes (real time); returns pred().
bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Processes events for d (real time).
void runFor(std::chrono::milliseconds d);

// Runs the loop until task ends and returns its result (rethrows its failure).
template <class T>
T runTask(QCoro::Task<T> task) {
  return QCoro::waitFor(std::move(task));
}

}  // namespace vantorel::app::testing
