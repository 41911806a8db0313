#pragma once
// Picker runs competing attempts at the same answer and keeps the first success, cancelling the
// others through its context, which also ends at a time limit. Call Close on every way out so that
// the context's timer is always released.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"
#include "common/runtime.h"
#include "common/sync.h"

namespace vantorel::batch {

template <class T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
  struct Private {};

 public:
  // A picker whose attempts run on ex, and its context: a child of parent that ends after timeout.
  static std::pair<std::shared_ptr<Picker>, Context> WithTimeout(asio::any_io_executor ex, const Context& parent,
                                                                 Clock::duration timeout) {
    auto [ctx, cancel] = vantorel::WithTimeout(parent, timeout);
    auto p = std::make_shared<Picker>(Private{}, std::move(ex), ctx, std::move(cancel));
    return {p, ctx};
  }

  Picker(Private, asio::any_io_executor ex, Context ctx, CancelFunc cancel)
      : ex_(std::move(ex)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  // Starts attempt (a callable returning Task<vantorel::Result<T>>) and returns at once.
  template <class F>
  void Spawn(F attempt) {
    wg_.Add(1);
    vantorel::Spawn(ex_, [self = this->shared_from_this(), attempt = std::move(attempt)]() mutable -> Task<> {
      Done done{self.get()};
      vantorel::Result<T> r = co_await attempt();
      if (!r) {
        std::call_once(self->errOnce_, [&] {
          std::lock_guard lk(self->mu_);
          self->err_ = r.error();
        });
      } else {
        std::call_once(self->once_, [&] {
          {
            std::lock_guard lk(self->mu_);
            self->result_ = std::move(*r);
          }
          self->cancelOnce();  // the others may stop early
        });
      }
    });
  }

  // Waits for every attempt started so far, ends the context, and returns the first success (an
  // empty T when none succeeded).
  Task<T> Wait() {
    co_await wg_.Wait();
    cancelOnce();
    T r;
    {
      std::lock_guard lk(mu_);
      r = result_;
    }
    co_return r;
  }

  // The first error an attempt returned.
  std::optional<vantorel::Error> Error() const {
    std::lock_guard lk(mu_);
    return err_;
  }

  // Ends the context if nothing has yet.
  void Close() { cancelOnce(); }

 private:
  struct Done {
    Picker* p;
    ~Done() { p->wg_.Done(); }
  };

  void cancelOnce() {
    CancelFunc c;
    {
      std::lock_guard lk(mu_);
      c = std::move(cancel_);
      cancel_ = nullptr;
    }
    if (c) c();
  }

  asio::any_io_executor ex_;
  Context ctx_;
  CancelFunc cancel_;
  WaitGroup wg_;
  std::once_flag once_;
  std::once_flag errOnce_;
  T result_{};
  std::optional<vantorel::Error> err_;
  mutable std::mutex mu_;
};

}  // namespace vantorel::batch
