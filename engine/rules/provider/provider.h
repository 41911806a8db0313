#pragma once
// Rule providers: named rule sets from a file, an HTTP URL or the configuration itself (inline),
// kept in the form their behaviour calls for and replaced as a whole after each load. The
// RULE-SET rule asks the provider of its name, found in the tunnel's current provider table.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/structure/value.h"
#include "component/resource/fetcher.h"
#include "constant/provider/interface.h"
#include "rules/parser.h"
#include "rules/provider/strategy.h"

namespace vantorel::rules::provider {

using constant::provider::RuleFormat;
using constant::provider::RuleProviderPtr;

// The tunnel whose provider table RULE-SET rules consult and whose rule-update event providers
// emit; set once by the tunnel's owner (null: every RULE-SET misses and updates go untold).
void SetTunnel(std::weak_ptr<constant::provider::Tunnel> tunnel);
std::shared_ptr<constant::provider::Tunnel> CurrentTunnel();

// Shared by both provider types.
class BaseProvider : public constant::provider::RuleProvider {
 public:
  BaseProvider(RuleBehavior behavior, StrategyPtr strategy) : behavior_(behavior), strategy_(std::move(strategy)) {}
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Rule; }
  RuleBehavior Behavior() const override { return behavior_; }
  int Count() const override { return strategy()->Count(); }
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override {
    return strategy()->Match(metadata, helper);
  }
  // A StrategyPtr.
  std::any Strategy() const override { return strategy(); }
  StrategyPtr strategy() const { return std::atomic_load(&strategy_); }
  // The JSON form for the control interfaces.
  virtual std::string MarshalJSON() const = 0;

 protected:
  void install(StrategyPtr s) { std::atomic_store(&strategy_, std::move(s)); }
  RuleBehavior behavior_;

 private:
  StrategyPtr strategy_;
};

// File and HTTP providers.
class RuleSetProvider final : public BaseProvider, public std::enable_shared_from_this<RuleSetProvider> {
 public:
  static std::shared_ptr<RuleSetProvider> New(std::string name, RuleBehavior behavior, RuleFormat format,
                                              std::chrono::nanoseconds interval, constant::provider::VehiclePtr vehicle,
                                              ParseRuleFunc parse, const std::vector<std::string>& payload);
  ~RuleSetProvider() override;

  std::string Name() const override { return fetcher_->Name(); }
  constant::provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  Task<Result<void>> Initial() override;
  Task<Result<void>> Update() override;
  std::string MarshalJSON() const override;
  RuleFormat Format() const { return format_; }
  const constant::provider::VehiclePtr& Vehicle() const { return fetcher_->Vehicle(); }
  // The file the provider reads and writes.
  std::string Path() const { return fetcher_->Vehicle()->Path(); }
  // The last load (or unchanged fetch); the zero time before the first.
  std::chrono::system_clock::time_point UpdatedAt() const { return fetcher_->UpdatedAt(); }
  // Installs bytes the caller supplies as a fresh download: parsed, written to Path(), applied.
  // Content that does not parse is refused and the rules in force stay.
  Task<Result<void>> SideUpdate(std::string data);
  void Close() { fetcher_->Close(); }

 private:
  RuleSetProvider(RuleBehavior behavior, RuleFormat format, StrategyPtr strategy)
      : BaseProvider(behavior, std::move(strategy)), format_(format) {}
  RuleFormat format_;
  resource::FetcherPtr<StrategyPtr> fetcher_;
};

class InlineProvider final : public BaseProvider {
 public:
  InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload, const ParseRuleFunc& parse);

  std::string Name() const override { return name_; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Inline; }
  Task<Result<void>> Initial() override { co_return Result<void>{}; }
  Task<Result<void>> Update() override;
  std::string MarshalJSON() const override;

 private:
  std::string name_;
  std::vector<std::string> payload_;
  std::atomic<int64_t> updatedAt_;  // nanoseconds since 1970
};

// One entry of a profile's `rule-providers`.
Result<RuleProviderPtr> ParseRuleProvider(const std::string& name, const structure::Value& mapping,
                                          const ParseRuleFunc& parse);
// The keys such an entry is read by (the key inventory).
std::vector<std::string> RuleProviderKeys();

// The RULE-SET rule: matches when the named provider does; "src" tests the source side and never
// resolves, "no-resolve" never resolves.
class RuleSet final : public constant::Rule, public constant::DomainMatcher, public constant::IpMatcher {
 public:
  RuleSet(std::string provider, std::string adapter, bool isSrc, bool noResolve)
      : provider_(std::move(provider)), adapter_(std::move(adapter)), isSrc_(isSrc), noResolve_(noResolve) {}

  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return provider_; }
  std::vector<std::string> ProviderNames() const override { return {provider_}; }
  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }
  bool MatchDomain(std::string_view domain) const override;
  bool MatchIp(const IPAddr& ip) const override;

 private:
  RuleProviderPtr find() const;
  std::string provider_;
  std::string adapter_;
  bool isSrc_;
  bool noResolve_;
};

Result<constant::RulePtr> NewRuleSet(const std::string& provider, const std::string& adapter, bool isSrc,
                                     bool noResolve);

}  // namespace vantorel::rules::provider
