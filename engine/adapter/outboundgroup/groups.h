#pragma once
// The four group kinds: selector (member chosen by hand), URL-test (fastest live member, with a
// tolerance and a ten-second choice), fallback (first live member in order) and load-balance
// (consistent hashing, round robin or sticky sessions).

#include <memory>
#include <mutex>
#include <string>

#include "adapter/outboundgroup/groupbase.h"
#include "common/cache/lru.h"

namespace vantorel::outboundgroup {

class Selector final : public GroupBase, public SelectAble {
 public:
  Selector(const GroupCommonOption& option, Options base, Filters f);

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  bool SupportUDP() const override;
  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  Result<boost::json::object> MarshalJSON() const override;
  std::string Now() const override;
  void ForceSet(std::string name) override;
  Result<void> Set(const std::string& name) override;
  const std::string& TestURL() const { return testUrl_; }

 private:
  constant::ProxyPtr selectedProxy(bool touch) const;
  const bool disableUDP_;
  const std::string testUrl_;
  mutable std::mutex mu_;
  std::string selected_ = "COMPATIBLE";
};

class URLTestGroup final : public GroupBase, public SelectAble {
 public:
  URLTestGroup(const GroupCommonOption& option, Options base, Filters f, uint16_t tolerance);

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  bool SupportUDP() const override;
  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  Result<boost::json::object> MarshalJSON() const override;
  std::string Now() const override;
  void ForceSet(std::string name) override;
  Result<void> Set(const std::string& name) override;
  // The group's own test URL, whatever URL is asked for.
  Task<Result<std::map<std::string, uint16_t>>> URLTest(const Context& ctx, std::string url,
                                                        utils::IntRanges<uint16_t> expectedStatus) override;
  uint16_t Tolerance() const { return tolerance_; }
  // Forgets the current choice: the next connection computes afresh.
  void ResetFast();

 private:
  constant::ProxyPtr fast(bool touch) const;
  constant::ProxyPtr compute(bool touch) const;
  std::function<Task<void>()> groupHealthCheck();

  const std::string testUrl_;
  const std::string expectedStatus_;
  const uint16_t tolerance_;
  const bool disableUDP_;
  mutable std::mutex mu_;  // the choice, its time and the fixed member
  std::string selected_;
  mutable constant::ProxyPtr fastNode_;
  mutable constant::ProxyPtr cached_;  // the kept result of the last computation
  mutable Clock::time_point cachedAt_;
};

class Fallback final : public GroupBase, public SelectAble {
 public:
  Fallback(const GroupCommonOption& option, Options base, Filters f);

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  bool SupportUDP() const override;
  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  Result<boost::json::object> MarshalJSON() const override;
  std::string Now() const override;
  void ForceSet(std::string name) override;
  // Tests a dead member at once (up to 5 seconds) before returning; the outcome is not examined.
  Task<Result<void>> SetAndTest(const std::string& name);
  Result<void> Set(const std::string& name) override;

 private:
  constant::ProxyPtr findAlive(bool touch) const;
  const bool disableUDP_;
  const std::string testUrl_;
  const std::string expectedStatus_;
  mutable std::mutex mu_;
  mutable std::string selected_;
};

class LoadBalance final : public GroupBase {
 public:
  using Strategy =
      std::function<constant::ProxyPtr(const std::vector<constant::ProxyPtr>&, const constant::Metadata*, bool touch)>;
  LoadBalance(const GroupCommonOption& option, Options base, Filters f, Strategy strategy);

  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  bool SupportUDP() const override { return !disableUDP_; }
  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;
  Result<boost::json::object> MarshalJSON() const override;
  // The member a connection without metadata would use.
  std::string Now() const override;

 private:
  const bool disableUDP_;
  const std::string testUrl_;
  const std::string expectedStatus_;
  Strategy strategy_;
};

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option, ProviderList providers);
Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& option, ProviderList providers,
                                                 uint16_t tolerance = 0);
Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option, ProviderList providers);
// "unsupported strategy: %s" for a strategy other than "consistent-hashing", "round-robin" and
// "sticky-sessions" (exact).
Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option, ProviderList providers,
                                                    const std::string& strategy);

// A user's choice of a member, from the bridge or the controller: the group's Set, which for a
// fallback group tests a dead member before it answers (up to 5 seconds).
Task<Result<void>> Choose(std::shared_ptr<SelectAble> group, std::string member);

// The connection's key for hashing: an IP literal host as written, else the host's registrable
// domain, else the destination IP; empty without one.
std::string GetKey(const constant::Metadata* metadata);
// The source IP's text followed by GetKey.
std::string GetKeyWithSrcAndDst(const constant::Metadata* metadata);
// Jump consistent hash of key into 0..n-1 (0 for n of 0).
int32_t JumpHash(uint64_t key, int32_t buckets);

}  // namespace vantorel::outboundgroup
