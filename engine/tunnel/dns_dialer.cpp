/*
 * Opens streams and packet connections to DNS upstreams, either directly or through an outbound.
 * Both entry points build fresh metadata from the address, let chooseOutbound pick the way, then
 * open the connection. Connections through an outbound are also logged and wrapped in a tracker.
 * UDP destinations are resolved before the choice, while a TCP host name stays a name until the
 * rules or an L3 outbound need an address. The process-wide tunnel is the only state shared
 * between dialers.
 */
#include "tunnel/dns_dialer.h"

#include <atomic>

#include "common/atomic/shared_ptr.h"
#include "common/net/packet.h"
#include "common/net/wrappers.h"
#include "component/dialer/dialer.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"

namespace vantorel::tunnel {
namespace {

// Atomic because it can be swapped while dials are running; a caller of load keeps its own
// reference, so the old tunnel lives until that dial lets go.
atomic::SharedPtr<DNSDialerTunnel> processTunnel;

// Allocated once and never freed, so the reference stays valid even while static objects are being
// destroyed.
const Error& errTunnelUninitialized() {
  static const Error& e = *new Error(Error::New("tunnel uninitialized"));
  return e;
}

// Made anew for each call, since resolve and chooseOutbound write into it and the tracker goes on
// sharing it afterwards.
std::shared_ptr<constant::Metadata> innerMetadata() {
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::Type::INNER;
  return m;
}

Error udpNotSupported(const constant::ProxyAdapter& proxy) {
  return Errorf("proxy adapter [%s] UDP is not supported", proxy.Name());
}

}  // namespace

void SetDNSDialerTunnel(DNSDialerTunnelPtr tunnel) { processTunnel.store(std::move(tunnel)); }
DNSDialerTunnelPtr CurrentDNSDialerTunnel() { return processTunnel.load(); }

DNSDialerPtr NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName) {
  return std::make_shared<DNSDialer>(std::move(r), std::move(proxyAdapter), std::move(proxyName));
}

// The outbound (none: dial directly), the rule that chose it and, for a direct dial, the
// interface to bind to.
struct DNSDialer::choice {
  // When proxy is set, iface stays empty; both empty means a plain direct dial.
  constant::ProxyAdapterPtr proxy;
  constant::RulePtr rule;
  std::string iface;
};

// May still be null, so callers test the result before using it.
DNSDialerTunnelPtr DNSDialer::tunnel() const { return tunnel_ ? tunnel_ : CurrentDNSDialerTunnel(); }

Task<Result<void>> DNSDialer::resolve(const Context& ctx, constant::Metadata& metadata) const {
  if (metadata.DstIP.IsValid()) co_return Result<void>{};
  auto ip = co_await resolver::ResolveIPWithResolver(ctx, metadata.Host, r_);
  if (!ip) co_return Fail(ip.error());
  metadata.DstIP = ip->Unmap();
  co_return Result<void>{};
}

// The order decides: fixed outbound, then "RULES", then a named proxy, then an interface. As
// "RULES" is compared first, a proxy of that name cannot be reached by name here.
Task<Result<DNSDialer::choice>> DNSDialer::chooseOutbound(const Context& ctx, constant::Metadata& metadata) const {
  choice c;
  if (proxyAdapter_) {
    c.proxy = proxyAdapter_;
    co_return c;
  }
  if (proxyName_ == kDNSDialerRules) {
    auto t = tunnel();
    if (!t) co_return Fail(errTunnelUninitialized());
    if (auto r = co_await resolve(ctx, metadata); !r) co_return Fail(r.error());
    auto route = co_await t->ResolveMetadata(metadata);
    if (!route) co_return Fail(route.error());
    c.proxy = route->proxy;
    c.rule = route->rule;
    co_return c;
  }
  if (!proxyName_.empty()) {
    // A name that no proxy has is taken as a network interface to bind the direct dial to.
    auto t = tunnel();
    // With no tunnel there is no table to search, so the name goes straight to the interface
    // branch.
    if (auto p = t ? t->FindProxy(proxyName_) : nullptr) {
      c.proxy = p;
      metadata.SpecialProxy = proxyName_;
    } else {
      c.iface = proxyName_;
    }
  }
  co_return c;
}

Task<Result<net::ConnPtr>> DNSDialer::DialContext(const Context& ctx, std::string network, std::string address) {
  // The copy lives in the coroutine frame, so later suspensions do not depend on the caller's
  // reference.
  Context cx = ctx;
  auto m = innerMetadata();
  if (auto r = m->SetRemoteAddress(address); !r) co_return Fail(r.error());
  // A substring test, so "tcp4" counts as TCP too.
  bool tcp = network.find("tcp") != std::string::npos;
  if (!tcp) {
    m->NetWork = constant::NetWork::UDP;
    if (auto r = co_await resolve(cx, *m); !r) co_return Fail(r.error());
  }
  auto chosen = co_await chooseOutbound(cx, *m);
  if (!chosen) co_return Fail(chosen.error());
  auto& c = *chosen;
  auto t = tunnel();

  std::vector<dialer::Option> opts;
  if (!c.iface.empty()) opts.push_back(dialer::WithInterface(c.iface));

  if (!tcp) {
    if (!c.proxy) {
      // resolve leaves an address that is already set untouched, hence Unmap again here.
      auto target = JoinHostPort(m->DstIP.Unmap().String(), std::to_string(m->DstPort));
      co_return co_await dialer::DialContext(cx, network, target, opts);
    }
    // Refused before a socket is opened, and not logged.
    if (!c.proxy->SupportUDP()) co_return Fail(udpNotSupported(*c.proxy));
    auto pc = co_await c.proxy->ListenPacketContext(cx, *m);
    if (!pc) {
      if (t) t->LogMetadataErr(*m, c.rule.get(), *c.proxy, pc.error());
      co_return Fail(pc.error());
    }
    if (t) t->LogMetadata(*m, c.rule.get(), **pc);
    auto peer = m->UDPAddr();
    auto tracker = statistic::NewUDPTracker(*pc, statistic::SharedManager(), m, c.rule.get(), 0, 0, false);
    // The tracker already exists at this point, so this exit has to close it.
    if (!peer) {
      (void)tracker->Close();
      co_return Fail(Errorf("dns dialer: no address for %s", address));
    }
    // Fixing the peer lets the caller use plain Read and Write without naming an address.
    co_return net::ConnPtr(net::NewBindPacketConn(net::NewEnhancePacketConn(tracker), std::move(*peer)));
  }

  if (!c.proxy) {
    // The host name is passed on unresolved, so the dialer is given the resolver to look it up
    // with.
    opts.push_back(dialer::WithResolver(r_));
    co_return co_await dialer::DialContext(cx, network, address, opts);
  }
  // Such an outbound gets an address and no name, so Host is cleared once DstIP is known.
  if (c.proxy->IsL3Protocol(*m)) {
    if (auto r = co_await resolve(cx, *m); !r) co_return Fail(r.error());
    m->Host.clear();
  }
  auto conn = co_await c.proxy->DialContext(cx, *m);
  if (!conn) {
    if (t) t->LogMetadataErr(*m, c.rule.get(), *c.proxy, conn.error());
    co_return Fail(conn.error());
  }
  if (t) t->LogMetadata(*m, c.rule.get(), **conn);
  co_return net::ConnPtr(statistic::NewTCPTracker(*conn, statistic::SharedManager(), m, c.rule.get(), 0, 0, false));
}

// The network text matters only for a direct socket; the metadata is marked UDP whatever it says.
Task<Result<net::PacketConnPtr>> DNSDialer::ListenPacket(const Context& ctx, std::string network, std::string address) {
  Context cx = ctx;
  auto m = innerMetadata();
  m->NetWork = constant::NetWork::UDP;
  if (auto r = m->SetRemoteAddress(address); !r) co_return Fail(r.error());
  if (auto r = co_await resolve(cx, *m); !r) co_return Fail(r.error());
  auto chosen = co_await chooseOutbound(cx, *m);
  if (!chosen) co_return Fail(chosen.error());
  auto& c = *chosen;

  if (!c.proxy) {
    std::vector<dialer::Option> opts;
    if (!c.iface.empty()) opts.push_back(dialer::WithInterface(c.iface));
    auto d = dialer::NewDialer(std::move(opts));
    AddrPort remote{m->DstIP.Unmap(), m->DstPort};
    co_return co_await d.ListenPacket(cx, network, "", remote);
  }
  if (!c.proxy->SupportUDP()) co_return Fail(udpNotSupported(*c.proxy));
  auto t = tunnel();
  auto pc = co_await c.proxy->ListenPacketContext(cx, *m);
  if (!pc) {
    if (t) t->LogMetadataErr(*m, c.rule.get(), *c.proxy, pc.error());
    co_return Fail(pc.error());
  }
  if (t) t->LogMetadata(*m, c.rule.get(), **pc);
  co_return net::PacketConnPtr(statistic::NewUDPTracker(*pc, statistic::SharedManager(), m, c.rule.get(), 0, 0, false));
}

}  // namespace vantorel::tunnel
