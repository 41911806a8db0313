/*
 * Prepares dial and listen configurations so that their sockets leave through a chosen interface
 * and carry a routing mark. Binding by interface and marking are added as control steps, chained
 * by appendControl and run on each socket's descriptor in the order they were added; the first
 * error ends the chain. The fallback functions work earlier and differently: they add no step but
 * replace the local address with one of the interface's own, keeping the port.
 */
#include "component/dialer/bind.h"

#include <mutex>

#include "common/log/log.h"
#include "common/sockopt/sockopt.h"
#include "component/dialer/dialer.h"
#include "component/dialer/sys.h"

namespace vantorel::dialer {
namespace {

// Runs the configuration's control step (the context-aware one if present, else the plain one),
// then step.
void appendControl(SocketDialer& d, ControlFunc step) {
  ControlContextFunc prev = d.ControlContext;
  // A plain Control is wrapped only while ControlContext is empty. Later calls find the wrapper
  // there and chain onto it, so the plain step enters the chain once.
  if (!prev && d.Control) {
    prev = [plain = d.Control](const Context&, std::string_view network, std::string_view address, int fd) {
      return plain(network, address, fd);
    };
  }
  // Both steps are captured by value, so the configuration can be copied or moved and still carry
  // its whole chain.
  d.ControlContext = [prev = std::move(prev), step = std::move(step)](const Context& ctx, std::string_view network,
                                                                      std::string_view address,
                                                                      int fd) -> Result<void> {
    if (prev) {
      if (auto r = prev(ctx, network, address, fd); !r) return r;
    }
    return step(network, address, fd);
  };
}

void appendControl(ListenConfig& lc, ControlFunc step) {
  lc.Control = [prev = lc.Control, step = std::move(step)](std::string_view network, std::string_view address,
                                                           int fd) -> Result<void> {
    if (prev) {
      if (auto r = prev(network, address, fd); !r) return r;
    }
    return step(network, address, fd);
  };
}

}  // namespace

bool isGlobalUnicast(const IPAddr& addr) {
  IPAddr ip = addr.Unmap();
  if (!ip.IsValid() || ip.IsUnspecified() || ip.IsLoopback()) return false;
  const auto& b = ip.Bytes();
  if (ip.Is4()) {
    if (b[0] >= 224 && b[0] <= 239) return false;                                // multicast
    if (b[0] == 169 && b[1] == 254) return false;                                // link-local
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;  // broadcast
    return true;
  }
  if (b[0] == 0xff) return false;                           // multicast
  // The mask keeps the top two bits of the second byte, giving fe80::/10: febf:: matches (0xbf &
  // 0xc0 is 0x80), fec0:: does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  return true;
}

Result<void> bindControl(const iface::Interface& ifc, std::string_view network, std::string_view address, int fd) {
  // Text that does not parse as an address and port falls through and is bound.
  if (auto ap = AddrPort::Parse(address); ap && !isGlobalUnicast(ap->addr)) return {};
  // A network without the suffix 6, such as plain "tcp", is bound as IPv4.
  bool ipv6 = network == "ip6" || network == "tcp6" || network == "udp6";
  return sockopt::BindToInterface(fd, ipv6, ifc.Index, ifc.Name);
}

Result<void> bindIfaceToDialer(const std::string& ifaceName, SocketDialer& d) {
  // Resolved now, not when the socket opens: an unknown name fails before a socket exists, and the
  // step keeps using the interface found here.
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) return Fail(ifc.error());
  appendControl(d, [ifc = *ifc](std::string_view network, std::string_view address, int fd) {
    return bindControl(*ifc, network, address, fd);
  });
  return {};
}

Result<void> bindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc) {
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) return Fail(ifc.error());
  appendControl(lc, [ifc = *ifc](std::string_view network, std::string_view address, int fd) {
    return bindControl(*ifc, network, address, fd);
  });
  return {};
}

Result<AddrPort> LookupLocalAddrFromIfaceName(const std::string& ifaceName, std::string_view network,
                                              const IPAddr& destination, uint16_t port) {
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) return Fail(ifc.error());
  bool v6;
  if (network == "tcp4" || network == "udp4") {
    v6 = false;
  } else if (network == "tcp6" || network == "udp6") {
    v6 = true;
  } else if (network == "tcp" || network == "udp") {
    // A plain network follows the destination's family after unmapping. Without a valid
    // destination it means IPv4.
    v6 = destination.IsValid() && !destination.Unmap().Is4();
  } else {
    return Fail(iface::ErrAddrNotFound());
  }
  auto prefix = v6 ? (*ifc)->PickIPv6Addr(destination) : (*ifc)->PickIPv4Addr(destination);
  if (!prefix) return Fail(prefix.error());
  return AddrPort{prefix->addr, port};
}

Result<void> fallbackBindIfaceToDialer(const std::string& ifaceName, SocketDialer& d, std::string_view network,
                                       const IPAddr& destination) {
  // Success without a change: a loopback or link-local destination keeps whatever LocalAddr was
  // set.
  if (!isGlobalUnicast(destination)) return {};
  // A port the configuration already asked for survives the change of address; 0 lets the system
  // choose.
  uint16_t port = d.LocalAddr ? d.LocalAddr->port : 0;
  auto local = LookupLocalAddrFromIfaceName(ifaceName, network, destination, port);
  if (!local) return Fail(local.error());
  d.LocalAddr = *local;
  return {};
}

Result<void> fallbackBindIfaceToListenConfig(const std::string& ifaceName, std::string_view network,
                                             std::string& address) {
  std::string port = "0";
  if (!address.empty()) {
    std::string err;
    auto hp = SplitHostPort(address, &err);
    if (!hp) return Fail(Error::New(err));
    port = hp->port;
  }
  int p = 0;
  try {
    p = std::stoi(port);
  } catch (const std::exception&) {
    return Fail(Errorf("invalid port %s", port));
  }
  // The check must precede the cast to 16 bits, where 65536 would turn into 0.
  if (p < 0 || p > 65535) return Fail(Errorf("invalid port %s", port));
  auto local = LookupLocalAddrFromIfaceName(ifaceName, network, IPAddr(), static_cast<uint16_t>(p));
  if (!local) return Fail(local.error());
  address = local->String();
  return {};
}

void printMarkWarn() {
  // One flag serves dialers and listeners alike, so the warning appears once per process, even
  // with concurrent callers.
  static std::once_flag once;
  std::call_once(once, [] { log::Warnln("Routing mark on socket is not supported on current platform"); });
}

void bindMarkToDialer(int mark, SocketDialer& d) {
  if (mark == 0) return;
  if (!sys::MarkSupported()) {
    printMarkWarn();
    return;
  }
  appendControl(d, [mark](std::string_view, std::string_view, int fd) { return sys::SetMark(fd, mark); });
}

void bindMarkToListenConfig(int mark, ListenConfig& lc) {
  if (mark == 0) return;
  if (!sys::MarkSupported()) {
    printMarkWarn();
    return;
  }
  appendControl(lc, [mark](std::string_view, std::string_view, int fd) { return sys::SetMark(fd, mark); });
}

}  // namespace vantorel::dialer
