#pragma once
// A provider's health check: tests the provider's proxies against its test URL and against the
// extra URLs that groups register, periodically (optionally only while the provider is in use),
// whenever the provider's list is replaced, and on demand. A test is the proxy's own URL test,
// which records liveness and delay per URL in the proxy; groups choose members by those records.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/context.h"
#include "common/singledo/singledo.h"
#include "common/utils/ranges.h"
#include "constant/adapters.h"

namespace vantorel::provider {

// At most this many proxy tests run at once within one check.
inline constexpr int kHealthCheckConcurrency = 10;

// A test URL that groups registered: its accepted statuses and the name filters of the groups.
struct ExtraOption {
  utils::IntRanges<uint16_t> ExpectedStatus;
  std::set<std::string> Filters;
};

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  // A timeout of 0 means 5000 ms; without a URL the interval is 0 and any status is expected.
  HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, unsigned timeoutMs, unsigned intervalSec,
              bool lazy, utils::IntRanges<uint16_t> expectedStatus);
  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  const std::string& URL() const { return url_; }
  unsigned TimeoutMs() const { return timeoutMs_; }
  unsigned IntervalSec() const;
  bool Lazy() const { return lazy_; }
  const utils::IntRanges<uint16_t>& ExpectedStatus() const { return expectedStatus_; }
  std::vector<constant::ProxyPtr> Proxies() const;
  // Replaces the members (a running check goes on with the list it read).
  void SetProxies(std::vector<constant::ProxyPtr> proxies);

  // Registers a group's test URL (blank or equal to the main URL: ignored). A health check without
  // an interval takes the first registered one.
  void RegisterTask(std::string url, utils::IntRanges<uint16_t> expectedStatus, std::string filter,
                    unsigned intervalSec);
  std::map<std::string, ExtraOption> Extra() const;

  // One check now; concurrent callers share one run, and a run that ended less than a second ago
  // is not repeated.
  Task<void> Check();
  // Starts a check in the background.
  void CheckInBackground();
  // Marks the health check as in use now (lazy checks run only while in use).
  void Touch();
  // Starts the periodic task when the interval is not 0; it ends with Close.
  void StartProcess();
  // Ends the periodic task and running tests.
  void Close();

 private:
  Task<Result<bool>> runCheck();
  Task<void> process(unsigned intervalSec);

  std::vector<constant::ProxyPtr> proxies_;  // guarded by mu_
  const std::string url_;
  const unsigned timeoutMs_;
  unsigned intervalSec_;  // guarded by mu_
  const bool lazy_;
  const utils::IntRanges<uint16_t> expectedStatus_;
  std::map<std::string, ExtraOption> extra_;  // guarded by mu_
  mutable std::mutex mu_;
  std::atomic<int64_t> lastTouch_{0};  // steady clock, nanoseconds since its epoch; 0: never
  singledo::Single<bool> single_;
  std::pair<Context, CancelFunc> scope_;  // the lifetime of every test and of the periodic task
  const Context& ctx_ = scope_.first;
  std::atomic<bool> started_{false};
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, unsigned timeoutMs,
                              unsigned intervalSec, bool lazy, utils::IntRanges<uint16_t> expectedStatus);

}  // namespace vantorel::provider
