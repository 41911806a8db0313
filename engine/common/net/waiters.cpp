#include "common/net/waiters.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "common/asio.h"

namespace vantorel::net {

Task<> Waiters::Wait(std::unique_lock<std::mutex>& lk, TimePoint until) {
  auto ex = co_await asio::this_coro::executor;
  auto e = std::make_shared<Entry>(ex);
  e->timer.expires_at(until);
  entries_.push_back(e);
  lk.unlock();
  // A NotifyAll from now on posts the cancel to this thread, so it lands after the wait began.
  co_await e->timer.async_wait(kUseTuple);
  lk.lock();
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
