#pragma once
// Group suppresses duplicate work: a function runs at most once at a time per key, and every caller
// that asks for the key meanwhile awaits that run and receives its value and error. With StoreResult
// set, finished results stay filed (a load-once table) until the key is forgotten.
//
// Callers are coroutines on any executors; each resumes on its own. A function that raises is
// captured as a PanicError, which every Do caller of that run raises again; DoChan callers receive
// its text as an error. A group must outlive the runs it starts.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"
#include "common/runtime.h"
#include "common/singleflight/latch.h"
#include "common/singleflight/panic_error.h"
#include "common/sync.h"

namespace vantorel::singleflight {

// Given to the callers of a run whose function ended without returning or raising (its task was
// torn down): "singleflight: function ended its task without a result".
const vantorel::Error& ErrEarlyExit();

template <class T>
struct Result {
  T Val{};
  std::optional<vantorel::Error> Err;
  bool Shared = false;  // the run had more than one caller
};

// Where a DoChan caller receives its Result from. Every Receive gets it, each on its own executor;
// a waiter whose loop is destroyed first is dropped with it (see Latch), never handed the result.
template <class T>
class ResultQueue {
 public:
  ResultQueue() = default;
  // The run's result; none when the run ended without one, or when this waiter was cancelled.
  Task<std::optional<Result<T>>> Receive() { return Receive(Context::Background()); }
  // As Receive, and none as soon as ctx ends (the run goes on).
  Task<std::optional<Result<T>>> Receive(Context ctx) {
    if (!co_await done_.Wait(std::move(ctx))) co_return std::nullopt;
    std::lock_guard lk(mu_);
    if (!result_) co_return std::nullopt;
    co_return std::optional<Result<T>>(*result_);
  }

 private:
  template <class>
  friend class Group;
  // Called once: the result, or none when the run ended without one.
  void complete(std::shared_ptr<const Result<T>> r) {
    {
      std::lock_guard lk(mu_);
      result_ = std::move(r);
    }
    done_.Release();
  }

  std::mutex mu_;
  std::shared_ptr<const Result<T>> result_;
  Latch done_;
};

template <class T>
class Group {
 public:
  using ResultChan = std::shared_ptr<ResultQueue<T>>;

  // Keep finished results filed under their keys (set before first use).
  bool StoreResult = false;

  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs fn (a callable returning Task<vantorel::Result<T>>) in this caller's task unless a run for
  // key is in progress (or stored), in which case its result is awaited. A Do caller that is
  // cancelled while waiting gets ErrCanceled.
  template <class F>
  Task<Result<T>> Do(std::string key, F fn) {
    std::shared_ptr<Call> c;
    bool joined = false;
    {
      std::lock_guard lk(mu_);
      if (!m_) m_.emplace();
      if (auto it = m_->find(key); it != m_->end()) {
        c = it->second;
        c->dups++;
        joined = true;
      } else {
        c = std::make_shared<Call>();
        m_->emplace(key, c);
      }
    }
    if (joined) {
      Result<T> r = co_await awaitRun(c);
      co_return r;
    }

    RunGuard guard(this, c, std::move(key));
    co_await run(*c, fn);
    guard.Finish();
    if (c->panic) throw PanicError(*c->panic);
    if (c->aborted) std::rethrow_exception(c->aborted);  // this caller's own cancellation
    co_return Result<T>{c->val, c->err, c->shared};
  }

  // Returns at once a queue that receives the run's Result (exactly once; closed without a result
  // when the run ended without one). A new run is started in a task of its own on ex.
  template <class F>
  ResultChan DoChan(asio::any_io_executor ex, std::string key, F fn) {
    auto ch = std::make_shared<ResultQueue<T>>();
    std::shared_ptr<Call> c;
    bool joined = false, finished = false;
    {
      std::lock_guard lk(mu_);
      if (!m_) m_.emplace();
      if (auto it = m_->find(key); it != m_->end()) {
        c = it->second;
        c->dups++;
        joined = true;
        finished = c->done;
        if (!finished) c->chans.push_back(ch);
      } else {
        c = std::make_shared<Call>();
        c->chans.push_back(ch);
        m_->emplace(key, c);
      }
    }
    if (finished) {
      // A stored result: hand it over now rather than leave the queue waiting.
      ch->complete(chanResult(*c, true));
    } else if (!joined) {
      // The guard travels with the task: a task torn down before it ends still completes the call.
      auto guard = std::make_shared<RunGuard>(this, c, std::move(key));
      Spawn(ex, [guard, fn = std::move(fn)]() mutable -> Task<> {
        co_await run(*guard->call, fn);
        guard->Finish();
      });
    }
    return ch;
  }

  // Forgets key: a run in progress goes on for its callers; the next caller starts a new one.
  void Forget(const std::string& key) {
    std::lock_guard lk(mu_);
    if (m_) m_->erase(key);
  }

  // Forgets every key, in flight or stored.
  void Reset() {
    std::lock_guard lk(mu_);
    m_.reset();
  }

 private:
  struct Call {
    Latch wg;
    T val{};
    std::optional<vantorel::Error> err;
    std::shared_ptr<const PanicError> panic;
    std::exception_ptr aborted;  // the runner's cancellation, raised again in the runner only
    bool earlyExit = false;
    // Guarded by the group's mu.
    int dups = 0;
    bool done = false;
    bool shared = false;
    std::vector<ResultChan> chans;
  };

  // Completes its call exactly once: normally through Finish, or, when the running task is torn
  // down first, as an early exit.
  struct RunGuard {
    RunGuard(Group* g, std::shared_ptr<Call> c, std::string k) : group(g), call(std::move(c)), key(std::move(k)) {}
    ~RunGuard() {
      if (!finished) {
        call->earlyExit = true;
        Finish();
      }
    }
    void Finish() {
      finished = true;
      group->complete(call, key);
    }
    Group* group;
    std::shared_ptr<Call> call;
    std::string key;
    bool finished = false;
  };

  // Runs fn and records its outcome in the call; never raises.
  template <class F>
  static Task<> run(Call& c, F& fn) {
    try {
      vantorel::Result<T> r = co_await fn();
      if (r) {
        c.val = std::move(*r);
      } else {
        c.err = std::move(r.error());
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        c.err = vantorel::Error::FromCode(e.code());
        c.aborted = std::current_exception();
      } else {
        c.panic = std::make_shared<const PanicError>(PanicError::FromCurrentException());
      }
    } catch (...) {
      c.panic = std::make_shared<const PanicError>(PanicError::FromCurrentException());
    }
  }

  void complete(const std::shared_ptr<Call>& c, const std::string& key) {
    std::vector<ResultChan> chans;
    {
      std::lock_guard lk(mu_);
      c->done = true;
      c->shared = c->dups > 0;
      // Only this very call is removed: one that was forgotten or replaced leaves the table alone.
      // Runs without a result (torn down or cancelled) are never stored.
      if (m_) {
        auto it = m_->find(key);
        if (it != m_->end() && it->second == c && (!StoreResult || c->earlyExit || c->aborted)) m_->erase(it);
      }
      chans = c->chans;
    }
    c->wg.Release();
    for (auto& ch : chans) {
      ch->complete(c->earlyExit ? nullptr : chanResult(*c, c->shared));
    }
  }

  static std::shared_ptr<const Result<T>> chanResult(const Call& c, bool shared) {
    if (c.panic)
      return std::make_shared<const Result<T>>(Result<T>{T{}, vantorel::Error::New(c.panic->Error()), shared});
    return std::make_shared<const Result<T>>(Result<T>{c.val, c.err, shared});
  }

  // A joiner's wait for a run started by someone else.
  static Task<Result<T>> awaitRun(std::shared_ptr<Call> c) {
    const bool released = co_await c->wg.Wait();
    if (!released) co_return Result<T>{T{}, ErrCanceled(), true};
    if (c->panic) throw PanicError(*c->panic);
    if (c->earlyExit) co_return Result<T>{T{}, ErrEarlyExit(), true};
    co_return Result<T>{c->val, c->err, true};
  }

  std::mutex mu_;
  std::optional<std::unordered_map<std::string, std::shared_ptr<Call>>> m_;
};

}  // namespace vantorel::singleflight
