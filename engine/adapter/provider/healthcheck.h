#pragma once
// A provider's health check as configuration parsing builds it: its members, test URL, time-out,
// interval, laziness, expected statuses, and the extra test URLs that groups register while a
// configuration is parsed. Nothing runs until the provider is started.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/utils/ranges.h"
#include "constant/adapters.h"

namespace vantorel::provider {

// One extra test URL that a group registered.
struct ExtraTest {
  std::string URL;
  utils::IntRanges<uint16_t> ExpectedStatus;
  std::string Filter;
  unsigned Interval = 0;  // seconds
};

class HealthCheck {
 public:
  // A timeout of 0 means 5000 ms; without a URL the interval is 0 and any status is expected.
  HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, unsigned timeoutMs, unsigned intervalSec,
              bool lazy, utils::IntRanges<uint16_t> expectedStatus);

  const std::string& URL() const { return url_; }
  unsigned TimeoutMs() const { return timeoutMs_; }
  unsigned IntervalSec() const { return intervalSec_; }
  bool Lazy() const { return lazy_; }
  const utils::IntRanges<uint16_t>& ExpectedStatus() const { return expectedStatus_; }
  const std::vector<constant::ProxyPtr>& Proxies() const { return proxies_; }

  // Registers a group's test URL; an empty URL is ignored.
  void RegisterTask(std::string url, utils::IntRanges<uint16_t> expectedStatus, std::string filter,
                    unsigned intervalSec);
  std::vector<ExtraTest> Extra() const;

 private:
  std::vector<constant::ProxyPtr> proxies_;
  std::string url_;
  unsigned timeoutMs_;
  unsigned intervalSec_;
  bool lazy_;
  utils::IntRanges<uint16_t> expectedStatus_;
  mutable std::mutex mu_;
  std::vector<ExtraTest> extra_;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, unsigned timeoutMs,
                              unsigned intervalSec, bool lazy, utils::IntRanges<uint16_t> expectedStatus);

}  // namespace vantorel::provider
