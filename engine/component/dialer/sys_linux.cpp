#ifdef __linux__

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "component/dialer/sys.h"

#ifndef IPPROTO_MPTCP
// Lets the code build against older system headers; the running kernel still decides whether the
// socket call succeeds.
#define IPPROTO_MPTCP 262
#endif
#ifndef TCP_FASTOPEN_CONNECT
#define TCP_FASTOPEN_CONNECT 30
#endif

namespace vantorel::dialer::sys {
namespace {

Result<void> setInt(int fd, int level, int opt, int value) {
  if (::setsockopt(fd, level, opt, &value, sizeof(value)) != 0) {
    return Fail(std::error_code(errno, std::system_category()));
  }
  return {};
}

}  // namespace

bool MarkSupported() { return true; }

Result<void> SetMark(int fd, int mark) { return setInt(fd, SOL_SOCKET, SO_MARK, mark); }

int OpenMultipathTCP(int family) { return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_MPTCP); }

Result<void> EnableFastOpenConnect(int fd) { return setInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1); }

bool FastOpenConnectEnabled(int fd) {
  int v = 0;
  socklen_t len = sizeof(v);
  return ::getsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &v, &len) == 0 && v != 0;
}

}  // namespace vantorel::dialer::sys

#endif  // __linux__
