#pragma once
// Time as the app sees it: the wall clock, a monotonic clock and one-shot timers on the UI loop.
// Everything that waits asks clock(), so tests run timers in virtual time (FakeClock).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <qcoro/qcorotask.h>

namespace vantorel::app {

// A pending one-shot timer. Dropping the handle does not cancel it.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void cancel() = 0;
  // True until it fires or is cancelled.
  virtual bool active() const = 0;
};
using TimerPtr = std::shared_ptr<Timer>;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time in microseconds since the epoch.
  virtual std::int64_t nowMicros() const = 0;
  // Monotonic time in milliseconds, for elapsed times.
  virtual std::int64_t monotonicMillis() const = 0;
  // Runs callback on the UI loop once delay has passed, unless cancelled first.
  virtual TimerPtr singleShot(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
};

// The process's clock: the real one unless a test put another in place.
Clock& clock();
// Installs c (nullptr: the real clock again). Tests only.
void setClock(Clock* c);

QCoro::Task<> sleepFor(std::chrono::milliseconds delay);

// Virtual time: timers fire only inside advance(), in the order of their due times.
class FakeClock final : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;
  std::int64_t nowMicros() const override { return wallBaseMicros_ + monoMillis_ * 1000 + extraMicros_; }
  std::int64_t monotonicMillis() const override { return monoMillis_; }
  TimerPtr singleShot(std::chrono::milliseconds delay, std::function<void()> callback) override;

  // Moves time forward by d, firing every timer that falls due on the way, each at its own time.
  void advance(std::chrono::milliseconds d);
  // Adds microseconds to the wall clock only (for time stamps finer than a millisecond).
  void addMicros(std::int64_t us) { extraMicros_ += us; }
  // Timers that have neither fired nor been cancelled.
  int pendingTimers() const;

 private:
  struct Entry;
  std::int64_t wallBaseMicros_;
  std::int64_t monoMillis_ = 0;
  std::int64_t extraMicros_ = 0;
  std::uint64_t seq_ = 0;
  std::multimap<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<Entry>> timers_;
  Clock* previous_ = nullptr;
};

}  // namespace vantorel::app
