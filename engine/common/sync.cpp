#include "common/sync.h"

#include "common/asio.h"

namespace vantorel {

void WaitGroup::Add(int n) {
  decltype(waiters_) wake;
  {
    std::lock_guard lk(mu_);
    count_ += n;
    if (count_ < 0) throw std::logic_error("negative WaitGroup counter");
    if (count_ == 0) wake.swap(waiters_);
  }
  for (auto& [ex, t] : wake) asio::post(ex, [t] { t->cancel(); });
}

Task<> WaitGroup::Wait() {
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
  {
    std::lock_guard lk(mu_);
    if (count_ == 0) co_return;
    waiters_.emplace_back(ex, t);
  }
  co_await t->async_wait(kUseTuple);
}

int WaitGroup::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

namespace detail {

void Deadlines::Add(Entry& e, const asio::any_io_executor& ex) {
  std::lock_guard lk(mu_);
  e.linked = true;
  e.fired = false;
  e.next = nullptr;
  e.prev = tail_;
  (tail_ ? tail_->next : head_) = &e;
  tail_ = &e;
  if (down_) return;
  if (!timer_) timer_.emplace(ex);
  if (e.at < armedAt_) arm(e.at);
}

bool Deadlines::Remove(Entry& e) {
  std::lock_guard lk(mu_);
  if (e.linked) {
    unlink(e);
    // The last wait gone: a pending timer would keep the context's run() from returning.
    if (!head_ && armedAt_ != Clock::time_point::max()) {
      armedAt_ = Clock::time_point::max();
      timer_->cancel();
    }
  }
  return e.fired;
}

void Deadlines::unlink(Entry& e) {
  (e.prev ? e.prev->next : head_) = e.next;
  (e.next ? e.next->prev : tail_) = e.prev;
  e.prev = e.next = nullptr;
  e.linked = false;
}

// With mu_ held. Setting the expiry cancels the wait armed before, whose handler then ignores its
// operation_aborted.
void Deadlines::arm(Clock::time_point at) {
  armedAt_ = at;
  timer_->expires_at(at);
  timer_->async_wait([this](error_code ec) { onTimer(ec); });
}

// Each expired wait is cancelled outside the lock: a cancellation may resume its coroutine at
// once, which then removes its entry (or starts a new wait) on this same thread.
void Deadlines::onTimer(error_code ec) {
  if (ec) return;
  const auto now = Clock::now();
  for (;;) {
    asio::cancellation_signal* sig = nullptr;
    {
      std::lock_guard lk(mu_);
      armedAt_ = Clock::time_point::max();
      if (down_) return;
      Entry* e = head_;
      while (e && e->at > now) e = e->next;
      if (!e) {
        auto next = Clock::time_point::max();
        for (Entry* x = head_; x; x = x->next) next = std::min(next, x->at);
        if (next != Clock::time_point::max()) arm(next);
        return;
      }
      unlink(*e);
      e->fired = true;
      sig = e->sig;
    }
    sig->emit(asio::cancellation_type::terminal);
  }
}

// The timer goes while the context's services still exist; waits still linked are abandoned
// with the context's other work.
void Deadlines::shutdown() {
  std::lock_guard lk(mu_);
  down_ = true;
  timer_.reset();
}

}  // namespace detail

}  // namespace vantorel
