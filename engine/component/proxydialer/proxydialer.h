#pragma once
// Dialers that open connections through an outbound adapter instead of the system socket layer,
// so anything that takes a dialer can be chained behind a proxy; and the slow-down dialer that
// paces a dialer whose endpoint keeps failing.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/netip.h"
#include "component/slowdown/slowdown.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"

namespace vantorel::proxydialer {

// The tunnel as a by-name dialer needs it: the engine's tunnel plus the current proxies.
class Tunnel : public constant::Tunnel {
 public:
  // The current map from proxy (or group) name to proxy.
  virtual std::map<std::string, constant::ProxyPtr> Proxies() = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// Files the connections of statistic dialers in the connection table. The statistics live above
// this layer and install these at start-up; until then connections are returned unwrapped.
struct Trackers {
  std::function<constant::ConnPtr(constant::ConnPtr, const constant::Metadata&)> TCP;
  std::function<constant::PacketConnPtr(constant::PacketConnPtr, const constant::Metadata&)> UDP;
};
void SetTrackers(Trackers t);

// Dials through one outbound adapter.
class ProxyDialer final : public constant::Dialer {
 public:
  ProxyDialer(constant::ProxyAdapterPtr proxy, bool statistic) : proxy_(std::move(proxy)), statistic_(statistic) {}

  // Streams through the adapter; a "udp" network gives the adapter's packet connection fixed to
  // the destination (a name is resolved by the packet connection).
  Task<Result<net::ConnPtr>> DialContext(const Context& ctx, std::string network, std::string address) override;
  // UDP networks only; the local address is ignored.
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, std::string network, std::string address,
                                                AddrPort rAddrPort) override;

 private:
  Task<Result<constant::PacketConnPtr>> listenPacket(const Context& ctx, constant::Metadata& metadata);

  constant::ProxyAdapterPtr proxy_;
  bool statistic_;
};

// Dials through the proxy of a name, looked up in the tunnel's current proxies at every call.
class ByNameProxyDialer final : public constant::Dialer {
 public:
  ByNameProxyDialer(std::string proxyName, constant::TunnelPtr tunnel)
      : proxyName_(std::move(proxyName)), tunnel_(std::move(tunnel)) {}

  Task<Result<net::ConnPtr>> DialContext(const Context& ctx, std::string network, std::string address) override;
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, std::string network, std::string address,
                                                AddrPort rAddrPort) override;

 private:
  Result<std::shared_ptr<ProxyDialer>> proxyDialer() const;

  std::string proxyName_;
  constant::TunnelPtr tunnel_;
};

std::shared_ptr<ProxyDialer> New(constant::ProxyAdapterPtr proxy, bool statistic);
std::shared_ptr<ByNameProxyDialer> NewByName(std::string proxyName, constant::TunnelPtr tunnel);

// The dialer shape of the protocol packages: destinations are an IP address or a name, with a port.
class ProtocolDialer {
 public:
  virtual ~ProtocolDialer() = default;
  // A stream to destination.
  virtual Task<Result<net::ConnPtr>> DialContext(const Context& ctx, std::string network, NetAddr destination) = 0;
  // A packet connection for talking to destination.
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, NetAddr destination) = 0;
};
using ProtocolDialerPtr = std::shared_ptr<ProtocolDialer>;

// Adapts an engine dialer to the protocol packages.
ProtocolDialerPtr NewProtocolDialer(constant::DialerPtr d);

// A dialer paced by a SlowDown: after more than ten consecutive failures each call first waits
// the next back-off delay.
class SlowDownDialer final : public constant::Dialer {
 public:
  SlowDownDialer(constant::DialerPtr d, std::shared_ptr<slowdown::SlowDown> s)
      : dialer_(std::move(d)), Slowdown(std::move(s)) {}

  Task<Result<net::ConnPtr>> DialContext(const Context& ctx, std::string network, std::string address) override;
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, std::string network, std::string address,
                                                AddrPort rAddrPort) override;

 private:
  constant::DialerPtr dialer_;

 public:
  std::shared_ptr<slowdown::SlowDown> Slowdown;
};

// A SlowDownDialer over d with a SlowDown of slowdown::New().
std::shared_ptr<SlowDownDialer> NewSlowDownDialer(constant::DialerPtr d);

}  // namespace vantorel::proxydialer
