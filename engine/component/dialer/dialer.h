#pragma once
// The system dialer: opens every socket the engine sends straight to the network. It resolves
// host names through the engine's resolver, binds sockets to the chosen interface, applies
// keep-alive, routing mark, multipath TCP and TCP Fast Open, and races the resolved addresses:
// the two families against each other (a preference and a 300 ms fallback tick) and, with
// `tcp-concurrent` on, every address of a family at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.h"
#include "common/atomic/value.h"
#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/netip.h"
#include "component/dialer/socket.h"
#include "component/resolver/resolver.h"
#include "constant/adapters.h"

namespace vantorel::dialer {

// Sentinels.
const Error& ErrNoIPAddress();          // "no ip address"
const Error& ErrInvalidNetworkStack();  // "invalided network stack"

// Finds the interface to send towards an address; "" when it has none.
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  // The interface name for traffic to addr, or "".
  virtual std::string FindInterfaceName(const IPAddr& addr) = 0;
};
using InterfaceFinderPtr = std::shared_ptr<InterfaceFinder>;

// The option record of one dial; all zero by default.
struct DialOptions {
  // The interface to bind to; empty: the process-wide name, then the interface finder.
  std::string InterfaceName;
  // Bind by the interface's own address instead of by index (no option sets it).
  bool FallbackBind = false;
  // Packet listeners only: address and port reuse.
  bool AddrReuse = false;
  // Zero: the process-wide mark.
  int RoutingMark = 0;
  // 4 or 6 restricts the dial to that IP version.
  int Network = 0;
  // 4 or 6: the preferred version when both families are raced; 0 none.
  int Prefer = 0;
  bool TFO = false;
  bool MPTCP = false;
  // Null: the resolver for proxy-server host names.
  resolver::ResolverPtr Resolver;
  // Null: a fresh socket-layer configuration. A SocketDialer is taken as the base configuration;
  // any other NetDialer dials by itself.
  NetDialerPtr NetDialer;
};

// Edits an option record; options apply in order, a later one overriding an earlier one.
using Option = std::function<void(DialOptions&)>;

Option WithInterface(std::string name);
Option WithRoutingMark(int mark);
// IPv4 only when true, IPv6 only when false.
Option WithOnlySingleStack(bool isIPv4);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithTFO(bool tfo);
Option WithMPTCP(bool mptcp);
Option WithResolver(resolver::ResolverPtr r);
Option WithNetDialer(NetDialerPtr d);
Option WithAddrReuse(bool reuse);
// Replaces the whole record with a copy of opt.
Option WithOption(DialOptions opt);
Option WithOptions(std::vector<Option> options);

// Process-wide settings, read once by each dial where it needs them.
void SetTcpConcurrent(bool concurrent);
bool GetTcpConcurrent();
// The `interface-name` setting ("" none).
atomic::TypedValue<std::string>& GlobalInterfaceName();
// The `routing-mark` setting (0 none).
std::atomic<int32_t>& GlobalRoutingMark();
// Installed by the TUN inbound while it detects the default interface itself.
atomic::TypedValue<InterfaceFinderPtr>& GlobalInterfaceFinder();

// Connects to address ("host:port") over network ("tcp", "tcp4", "tcp6", "udp", "udp4", "udp6").
// A UDP dial gives a connected socket used as a stream to its peer.
Task<Result<net::ConnPtr>> DialContext(const Context& ctx, std::string network, std::string address,
                                       std::vector<Option> options = {});
// An unconnected packet socket on the local address; rAddrPort (may be the zero value) is the
// peer it will talk to, which decides the interface.
Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, std::string network, std::string address,
                                              AddrPort rAddrPort, std::vector<Option> options = {});

// A control step for the ICMP sockets of the TUN inbound: binds to the interface chosen for
// destination and applies the routing mark.
ControlFunc ICMPControl(IPAddr destination);

// A dialer holding one option record, for outbounds that keep their dial settings.
class Dialer final : public constant::Dialer {
 public:
  Dialer() = default;
  explicit Dialer(DialOptions opt) : Opt(std::move(opt)) {}

  Task<Result<net::ConnPtr>> DialContext(const Context& ctx, std::string network, std::string address) override;
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, std::string network, std::string address,
                                                AddrPort rAddrPort) override;

  DialOptions Opt;
};

Dialer NewDialer(std::vector<Option> options);

// The local address (with port) of interface ifaceName to use towards destination over network,
// for binding by local address; "addr not found" for networks other than TCP and UDP.
Result<AddrPort> LookupLocalAddrFromIfaceName(const std::string& ifaceName, std::string_view network,
                                              const IPAddr& destination, uint16_t port);

}  // namespace vantorel::dialer
