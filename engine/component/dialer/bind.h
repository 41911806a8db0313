#pragma once
// Internal steps of the system dialer that put interface binding and routing marks into the
// socket layer's configurations.

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/netip.h"
#include "component/dialer/socket.h"
#include "component/iface/iface.h"

namespace vantorel::dialer {

// Global unicast: not unspecified, loopback, multicast, link-local or the IPv4 broadcast address
// (private and unique-local addresses count).
bool isGlobalUnicast(const IPAddr& ip);

// Binds the socket to the interface unless address parses as an address whose destination is not
// global unicast (LAN-local, loopback and link-local traffic is never bound).
Result<void> bindControl(const iface::Interface& ifc, std::string_view network, std::string_view address, int fd);

// Resolves the interface and chains a binding control step after the configuration's own.
Result<void> bindIfaceToDialer(const std::string& ifaceName, SocketDialer& d);
Result<void> bindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc);

// Binding by the interface's own address instead of its index.
Result<void> fallbackBindIfaceToDialer(const std::string& ifaceName, SocketDialer& d, std::string_view network,
                                       const IPAddr& destination);
Result<void> fallbackBindIfaceToListenConfig(const std::string& ifaceName, std::string_view network,
                                             std::string& address);

// A non-zero mark: set on the socket where the system supports marks, else a warning (once).
void bindMarkToDialer(int mark, SocketDialer& d);
void bindMarkToListenConfig(int mark, ListenConfig& lc);
void printMarkWarn();

}  // namespace vantorel::dialer
