#pragma once
// Task coordination on top of Asio: channels, a wait group, a resettable once and a timed select.

#include <atomic>
#include <chrono>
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

// Awaits `task` but gives up after `timeout`: none when the timer won.
template <class T>
Task<std::optional<T>> WithTimer(Task<T> task, Clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, timeout);
  auto r = co_await (std::move(task) || t.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// Sleeps for d (cancellable through the awaiting coroutine's cancellation slot).
inline Task<> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kUseTuple);
}

}  // namespace vantorel
