#include "runtime/worker.h"

#include <QCoreApplication>
#include <QThread>

namespace vantorel::app::detail {

void startWorker(std::function<std::function<void()>()> job) {
  // The result goes back through the application object's queue, so it lands on the UI thread
  // whichever thread finishes first.
  QObject* home = QCoreApplication::instance();
  auto* thread = QThread::create([job = std::move(job), home]() mutable {
    auto back = job();
    QMetaObject::invokeMethod(home, std::move(back), Qt::QueuedConnection);
  });
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  thread->start();
}

}  // namespace vantorel::app::detail
