#pragma once
// The clients of name-server records: the one place that knows every kind of client (plain, DoT,
// DoH, DoQ, DHCP, system, rcode, Tailscale) and the wrappers every client may get from its
// parameters; the kinds themselves implement the interface of client.h.

#include <vector>

#include "dns/client.h"

namespace vantorel::dns {

// One client per record, in order; r resolves the servers' own host names.
Clients transform(const std::vector<NameServer>& servers, resolver::ResolverPtr r);

}  // namespace vantorel::dns
