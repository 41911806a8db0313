#pragma once
// Proxy providers: named sources of proxies from which groups take members. A compatible
// provider holds a fixed list (a group's own members, the configuration's "default"); an inline
// provider the proxies written in its entry; a proxy-set provider loads a file or a download
// through the resource fetcher. Each carries a health check.

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "adapter/provider/healthcheck.h"
#include "common/structure/value.h"
#include "constant/provider/interface.h"

namespace vantorel::provider {

// The common part: name, current list with its version, and the health check.
class BaseProvider : public constant::provider::ProxyProvider {
 public:
  BaseProvider(std::string name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr hc);
  ~BaseProvider() override;

  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  int Count() const override;
  Task<void> HealthCheck() override;
  std::string HealthCheckURL() const override { return hc_->URL(); }
  std::vector<constant::ProxyPtr> Proxies() const override;
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus, std::string filter,
                               unsigned interval) override;
  void Touch() override { hc_->Touch(); }
  uint32_t Version() const override;

  const HealthCheckPtr& Check() const { return hc_; }
  // {"name", "type", "vehicleType", "proxies", "testUrl", "expectedStatus", "updatedAt"}; kinds
  // add their own keys.
  virtual Result<boost::json::object> MarshalJSON() const;
  // Stops the health check (and the fetcher of a proxy-set provider).
  virtual void Close();

 protected:
  // Installs a new list, raises the version and checks the new members at once when periodic
  // checks are on.
  void setProxies(std::vector<constant::ProxyPtr> proxies);
  virtual std::chrono::system_clock::time_point updatedAt() const { return {}; }

 private:
  const std::string name_;
  mutable std::shared_mutex mu_;
  std::vector<constant::ProxyPtr> proxies_;  // guarded by mu_
  uint32_t version_ = 0;                     // guarded by mu_
  HealthCheckPtr hc_;
};

class CompatibleProvider final : public BaseProvider {
 public:
  using BaseProvider::BaseProvider;
  Task<Result<void>> Initial() override;
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Compatible; }
};
using CompatibleProviderPtr = std::shared_ptr<CompatibleProvider>;

// "provider need one proxy at least" for an empty list. The caller builds the health check over
// the same list.
Result<CompatibleProviderPtr> NewCompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                                                    HealthCheckPtr hc);

// Bytes (a YAML document with `proxies`, or share links) or entries to proxies.
class ProxiesParser {
 public:
  virtual ~ProxiesParser() = default;
  virtual Result<std::vector<constant::ProxyPtr>> Parse(std::string_view bytes) const = 0;
  virtual Result<std::vector<constant::ProxyPtr>> ParseEntries(const std::vector<structure::Value>& entries) const = 0;
};
using ProxiesParserPtr = std::shared_ptr<const ProxiesParser>;

class InlineProvider final : public BaseProvider {
 public:
  InlineProvider(std::string name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr hc);
  Task<Result<void>> Initial() override;
  Task<Result<void>> Update() override;
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::Inline; }

 protected:
  std::chrono::system_clock::time_point updatedAt() const override;

 private:
  std::atomic<int64_t> updateAt_;  // system clock, nanoseconds since the epoch
};

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name,
                                                          const std::vector<structure::Value>& payload,
                                                          const ProxiesParserPtr& parser, HealthCheckPtr hc);

// Closes every tracked connection whose provider chain names the provider; installed by the
// engine (the connection table lives above this layer). Without one, nothing is closed.
using ConnectionCloser = std::function<void(const std::string& providerName)>;
void SetConnectionCloser(ConnectionCloser closer);
void CloseConnectionsOf(const std::string& providerName);

}  // namespace vantorel::provider
