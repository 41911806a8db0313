#include "runtime/clock.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

#include "runtime/completer.h"

namespace vantorel::app {
namespace {

class RealTimer final : public Timer, public std::enable_shared_from_this<RealTimer> {
 public:
  void start(std::chrono::milliseconds delay, std::function<void()> callback) {
    callback_ = std::move(callback);
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    // The timer keeps itself alive until it fires or is cancelled, so a caller may drop the handle.
    self_ = shared_from_this();
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto keep = std::move(self_);
      auto cb = std::move(callback_);
      if (cb) cb();
    });
    timer_.start(delay);
  }
  void cancel() override {
    timer_.stop();
    callback_ = nullptr;
    self_.reset();  // may destroy this: nothing after it
  }
  bool active() const override { return timer_.isActive(); }

 private:
  QTimer timer_;
  std::function<void()> callback_;
  std::shared_ptr<RealTimer> self_;
};

class RealClock final : public Clock {
 public:
  RealClock() { elapsed_.start(); }
  std::int64_t nowMicros() const override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::int64_t monotonicMillis() const override { return elapsed_.elapsed(); }
  TimerPtr singleShot(std::chrono::milliseconds delay, std::function<void()> callback) override {
    auto t = std::make_shared<RealTimer>();
    t->start(delay, std::move(callback));
    return t;
  }

 private:
  QElapsedTimer elapsed_;
};

Clock* current = nullptr;

}  // namespace

Clock& clock() {
  if (!current) {
    static RealClock real;
    return real;
  }
  return *current;
}

void setClock(Clock* c) { current = c; }

QCoro::Task<> sleepFor(std::chrono::milliseconds delay) {
  Completer<std::monostate> done;
  auto t = clock().singleShot(delay, [done]() mutable { done.complete({}); });
  co_await done;
}

struct FakeClock::Entry final : Timer {
  std::function<void()> callback;
  bool live = true;
  void cancel() override {
    live = false;
    callback = nullptr;
  }
  bool active() const override { return live; }
};

// A fixed wall time (2025-01-01T00:00:00Z), so time stamps in tests are stable.
FakeClock::FakeClock() : wallBaseMicros_(1735689600LL * 1000000), previous_(current) { current = this; }

FakeClock::~FakeClock() { current = previous_; }

TimerPtr FakeClock::singleShot(std::chrono::milliseconds delay, std::function<void()> callback) {
  auto e = std::make_shared<Entry>();
  e->callback = std::move(callback);
  timers_.emplace(std::make_pair(monoMillis_ + std::max<std::int64_t>(0, delay.count()), seq_++), e);
  return e;
}

void FakeClock::advance(std::chrono::milliseconds d) {
  const std::int64_t target = monoMillis_ + d.count();
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    auto it = timers_.begin();
    auto e = it->second;
    monoMillis_ = it->first.first;
    timers_.erase(it);
    if (!e->live) continue;
    e->live = false;
    auto cb = std::move(e->callback);
    if (cb) cb();
  }
  monoMillis_ = target;
}

int FakeClock::pendingTimers() const {
  int n = 0;
  for (const auto& [k, e] : timers_)
    if (e->live) ++n;
  return n;
}

}  // namespace vantorel::app
