#pragma once
// The name servers a layer-3 tunnel's own resolver asks through the tunnel.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dns/client.h"

namespace vantorel::dns {

// Plain addresses ("1.1.1.1", "1.1.1.1:53"), optionally "udp://" or "tcp://". Another scheme
// fails with "DNS NameServer[%d] unsupport scheme: %s (not built yet through <tunnel>)".
Result<std::vector<NameServer>> ParseTunnelNameServers(const std::vector<std::string>& list, std::string_view tunnel);

}  // namespace vantorel::dns
