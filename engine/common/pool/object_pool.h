#pragma once
// A small pool of reusable objects, typically idle connections a protocol client may reuse for
// its next request: a bounded queue of idle objects stamped with the time they came back, a
// factory for when none is idle, an optional maximum idle age, and an optional evict operation
// for objects the pool does not keep. When the last handle goes, idle objects are evicted.
//
// Get and Put never wait on the queue: an empty queue falls through to the factory, a full one
// evicts. Both may be called from any task; no lock is held while the factory or evict runs.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"

namespace vantorel::pool {

template <class T>
struct PoolConfig {
  size_t size = 10;
  int64_t maxAgeMs = 0;  // 0: no limit
  std::function<void(T)> evict;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// Options, applied in order.
inline auto WithAge(int64_t maxAgeMs) {
  return [maxAgeMs](auto& c) { c.maxAgeMs = maxAgeMs; };
}
inline auto WithSize(size_t size) {
  return [size](auto& c) { c.size = size; };
}
template <class F>
auto WithEvict(F evict) {
  return [evict](auto& c) { c.evict = evict; };
}

template <class T>
class Pool {
 public:
  using Factory = std::function<Task<Result<T>>(const Context&)>;

  template <class... Opts>
  explicit Pool(Factory factory, Opts&&... opts) : s_(std::make_shared<State>()) {
    s_->factory = std::move(factory);
    (opts(s_->cfg), ...);
  }

  // An idle object younger than the maximum age (older ones are evicted on the way), or a new
  // one from the factory, which gets ctx; the factory's error is returned unchanged. ctx is taken
  // by value: the task runs after the call returns, so a temporary argument must not be borrowed.
  Task<Result<T>> GetContext(Context ctx) {
    auto s = s_;
    auto now = s->cfg.now();
    for (;;) {
      std::optional<Entry> e;
      {
        std::lock_guard lk(s->mu);
        if (!s->idle.empty()) {
          e.emplace(std::move(s->idle.front()));
          s->idle.pop_front();
        }
      }
      if (!e) co_return co_await s->factory(ctx);
      auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - e->time).count();
      if (s->cfg.maxAgeMs != 0 && age > s->cfg.maxAgeMs) {
        if (s->cfg.evict) s->cfg.evict(std::move(e->elm));
        continue;
      }
      co_return std::move(e->elm);
    }
  }
  Task<Result<T>> Get() { return GetContext(Context::Background()); }

  // Returns an object; a full queue evicts it instead.
  void Put(T obj) {
    {
      std::lock_guard lk(s_->mu);
      if (s_->idle.size() < s_->cfg.size) {
        s_->idle.push_back(Entry{std::move(obj), s_->cfg.now()});
        return;
      }
    }
    if (s_->cfg.evict) s_->cfg.evict(std::move(obj));
  }

 private:
  struct Entry {
    T elm;
    Clock::time_point time;
  };
  struct State {
    std::mutex mu;
    std::deque<Entry> idle;
    Factory factory;
    PoolConfig<T> cfg;
    ~State() {
      if (!cfg.evict) return;
      for (auto& e : idle) cfg.evict(std::move(e.elm));
    }
  };
  std::shared_ptr<State> s_;
};

template <class T, class... Opts>
Pool<T> New(typename Pool<T>::Factory factory, Opts&&... opts) {
  return Pool<T>(std::move(factory), std::forward<Opts>(opts)...);
}

}  // namespace vantorel::pool
