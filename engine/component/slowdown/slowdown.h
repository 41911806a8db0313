#pragma once
// Exponential back-off with optional jitter, and a holder that sleeps that back-off between
// attempts once failures pile up, so an endpoint that keeps failing is not hammered.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/context.h"
#include "common/error.h"
#include "common/task.h"

namespace vantorel::slowdown {

class Backoff {
  using nanoseconds = std::chrono::nanoseconds;

 public:
  Backoff() = default;
  Backoff(double factor, bool jitter, nanoseconds min, nanoseconds max)
      : Factor(factor), Jitter(jitter), Min(min), Max(max) {}
  // Copies take a snapshot of the attempt count.
  Backoff(const Backoff& o) : attempt_(o.attempt_.load()), Factor(o.Factor), Jitter(o.Jitter), Min(o.Min), Max(o.Max) {}
  Backoff& operator=(const Backoff& o) {
    attempt_.store(o.attempt_.load());
    Factor = o.Factor;
    Jitter = o.Jitter;
    Min = o.Min;
    Max = o.Max;
    return *this;
  }

  // The delay for attempt number a: Min × Factor^a (defaults 100 ms, 2, capped at 10 s), with
  // jitter drawn from [Min, that value), clamped to [Min, Max].
  nanoseconds ForAttempt(double attempt) const;
  // The delay for the current attempt; the count goes up by one.
  nanoseconds Duration();
  double Attempt() const { return static_cast<double>(attempt_.load()); }
  void AddAttempt() { attempt_.fetch_add(1); }
  void Reset() { attempt_.store(0); }

 private:
  std::atomic<uint64_t> attempt_{0};

 public:
  double Factor = 0;
  bool Jitter = false;
  nanoseconds Min{0};
  nanoseconds Max{0};
};

class SlowDown {
 public:
  SlowDown() = default;
  explicit SlowDown(Backoff b) : backoff_(std::move(b)) {}
  SlowDown(const SlowDown& o) : errTimes_(o.errTimes_.load()), backoff_(o.backoff_) {}

  // Sleeps the next back-off delay; the context's error when it ends first.
  Task<Result<void>> Wait(const Context& ctx);

  // The consecutive failures counted by Do, and the back-off's attempt count.
  int64_t ErrTimes() const { return errTimes_.load(); }
  double Attempt() const { return backoff_.Attempt(); }

 private:
  template <class F>
  friend auto Do(SlowDown& s, const Context& ctx, F fn) -> decltype(fn());

  std::atomic<int64_t> errTimes_{0};
  Backoff backoff_;
};

// Min 10 ms, Max 1 s, Factor 2, jitter on: the tunnel's dial retries and the slow-down dialer.
SlowDown New();

// Calls fn (returning Task<Result<T>>), first waiting the next back-off delay when more than 10
// consecutive failures have piled up; a success resets the failures and the back-off.
template <class F>
auto Do(SlowDown& s, const Context& ctx, F fn) -> decltype(fn()) {
  if (s.errTimes_.load() > 10) {
    if (auto w = co_await s.Wait(ctx); !w) co_return Fail(w.error());
  }
  auto r = co_await fn();
  if (!r) {
    s.errTimes_.fetch_add(1);
  } else {
    s.errTimes_.store(0);
    s.backoff_.Reset();
  }
  co_return r;
}

}  // namespace vantorel::slowdown
