#pragma once
// Which local program owns a connection that entered the engine: from the connection's network
// and source address and port (the application's end of the socket) to the owner's user id and
// executable path. Linux reads the kernel's socket tables through sock_diag and the process table
// through /proc; macOS reads the pcblist tables through sysctl. Both block: callers run them on
// the blocking pool.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/netip.h"

namespace vantorel::process {

const Error& ErrInvalidNetwork();      // "invalid network"
const Error& ErrNotFound();            // "process not found"
const Error& ErrPlatformNotSupport();  // "not support on this platform"

struct Owner {
  uint32_t Uid = 0;
  std::string Path;
};

// network is "tcp" or "udp"; anything else fails with ErrInvalidNetwork. A UDP socket bound to
// the unspecified address on the port answers when no socket holds the exact address.
Result<Owner> FindProcessName(std::string_view network, const IPAddr& ip, uint16_t port);

// No package-name hook exists on desktop systems: always ErrPlatformNotSupport.
Result<std::string> FindPackageName();

// ---- macOS pcblist records, parsed portably so they are tested everywhere ----

// Record size of the pcblist tables for a kernel release text ("21.6.0"): 384 bytes below major
// release 22, else 408; TCP records are 208 bytes longer. A text that does not parse counts as 0.
size_t DarwinRecordSize(std::string_view osRelease, bool tcp);

// Walks a pcblist table (24-byte header, then fixed-size records) for the socket bound to ip and
// port and returns the process id of its last user; for UDP a socket bound to the unspecified
// address of ip's family is the fallback, resolved through pathOf (an empty path is no fallback).
// pathOf turns a process id into its executable path.
Result<Owner> FindInDarwinTable(std::string_view table, size_t recordSize, bool udp, const IPAddr& ip, uint16_t port,
                                const std::function<Result<std::string>(uint32_t pid)>& pathOf);

// ---- Linux sock_diag answers, parsed portably for the same reason ----

struct DiagSocket {
  IPAddr Src;
  uint16_t SrcPort = 0;
  uint32_t Uid = 0;
  uint64_t Inode = 0;
};

// The live socket (one with an inode) among a sock_diag dump's records that holds ip and port; for
// UDP the unspecified address of the same family is the fallback. Null when none does.
const DiagSocket* PickDiagSocket(const std::vector<DiagSocket>& sockets, bool udp, const IPAddr& ip, uint16_t port);

}  // namespace vantorel::process
