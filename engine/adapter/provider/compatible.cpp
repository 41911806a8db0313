/*
 * Implements the provider whose members are handed over ready-made, so loading and updating have
 * nothing to fetch and succeed at once. NewCompatibleProvider is the checked way in, and health
 * check registrations pass straight to the shared health check object.
 */
#include "adapter/provider/compatible.h"

#include "log/log.h"

namespace vantorel::provider {

CompatibleProvider::CompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr hc)
    : name_(std::move(name)), proxies_(std::move(proxies)), hc_(std::move(hc)) {}

Task<Result<void>> CompatibleProvider::Initial() { co_return Result<void>{}; }

Task<Result<void>> CompatibleProvider::Update() { co_return Result<void>{}; }

Task<void> CompatibleProvider::HealthCheck() {
  // Health checks arrive with the proxy groups; until then a request is only noted.
  log::Debugln("[Provider] %s health check not built yet", name_);
  co_return;
}

void CompatibleProvider::RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus,
                                                 std::string filter, unsigned interval) {
  // Dereferenced without a null check, so the provider must be built with a health check.
  hc_->RegisterTask(std::move(url), std::move(expectedStatus), std::move(filter), interval);
}

Result<CompatibleProviderPtr> NewCompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                                                    HealthCheckPtr hc) {
  // Only this factory rejects an empty list; calling the constructor directly skips the test.
  if (proxies.empty()) {
    static const Error empty = Error::New("provider need one proxy at least");
    return Fail(empty);
  }
  return std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), std::move(hc));
}

}  // namespace vantorel::provider
