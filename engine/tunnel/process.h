#pragma once
// The owning-process look-up the tunnel uses for process rules: the platform's own (sock_diag and
// /proc on Linux, the pcblist tables on macOS) unless another is installed, as tests do.

#include <cstdint>
#include <functional>
#include <string>

#include "common/asio.h"
#include "common/error.h"
#include "common/netip.h"

namespace vantorel::tunnel {

struct ProcessInfo {
  uint32_t Uid = 0;
  std::string Path;  // the executable's path
};

// (network "tcp" or "udp", source address, source port) -> the process owning that socket.
// Must not block its caller's thread (a blocking look-up goes through RunBlocking).
using ProcessFinder = std::function<Task<Result<ProcessInfo>>(std::string network, IPAddr ip, uint16_t port)>;

// Installs a look-up in place of the platform's (empty: the platform's again); read once per look-up.
void SetProcessFinder(ProcessFinder finder);

// Runs the installed look-up, else the platform's on the blocking pool.
Task<Result<ProcessInfo>> FindProcessName(std::string network, IPAddr ip, uint16_t port);

}  // namespace vantorel::tunnel
