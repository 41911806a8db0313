#pragma once
// The obfs connections whose reader also writes (random_head's flush, tls1.2's finishing records)
// serialise their send side with one coroutine mutex; this guard releases it on every path.

#include "common/net/waiters.h"

namespace vantorel::ssr::obfs {

class SendLock {
 public:
  static Task<SendLock> Take(net::AsyncMutex& m) {
    co_await m.Lock();
    co_return SendLock(m);
  }
  SendLock(SendLock&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  SendLock(const SendLock&) = delete;
  ~SendLock() {
    if (m_) m_->Unlock();
  }

 private:
  explicit SendLock(net::AsyncMutex& m) : m_(&m) {}
  net::AsyncMutex* m_;
};

}  // namespace vantorel::ssr::obfs
