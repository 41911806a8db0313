/*
 * Keeps the Qt event loop turning inside a test body, polling until a condition holds or a span of
 * time is over.
 */
#include "testing/loop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace vantorel::app::testing {

bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    // A last look, since pred may have turned true after the loop's test.
    if (t.elapsed() >= timeout.count()) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents();
    if (!pred()) QThread::usleep(500);
  }
  return true;
}

void runFor(std::chrono::milliseconds d) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < d.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::usleep(500);
  }
}

}  // namespace vantorel::app::testing
