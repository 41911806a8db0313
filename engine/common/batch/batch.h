#pragma once
// Batch runs keyed jobs in tasks of their own, at most a fixed number at once, and files each job's
// result under its key; the first failure cancels the batch's context (jobs already running go on,
// and later jobs still start). A filed result is handed out once: Take (or Wait's caller reading
// them) removes it, so a long-lived batch does not grow with every job it ever ran.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"
#include "common/runtime.h"
#include "common/sync.h"

namespace vantorel::batch {

// Limits the batch to n jobs running at once (n of 0 or less: no limit).
struct WithConcurrencyNum {
  explicit WithConcurrencyNum(int num) : n(num) {}
  int n;
};

template <class T>
struct Result {
  T Value{};
  std::optional<vantorel::Error> Err;
};

// The first job that failed, and its error.
struct JobError {
  std::string Key;
  vantorel::Error Err;
};

template <class T>
class Batch : public std::enable_shared_from_this<Batch<T>> {
  struct Private {};

 public:
  // New: the batch, whose jobs run on ex, and its context (a cancellable child of parent).
  template <class... Opts>
  static std::pair<std::shared_ptr<Batch>, Context> New(asio::any_io_executor ex, const Context& parent,
                                                        Opts&&... opts) {
    auto b = std::make_shared<Batch>(Private{}, ex);
    (b->apply(std::forward<Opts>(opts)), ...);
    auto [ctx, cancel] = WithCancel(parent);
    b->cancel_ = std::move(cancel);
    return {b, ctx};
  }

  Batch(Private, asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Starts job (a callable returning Task<vantorel::Result<T>>) and returns at once; the job waits
  // for a free slot first when the batch is limited. A later job with the same key replaces the
  // earlier one's result.
  template <class F>
  void Spawn(std::string key, F job) {
    wg_.Add(1);
    vantorel::Spawn(ex_,
                    [self = this->shared_from_this(), key = std::move(key), job = std::move(job)]() mutable -> Task<> {
                      Slot slot{self.get()};
                      if (self->queue_) {
                        auto token = co_await self->queue_->Receive();
                        slot.taken = token.has_value();
                      }
                      vantorel::Result<T> r = co_await job();
                      if (!r) {
                        std::call_once(self->once_, [&] {
                          {
                            std::lock_guard lk(self->mux_);
                            self->err_ = JobError{key, r.error()};
                          }
                          self->cancel_();
                        });
                      }
                      std::lock_guard lk(self->mux_);
                      self->result_[key] = r ? Result<T>{std::move(*r), std::nullopt} : Result<T>{T{}, r.error()};
                    });
  }

  // Waits until every job started so far has finished.
  Task<> Wait() { co_await wg_.Wait(); }

  // The finished job's result, handed out once.
  std::optional<Result<T>> Take(const std::string& key) {
    std::lock_guard lk(mux_);
    auto node = result_.extract(key);
    if (node.empty()) return std::nullopt;
    return std::optional<Result<T>>(std::move(node.mapped()));
  }

  // The first failure, if any.
  std::optional<JobError> Err() const {
    std::lock_guard lk(mux_);
    return err_;
  }

 private:
  // Gives the token back and counts the job done on every way out of its task.
  struct Slot {
    Batch* b;
    bool taken = false;
    ~Slot() {
      if (taken) b->queue_->TrySend(0);
      b->wg_.Done();
    }
  };

  void apply(const WithConcurrencyNum& o) {
    if (o.n <= 0) {  // a queue without tokens would hold every job forever: no limit instead
      queue_.reset();
      return;
    }
    const auto n = static_cast<size_t>(o.n);
    queue_ = std::make_unique<Channel<char>>(ex_, n);
    for (size_t i = 0; i < n; ++i) queue_->TrySend(0);
  }

  asio::any_io_executor ex_;
  std::unordered_map<std::string, Result<T>> result_;
  std::unique_ptr<Channel<char>> queue_;
  WaitGroup wg_;
  mutable std::mutex mux_;
  std::optional<JobError> err_;
  std::once_flag once_;
  CancelFunc cancel_;
};

}  // namespace vantorel::batch
