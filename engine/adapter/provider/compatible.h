/*
 * Presents an in-memory proxy list through the general provider interface, so that groups can
 * treat it like a loaded one. The list is set in the constructor and handed out by value, while
 * health check questions go to the shared check object.
 */
#pragma once
// The provider over a fixed list of proxies: a group's own members, and the configuration's
// "default" provider behind GLOBAL. Its content never changes.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "adapter/provider/healthcheck.h"
#include "constant/provider/interface.h"

namespace vantorel::provider {

// The members are fixed at construction and the touch flag is atomic, so the accessors need no
// mutex.
class CompatibleProvider final : public constant::provider::ProxyProvider {
 public:
  CompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr hc);

  Task<Result<void>> Initial() override;
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Task<Result<void>> Update() override;
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Compatible; }

  int Count() const override { return static_cast<int>(proxies_.size()); }
  Task<void> HealthCheck() override;
  // Needs a non-null health check, as it reads through the pointer unconditionally.
  std::string HealthCheckURL() const override { return hc_->URL(); }
  // Copies the vector but not the proxies: callers may reorder their copy, yet they share the
  // proxy objects.
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus, std::string filter,
                               unsigned interval) override;
  // Relaxed order is enough because the flag publishes no other data. Once set, it stays set.
  void Touch() override { touched_.store(true, std::memory_order_relaxed); }
  // Constant because the member list is never replaced.
  uint32_t Version() const override { return 0; }

  const HealthCheckPtr& Check() const { return hc_; }
  bool Touched() const { return touched_.load(std::memory_order_relaxed); }

 private:
  std::string name_;
  std::vector<constant::ProxyPtr> proxies_;
  HealthCheckPtr hc_;
  std::atomic<bool> touched_{false};
};
using CompatibleProviderPtr = std::shared_ptr<CompatibleProvider>;

// "provider need one proxy at least" for an empty list.
Result<CompatibleProviderPtr> NewCompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                                                    HealthCheckPtr hc);

}  // namespace vantorel::provider
