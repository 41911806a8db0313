#pragma once
// Upstream name servers: the client interface, the record that describes a server, the plain and
// TLS clients, the two wrappers every client may get from its parameters, and the name-server
// policies the resolver asks for a domain's servers. Making clients from records: transform.h.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"
#include "component/resolver/resolver.h"
#include "component/trie/domain_trie.h"
#include "constant/adapters.h"
#include "constant/rule.h"
#include "dnsmsg/msg.h"

namespace vantorel::dns {

class dnsClient {
 public:
  virtual ~dnsClient() = default;
  // The server's address for logs and status; never carries user info or tokens.
  virtual std::string Address() const = 0;
  virtual Task<Result<Msg>> ExchangeContext(const Context& ctx, const Msg& m) = 0;
  // Drops pooled connections so the next exchange opens fresh ones.
  virtual void ResetConnection() = 0;
  // True for a fixed-response-code client (unwrapped): it answers alone.
  virtual bool IsRcodeClient() const { return false; }
};
using dnsClientPtr = std::shared_ptr<dnsClient>;
using Clients = std::vector<dnsClientPtr>;

// The rules' domain and address matchers, as the resolver's filters and policies use them.
using DomainMatcherPtr = constant::DomainMatcherPtr;
using IPMatcherPtr = constant::IpMatcherPtr;

struct NameServer {
  std::string Net;   // "" (udp), "tcp", "tls", "https", "quic", "dhcp", "system", "rcode", "tailscale"
  std::string Addr;  // host:port, or the URL for https
  constant::ProxyAdapterPtr ProxyAdapter;
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;

  bool Equal(const NameServer& o) const;
};

struct Policy {
  std::string Domain;
  DomainMatcherPtr Matcher;
  std::vector<NameServer> NameServers;
};

class dnsPolicy {
 public:
  virtual ~dnsPolicy() = default;
  // The clients for domain; empty: no match.
  virtual const Clients* Match(std::string_view domain) const = 0;
};
using dnsPolicyPtr = std::shared_ptr<const dnsPolicy>;

class domainTriePolicy final : public dnsPolicy {
 public:
  explicit domainTriePolicy(trie::DomainTrie<Clients> trie) : trie_(std::move(trie)) {}
  const Clients* Match(std::string_view domain) const override {
    const auto* n = trie_.Search(domain);
    return n ? &n->Data() : nullptr;
  }

 private:
  trie::DomainTrie<Clients> trie_;
};

class domainMatcherPolicy final : public dnsPolicy {
 public:
  domainMatcherPolicy(DomainMatcherPtr m, Clients c) : matcher_(std::move(m)), clients_(std::move(c)) {}
  const Clients* Match(std::string_view domain) const override {
    return matcher_->MatchDomain(domain) ? &clients_ : nullptr;
  }

 private:
  DomainMatcherPtr matcher_;
  Clients clients_;
};

dnsClientPtr warpClientWithEdns0Subnet(dnsClientPtr c, const std::map<std::string, std::string>& params);
dnsClientPtr warpClientWithDisableTypes(dnsClientPtr c, const std::map<std::string, std::string>& params);

// The plain UDP or TCP client (network "tcp..." gives TCP, anything else UDP).
dnsClientPtr newClient(const std::string& addr, resolver::ResolverPtr r, const std::string& network,
                       constant::ProxyAdapterPtr proxyAdapter, const std::string& proxyName);
// A client that could not be built: every exchange fails with err.
dnsClientPtr newFailedClient(Error err, std::string addr);
// DNS over TLS with its pool of idle connections.
dnsClientPtr newDoTClient(const std::string& addr, resolver::ResolverPtr r,
                          const std::map<std::string, std::string>& params, constant::ProxyAdapterPtr proxyAdapter,
                          const std::string& proxyName);

// The address text with user info and query removed (for logs of URLs that may carry tokens).
std::string redactAddress(const std::string& addr);

}  // namespace vantorel::dns
