#pragma once
// Single rate-limits one recurring computation: one caller at a time runs the function, callers that
// arrive meanwhile await and share that run's outcome, and the outcome is handed out again for a
// fixed wait time (measured on the monotonic clock). Reset forgets the kept outcome and any run in
// progress, so the next caller computes afresh.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"
#include "common/singleflight/latch.h"

namespace vantorel::singledo {

// Given to the waiters of a run whose function raised or whose task was torn down:
// "singledo: function ended without a result".
const vantorel::Error& ErrNoResult();

template <class T>
struct Result {
  T Val{};
  std::optional<vantorel::Error> Err;
  bool Shared = false;  // from another caller's run or from the kept outcome
};

template <class T>
class Single {
 public:
  // now: the monotonic clock to read (tests move it by hand).
  explicit Single(Clock::duration wait, std::function<Clock::time_point()> now = {})
      : wait_(wait), now_(std::move(now)) {}
  Single(const Single&) = delete;
  Single& operator=(const Single&) = delete;

  // fn: a callable returning Task<vantorel::Result<T>>. An error outcome is kept like a value.
  template <class F>
  Task<Result<T>> Do(F fn) {
    std::shared_ptr<Call> c;
    std::optional<Result<T>> kept;
    bool joined = false;
    {
      std::lock_guard lk(mux_);
      if (result_ && now() - result_->time < wait_) {
        kept.emplace(Result<T>{result_->val, result_->err, true});
      } else {
        result_.reset();  // too old: dropped here
        if (call_) {
          c = call_;
          joined = true;
        } else {
          c = std::make_shared<Call>();
          call_ = c;
        }
      }
    }
    if (kept) co_return std::move(*kept);
    if (joined) {
      const bool released = co_await c->wg.Wait();
      if (!released) co_return Result<T>{T{}, ErrCanceled(), true};
      co_return Result<T>{c->val, c->err, true};
    }

    RunGuard guard{this, c};
    try {
      vantorel::Result<T> r = co_await fn();
      if (r) {
        c->val = std::move(*r);
      } else {
        c->err = std::move(r.error());
      }
    } catch (...) {
      // Raised or cancelled: waiters get an error, nothing is kept, and this caller raises it again.
      c->err = ErrNoResult();
      guard.Finish(false);
      throw;
    }
    guard.Finish(true);
    co_return Result<T>{c->val, c->err, false};
  }

  void Reset() {
    std::lock_guard lk(mux_);
    call_.reset();
    result_.reset();
  }

 private:
  struct Call {
    singleflight::Latch wg;
    T val{};
    std::optional<vantorel::Error> err;
  };
  struct Kept {
    T val;
    std::optional<vantorel::Error> err;
    Clock::time_point time;
  };
  // Releases the waiters exactly once, also when the running task is torn down.
  struct RunGuard {
    Single* s;
    std::shared_ptr<Call> c;
    bool finished = false;
    ~RunGuard() {
      if (!finished) {
        c->err = ErrNoResult();
        Finish(false);
      }
    }
    void Finish(bool keep) {
      finished = true;
      c->wg.Release();
      std::lock_guard lk(s->mux_);
      if (s->call_ == c) {  // a Reset meanwhile: the outcome is not kept
        s->call_.reset();
        if (keep) s->result_ = Kept{c->val, c->err, s->now()};
      }
    }
  };

  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  std::mutex mux_;
  const Clock::duration wait_;
  std::shared_ptr<Call> call_;
  std::optional<Kept> result_;
  std::function<Clock::time_point()> now_;
};

}  // namespace vantorel::singledo
