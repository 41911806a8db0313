#pragma once
// Socket options whose names and numbers differ between operating systems. Everything takes a
// native descriptor, so callers can use it on an Asio socket's native_handle() between creation
// and connect/bind. One implementation per platform (socket_linux.cpp, socket_darwin.cpp).

#include <string>

#include "common/error.h"

namespace vantorel::platform {

// Switches TCP keep-alive (SO_KEEPALIVE) on or off.
Result<void> SetKeepAlive(int fd, bool on);
// Sets the probe timing: idle seconds before the first probe, seconds between probes, and the
// number of unanswered probes. A value below 1 leaves that setting unchanged.
Result<void> SetKeepAliveParams(int fd, int idleSeconds, int intervalSeconds, int count);

struct KeepAliveState {
  bool on = false;
  int idleSeconds = 0;
  int intervalSeconds = 0;
  int count = 0;
};
// The keep-alive settings the socket currently has.
Result<KeepAliveState> ReadKeepAlive(int fd);

// Makes the socket send through one interface. `ipv6` picks the IPv6 option where the system has
// one per family; `ifIndex` and `ifName` name the same interface (systems bind by one or the other).
Result<void> BindToInterface(int fd, bool ipv6, int ifIndex, const std::string& ifName);

}  // namespace vantorel::platform
