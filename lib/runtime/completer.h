#pragma once
// A value that arrives once and any number of coroutines wait for: the app's completer.
// Waiters resume inside complete() or fail(), on the thread that calls it (the UI thread).
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

namespace vantorel::app {

template <class T>
class Completer {
 public:
  Completer() : s_(std::make_shared<State>()) {}

  bool isCompleted() const { return s_->value.has_value() || s_->error; }

  // The first completion wins; later ones return false and change nothing.
  bool complete(T value) {
    if (isCompleted()) return false;
    s_->value.emplace(std::move(value));
    resumeAll();
    return true;
  }
  bool fail(std::exception_ptr e) {
    if (isCompleted()) return false;
    s_->error = std::move(e);
    resumeAll();
    return true;
  }

  // The value once it is there (a copy), or its failure rethrown.
  auto operator co_await() const noexcept {
    struct Awaiter {
      std::shared_ptr<State> s;
      bool await_ready() const noexcept { return s->value.has_value() || s->error; }
      void await_suspend(std::coroutine_handle<> h) { s->waiters.push_back(h); }
      T await_resume() const {
        if (s->error) std::rethrow_exception(s->error);
        return *s->value;
      }
    };
    return Awaiter{s_};
  }

  QCoro::Task<T> future() const { co_return co_await *this; }

  // Two handles of one completer compare equal.
  bool operator==(const Completer& o) const { return s_ == o.s_; }

 private:
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;
  };
  void resumeAll() {
    auto keep = s_;
    auto waiters = std::move(keep->waiters);
    keep->waiters.clear();
    for (auto h : waiters) h.resume();
  }
  std::shared_ptr<State> s_;
};

using Signal = Completer<std::monostate>;

}  // namespace vantorel::app
