/*
 * Picks a client for each name-server record by its Net string and passes it through two wrappers
 * driven by the record's parameters, so each kind gets the same wrapping.
 */
#include "dns/transform.h"

#include "dns/doh.h"
#include "dns/doq.h"
#include "dns/system_clients.h"
#include "dns/tunnel_servers.h"

namespace vantorel::dns {

Clients transform(const std::vector<NameServer>& servers, resolver::ResolverPtr r) {
  Clients out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    dnsClientPtr c;
    if (s.Net == "tls") {
      c = newDoTClient(s.Addr, r, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "https") {
      c = newDoHClient(s.Addr, r, s.PreferH3, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "quic") {
      c = newDoQ(s.Addr, r, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "dhcp") {
      c = newDHCPClient(s.Addr);
    } else if (s.Net == "system") {
      c = newSystemClient();
    } else if (s.Net == "rcode") {
      auto rc = newRCodeClient(s.Addr);
      // A refused rcode address does not end the loop: its place is taken by a client built from
      // the error, which keeps one client per record.
      c = rc ? *rc : newFailedClient(rc.error(), "rcode://" + s.Addr);
    } else if (s.Net == "tailscale") {
      c = newTailscaleClient(s.Addr);
    } else {
      // Any Net value not matched above lands here and is handed on as it is.
      c = newClient(s.Addr, r, s.Net, s.ProxyAdapter, s.ProxyName);
    }
    c = warpClientWithEdns0Subnet(std::move(c), s.Params);
    c = warpClientWithDisableTypes(std::move(c), s.Params);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vantorel::dns
