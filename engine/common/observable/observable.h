#pragma once
// Fans one stream of items out to any number of subscribers. Every subscriber owns a queue of 200
// items that it reads at its own pace. Publishing never waits: an item that finds a subscriber's
// queue full is dropped for that subscriber (and counted), so a reader that stalls loses items
// instead of stalling every producer. Items reach each subscriber in publishing order.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/asio.h"
#include "common/error.h"
#include "common/runtime.h"
#include "common/sync.h"

namespace vantorel::observable {

inline constexpr size_t kSubscriberBuffer = 200;

inline const Error& ErrObservableClosed() {
  static const Error& e = *new Error(Error::New("observable is closed"));
  return e;
}

// One subscriber's receiving queue. Reads may come from a coroutine (Receive) or from a plain
// thread (TryReceive, ReceiveFor); after Close the reader gets the items still queued, then none.
template <class T>
class Subscriber {
 public:
  explicit Subscriber(size_t capacity = kSubscriberBuffer) : capacity_(capacity) {}
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // The next item; none once the queue is closed and drained, or when the awaiting task is
  // cancelled. Await it from a single-threaded executor or a strand (the engine's I/O contexts).
  Task<std::optional<T>> Receive() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<asio::steady_timer> timer;
      {
        std::lock_guard lk(mu_);
        if (!items_.empty()) co_return popLocked();
        if (closed_) co_return std::nullopt;
        timer = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
        waiters_.push_back(timer);
      }
      // Leaves the waiter list however the wait ends, also when the frame is destroyed unresumed.
      WaiterGuard guard{this, timer};
      // A wake moves the timer's expiry into the past, so a wake that lands before the wait
      // starts is not lost.
      co_await timer->async_wait(kUseTuple);  // aborted by a wake or a cancellation
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    }
  }
  // The next item if one is queued.
  std::optional<T> TryReceive() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }
  // Waits up to timeout for the next item; none on time-out or once closed and drained.
  std::optional<T> ReceiveFor(Clock::duration timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }

  // Queues an item without waiting; false (and counted as dropped) when the queue is full.
  bool Offer(const T& item) {
    std::vector<std::shared_ptr<asio::steady_timer>> wake;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      if (items_.size() >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      items_.push_back(item);
      wake.swap(waiters_);
    }
    cv_.notify_one();
    wakeAll(wake);
    return true;
  }
  // Closes the queue once; the reader still gets what is queued.
  void Close() {
    std::vector<std::shared_ptr<asio::steady_timer>> wake;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      wake.swap(waiters_);
    }
    cv_.notify_all();
    wakeAll(wake);
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  // Items dropped because the queue was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct WaiterGuard {
    Subscriber* self;
    std::shared_ptr<asio::steady_timer> timer;
    ~WaiterGuard() {
      std::lock_guard lk(self->mu_);
      std::erase(self->waiters_, timer);
    }
  };

  T popLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // Timers are touched only on their own executor; post never runs the wake inline.
  static void wakeAll(std::vector<std::shared_ptr<asio::steady_timer>>& timers) {
    for (auto& t : timers) {
      asio::post(t->get_executor(), [t] { t->expires_at(Clock::time_point::min()); });
    }
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
  bool closed_ = false;
  std::atomic<uint64_t> dropped_{0};
};

// What a subscriber holds: its queue, also the key under which it is registered.
template <class T>
using Subscription = std::shared_ptr<Subscriber<T>>;

template <class T>
class Observable : public std::enable_shared_from_this<Observable<T>> {
 public:
  Observable() = default;
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  // An observable fed from a source channel by a task on ex; closing the source ends it.
  static std::shared_ptr<Observable> NewObservable(asio::any_io_executor ex, std::shared_ptr<Channel<T>> source) {
    auto o = std::make_shared<Observable>();
    Spawn(ex, [o, source]() -> Task<> {
      while (auto item = co_await source->Receive()) o->Publish(*item);
      o->Close();
    });
    return o;
  }

  Result<Subscription<T>> Subscribe() {
    std::lock_guard lk(mu_);
    if (done_) return Fail(ErrObservableClosed());
    auto sub = std::make_shared<Subscriber<T>>();
    listener_.emplace(sub.get(), sub);
    count_.fetch_add(1, std::memory_order_relaxed);
    return sub;
  }
  // Removes the subscriber and closes its queue; unknown subscriptions are ignored.
  void UnSubscribe(const Subscription<T>& sub) {
    if (!sub) return;
    std::lock_guard lk(mu_);
    auto it = listener_.find(sub.get());
    if (it == listener_.end()) return;
    listener_.erase(it);
    count_.fetch_sub(1, std::memory_order_relaxed);
    sub->Close();
  }

  // Hands the item to every current subscriber without waiting. Delivery under the lock keeps
  // every subscriber's items in one order.
  void Publish(const T& item) {
    if (!HasSubscribers()) return;
    std::lock_guard lk(mu_);
    for (auto& [key, sub] : listener_) sub->Offer(item);
  }
  // Cheap check for producers that skip building items nobody reads.
  bool HasSubscribers() const { return count_.load(std::memory_order_relaxed) != 0; }

  // Ends the observable: every open subscription is closed and Subscribe fails from now on.
  void Close() {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    // Entries stay so that a later UnSubscribe still finds them; its close is a no-op.
    for (auto& [key, sub] : listener_) sub->Close();
  }

 private:
  std::mutex mu_;
  std::unordered_map<const Subscriber<T>*, Subscription<T>> listener_;
  std::atomic<size_t> count_{0};
  bool done_ = false;
};

}  // namespace vantorel::observable
