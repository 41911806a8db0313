#include "runtime/clock.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

#include <vector>

#include "runtime/completer.h"

namespace vantorel::app {
namespace {

// All of the app's one-shot timers share one QTimer, armed for the earliest: a request's time-out
// and its clean-up cost a map entry each, not a timer object registered with the event loop.
class RealClock final : public Clock {
 public:
  RealClock() {
    elapsed_.start();
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { fire(); });
  }
  std::int64_t nowMicros() const override {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::int64_t monotonicMillis() const override { return elapsed_.elapsed(); }
  TimerPtr singleShot(std::chrono::milliseconds delay, std::function<void()> callback) override {
    auto e = std::make_shared<Entry>();
    e->callback = std::move(callback);
    e->clock = this;
    const std::int64_t due = monotonicMillis() + std::max<std::int64_t>(0, delay.count());
    const bool earliest = entries_.empty() || due < entries_.begin()->first.first;
    e->at = entries_.emplace(std::make_pair(due, seq_++), e);
    e->queued = true;
    if (earliest) arm();
    return e;
  }

 private:
  struct Entry;
  using Entries = std::multimap<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<Entry>>;
  struct Entry final : Timer {
    std::function<void()> callback;
    bool live = true;
    RealClock* clock = nullptr;
    Entries::iterator at;  // its place while queued
    bool queued = false;
    void cancel() override {
      live = false;
      callback = nullptr;
      // Out of the queue at once: a time-out cancelled by its answer must not wake the loop later.
      if (queued) clock->remove(at);
    }
    bool active() const override { return live; }
  };

  void remove(Entries::iterator it) {
    const bool first = it == entries_.begin();
    auto keep = std::move(it->second);  // the entry may hold the last reference to itself
    keep->queued = false;
    entries_.erase(it);
    if (first) arm();
  }

  void arm() {
    if (entries_.empty()) {
      timer_.stop();
      return;
    }
    timer_.start(static_cast<int>(std::max<std::int64_t>(0, entries_.begin()->first.first - monotonicMillis())));
  }

  void fire() {
    const std::int64_t now = monotonicMillis();
    // The round's timers are taken out first: callbacks may add timers (run in a later round, even
    // with no delay) or cancel others of this round.
    std::vector<std::shared_ptr<Entry>> due;
    while (!entries_.empty() && entries_.begin()->first.first <= now) {
      due.push_back(std::move(entries_.begin()->second));
      due.back()->queued = false;
      entries_.erase(entries_.begin());
    }
    arm();
    for (auto& e : due) {
      if (!e->live) continue;
      e->live = false;
      auto cb = std::move(e->callback);
      if (cb) cb();
    }
  }

  QElapsedTimer elapsed_;
  QTimer timer_;
  Entries entries_;
  std::uint64_t seq_ = 0;
};

Clock* current = nullptr;

}  // namespace

Clock& clock() {
  if (!current) {
    // Never destroyed: its timer must not outlive the event loop at exit.
    static RealClock* real = new RealClock;
    return *real;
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
