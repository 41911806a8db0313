#pragma once
// The dialer through which the DNS client reaches its upstream servers: through one fixed
// outbound, through the proxy of a given name, through the rules (the name "RULES"), or directly,
// optionally bound to a network interface. Connections through an outbound are logged like any
// other and listed in the connection table without counting into the engine's traffic totals.

#include <memory>
#include <string>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "component/resolver/resolver.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "constant/rule.h"

namespace vantorel::tunnel {

// The proxy name that sends upstreams through the rules.
inline constexpr std::string_view kDNSDialerRules = "RULES";

// An outbound chosen by the rule walk and the rule that chose it (null when none did).
struct DNSDialerRoute {
  constant::ProxyPtr proxy;
  constant::RulePtr rule;
};

// What the DNS dialer needs of the tunnel.
class DNSDialerTunnel {
 public:
  virtual ~DNSDialerTunnel() = default;
  // Chooses the outbound for metadata by special proxy, mode and rules.
  virtual Task<Result<DNSDialerRoute>> ResolveMetadata(constant::Metadata& metadata) = 0;
  // The proxy (or group) of that name in the current proxies table; null when there is none.
  virtual constant::ProxyPtr FindProxy(const std::string& name) = 0;
  // The routing log line of a connection that was opened.
  virtual void LogMetadata(const constant::Metadata& metadata, const constant::Rule* rule,
                           const constant::Connection& conn) = 0;
  // The warning for a failed dial.
  virtual void LogMetadataErr(const constant::Metadata& metadata, const constant::Rule* rule,
                              const constant::ProxyAdapter& proxy, const Error& err) = 0;
};
using DNSDialerTunnelPtr = std::shared_ptr<DNSDialerTunnel>;

// The process-wide tunnel that dialers made without one of their own route through; none until
// the engine installs it.
void SetDNSDialerTunnel(DNSDialerTunnelPtr tunnel);
DNSDialerTunnelPtr CurrentDNSDialerTunnel();

class DNSDialer final {
 public:
  // r resolves upstream names where an address is needed; proxyAdapter (may be null) wins over
  // proxyName; tunnel null: the process-wide one, read at each call.
  DNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName,
            DNSDialerTunnelPtr tunnel = nullptr)
      : r_(std::move(r)),
        proxyAdapter_(std::move(proxyAdapter)),
        proxyName_(std::move(proxyName)),
        tunnel_(std::move(tunnel)) {}

  // A stream to address ("host:port"). A network without "tcp" gives a UDP socket used as a
  // stream to the upstream.
  Task<Result<net::ConnPtr>> DialContext(const Context& ctx, std::string network, std::string address);
  // A packet connection for talking to address ("host:port").
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, std::string network, std::string address);

 private:
  struct choice;
  Task<Result<void>> resolve(const Context& ctx, constant::Metadata& metadata) const;
  Task<Result<choice>> chooseOutbound(const Context& ctx, constant::Metadata& metadata) const;
  DNSDialerTunnelPtr tunnel() const;

  const resolver::ResolverPtr r_;
  const constant::ProxyAdapterPtr proxyAdapter_;
  const std::string proxyName_;
  const DNSDialerTunnelPtr tunnel_;
};
using DNSDialerPtr = std::shared_ptr<DNSDialer>;

DNSDialerPtr NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName);

}  // namespace vantorel::tunnel
