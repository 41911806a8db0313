#pragma once
// The name servers a layer-3 tunnel's own resolver asks through the tunnel.

#include <string>
#include <vector>

#include "common/error.h"
#include "dns/nameserver.h"

namespace vantorel::dns {

// The entries in the name-server syntax of the configuration (ParseNameServer, its errors
// unchanged), each bound to `through`, so that its queries (UDP, TCP, TLS, HTTPS, QUIC) travel
// through that outbound; names in the entries are resolved as the resolver resolves its servers.
inline Result<std::vector<NameServer>> TunnelNameServers(const std::vector<std::string>& list,
                                                         constant::ProxyAdapterPtr through) {
  auto servers = ParseNameServer(list, false, false);
  if (!servers) return Fail(servers.error());
  for (auto& s : *servers) s.ProxyAdapter = through;
  return servers;
}

}  // namespace vantorel::dns
