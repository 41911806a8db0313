#pragma once
// Address and port reuse on sockets, and binding a socket to one interface. All of it works on
// native descriptors so it can run between socket creation and bind/connect.

#include <string>

#include "common/error.h"
#include "common/net/conn.h"

namespace vantorel::sockopt {

// Sets SO_REUSEADDR and then SO_REUSEPORT to 1. Both are attempted; the first failure is returned.
Result<void> ReuseControl(int fd);

// The control step that packet listeners install for address reuse.
Result<void> RawConnReuseaddr(int fd);

// Turns on reuse for a packet connection that has a socket of its own; one without a native
// descriptor is left alone and is not an error.
Result<void> UDPReuseaddr(const net::PacketConn& conn);

// Makes the socket send through the interface (index and name name the same interface). `ipv6`
// selects the IPv6 flavour of the option where the system distinguishes families.
Result<void> BindToInterface(int fd, bool ipv6, int ifIndex, const std::string& ifName);

}  // namespace vantorel::sockopt
