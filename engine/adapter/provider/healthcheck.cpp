#include "adapter/provider/healthcheck.h"

namespace vantorel::provider {

HealthCheck::HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, unsigned timeoutMs,
                         unsigned intervalSec, bool lazy, utils::IntRanges<uint16_t> expectedStatus)
    : proxies_(std::move(proxies)),
      url_(std::move(url)),
      timeoutMs_(timeoutMs == 0 ? 5000 : timeoutMs),
      intervalSec_(url_.empty() ? 0 : intervalSec),
      lazy_(lazy),
      expectedStatus_(url_.empty() ? utils::IntRanges<uint16_t>{} : std::move(expectedStatus)) {}

void HealthCheck::RegisterTask(std::string url, utils::IntRanges<uint16_t> expectedStatus, std::string filter,
                               unsigned intervalSec) {
  if (url.empty()) return;
  std::lock_guard lock(mu_);
  extra_.push_back(ExtraTest{std::move(url), std::move(expectedStatus), std::move(filter), intervalSec});
}

std::vector<ExtraTest> HealthCheck::Extra() const {
  std::lock_guard lock(mu_);
  return extra_;
}

HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, unsigned timeoutMs,
                              unsigned intervalSec, bool lazy, utils::IntRanges<uint16_t> expectedStatus) {
  return std::make_shared<HealthCheck>(std::move(proxies), std::move(url), timeoutMs, intervalSec, lazy,
                                       std::move(expectedStatus));
}

}  // namespace vantorel::provider
