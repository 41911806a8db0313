#include "ntp/service.h"

#include <sys/time.h>

#include <cerrno>
#include <ctime>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "common/text/strings.h"
#include "component/proxydialer/proxydialer.h"
#include "ntp/clock.h"

namespace vantorel::ntp {
namespace {

using std::chrono::system_clock;

// Serialises the writes of services (offset, system clock) with Stop, so that a stopped service
// can never write after its successor has started.
std::mutex& writeMu() {
  static std::mutex mu;
  return mu;
}

std::mutex hookMu;
SetSystemTimeFunc systemTimeHook;

Result<void> setSystemTime(system_clock::time_point t) {
  SetSystemTimeFunc hook;
  {
    std::lock_guard lk(hookMu);
    // Copied so that the hook runs without hookMu held; a hook that calls SetSystemTimeHook would
    // otherwise deadlock.
    hook = systemTimeHook;
  }
  if (hook) return hook(t);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  if (settimeofday(&tv, nullptr) != 0) return Fail(std::error_code(errno, std::system_category()));
  return {};
}

// "2006-01-02 15:04:05 -0700" in local time.
std::string localTimeText(system_clock::time_point t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit, which gives an empty string.
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S %z", &tm);
  return std::string(buf, n);
}

// The path to the server: the system dialer, or the named proxy of the tunnel (looked up at
// every exchange, so a proxy that appears later is used then).
DialFunc dialerFor(const std::string& dialerProxy, constant::TunnelPtr tunnel) {
  if (dialerProxy.empty()) return DialUDP;
  auto d = proxydialer::NewByName(dialerProxy, std::move(tunnel));
  // Captures d by value, because the function is called long after dialerFor has returned.
  return [d](const Context& ctx, const std::string& network, const std::string& address) {
    return d->DialContext(ctx, network, address);
  };
}

// Guards `current` and is held across both stop and start, so two concurrent callers cannot leave
// two services running.
std::mutex recreateMu;
ServicePtr current;

constexpr int kAttempts = 3;

}  // namespace

void SetSystemTimeHook(SetSystemTimeFunc fn) {
  std::lock_guard lk(hookMu);
  systemTimeHook = std::move(fn);
}

// Delegates so that the context and the cancel function of one WithCancel call can both initialise
// members.
Service::Service(std::string server, DialFunc dialer, Clock::duration interval, bool syncSystemTime)
    : Service(std::move(server), std::move(dialer), interval, syncSystemTime, WithCancel(Context::Background())) {}

// Raises the interval to at least 1 ms, because loopUpdate uses it as a divisor and a zero there
// would be undefined.
Service::Service(std::string server, DialFunc dialer, Clock::duration interval, bool syncSystemTime,
                 std::pair<Context, CancelFunc> ctx)
    : server_(std::move(server)),
      dialer_(std::move(dialer)),
      interval_(std::max<Clock::duration>(interval, std::chrono::milliseconds(1))),
      ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)),
      syncSystemTime_(syncSystemTime) {}

Service::~Service() { cancel_(); }

void Service::Start(asio::any_io_executor ex) {
  log::Infoln("NTP service start, sync system time is %t", syncSystemTime_);
  // The captured self keeps the service alive while the loop runs, even after `current` has been
  // reset.
  Spawn(ex, [self = shared_from_this(), ctx = ctx_]() -> Task<> { co_await self->loopUpdate(ctx); });
}

void Service::Stop() {
  log::Infoln("NTP service stop");
  {
    // Flag and offset change in one critical section. An update already holding the lock finishes
    // first and its offset is then cleared; a later one sees stopped_ and writes nothing.
    std::lock_guard lk(writeMu());
    stopped_ = true;
    SetOffset(std::chrono::nanoseconds::zero());
  }
  cancel_();
}

Task<> Service::loopUpdate(Context ctx) {
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = Clock::now();
  while (!ctx.Done()) {
    // A failure is only logged: the previous offset stays and the loop waits for the next tick.
    if (auto r = co_await update(ctx); !r) log::Warnln("Sync time failed: %s", r.error().Message());
    // Ticks that passed while the update ran are dropped, as a ticker drops them.
    next += interval_;
    auto now = Clock::now();
    // Skips missed ticks but keeps the rhythm. With an interval of 10 s, next at 110 and now at
    // 135, this gives 135 + 10 - 25 % 10 = 140.
    if (next <= now) next = now + interval_ - (now - next) % interval_;
    ticker.expires_at(next);
    co_await Await(ctx, [&](auto tok) { return ticker.async_wait(tok); });
  }
}

Task<Result<Response>> Service::exchange(const Context& ctx) {
  auto conn = co_await dialer_(ctx, "udp", server_);
  if (!conn) co_return Fail(conn.error());
  auto r = co_await Query(ctx, **conn);
  (void)(*conn)->Close();
  co_return r;
}

Task<Result<void>> Service::update(const Context& ctx) {
  Result<Response> r = Fail(ErrCanceled());
  for (int attempt = 0; attempt < kAttempts && !ctx.Done(); attempt++) {
    r = co_await exchange(ctx);
    if (r) break;
  }
  // Tested before the error, so an exchange cut off by Stop is not reported as a failed sync.
  if (ctx.Done()) co_return Result<void>{};  // stopped: end quietly
  if (!r) co_return Fail(r.error());

  auto offset = r->ClockOffset;
  if (offset > offset.zero()) {
    log::Infoln("System clock is behind NTP time by %s", text::FormatDuration(offset));
  } else if (offset < offset.zero()) {
    log::Infoln("System clock is ahead of NTP time by %s", text::FormatDuration(-offset));
  }

  bool wrote = false;
  std::optional<Error> writeErr;
  {
    // Nothing in this block may suspend: a std::mutex must be unlocked by the thread that locked
    // it, and a coroutine may resume on another. The outcome is kept in wrote and writeErr and
    // logged after the lock is released.
    std::lock_guard lk(writeMu());
    if (stopped_) co_return Result<void>{};
    if (syncSystemTime_) {
      auto w = setSystemTime(r->Time);
      if (w) {
        wrote = true;
      } else {
        writeErr = w.error();
        syncSystemTime_ = false;  // no right to set the clock: keep correcting our own only
      }
    }
    // Once the system clock carries the correction, adding the offset again would count it twice.
    SetOffset(wrote ? std::chrono::nanoseconds::zero() : offset);
  }
  if (writeErr) log::Errorln("Write time to system: %s", writeErr->Message());
  if (wrote) log::Infoln("Sync system time success: %s", localTimeText(r->Time));
  co_return Result<void>{};
}

void ReCreateNTPService(const std::string& server, int interval, const std::string& dialerProxy,
                        constant::TunnelPtr tunnel, bool syncSystemTime) {
  std::lock_guard lk(recreateMu);
  if (current) {
    current->Stop();
    current.reset();
  }
  if (server.empty() || interval <= 0) return;
  current = std::make_shared<Service>(server, dialerFor(dialerProxy, std::move(tunnel)), std::chrono::minutes(interval),
                                      syncSystemTime);
  current->Start(Runtime::Default().Next());
}

}  // namespace vantorel::ntp
