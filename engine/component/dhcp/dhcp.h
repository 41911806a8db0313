#pragma once
// Asks the DHCP server of one network interface for its name servers: a DHCPDISCOVER broadcast on
// that interface, and the name-server option of the first matching offer. Nothing is leased.

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/netip.h"

namespace vantorel::dhcp {

const Error& ErrDNSOptionNotFound();  // "DNS option not found"
const Error& ErrNotResponding();      // "DHCP not responding"

// UDP 0.0.0.0:68 bound to the interface, with address reuse and broadcast on. Port 68 and the
// interface binding need privileges: without them the error names the capability.
Task<Result<net::PacketConnPtr>> ListenDHCPClient(const Context& ctx, const std::string& ifaceName);

// The name servers the interface's DHCP server offers; the context bounds the wait for an offer.
Task<Result<std::vector<IPAddr>>> ResolveDNSFromDHCP(const Context& ctx, std::string ifaceName);

}  // namespace vantorel::dhcp
