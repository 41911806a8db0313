#include "component/slowdown/slowdown.h"

#include <cmath>
#include <random>

#include "common/asio.h"

namespace vantorel::slowdown {
namespace {

using std::chrono::nanoseconds;

// Uniform in [0, 1) from 53 random bits.
double randFloat() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

// The largest float64 that converts to a signed 64-bit count without overflow.
constexpr double kMaxInt64 = 9.223372036854775e18;

}  // namespace

nanoseconds Backoff::ForAttempt(double attempt) const {
  nanoseconds min = Min > nanoseconds::zero() ? Min : std::chrono::milliseconds(100);
  nanoseconds max = Max > nanoseconds::zero() ? Max : std::chrono::seconds(10);
  if (min >= max) return max;
  double factor = Factor > 0 ? Factor : 2;
  double minf = static_cast<double>(min.count());
  double d = minf * std::pow(factor, attempt);
  if (Jitter) d = randFloat() * (d - minf) + minf;
  // Also catches the NaN that jitter makes of an infinite delay.
  if (!(d <= kMaxInt64)) return max;
  nanoseconds dur(static_cast<int64_t>(d));
  if (dur < min) return min;
  if (dur > max) return max;
  return dur;
}

nanoseconds Backoff::Duration() {
  auto a = attempt_.fetch_add(1);
  return ForAttempt(static_cast<double>(a));
}

Task<Result<void>> SlowDown::Wait(const Context& ctx) {
  auto delay = backoff_.Duration();
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto [ec] = co_await Await(ctx, [&](auto tok) { return timer.async_wait(tok); });
  if (ec) co_return Fail(ContextError(ctx, ec));
  co_return Result<void>{};
}

SlowDown New() { return SlowDown(Backoff(2, true, std::chrono::milliseconds(10), std::chrono::seconds(1))); }

}  // namespace vantorel::slowdown
