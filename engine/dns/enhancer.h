#pragma once
// The DNS enhancer (fake-IP pools and the mapping of real answers back to names) and the handler
// chain that answers DNS messages given to the engine (the local server is in dns/server.h).

#include <atomic>
#include <memory>
#include <string>

#include "common/cache/lru.h"
#include "component/fakeip/fakeip.h"
#include "component/resolver/resolver.h"
#include "constant/dns.h"
#include "context/dns.h"
#include "dns/resolver.h"

namespace vantorel::dns {

class ResolverEnhancer final : public resolver::Enhancer {
 public:
  bool MappingEnabled() const override;
  bool IsFakeIP(const IPAddr& ip) const override;
  bool IsFakeBroadcastIP(const IPAddr& ip) const override;
  std::optional<std::string> FindHostByIP(const IPAddr& ip) const override;
  Result<void> FlushFakeIP() override;
  void StoreFakePoolState() override;
  // Carries the previous enhancer's mapping and memory fake-IP bindings into this one.
  void PatchFrom(const ResolverEnhancer& o);

 private:
  friend std::shared_ptr<ResolverEnhancer> NewEnhancer(bool, constant::DNSMode, fakeip::PoolPtr, fakeip::PoolPtr,
                                                       fakeip::SkipperPtr, int64_t, bool);
  friend class HandlerChain;

  bool ipv6_ = false;
  constant::DNSMode mode_ = constant::DNSMode::Normal;
  fakeip::PoolPtr fakeIPPool_;
  fakeip::PoolPtr fakeIPPool6_;
  fakeip::SkipperPtr fakeIPSkipper_;
  uint32_t fakeIPTTL_ = 1;
  std::unique_ptr<cache::LruCache<IPAddr, std::string>> mapping_;
  bool useHosts_ = false;
};
using ResolverEnhancerPtr = std::shared_ptr<ResolverEnhancer>;

std::shared_ptr<ResolverEnhancer> NewEnhancer(bool ipv6, constant::DNSMode mode, fakeip::PoolPtr pool,
                                              fakeip::PoolPtr pool6, fakeip::SkipperPtr skipper, int64_t fakeIPTTL,
                                              bool useHosts);

// The chain in order: hosts table (with use-hosts), fake-IP (fake-ip mode), mapping (every mode
// but normal), resolver.
class HandlerChain {
 public:
  HandlerChain(resolver::ResolverPtr r, ResolverEnhancerPtr e) : resolver_(std::move(r)), enhancer_(std::move(e)) {}
  Task<Result<Msg>> Serve(context::DNSContext& ctx, const Msg& m) const;
  // The answer of the steps that need no exchange (a hosts entry, a fake address, an empty
  // answer), made at once into out; false when m must go through Serve.
  bool Local(const Msg& m, Msg& out) const;

 private:
  enum class hostsStep { answered, alias, next };
  // The hosts step: an answer in out, an alias target to ask for instead, or nothing for m.
  hostsStep fromHosts(const Msg& m, Msg& out, std::string& alias) const;
  // The fake-IP step: true with an answer in out (kind names it when it is a fake address).
  bool fromFakeIP(const Msg& m, Msg& out, std::string_view& kind) const;
  Task<Result<Msg>> withHosts(context::DNSContext& ctx, const Msg& m) const;
  Task<Result<Msg>> withFakeIP(context::DNSContext& ctx, const Msg& m) const;
  Task<Result<Msg>> withMapping(context::DNSContext& ctx, const Msg& m) const;
  Task<Result<Msg>> withResolver(context::DNSContext& ctx, const Msg& m) const;

  resolver::ResolverPtr resolver_;
  ResolverEnhancerPtr enhancer_;
};

class Service final : public resolver::Service {
 public:
  explicit Service(HandlerChain h) : handler_(std::move(h)) {}
  Task<Result<Msg>> ServeMsg(const Context& ctx, const Msg& m) override;
  bool ServeLocal(const Msg& m, Msg& out) override;

 private:
  HandlerChain handler_;
};

std::shared_ptr<Service> NewService(resolver::ResolverPtr r, ResolverEnhancerPtr e);

}  // namespace vantorel::dns
