#pragma once
// Host-name resolution for the rest of the engine: the resolver interface, the process-wide
// resolvers, hosts table, enhancer and DNS service that applying a configuration installs, the
// look-ups that consult the hosts table first, accept IP literals and fall back to the system
// resolver, and the relays that answer DNS queries on a stream or a packet.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/netip.h"
#include "common/task.h"
#include "dnsmsg/msg.h"

namespace vantorel::resolver {

// Sentinels; callers test wrapped errors against them.
const Error& ErrIPNotFound();    // "couldn't find ip"
const Error& ErrIPVersion();     // "ip version error"
const Error& ErrIPv6Disabled();  // "ipv6 disabled"

// The time one DNS look-up of the engine may take.
inline constexpr Clock::duration DefaultDNSTimeout = std::chrono::seconds(5);

using IPs = std::vector<IPAddr>;

// "not supported by this resolver": the default of the message operations below.
const Error& ErrNotSupported();

// A DNS resolver.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Empties the answer cache.
  virtual void ClearCache() {}
  // Answers a request message (the caller owns the answer).
  virtual Task<Result<dns::Msg>> ExchangeContext(const Context& ctx, const dns::Msg& m);
  // Addresses of both families.
  virtual Task<Result<IPs>> LookupIP(const Context& ctx, std::string host) = 0;
  // IPv4 addresses only.
  virtual Task<Result<IPs>> LookupIPv4(const Context& ctx, std::string host) = 0;
  // IPv6 addresses only.
  virtual Task<Result<IPs>> LookupIPv6(const Context& ctx, std::string host) = 0;
  // True when the resolver has name servers to ask (it is usable).
  virtual bool Invalid() const = 0;
  // Drops pooled upstream connections.
  virtual void ResetConnection() {}
  // The ECH configuration list of host's HTTPS record.
  virtual Task<Result<std::vector<uint8_t>>> ResolveECH(const Context& ctx, std::string host);
};
using ResolverPtr = std::shared_ptr<Resolver>;

// One entry of the hosts table: addresses, or an alias for another name.
struct HostValue {
  bool IsDomain = false;
  std::vector<IPAddr> IPs;  // unmapped, in the order given; empty for an alias
  std::string Domain;       // the alias target; empty for an address entry

  // One of IPs chosen uniformly at random; "value type is error" for an alias.
  Result<IPAddr> RandIP() const;
};

// The hosts table.
class Hosts {
 public:
  virtual ~Hosts() = default;
  // The entry for name following aliases (isDomain false: until an address entry), or with
  // isDomain true the alias itself; second: matched.
  virtual std::pair<std::optional<HostValue>, bool> Search(const std::string& name, bool isDomain) const = 0;
};
using HostsPtr = std::shared_ptr<const Hosts>;

// The DNS enhancer (fake-IP and mapping modes).
class Enhancer {
 public:
  virtual ~Enhancer() = default;
  // True in the modes "fake-ip" and "redir-host".
  virtual bool MappingEnabled() const = 0;
  // True in "fake-ip" mode for an address of the fake-IP ranges.
  virtual bool IsFakeIP(const IPAddr& ip) const = 0;
  // The name recorded for ip: the fake-IP pools first, then the mapping cache.
  virtual std::optional<std::string> FindHostByIP(const IPAddr& ip) const = 0;
  // True in "fake-ip" mode for the last address of a fake-IP range.
  virtual bool IsFakeBroadcastIP(const IPAddr&) const { return false; }
  // Forgets every fake-IP binding.
  virtual Result<void> FlushFakeIP() { return {}; }
  // Saves the persistent fake-IP pools' allocation state.
  virtual void StoreFakePoolState() {}
};
using EnhancerPtr = std::shared_ptr<Enhancer>;

// The local DNS service's handler chain (hosts, fake-IP, resolver).
class Service {
 public:
  virtual ~Service() = default;
  virtual Task<Result<dns::Msg>> ServeMsg(const Context& ctx, const dns::Msg& m) = 0;
  // The same answer made at once into out when it needs no exchange (a hosts entry, a fake
  // address); false when only ServeMsg can answer m. The local server's hot path.
  virtual bool ServeLocal(const dns::Msg&, dns::Msg&) { return false; }
};
using ServicePtr = std::shared_ptr<Service>;

// Process-wide values, each replaced whole (none at start). A reader takes the current value once
// per operation.
ResolverPtr DefaultResolver();
void SetDefaultResolver(ResolverPtr r);
// The resolver for proxy-server host names (the system dialer's default).
ResolverPtr ProxyServerHostResolver();
void SetProxyServerHostResolver(ResolverPtr r);
// The resolver for the hosts of connections that leave directly.
ResolverPtr DirectHostResolver();
void SetDirectHostResolver(ResolverPtr r);
ServicePtr CurrentService();
void SetService(ServicePtr s);
HostsPtr DefaultHosts();
void SetDefaultHosts(HostsPtr h);
EnhancerPtr CurrentEnhancer();
void SetEnhancer(EnhancerPtr e);

// The resolver that asks the operating system (getaddrinfo on the blocking pool); always usable.
// It answers address look-ups only: messages and ECH fail with ErrNotSupported.
ResolverPtr SystemResolver();

// The `use-system-hosts` switch of the DNS section: off at start.
void SetUseSystemHosts(bool on);
bool UseSystemHosts();
// DISABLE_SYSTEM_HOSTS, read once at start.
bool NoSystemHosts();

// The IPv6-disabled switch: on at start, set from the configuration's `ipv6` key (negated).
void SetDisableIPv6(bool disable);
bool DisableIPv6();
// The `dialer-ip4p-convert` switch: off at start.
void SetIP4PConvert(bool on);
bool IP4PConvert();

// The name the enhancer recorded for ip; none without an enhancer.
std::optional<std::string> FindHostByIP(const IPAddr& ip);

// Look-ups: the hosts table first, then IP literals, then r when it is usable, else the system
// resolver. Errors of the resolvers pass unchanged.
Task<Result<IPs>> LookupIPWithResolver(const Context& ctx, std::string host, ResolverPtr r);
Task<Result<IPs>> LookupIPv4WithResolver(const Context& ctx, std::string host, ResolverPtr r);
Task<Result<IPs>> LookupIPv6WithResolver(const Context& ctx, std::string host, ResolverPtr r);
// One address of LookupIPWithResolver, a random IPv4 one when there is any, else a random IPv6
// one; an empty answer gives "couldn't find ip: <host>".
Task<Result<IPAddr>> ResolveIPWithResolver(const Context& ctx, std::string host, ResolverPtr r);
// The same preferring IPv6.
Task<Result<IPAddr>> ResolveIPPrefer6WithResolver(const Context& ctx, std::string host, ResolverPtr r);
// One random address of the family-specific look-ups.
Task<Result<IPAddr>> ResolveIPv4WithResolver(const Context& ctx, std::string host, ResolverPtr r);
Task<Result<IPAddr>> ResolveIPv6WithResolver(const Context& ctx, std::string host, ResolverPtr r);
// The ECH configuration list of host: r when usable, else the system resolver.
Task<Result<std::vector<uint8_t>>> ResolveECHWithResolver(const Context& ctx, std::string host, ResolverPtr r);

// Empties the caches of the default and the system resolver, in tasks of their own.
void ClearCache();
// Drops the pooled upstream connections of the default and the system resolver, likewise.
void ResetConnection();

// Passes m to the current DNS service; "couldn't find ip" without one.
Task<Result<dns::Msg>> ServeMsg(const Context& ctx, const dns::Msg& m);
// Answers one DNS query packet into out (grown when the reply needs more); maxSize > 0
// truncates the reply to that size. A service failure gives a SERVFAIL reply.
Task<Result<size_t>> RelayDnsPacket(const Context& ctx, std::span<const uint8_t> query, std::vector<uint8_t>& out,
                                    size_t maxSize);
// The same for a decoded query, answered by service (the current DNS service when null).
Task<Result<size_t>> RelayDnsMsg(const Context& ctx, const dns::Msg& q, std::vector<uint8_t>& out, size_t maxSize,
                                 ServicePtr service);
// Encodes the reply to q into out as RelayDnsMsg does: answer made a reply to q and truncated to
// maxSize (> 0), or SERVFAIL when answer is null (the service failed). answer is changed.
Result<size_t> PackDnsReply(const dns::Msg& q, dns::Msg* answer, std::vector<uint8_t>& out, size_t maxSize);
// Answers length-framed DNS queries on conn until it ends; the connection is closed on return.
// service answers (the current DNS service when null).
Task<Result<void>> RelayDnsConn(const Context& ctx, net::ConnPtr conn, Clock::duration readTimeout,
                                ServicePtr service = nullptr);

// The name servers the system DNS client must not use.
void AddSystemDnsBlacklist(const std::vector<std::string>& addrs);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs);
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs);

// The IP4P conversion: with the switch on, an address in 2001:0000::/32 stands for the IPv4
// address in its last four bytes and the port in bytes 10 and 11. Anything else comes back
// unchanged.
std::pair<IPAddr, std::string> LookupIP4P(const IPAddr& ip, std::string port);

}  // namespace vantorel::resolver
