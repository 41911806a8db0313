/*
 * Implements the socket options with the macOS constants. Each public function goes through setInt
 * or getInt, which turn a failed system call into an error carrying errno. The descriptor is only
 * borrowed and is never closed here.
 */
#ifdef __APPLE__

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/platform/socket.h"

namespace vantorel::platform {
namespace {

// Must be called right after the failing call, before anything else can overwrite errno.
std::error_code lastError() { return std::error_code(errno, std::system_category()); }

Result<void> setInt(int fd, int level, int opt, int value) {
  if (setsockopt(fd, level, opt, &value, sizeof(value)) != 0) return Fail(lastError());
  return {};
}

Result<int> getInt(int fd, int level, int opt) {
  int v = 0;
  socklen_t len = sizeof(v);
  if (getsockopt(fd, level, opt, &v, &len) != 0) return Fail(lastError());
  return v;
}

}  // namespace

Result<void> SetKeepAlive(int fd, bool on) { return setInt(fd, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0); }

// The options are set one after another and the first failure returns, so settings applied before
// it stay in force. With 30, 0, 3 the idle time and the count change and the interval is left
// alone.
Result<void> SetKeepAliveParams(int fd, int idleSeconds, int intervalSeconds, int count) {
  // The idle time is TCP_KEEPALIVE here.
  if (idleSeconds > 0) {
    if (auto r = setInt(fd, IPPROTO_TCP, TCP_KEEPALIVE, idleSeconds); !r) return r;
  }
  if (intervalSeconds > 0) {
    if (auto r = setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds); !r) return r;
  }
  if (count > 0) {
    if (auto r = setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, count); !r) return r;
  }
  return {};
}

// Gives all four values or an error, never a partly filled state.
Result<KeepAliveState> ReadKeepAlive(int fd) {
  KeepAliveState s;
  auto on = getInt(fd, SOL_SOCKET, SO_KEEPALIVE);
  if (!on) return Fail(on.error());
  s.on = *on != 0;
  auto idle = getInt(fd, IPPROTO_TCP, TCP_KEEPALIVE);
  if (!idle) return Fail(idle.error());
  auto intvl = getInt(fd, IPPROTO_TCP, TCP_KEEPINTVL);
  if (!intvl) return Fail(intvl.error());
  auto cnt = getInt(fd, IPPROTO_TCP, TCP_KEEPCNT);
  if (!cnt) return Fail(cnt.error());
  s.idleSeconds = *idle;
  s.intervalSeconds = *intvl;
  s.count = *cnt;
  return s;
}

// The name is ignored because these options take an index; the caller must pick ipv6 to match the
// socket's family.
Result<void> BindToInterface(int fd, bool ipv6, int ifIndex, const std::string&) {
  // Binding is by interface index, one option per address family.
  if (ipv6) return setInt(fd, IPPROTO_IPV6, IPV6_BOUND_IF, ifIndex);
  return setInt(fd, IPPROTO_IP, IP_BOUND_IF, ifIndex);
}

}  // namespace vantorel::platform

#endif  // __APPLE__
