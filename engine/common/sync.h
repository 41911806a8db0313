#pragma once
// Task coordination on top of Asio: channels, a wait group, a resettable once and a timed select.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <variant>

#include "common/asio.h"

namespace vantorel {

// A typed channel usable across executors. Capacity 0 is unbuffered: a send completes only when a
// receiver takes the value.
template <class T>
class Channel {
 public:
  Channel(asio::any_io_executor ex, size_t capacity) : ch_(ex, capacity) {}

  // false once the channel is closed.
  Task<bool> Send(T v) {
    auto [ec] = co_await ch_.async_send(error_code{}, std::move(v), kUseTuple);
    co_return !ec;
  }
  bool TrySend(T v) { return ch_.try_send(error_code{}, std::move(v)); }
  // none once the channel is closed and drained.
  Task<std::optional<T>> Receive() {
    auto [ec, v] = co_await ch_.async_receive(kUseTuple);
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(v));
  }
  std::optional<T> TryReceive() {
    std::optional<T> out;
    ch_.try_receive([&](error_code ec, T v) {
      if (!ec) out.emplace(std::move(v));
    });
    return out;
  }
  // Closes the channel: pending and later operations fail, and values still buffered are
  // discarded (Asio's channel semantics). Readers that must drain use a sentinel value instead.
  void Close() { ch_.close(); }
  bool IsOpen() const { return ch_.is_open(); }
  // Cancels pending operations without closing.
  void Cancel() { ch_.cancel(); }

 private:
  asio::experimental::concurrent_channel<void(error_code, T)> ch_;
};

// Waits for a number of tasks to finish. Add before starting, Done at the end of each.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done() { Add(-1); }
  Task<> Wait();
  int Count() const;

 private:
  mutable std::mutex mu_;
  int count_ = 0;
  std::list<std::pair<asio::any_io_executor, std::shared_ptr<asio::steady_timer>>> waiters_;
};

// Runs a function once until Reset; concurrent callers wait for the first run to finish.
class Once {
 public:
  void Do(const std::function<void()>& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lk(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    fn();
    done_.store(true, std::memory_order_release);
  }
  void Reset() {
    std::lock_guard lk(mu_);
    done_.store(false, std::memory_order_release);
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

namespace detail {

// The deadlines of one execution context's timed waits, served by one timer armed for the
// earliest of them. A wait that ends in time only unlinks its entry: while other waits remain the
// timer is neither cancelled nor re-armed for it, so on a busy loop a wait costs no timer
// operation (and never an exception). When the timer fires it cancels the waits whose time has
// come and re-arms itself for the earliest of the rest; when the last wait goes, the timer is
// cancelled, so that an idle context's run() returns. Like every Asio cancellation, the waits of
// one context run on one thread (or strand), which also cancels them: none is touched after Remove.
class Deadlines final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  struct Entry {
    Clock::time_point at;
    asio::cancellation_signal* sig = nullptr;  // emitted (terminal) once `at` has passed
    bool linked = false;
    bool fired = false;
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };

  explicit Deadlines(asio::execution_context& ctx) : service(ctx) {}
  static Deadlines& Of(const asio::any_io_executor& ex) {
    return asio::use_service<Deadlines>(asio::query(ex, asio::execution::context));
  }
  // ex: an executor of this context, for the timer when it does not exist yet.
  void Add(Entry& e, const asio::any_io_executor& ex);
  // Unlinks e (when the timer has not taken it); true when its deadline fired.
  bool Remove(Entry& e);

 private:
  void shutdown() override;
  void arm(Clock::time_point at);
  void onTimer(error_code ec);
  void unlink(Entry& e);

  std::mutex mu_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  std::optional<asio::steady_timer> timer_;
  Clock::time_point armedAt_ = Clock::time_point::max();
  bool down_ = false;
};

// One wait's entry and the forwarding of the awaiting coroutine's own cancellation to the task.
class TimedWait {
 public:
  TimedWait(const asio::any_io_executor& ex, Clock::time_point at, asio::cancellation_slot outer)
      : d_(Deadlines::Of(ex)), outer_(outer) {
    e_.at = at;
    e_.sig = &sig_;
    if (outer_.is_connected()) outer_.assign([this](asio::cancellation_type t) { sig_.emit(t); });
    d_.Add(e_, ex);
  }
  ~TimedWait() { Finish(); }
  TimedWait(const TimedWait&) = delete;
  TimedWait& operator=(const TimedWait&) = delete;
  asio::cancellation_slot Slot() { return sig_.slot(); }
  // Ends the wait; true when the deadline came first.
  bool Finish() {
    if (outer_.is_connected()) {
      outer_.clear();
      outer_ = {};
    }
    return d_.Remove(e_);
  }

 private:
  Deadlines& d_;
  asio::cancellation_slot outer_;
  asio::cancellation_signal sig_;
  Deadlines::Entry e_;
};

}  // namespace detail

// Awaits `task` until `deadline`: none when the deadline came first (the task is then cancelled
// and awaited to its end). The caller's own cancellation reaches the task too.
template <class T>
Task<std::optional<T>> WithDeadline(Task<T> task, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto cs = co_await asio::this_coro::cancellation_state;
  detail::TimedWait w(ex, deadline, cs.slot());
  std::optional<T> r;
  std::exception_ptr failed;
  try {
    r.emplace(
        co_await asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(w.Slot(), asio::use_awaitable)));
  } catch (...) {
    failed = std::current_exception();
  }
  // A task that the deadline cancelled may end by throwing (an aborted operation): it timed out.
  if (w.Finish()) co_return std::nullopt;
  if (failed) std::rethrow_exception(failed);
  co_return r;
}

// Awaits `task` but gives up after `timeout`: none when the timer won.
template <class T>
Task<std::optional<T>> WithTimer(Task<T> task, Clock::duration timeout) {
  return WithDeadline(std::move(task), Clock::now() + timeout);
}

// Sleeps for d (cancellable through the awaiting coroutine's cancellation slot).
inline Task<> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kUseTuple);
}

}  // namespace vantorel
