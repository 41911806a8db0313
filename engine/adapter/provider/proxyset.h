#pragma once
// A provider whose proxies come from a file or a subscription download, kept current by the
// resource fetcher; an HTTP subscription also reports the account's usage.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "adapter/provider/provider.h"
#include "adapter/provider/subscription_info.h"
#include "component/resource/fetcher.h"

namespace vantorel::provider {

using ProxyList = std::vector<constant::ProxyPtr>;

class ProxySetProvider final : public BaseProvider, public std::enable_shared_from_this<ProxySetProvider> {
 public:
  // fingerprint: what, besides the content, decides the proxies (the provider's entry), so that a
  // new configuration with the same entry and content keeps connections through the provider.
  ProxySetProvider(std::string name, ProxyList payload, HealthCheckPtr hc, std::string fingerprint);
  ~ProxySetProvider() override;

  // Builds the fetcher over vehicle with the parser; the list it loads replaces the proxies.
  void Attach(std::chrono::nanoseconds interval, constant::provider::VehiclePtr vehicle, ProxiesParserPtr parser);

  Task<Result<void>> Initial() override;
  Task<Result<void>> Update() override;
  constant::provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  Result<boost::json::object> MarshalJSON() const override;
  void Close() override;

  // Installs bytes the caller supplies as a fresh download.
  Task<Result<void>> SideUpdate(std::string data);
  std::string Path() const { return fetcher_->Vehicle()->Path(); }
  std::chrono::system_clock::time_point UpdatedAt() const { return fetcher_->UpdatedAt(); }
  std::optional<SubscriptionInfo> Subscription() const;
  // The response hook of an HTTP subscription: stores and parses "subscription-userinfo".
  void OnResponse(const http::Response& resp);

 protected:
  std::chrono::system_clock::time_point updatedAt() const override { return fetcher_->UpdatedAt(); }

 private:
  resource::FetcherPtr<ProxyList> fetcher_;
  std::string fingerprint_;
  mutable std::mutex infoMu_;
  std::optional<SubscriptionInfo> info_;
};
using ProxySetProviderPtr = std::shared_ptr<ProxySetProvider>;

// The payload's proxies are served until the first load.
Result<ProxySetProviderPtr> NewProxySetProvider(std::string name, std::chrono::nanoseconds interval,
                                                const std::vector<structure::Value>& payload,
                                                const ProxiesParserPtr& parser, constant::provider::VehiclePtr vehicle,
                                                HealthCheckPtr hc, std::string fingerprint);

}  // namespace vantorel::provider
