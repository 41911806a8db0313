/*
 * Keeps a provider's proxy list behind a shared lock and passes each replacement on to the health
 * check. Readers take a snapshot, so no lock is held while they work with the list. The list and
 * its version change together in setProxies, which a derived provider calls when new content is
 * loaded. The compatible and inline kinds get their list at construction, so their Initial just
 * starts the health check. A process-wide callback, separate from the provider objects, closes
 * connections by provider name.
 */
#include "adapter/provider/provider.h"

#include <mutex>

#include "common/text/strings.h"
#include "common/text/update_time.h"

namespace vantorel::provider {

namespace {

// Guards the callback in closer(), which may be replaced while another thread is closing
// connections.
std::mutex closerMu;
ConnectionCloser& closer() {
  static ConnectionCloser c;
  return c;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SetConnectionCloser(ConnectionCloser c) {
  std::lock_guard lk(closerMu);
  closer() = std::move(c);
}

void CloseConnectionsOf(const std::string& providerName) {
  // Copied under the lock and called after its release, so a slow callback does not block
  // SetConnectionCloser and one that calls it does not deadlock.
  ConnectionCloser c;
  {
    std::lock_guard lk(closerMu);
    c = closer();
  }
  if (c) c(providerName);
}

BaseProvider::BaseProvider(std::string name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr hc)
    : name_(std::move(name)), proxies_(std::move(proxies)), hc_(std::move(hc)) {}

// The pointer is used without a test, so a provider needs a non-null health check from
// construction on.
BaseProvider::~BaseProvider() { hc_->Close(); }

void BaseProvider::Close() { hc_->Close(); }

int BaseProvider::Count() const {
  std::shared_lock lk(mu_);
  return static_cast<int>(proxies_.size());
}

std::vector<constant::ProxyPtr> BaseProvider::Proxies() const {
  std::shared_lock lk(mu_);
  return proxies_;
}

uint32_t BaseProvider::Version() const {
  std::shared_lock lk(mu_);
  return version_;
}

Task<void> BaseProvider::HealthCheck() { co_await hc_->Check(); }

void BaseProvider::RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus,
                                           std::string filter, unsigned interval) {
  hc_->RegisterTask(std::move(url), std::move(expectedStatus), std::move(filter), interval);
}

void BaseProvider::setProxies(std::vector<constant::ProxyPtr> proxies) {
  {
    std::unique_lock lk(mu_);
    // Copied, not moved, because the health check needs the same list below. The version rises
    // under the same lock, so a reader that sees the new number also finds the new list.
    proxies_ = proxies;
    ++version_;
  }
  // Done outside mu_, so readers are not held up by the health check's own work.
  hc_->SetProxies(std::move(proxies));
  if (hc_->IntervalSec() != 0) hc_->CheckInBackground();
}

Result<boost::json::object> BaseProvider::MarshalJSON() const {
  boost::json::array list;
  // The loop runs over a copy, so proxies are described without mu_ held. One that fails makes the
  // whole call fail.
  for (const auto& p : Proxies()) {
    auto j = p->MarshalJSON();
    if (!j) return Fail(j.error());
    list.emplace_back(std::move(*j));
  }
  boost::json::object o;
  o["name"] = Name();
  o["type"] = std::string(constant::provider::String(Type()));
  o["vehicleType"] = std::string(constant::provider::String(VehicleType()));
  o["proxies"] = std::move(list);
  o["testUrl"] = hc_->URL();
  o["expectedStatus"] = hc_->ExpectedStatus().String();
  // A provider that never loaded shows the zero time, year 1.
  o["updatedAt"] = text::FormatUpdateTime(updatedAt(), true);
  return o;
}

Task<Result<void>> CompatibleProvider::Initial() {
  Check()->StartProcess();
  co_return Result<void>{};
}

Result<CompatibleProviderPtr> NewCompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                                                    HealthCheckPtr hc) {
  if (proxies.empty()) {
    // Allocated once and never freed, so the reference stays valid even during static destruction.
    static const Error& empty = *new Error(Error::New("provider need one proxy at least"));
    return Fail(empty);
  }
  return std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), std::move(hc));
}

InlineProvider::InlineProvider(std::string name, std::vector<constant::ProxyPtr> proxies, HealthCheckPtr hc)
    : BaseProvider(std::move(name), std::move(proxies), std::move(hc)), updateAt_(nowNanos()) {}

Task<Result<void>> InlineProvider::Initial() {
  Check()->StartProcess();
  co_return Result<void>{};
}

Task<Result<void>> InlineProvider::Update() {
  // The payload is fixed, so an update moves just the time shown as updatedAt.
  updateAt_.store(nowNanos());
  co_return Result<void>{};
}

std::chrono::system_clock::time_point InlineProvider::updatedAt() const {
  // The clock's own tick may be coarser than a nanosecond, hence the cast back.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(updateAt_.load())));
}

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name,
                                                          const std::vector<structure::Value>& payload,
                                                          const ProxiesParserPtr& parser, HealthCheckPtr hc) {
  auto proxies = parser->ParseEntries(payload);
  if (!proxies) return Fail(proxies.error());
  // The health check gets the list before it is moved into the provider on the next line.
  hc->SetProxies(*proxies);
  return std::make_shared<InlineProvider>(std::move(name), std::move(*proxies), std::move(hc));
}

}  // namespace vantorel::provider
