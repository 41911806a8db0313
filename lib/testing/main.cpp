// GoogleTest on a Qt event loop: tests of the app run coroutines, timers and sockets of Qt.
#include <QCoreApplication>
#include <QEvent>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  QCoreApplication app(argc, argv);
  const int result = RUN_ALL_TESTS();
  // Objects handed to deleteLater() in the last test (jobs, sockets) are deleted before the leak
  // check at exit, as a running app's loop would delete them.
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return result;
}
