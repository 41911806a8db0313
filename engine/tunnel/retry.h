#pragma once
// Dial retries of the tunnel: up to ten attempts within the caller's context, with jittered
// exponential back-off between them, stopping early on errors that another attempt cannot mend.

#include <chrono>

#include "common/context.h"
#include "common/error.h"
#include "common/task.h"
#include "component/slowdown/slowdown.h"

namespace vantorel::tunnel {

inline constexpr int kMaxRetry = 10;
inline constexpr auto kRetryMin = std::chrono::milliseconds(10);
inline constexpr auto kRetryMax = std::chrono::seconds(1);

// True for the resolver's "couldn't find ip", "ip version error" and "ipv6 disabled", the
// loopback detector's refusal and a dial that leads back into its own set-up, wrapped or not.
bool ShouldStopRetry(const Error& err);

// Calls dial (a Task<Result<T>>(const Context&)) until it succeeds, at most kMaxRetry times; onErr
// (void(const Error&)) sees every failure. Both are the caller's, alive until the task ends.
// Gives up after a stopping error or when ctx ends during a wait; returns the last result.
template <class T, class Dial, class OnErr>
Task<Result<T>> Retry(const Context& ctx, Dial& dial, OnErr& onErr) {
  slowdown::Backoff backoff(2.0, true, kRetryMin, kRetryMax);
  Result<T> last = Fail(Error::New("no dial attempt"));
  for (int i = 0; i < kMaxRetry; ++i) {
    last = co_await dial(ctx);
    if (last) co_return last;
    onErr(last.error());
    if (ShouldStopRetry(last.error())) co_return last;
    if (i + 1 == kMaxRetry) break;  // no point waiting after the last attempt
    if (!co_await SleepUnder(ctx, backoff.Duration())) co_return last;
  }
  co_return last;
}

}  // namespace vantorel::tunnel
