#include "testing/loop.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QThread>
#include <stdexcept>

namespace vantorel::app::testing {

bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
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

namespace {

bool bindsLoopback(int type, int port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int freeLoopbackPort() {
  int low = 32768;
  QFile range("/proc/sys/net/ipv4/ip_local_port_range");
  if (range.open(QIODevice::ReadOnly)) {
    bool ok = false;
    const int v = QString::fromLatin1(range.readAll()).simplified().section(' ', 0, 0).toInt(&ok);
    if (ok && v > 10001) low = v;
  }
  for (int i = 0; i < 500; ++i) {
    const int port = QRandomGenerator::global()->bounded(10000, low);
    if (bindsLoopback(SOCK_STREAM, port) && bindsLoopback(SOCK_DGRAM, port)) return port;
  }
  throw std::runtime_error("no loopback port is free for TCP and UDP");
}

}  // namespace vantorel::app::testing
