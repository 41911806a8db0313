#pragma once
// The engine's context value: a cancellation signal, an optional deadline and request-scoped
// values, handed to every dial and look-up. Contexts form a tree; cancelling a parent cancels
// every child. Cancellation is thread-safe; an operation awaited through `Await` is interrupted
// (it completes with operation_aborted and the context's error is reported instead).

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "common/error.h"
#include "common/task.h"

namespace vantorel {

// Sentinels: "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context;
using CancelFunc = std::function<void()>;

// Unregisters a cancel callback when destroyed (or by Stop). Stop reports whether the callback
// was removed before it ran.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&& o) noexcept {
    if (this != &o) {
      Stop();
      state_ = std::move(o.state_);
      id_ = o.id_;
    }
    return *this;
  }
  ~CancelRegistration() { Stop(); }
  bool Stop();
  // True while the callback is registered and has not been removed; false for a context that can
  // never be cancelled and for one that was already done when the callback was registered.
  bool Active() const { return !state_.expired(); }

 private:
  friend class Context;
  struct StateRef;
  std::weak_ptr<void> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never cancelled, no deadline, no values.
  static Context Background();

  bool Done() const;
  // The error once done: ErrCanceled, ErrDeadlineExceeded or the cause given to Cancel.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // A value stored by WithValue under `key` in this context or an ancestor.
  const std::any* Value(const std::string& key) const;

  // Runs `fn` once when the context is done (at once, in this thread, when it already is).
  // Any thread may run it; keep it short and post to an executor for real work.
  CancelRegistration OnCancel(std::function<void(const Error&)> fn) const;

  // Waits until the context is done.
  Task<> Wait() const;

  // Cancels with the given cause (used by WithCancel's function and the deadline timer).
  void Cancel(const Error& cause) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend Context WithValue(const Context&, std::string, std::any);
  friend class CancelRegistration;
  std::shared_ptr<State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
Context WithValue(const Context& parent, std::string key, std::any value);
// Runs fn (in some thread) once ctx is done; the returned function stops it and reports whether
// it stopped it before it ran.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn);

namespace detail {
// Results that Await can make up for an operation it does not start: an error code first, and
// values without an owner (sizes, endpoints) after it.
template <class Results>
constexpr bool AbortableResults() {
  if constexpr (std::tuple_size_v<Results> == 0) {
    return false;
  } else {
    return std::is_same_v<std::tuple_element_t<0, Results>, error_code> && std::is_default_constructible_v<Results>;
  }
}
}  // namespace detail

// Runs one asynchronous operation under a context: `init` receives the completion token and
// starts the operation. On cancellation or deadline the operation is cancelled and the result's
// error_code is operation_aborted; use ContextError(ctx, ec) to turn it into the context's error.
template <class Init>
auto Await(const Context& ctx, Init&& init) -> decltype(std::forward<Init>(init)(kUseTuple)) {
  // On a context that is already done the operation does not start. (A posted cancellation could
  // come too late: a short timer that expires while the thread is held up completes first.)
  using Results = typename decltype(std::forward<Init>(init)(kUseTuple))::value_type;
  if constexpr (detail::AbortableResults<Results>()) {
    if (ctx.Done()) {
      Results aborted{};
      std::get<0>(aborted) = asio::error::operation_aborted;
      co_return aborted;
    }
  }
  auto ex = co_await asio::this_coro::executor;
  auto sig = std::make_shared<asio::cancellation_signal>();
  auto alive = std::make_shared<bool>(true);
  // Results that cannot be made up (an accepted socket): on a context that is already done the
  // callback runs at once and the post lands right after the operation starts.
  CancelRegistration reg;
  reg = ctx.OnCancel([ex, sig, alive](const Error&) {
    asio::post(ex, [sig, alive] {
      if (*alive) sig->emit(asio::cancellation_type::terminal);
    });
  });
  auto r = co_await std::forward<Init>(init)(asio::bind_cancellation_slot(sig->slot(), kUseTuple));
  *alive = false;
  co_return r;
}

// Sleeps d; false when ctx ended first.
Task<bool> SleepUnder(const Context& ctx, Clock::duration d);

// The error to report for a failed operation run under ctx: the context's own error when it is
// done, else the operation's.
Error ContextError(const Context& ctx, error_code ec);

}  // namespace vantorel
