#pragma once
// What the four group kinds share: identity as an outbound, presentation flags, member filters,
// the providers the members come from, the cached member list, and the failure counter that
// turns repeated dial failures into a health check of the group's providers.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "adapter/outboundgroup/common.h"
#include "common/net/waiters.h"
#include "common/text/regex.h"
#include "constant/adapters.h"
#include "constant/provider/interface.h"

namespace vantorel::outboundgroup {

using ProviderList = std::vector<constant::provider::ProxyProviderPtr>;

// The group kinds whose member can be fixed by hand: selector, URL-test and fallback.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  // Fixes a name without any check; the empty text removes the fixed member.
  virtual void ForceSet(std::string name) = 0;
  // Fixes a member by exact name; "proxy not exist" for a name that is no member.
  virtual Result<void> Set(const std::string& name) = 0;
};

// "proxy not exist"
const Error& ErrProxyNotExist();

class GroupBase : public constant::ProxyAdapter, public std::enable_shared_from_this<GroupBase> {
 public:
  struct Options {
    std::string name;
    constant::AdapterType type;
    bool hidden = false;
    std::string icon;
    std::string filter;
    std::string excludeFilter;
    std::string excludeType;
    int64_t testTimeout = 0;     // milliseconds; 0 reads as 5000
    int64_t maxFailedTimes = 0;  // 0 reads as 5
    ProviderList providers;
  };
  struct Filters {
    std::vector<text::RegexPtr> filter;
    std::vector<text::RegexPtr> excludeFilter;
  };
  // Each piece between backquotes compiled; one that does not compile fails with "invalid filter
  // regex: %w" (or "invalid excludeFilter regex: %w").
  static Result<Filters> CompileFilters(const std::string& filter, const std::string& excludeFilter);
  GroupBase(Options o, Filters f);

  std::string Addr() const override { return {}; }
  Result<void> Close() override { return {}; }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }

  bool Hidden() const { return hidden_; }
  const std::string& Icon() const { return icon_; }
  const ProviderList& Providers() const { return providers_; }
  // The member list; never empty (the built-in COMPATIBLE stands in). touch marks the providers
  // as used first.
  std::vector<constant::ProxyPtr> GetProxies(bool touch) const;
  std::vector<constant::ProxyPtr> Proxies() const { return GetProxies(false); }
  // The member of exactly that name (providers not touched), or null.
  constant::ProxyPtr Member(const std::string& name) const;
  // The name of the member the group would use now.
  virtual std::string Now() const = 0;
  // Every member tested against url; "get delay: all proxies timeout" when none answered.
  virtual Task<Result<std::map<std::string, uint16_t>>> URLTest(const Context& ctx, std::string url,
                                                                utils::IntRanges<uint16_t> expectedStatus);
  void Touch() const;

  // A member's failed dial or first write; start begins a health check.
  void onDialFailed(constant::AdapterType memberType, const Error& err, std::function<Task<void>()> start);
  // A member's first write went through.
  void onDialSuccess();
  // The health check of every provider, at most one at a time.
  Task<void> healthCheck();

 protected:
  // Dials member for the kind: failures are reported to the counter when countFailures; the
  // group joins the chain; a connection that sends its handshake with its first write reports
  // that write.
  Task<Result<constant::ConnPtr>> dialMember(constant::ProxyPtr member, const Context& ctx,
                                             const constant::Metadata& metadata, bool countFailures,
                                             std::function<Task<void>()> start);
  Task<Result<constant::PacketConnPtr>> listenMember(constant::ProxyPtr member, const Context& ctx,
                                                     const constant::Metadata& metadata, bool countFailures,
                                                     std::function<Task<void>()> start);
  // The JSON keys every kind writes: "all", "hidden", "icon", "type".
  boost::json::object baseJSON() const;
  // The base's own health check, as a start function.
  std::function<Task<void>()> baseHealthCheck();

 private:
  const std::string name_;
  const constant::AdapterType type_;
  const bool hidden_;
  const std::string icon_;
  std::vector<text::RegexPtr> filterRegs_;
  std::vector<text::RegexPtr> excludeFilterRegs_;
  std::vector<std::string> excludeTypeArray_;
  const ProviderList providers_;

  net::AsyncMutex failedTestMux_;
  std::atomic<int> failedTimes_{0};
  Clock::time_point failedTime_;  // guarded by failedTestMux_
  std::atomic<bool> failedTesting_{false};
  const int64_t testTimeout_;
  const int64_t maxFailedTimes_;

  mutable std::mutex getProxiesMutex_;
  mutable std::vector<uint32_t> providerVersions_;           // guarded by getProxiesMutex_
  mutable std::vector<constant::ProxyPtr> providerProxies_;  // guarded by getProxiesMutex_
};

// The proxy that stands in for an empty member list.
const constant::ProxyPtr& CompatibleProxy();

// "testUrl"-style expected-status text to ranges; a text that does not parse reads as any status.
utils::IntRanges<uint16_t> ExpectedRanges(const std::string& text);

}  // namespace vantorel::outboundgroup
