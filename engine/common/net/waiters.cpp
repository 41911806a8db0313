#include "common/net/waiters.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <future>
#include <string>

#include "common/asio.h"
#include "common/net/dial_mutex.h"

namespace vantorel::net {

Task<> Waiters::Wait(std::unique_lock<std::mutex>& lk, TimePoint until) {
  auto ex = co_await asio::this_coro::executor;
  auto e = std::make_shared<Entry>(ex);
  e->timer.expires_at(until);
  // Listed before the lock is released, so a change made right after cannot be missed.
  entries_.push_back(e);
  lk.unlock();
  // A NotifyAll from now on posts the cancel to this thread, so it lands after the wait began.
  co_await e->timer.async_wait(kUseTuple);
  lk.lock();
  // Still listed only if the time ran out; NotifyAll has already cleared the others.
  auto it = std::find(entries_.begin(), entries_.end(), e);
  if (it != entries_.end()) entries_.erase(it);
}

void Waiters::NotifyAll() {
  for (auto& e : entries_) {
    auto ex = e->timer.get_executor();
    asio::post(ex, [e] { e->timer.cancel(); });
  }
  entries_.clear();
}

Task<> AsyncMutex::Lock() {
  std::unique_lock lk(mu_);
  while (locked_) co_await waiters_.Wait(lk);
  locked_ = true;
}

void AsyncMutex::Unlock() {
  std::lock_guard lk(mu_);
  // Every waiter wakes; the first to retake mu_ gets the lock and the rest wait again.
  locked_ = false;
  waiters_.NotifyAll();
}

asio::io_context* IoContextOf(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return &io->context();
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;  // outstanding_work.tracked
  if (auto* io = ex.target<Tracked>()) return &io->context();
  return nullptr;
}

bool InThread(const asio::any_io_executor& ex) {
  if (auto* io = IoContextOf(ex)) return io->get_executor().running_in_this_thread();
  if (auto* st = ex.target<asio::strand<asio::io_context::executor_type>>()) return st->running_in_this_thread();
  if (auto* st = ex.target<asio::strand<asio::any_io_executor>>()) return st->running_in_this_thread();
  return false;
}

bool Stopped(const asio::any_io_executor& ex) {
  if (auto* io = IoContextOf(ex)) return io->stopped();
  if (auto* st = ex.target<asio::strand<asio::io_context::executor_type>>())
    return st->get_inner_executor().context().stopped();
  return false;
}

std::future<void> RunThere(const asio::any_io_executor& ex, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  if (InThread(ex)) {
    fn();
    done->set_value();
    return fut;
  }
  asio::post(ex, [fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  return fut;
}

bool RunAndWait(const asio::any_io_executor& ex, std::function<void()> fn) {
  return RunThere(ex, std::move(fn)).wait_for(kRunAndWaitLimit) == std::future_status::ready;
}

}  // namespace vantorel::net

// --- DialMutex ---

namespace vantorel::net {

namespace {
const std::string kHeldKey = "net.dialmutex.held";
using Held = std::shared_ptr<const std::vector<const DialMutex*>>;

bool holds(const Context& ctx, const DialMutex* m) {
  const auto* v = ctx.Value(kHeldKey);
  if (!v) return false;
  const auto* h = std::any_cast<Held>(v);
  return h && std::find((*h)->begin(), (*h)->end(), m) != (*h)->end();
}
}  // namespace

const Error& ErrDialLoop() {
  static const Error& e = *new Error(Error::New("dial leads back to itself while it is set up"));
  return e;
}

struct DialMutex::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

Task<Result<void>> DialMutex::Lock(const Context& ctx) {
  std::unique_lock lk(mu_);
  if (!locked_) {
    locked_ = true;
    co_return Result<void>{};
  }
  // Only a contended lock looks for the mark: the holder may be this very dial's caller.
  if (holds(ctx, this)) co_return Fail(ErrDialLoop());
  auto ex = co_await asio::this_coro::executor;
  while (locked_) {
    if (ctx.Done()) co_return Fail(*ctx.Err());
    auto w = std::make_shared<Waiter>(ex);
    waiters_.push_back(w);
    lk.unlock();
    {
      // The wake-ups (Unlock's and the context's) are posted to this thread, so they land after
      // the wait began.
      CancelRegistration reg =
          ctx.OnCancel([w](const Error&) { asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); }); });
      co_await w->timer.async_wait(kUseTuple);
    }
    lk.lock();
    std::erase(waiters_, w);
  }
  locked_ = true;
  co_return Result<void>{};
}

void DialMutex::Unlock() {
  std::lock_guard lk(mu_);
  locked_ = false;
  for (auto& w : waiters_) asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  waiters_.clear();
}

Context DialMutex::Holding(const Context& ctx) const {
  std::vector<const DialMutex*> held;
  if (const auto* v = ctx.Value(kHeldKey)) {
    if (const auto* h = std::any_cast<Held>(v)) held = **h;
  }
  held.push_back(this);
  return WithValue(ctx, kHeldKey, Held(std::make_shared<const std::vector<const DialMutex*>>(std::move(held))));
}

}  // namespace vantorel::net
