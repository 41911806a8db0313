#pragma once
// Lets the DNS dialer route its upstreams through a tunnel.

#include "tunnel/dns_dialer.h"
#include "tunnel/tunnel.h"

namespace vantorel::tunnel {

// The tunnel as the DNS dialer sees it: routing, proxy look-up and log lines of t.
DNSDialerTunnelPtr NewDNSDialerTunnel(TunnelPtr t);

}  // namespace vantorel::tunnel
