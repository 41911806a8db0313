#pragma once
// What the layer-3 outbounds (WireGuard, OpenVPN, MASQUE) share: TCP dials and UDP targets through
// their user-space stack device, resolved by the outbound's own name servers when it has them.

#include <memory>
#include <vector>

#include "adapter/outbound/base.h"
#include "dns/resolver.h"
#include "netstack/device.h"

namespace vantorel::outbound {

// The stack device's own addresses from an outbound's "ip" and "ipv6" options: a bare address is
// a host prefix; at least one is needed.
Result<std::vector<netstack::Prefix>> LocalPrefixes(std::string ip, std::string ipv6);

// A TCP connection through dev: straight to the target's IP when there is one and no remote
// resolver, otherwise through a dialer that resolves with res (the default resolver without one).
Task<Result<net::ConnPtr>> DialThroughStack(const Context& ctx, std::shared_ptr<netstack::Device> dev,
                                            resolver::ResolverPtr res, std::vector<dialer::Option> opts,
                                            const constant::Metadata& metadata);

// Fills in the UDP target's IP from its host: when it has none, and always with a remote resolver.
Task<Result<void>> ResolveStackUDP(const Context& ctx, constant::Metadata& metadata, resolver::ResolverPtr res,
                                   constant::DNSPrefer prefer);

// A UDP socket of dev towards the target, resolved as ResolveStackUDP does, as owner's packet
// connection.
Task<Result<constant::PacketConnPtr>> ListenThroughStack(const Context& ctx, std::shared_ptr<netstack::Device> dev,
                                                         resolver::ResolverPtr res, constant::DNSPrefer prefer,
                                                         const constant::Metadata& metadata, ProxyAdapterPtr owner);

}  // namespace vantorel::outbound
