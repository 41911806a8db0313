#include "common/sync.h"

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

}  // namespace vantorel
