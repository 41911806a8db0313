#pragma once
// The TUN inbound: brought up from the `tun` settings, it owns the device, the network stack,
// the network monitors and the connection handler, and tears all of them down on Close (also
// after a failed start, so New either returns a running inbound or leaves nothing behind).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"
#include "constant/tun.h"
#include "constant/tunnel.h"
#include "inbound/addition.h"
#include "listener/tun/device.h"
#include "listener/tun/handler.h"
#include "listener/tun/monitor.h"
#include "listener/tun/stack.h"

namespace vantorel::listener::tun {

inline constexpr const char* kDefaultInName = "DEFAULT-TUN";

// The `tun` settings as the inbound reads them.
struct Options {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack = constant::TUNStack::Gvisor;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  std::vector<iface::Prefix> Inet4Address, Inet6Address;
  uint32_t IPRoute2TableIndex = 0;
  uint32_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  uint32_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::vector<IPAddr> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<iface::Prefix> RouteAddress, Inet4RouteAddress, Inet6RouteAddress;
  std::vector<iface::Prefix> RouteExcludeAddress, Inet4RouteExcludeAddress, Inet6RouteExcludeAddress;
  std::vector<std::string> IncludeInterface, ExcludeInterface;
  std::vector<uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<std::string> IncludeMACAddress, ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;
  bool DisableICMPForwarding = false;
  int FileDescriptor = 0;
  bool RecvMsgX = true, SendMsgX = false;
};

struct Range {
  uint32_t Start = 0, End = 0;
  bool operator==(const Range&) const = default;
};
// "start:end" with decimal or prefixed ("0x", "0o", "0b", leading 0) numbers.
Result<Range> ParseRange(std::string_view text);
// A `dns-hijack` entry: scheme dropped, "any" read as 0.0.0.0.
Result<AddrPort> ParseHijackAddr(std::string_view text);

// The finder the dialer asks, with auto-detect-interface, for each outgoing socket's interface.
class cDialerInterfaceFinder;

class Listener {
 public:
  static Result<std::shared_ptr<Listener>> New(constant::TunnelPtr tunnel, vantorel::inbound::Additions additions,
                                               Options options);
  ~Listener();

  const std::string& Address() const { return addrStr_; }
  const Options& Config() const { return options_; }
  const std::string& Name() const { return tunName_; }
  void OnReload();
  Result<void> Close();

 private:
  std::atomic<bool> closed_{false};
  Options options_;
  std::shared_ptr<ListenerHandler> handler_;
  std::string tunName_;
  std::string addrStr_;
  std::unique_ptr<Device> tunIf_;
  StackPtr tunStack_;
  std::shared_ptr<NetworkUpdateMonitor> networkUpdateMonitor_;
  std::shared_ptr<DefaultInterfaceMonitor> defaultInterfaceMonitor_;
  std::shared_ptr<dialer::InterfaceFinder> cDialerInterfaceFinder_;
  std::vector<std::string> dnsServerIp_;
  // The routing mark this inbound installed for the dialer (0: none).
  int32_t routingMark_ = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace vantorel::listener::tun
