#pragma once
// The resolver: one list of upstream clients, name-server policies, fallback servers with their
// filters, an answer cache and a single-flight table of upstream exchanges in progress.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/singleflight/singleflight.h"
#include "component/resolver/resolver.h"
#include "dns/client.h"
#include "dns/util.h"

namespace vantorel::dns {

struct Config {
  std::vector<NameServer> Main;
  std::vector<NameServer> Fallback;
  std::vector<NameServer> DefaultNameserver;
  std::vector<NameServer> ProxyServerNameserver;
  std::vector<NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
  uint32_t IPv6Timeout = 0;  // milliseconds
  std::vector<IPMatcherPtr> FallbackIPFilter;
  std::vector<DomainMatcherPtr> FallbackDomainFilter;
  std::vector<Policy> NameServerPolicy;
  std::vector<Policy> ProxyServerPolicy;
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
};

class Resolver final : public resolver::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  void ClearCache() override;
  Task<Result<Msg>> ExchangeContext(const Context& ctx, const Msg& m) override;
  bool Invalid() const override { return !main_.empty(); }
  Task<Result<resolver::IPs>> LookupIP(const Context& ctx, std::string host) override;
  Task<Result<resolver::IPs>> LookupIPv4(const Context& ctx, std::string host) override;
  Task<Result<resolver::IPs>> LookupIPv6(const Context& ctx, std::string host) override;
  void ResetConnection() override;
  Task<Result<std::vector<uint8_t>>> ResolveECH(const Context& ctx, std::string host) override;

  // The first good answer of clients, all asked at once; second: whether it may be cached.
  static Task<std::pair<Result<Msg>, bool>> batchExchange(const Context& ctx, const Clients& clients, const Msg& m);

 private:
  friend struct Builder;
  friend std::shared_ptr<class Resolvers> NewResolver(const Config& config);
  friend std::shared_ptr<class Resolvers> newResolverWithMain(Clients main);
  struct outcome {
    MsgPtr msg;
    std::optional<Error> err;
    int count = 0;  // failures of this exchange function before this one
  };
  using group = singleflight::Group<outcome>;

  // The shared answer of the upstream exchange for req's question (one exchange for all who ask at
  // once): callers that hand it out copy it, address look-ups read it in place.
  Task<Result<MsgPtr>> exchangeWithoutCache(const Context& ctx, std::shared_ptr<const Msg> req);
  // As ExchangeContext, but the answer is shared (its TTLs as stored): for callers that only read
  // the addresses.
  Task<Result<MsgPtr>> exchangeShared(const Context& ctx, std::shared_ptr<const Msg> req);
  // The cache's answer to m's question and its expiry, logged as a hit; a stale one (still
  // returned) starts a refresh in the background.
  std::optional<std::pair<MsgPtr, SysTime>> cachedAnswer(const Msg& m);
  Task<Result<Msg>> ipExchange(const Context& ctx, const Msg& m);
  const Clients* matchPolicy(const Msg& m) const;
  bool shouldOnlyQueryFallback(const Msg& m) const;
  Task<Result<resolver::IPs>> lookupIP(const Context& ctx, std::string host, uint16_t type);
  // The addresses of a fresh cached answer, without copying it; none on a miss or expiry.
  std::optional<resolver::IPs> cachedIPs(std::string_view fqdn, uint16_t type);
  void refreshInBackground(const Msg& m);

  std::chrono::milliseconds ipv6Timeout_{0};
  Clients main_;
  Clients fallback_;
  std::vector<DomainMatcherPtr> fallbackDomainFilters_;
  std::vector<IPMatcherPtr> fallbackIPFilters_;
  std::shared_ptr<group> group_ = std::make_shared<group>();
  dnsCachePtr cache_;
  std::shared_ptr<const std::vector<dnsPolicyPtr>> policy_;
  std::shared_ptr<Resolver> defaultResolver_;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The main resolver and the optional proxy-server and direct resolvers of one configuration; as a
// resolver it is the main one, except that cache clearing and connection resets reach all three.
class Resolvers final : public resolver::Resolver {
 public:
  ResolverPtr Main;
  ResolverPtr ProxyResolver;
  ResolverPtr DirectResolver;

  void ClearCache() override;
  Task<Result<Msg>> ExchangeContext(const Context& ctx, const Msg& m) override { return Main->ExchangeContext(ctx, m); }
  bool Invalid() const override { return Main && Main->Invalid(); }
  Task<Result<resolver::IPs>> LookupIP(const Context& ctx, std::string host) override {
    return Main->LookupIP(ctx, std::move(host));
  }
  Task<Result<resolver::IPs>> LookupIPv4(const Context& ctx, std::string host) override {
    return Main->LookupIPv4(ctx, std::move(host));
  }
  Task<Result<resolver::IPs>> LookupIPv6(const Context& ctx, std::string host) override {
    return Main->LookupIPv6(ctx, std::move(host));
  }
  void ResetConnection() override;
  Task<Result<std::vector<uint8_t>>> ResolveECH(const Context& ctx, std::string host) override {
    return Main->ResolveECH(ctx, std::move(host));
  }
};
using ResolversPtr = std::shared_ptr<Resolvers>;

ResolversPtr NewResolver(const Config& config);
// A resolver of an empty configuration whose main servers are the given clients.
ResolversPtr newResolverWithMain(Clients main);

}  // namespace vantorel::dns
