#pragma once
// The parser of name-server entries (the dns section's lists, and the servers a layer-3 tunnel's
// own resolver asks through the tunnel).

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dns/client.h"

namespace vantorel::dns {

// An entry read as scheme://[userinfo@]host[:port][/path][?query][#fragment] (the query is
// dropped, the fragment unescaped).
struct NameServerURL {
  std::string scheme, user, host, path, fragment;
};
Result<NameServerURL> ParseNameServerURL(std::string_view s);

// One entry as a URL text ("8.8.8.8" -> "udp://8.8.8.8", "system" -> "system://").
std::string ParsePureDNSServer(std::string_view server);
// host:port, with the default port added when the host part has none.
Result<std::string> HostWithDefaultPort(std::string_view host, std::string_view defPort);
// The entries in order, duplicates dropped: "DNS NameServer[%d] format error: %s" or
// "DNS NameServer[%d] unsupport scheme: %s" for the first that does not parse. A fragment names
// the proxy (or gives key=value parameters); with respectRules an entry without one goes by the
// rules ("RULES").
Result<std::vector<NameServer>> ParseNameServer(const std::vector<std::string>& servers, bool respectRules,
                                                bool preferH3);

}  // namespace vantorel::dns
