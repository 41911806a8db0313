#pragma once
// DNS over HTTPS (RFC 8484): queries as GET requests with the message in the "dns" parameter,
// over HTTP/1.1 or HTTP/2, or over HTTP/3 when it is allowed and QUIC wins the race of the
// handshakes, through the name server's dialer.

#include <map>
#include <string>

#include "component/resolver/resolver.h"
#include "constant/adapters.h"
#include "dns/client.h"

namespace vantorel::dns {

// The client for an "https" (or "http") name server URL. preferH3 adds HTTP/3 to the versions and
// the parameter "h3" = "true" makes it the only one; params as for every client
// ("skip-cert-verify").
dnsClientPtr newDoHClient(const std::string& url, resolver::ResolverPtr r, bool preferH3,
                          const std::map<std::string, std::string>& params, constant::ProxyAdapterPtr proxyAdapter,
                          const std::string& proxyName);

}  // namespace vantorel::dns
