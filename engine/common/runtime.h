#pragma once
// The engine's executors: a pool of single-threaded io_contexts (one per usable core) to which
// each connection is pinned for its whole life, and a blocking pool for file reads, getaddrinfo
// and other calls that must never run on an I/O thread.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/asio.h"

namespace vantorel {

class Runtime {
 public:
  explicit Runtime(size_t ioThreads = 0, size_t blockingThreads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, started on first use.
  static Runtime& Default();

  // The next I/O context, round robin: a new connection takes one and stays on it.
  asio::io_context& NextContext();
  asio::any_io_executor Next() { return NextContext().get_executor(); }
  size_t Size() const { return contexts_.size(); }
  asio::io_context& Context(size_t i) { return *contexts_[i]; }
  asio::thread_pool& Blocking() { return blocking_; }
  // Whether ex runs on one of this runtime's I/O contexts.
  bool Owns(const asio::any_io_executor& ex) const;

  // Ends the I/O threads, then destroys the handlers still pending on every context (and what they
  // hold) while all the contexts still exist. The objects of its contexts may still be dropped
  // afterwards: their sockets and timers close, and what they post never runs.
  void Stop();

 private:
  // An io_context whose pending handlers can be destroyed before it is.
  class IoContext : public asio::io_context {
   public:
    using asio::execution_context::shutdown;
    using asio::io_context::io_context;
  };
  void destroyPending();

  std::vector<std::unique_ptr<IoContext>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  asio::thread_pool blocking_;
  std::atomic<size_t> next_{0};
  bool stopped_ = false;
};

// Runs fn on the blocking pool and resumes on the caller's executor with its result.
template <class F>
auto RunBlocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  // The bodies are named locals, not temporaries of the co_await expression: GCC 12 destroys such
  // temporaries twice, which frees whatever fn captured twice.
  if constexpr (std::is_void_v<R>) {
    auto body = [fn = std::move(fn)]() mutable -> Task<> {
      fn();
      co_return;
    };
    auto op = asio::co_spawn(Runtime::Default().Blocking(), std::move(body), asio::use_awaitable);
    co_await std::move(op);
    co_await asio::post(ex, asio::use_awaitable);
  } else {
    auto body = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
    auto op = asio::co_spawn(Runtime::Default().Blocking(), std::move(body), asio::use_awaitable);
    R r = co_await std::move(op);
    co_await asio::post(ex, asio::use_awaitable);
    co_return r;
  }
}

// Starts a detached task on ex; exceptions (programming errors) end the process loudly.
template <class Ex, class F>
void Spawn(Ex&& ex, F&& f) {
  asio::co_spawn(std::forward<Ex>(ex), std::forward<F>(f), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

}  // namespace vantorel
