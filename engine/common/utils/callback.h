#pragma once
// A list of callbacks that components register with and an owner fires. Emit runs every callback
// in a task of its own on the blocking pool and does not wait, so a callback may take its time,
// register or close handles itself, and never holds up the emitter.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/error.h"
#include "common/runtime.h"

namespace vantorel::utils {

template <class T>
class Callback {
  using Fn = std::function<void(T)>;
  struct State {
    mutable std::shared_mutex mu;
    std::list<std::shared_ptr<const Fn>> list;
  };

 public:
  // The handle Register returns: Close removes the callback, once.
  class Closer {
   public:
    Result<void> Close() {
      std::call_once(once_, [this] {
        if (auto s = owner_.lock()) {
          std::unique_lock lk(s->mu);
          s->list.erase(element_);
        }
      });
      return {};
    }

   private:
    friend class Callback;
    Closer(std::weak_ptr<State> owner, typename std::list<std::shared_ptr<const Fn>>::iterator element)
        : owner_(std::move(owner)), element_(element) {}
    std::weak_ptr<State> owner_;
    typename std::list<std::shared_ptr<const Fn>>::iterator element_;
    std::once_flag once_;
  };

  Callback() = default;
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  std::shared_ptr<Closer> Register(Fn fn) {
    std::unique_lock lk(state_->mu);
    auto it = state_->list.insert(state_->list.end(), std::make_shared<const Fn>(std::move(fn)));
    return std::shared_ptr<Closer>(new Closer(state_, it));
  }

  // Starts one task per registered callback, front to back, and returns without waiting.
  void Emit(const T& v) const {
    auto& pool = Runtime::Default().Blocking();
    std::shared_lock lk(state_->mu);
    for (const auto& fn : state_->list) {
      asio::post(pool, [fn, v] { (*fn)(v); });
    }
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <class T>
using CallbackCloser = typename Callback<T>::Closer;

}  // namespace vantorel::utils
