#include "adapter/provider/healthcheck.h"

#include "common/asio.h"
#include "common/batch/batch.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "common/text/regex.h"
#include "common/text/strings.h"
#include "common/utils/uuid.h"
#include "component/memory/memory.h"

namespace vantorel::provider {

namespace {

int64_t steadyNow() { return Clock::now().time_since_epoch().count(); }

}  // namespace

// Later initializers test url_, not the moved-from parameter. This works because url_ is declared
// before the interval and the expected status, and members are initialized in declaration order.
HealthCheck::HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, unsigned timeoutMs,
                         unsigned intervalSec, bool lazy, utils::IntRanges<uint16_t> expectedStatus)
    : proxies_(std::move(proxies)),
      url_(std::move(url)),
      timeoutMs_(timeoutMs == 0 ? 5000 : timeoutMs),
      intervalSec_(url_.empty() ? 0 : intervalSec),
      lazy_(lazy),
      expectedStatus_(url_.empty() ? utils::IntRanges<uint16_t>{} : std::move(expectedStatus)),
      single_(std::chrono::seconds(1)),
      scope_(WithCancel(Context::Background())) {}

HealthCheck::~HealthCheck() { scope_.second(); }

unsigned HealthCheck::IntervalSec() const {
  std::lock_guard lk(mu_);
  return intervalSec_;
}

std::vector<constant::ProxyPtr> HealthCheck::Proxies() const {
  std::lock_guard lk(mu_);
  return proxies_;
}

void HealthCheck::SetProxies(std::vector<constant::ProxyPtr> proxies) {
  std::lock_guard lk(mu_);
  proxies_ = std::move(proxies);
}

void HealthCheck::RegisterTask(std::string url, utils::IntRanges<uint16_t> expectedStatus, std::string filter,
                               unsigned intervalSec) {
  url = std::string(text::TrimSpace(url));
  // An ignored URL returns before the interval is looked at, so it cannot supply one.
  if (url.empty() || url == url_) {
    log::Debugln("ignore invalid health check url: %s", url);
    return;
  }
  std::lock_guard lk(mu_);
  // Runs before the duplicate check, so even a URL that is already known can supply the missing
  // interval. The loop does not start by itself: StartProcess has to be called afterwards.
  if (intervalSec_ == 0) intervalSec_ = intervalSec;
  std::set<std::string> pieces;
  filter = std::string(text::TrimSpace(filter));
  if (!filter.empty()) {
    // Backquotes separate the pieces, and blank ones are dropped: "HK` `US" gives the two pieces
    // HK and US.
    for (const auto& piece : text::Split(filter, '`')) {
      auto p = text::TrimSpace(piece);
      if (!p.empty()) pieces.emplace(p);
    }
  }
  if (auto it = extra_.find(url); it != extra_.end()) {
    // A repeated URL only adds filters; the expected status of the first registration stays.
    it->second.Filters.insert(pieces.begin(), pieces.end());
    log::Debugln("health check url: %s exists", url);
    return;
  }
  extra_.emplace(std::move(url), ExtraOption{std::move(expectedStatus), std::move(pieces)});
}

std::map<std::string, ExtraOption> HealthCheck::Extra() const {
  std::lock_guard lk(mu_);
  return extra_;
}

void HealthCheck::Touch() { lastTouch_.store(steadyNow(), std::memory_order_relaxed); }

Task<void> HealthCheck::Check() {
  // Leaves before the shared run, so a check on an empty list does not hold back one made right
  // after members arrive.
  if (Proxies().empty()) co_return;
  auto self = shared_from_this();
  auto run = [self] { return self->runCheck(); };
  co_await single_.Do(run);
}

void HealthCheck::CheckInBackground() {
  Spawn(Runtime::Default().Next(), [self = shared_from_this()]() -> Task<void> { co_await self->Check(); });
}

Task<Result<bool>> HealthCheck::runCheck() {
  std::vector<constant::ProxyPtr> members;
  std::map<std::string, ExtraOption> extra;
  {
    std::lock_guard lk(mu_);
    members = proxies_;
    extra = extra_;
  }
  const std::string id = utils::UUIDString(utils::NewUUIDV4());
  log::Debugln("Start New Health Checking {%s}", id);
  auto ex = co_await asio::this_coro::executor;
  auto [b, bctx] = batch::Batch<bool>::New(ex, ctx_, batch::WithConcurrencyNum(kHealthCheckConcurrency));
  (void)bctx;
  size_t n = 0;
  auto testURL = [&](const std::string& rawURL, const utils::IntRanges<uint16_t>& expected,
                     const std::set<std::string>& filters) {
    std::string url = std::string(text::TrimSpace(rawURL));
    if (url.empty()) {
      log::Debugln("Health Check has been skipped due to testUrl is empty, {%s}", id);
      return;
    }
    text::RegexPtr filter;
    if (!filters.empty()) {
      std::string joined;
      for (const auto& f : filters) joined += (joined.empty() ? "" : "|") + f;
      auto re = text::Regex::Compile(joined);
      // Each piece compiled on its own in its group; a join that does not compile tests nobody.
      if (!re) {
        log::Warnln("Health Check filter %s: %v, {%s}", joined, re.error(), id);
        return;
      }
      filter = *re;
    }
    for (const auto& proxy : members) {
      if (filter && !filter->Search(proxy->Name())) continue;
      b->Spawn(std::to_string(n++),
               [proxy, url, expected, id, ctx = ctx_, timeout = timeoutMs_]() -> Task<Result<bool>> {
                 auto [tctx, cancel] = WithTimeout(ctx, std::chrono::milliseconds(timeout));
                 log::Debugln("Health Checking, proxy: %s, url: %s, id: {%s}", proxy->Name(), url, id);
                 auto r = co_await proxy->URLTest(tctx, url, expected);
                 (void)r;
                 log::Debugln("Health Checked, proxy: %s, url: %s, alive: %t, delay: %d ms uid: {%s}", proxy->Name(),
                              url, proxy->AliveForTestUrl(url), int(proxy->LastDelayForTestUrl(url)), id);
                 cancel();
                 co_return true;
               });
    }
  };
  testURL(url_, expectedStatus_, {});
  for (const auto& [url, opt] : extra) testURL(url, opt.ExpectedStatus, opt.Filters);
  co_await b->Wait();
  log::Debugln("Finish A Health Checking {%s}", id);
  // As after a group's test: a check of a large subscription leaves its tests' memory idle.
  if (n >= memory::kReleaseAfterTests) memory::ReleaseAfterBurst();
  co_return true;
}

void HealthCheck::StartProcess() {
  unsigned interval = IntervalSec();
  // The interval is tested first, so a call made while it is 0 leaves started_ unset and a later
  // call can still start the loop. The task holds a shared reference, so the destructor cannot run
  // before the loop ends; the owner must call Close.
  if (interval == 0 || started_.exchange(true)) return;
  Spawn(Runtime::Default().Next(),
        [self = shared_from_this(), interval]() -> Task<void> { co_await self->process(interval); });
}

Task<void> HealthCheck::process(unsigned intervalSec) {
  const auto interval = std::chrono::seconds(intervalSec);
  // The first check does not wait for the interval and ignores the lazy setting.
  CheckInBackground();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = Clock::now() + interval;
  while (!ctx_.Done()) {
    timer.expires_at(next);
    auto wait = [&](auto token) { return timer.async_wait(token); };
    auto [ec] = co_await Await(ctx_, wait);
    if (ec || ctx_.Done()) break;
    // Advances from the planned time, not from now, so the length of a check does not shift the
    // schedule.
    next += interval;
    int64_t touched = lastTouch_.load(std::memory_order_relaxed);
    // With an interval of 300 seconds, a touch 299 seconds ago lets the check run, while one 300
    // seconds ago skips it.
    if (lazy_ && (touched == 0 || steadyNow() - touched >= std::chrono::nanoseconds(interval).count())) {
      log::Debugln("Skip once health check because we are lazy");
      continue;
    }
    co_await Check();
  }
}

void HealthCheck::Close() { scope_.second(); }

HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, unsigned timeoutMs,
                              unsigned intervalSec, bool lazy, utils::IntRanges<uint16_t> expectedStatus) {
  return std::make_shared<HealthCheck>(std::move(proxies), std::move(url), timeoutMs, intervalSec, lazy,
                                       std::move(expectedStatus));
}

}  // namespace vantorel::provider
