/*
 * Adapts a Tunnel to the interface the DNS dialer works with: calls are passed on to the tunnel,
 * and a routing result is reduced to its proxy and rule.
 */
#include "tunnel/dns_bridge.h"

namespace vantorel::tunnel {

namespace {

class dnsDialerTunnel final : public DNSDialerTunnel {
 public:
  explicit dnsDialerTunnel(TunnelPtr t) : t_(std::move(t)) {}

  Task<Result<DNSDialerRoute>> ResolveMetadata(constant::Metadata& metadata) override {
    auto resolving = t_->ResolveMetadata(metadata);
    auto r = co_await std::move(resolving);
    if (!r) co_return Fail(r.error());
    co_return DNSDialerRoute{std::move(r->proxy), std::move(r->rule)};
  }
  constant::ProxyPtr FindProxy(const std::string& name) override {
    // Searches one snapshot, held for the whole call, so a table swapped in meanwhile cannot upset
    // the iterator. An unknown name gives null, which DNSDialer takes to mean that the name is a
    // network interface.
    auto proxies = t_->ProxyTableSnapshot();
    auto it = proxies->find(name);
    return it == proxies->end() ? nullptr : it->second;
  }
  void LogMetadata(const constant::Metadata& metadata, const constant::Rule* rule,
                   const constant::Connection& conn) override {
    t_->LogMetadata(metadata, rule, conn);
  }
  void LogMetadataErr(const constant::Metadata& metadata, const constant::Rule* rule,
                      const constant::ProxyAdapter& proxy, const Error& err) override {
    Tunnel::LogMetadataErr(metadata, rule, proxy, err);
  }

 private:
  TunnelPtr t_;
};

}  // namespace

DNSDialerTunnelPtr NewDNSDialerTunnel(TunnelPtr t) { return std::make_shared<dnsDialerTunnel>(std::move(t)); }

}  // namespace vantorel::tunnel
