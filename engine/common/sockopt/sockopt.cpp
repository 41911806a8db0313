/*
 * Sets reuse options on native descriptors and leaves interface binding to the platform layer,
 * returning failures as Result values.
 */
#include "common/sockopt/sockopt.h"

#include <sys/socket.h>

#include <cerrno>

#include "common/platform/socket.h"

namespace vantorel::sockopt {
namespace {

Result<void> setOne(int fd, int opt) {
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, opt, &one, sizeof(one)) != 0) {
    // errno is captured here, so the second setOne call in ReuseControl cannot overwrite the first
    // one's error.
    return Fail(std::error_code(errno, std::system_category()));
  }
  return {};
}

}  // namespace

Result<void> ReuseControl(int fd) {
  auto addr = setOne(fd, SO_REUSEADDR);
  auto port = setOne(fd, SO_REUSEPORT);
  if (!addr) return addr;
  return port;
}

Result<void> RawConnReuseaddr(int fd) { return ReuseControl(fd); }

Result<void> UDPReuseaddr(const net::PacketConn& conn) {
  int fd = conn.NativeHandle();
  // Descriptor 0 still goes on to setsockopt; only negative values, such as -1, are skipped.
  if (fd < 0) return {};
  return RawConnReuseaddr(fd);
}

Result<void> BindToInterface(int fd, bool ipv6, int ifIndex, const std::string& ifName) {
  return platform::BindToInterface(fd, ipv6, ifIndex, ifName);
}

}  // namespace vantorel::sockopt
