#pragma once
// Name-server clients without a fixed server of their own: the DHCP client (the servers a network
// interface's DHCP server offers), the system client (the servers of the system's resolver
// configuration), the rcode client (a fixed response code, no traffic) and the Tailscale client
// (the tailnet resolver an outbound of that name registered). Also the system resolver that the
// resolver facade uses before any configuration enables DNS.

#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "component/iface/iface.h"
#include "dns/client.h"

namespace vantorel::dns {

using NowFunc = std::function<Clock::time_point()>;

struct DHCPClientOptions {
  NowFunc Now = Clock::now;
  // One discovery's time limit.
  Clock::duration DiscoveryLimit = std::chrono::seconds(60);
  // The interface's IPv4 address and prefix; by default looked up by name.
  std::function<Result<iface::Prefix>(const std::string& ifaceName)> InterfaceAddr;
  // The discovery itself; by default the DHCP exchange on the interface.
  std::function<Task<Result<std::vector<IPAddr>>>(const Context&, std::string ifaceName)> Discover;
};
dnsClientPtr newDHCPClient(std::string ifaceName, DHCPClientOptions opt = {});

inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";
// What is taken from the system's configuration: every query goes to all of its servers at
// once, so a broken or hostile file must not make that thousands. The system's own resolver
// library uses three.
inline constexpr size_t kMaxSystemServers = 8;
inline constexpr size_t kMaxResolvConfLine = 64 << 10;
inline constexpr size_t kMaxResolvConfBytes = 1 << 20;
// The name-server addresses (canonical text, no port) of a resolv.conf file: its first
// kMaxResolvConfBytes only.
Result<std::vector<std::string>> dnsReadConfig(const std::string& path = kResolvConfPath);
// The same from the file's text: the first kMaxSystemServers distinct addresses of
// "nameserver ADDR" lines; comments (";", "#"), lines over kMaxResolvConfLine bytes and addresses
// that do not parse are skipped. What was skipped for a bound is said at debug level.
std::vector<std::string> parseResolvConf(std::string_view text);

struct SystemClientOptions {
  std::string Path = kResolvConfPath;
  NowFunc Now = Clock::now;
  // Asked when the configuration lists no usable server (only the system resolver has them).
  Clients DefaultNS;
};
dnsClientPtr newSystemClient(SystemClientOptions opt = {});

// Where the system resolver goes when the system's configuration names no usable server.
inline constexpr const char* kSystemFallbackServers[] = {"114.114.114.114:53", "8.8.8.8:53"};
// The system resolver: one system client (with the fallback servers above unless opt names its
// own) as the only main server of a resolver without cache settings. It answers "localhost" and
// names under it with the loopback addresses itself (RFC 6761), as the system's library did.
resolver::ResolverPtr newSystemResolver(SystemClientOptions opt = {});

// Answers every query with the named response code ("success", "format_error", "server_failure",
// "name_error", "not_implemented", "refused"); "unsupported RCode type: %s" otherwise.
Result<dnsClientPtr> newRCodeClient(const std::string& name);

// Offers a Tailscale outbound's tailnet resolver under its proxy name; the returned function takes
// it back, unless a later registration of the same name replaced it.
std::function<void()> RegisterTailscaleDnsClient(const std::string& name, dnsClientPtr client);
dnsClientPtr newTailscaleClient(std::string name);

}  // namespace vantorel::dns
