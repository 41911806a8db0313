#pragma once
// A shared pointer that many threads load and replace: the engine's stand-in for
// std::atomic<std::shared_ptr<T>>, with the members the engine uses of it.
//
// libstdc++ 12 builds that type on a lock bit in the control-block word, and its load() releases
// the bit with a relaxed store after reading the raw pointer. Nothing then orders that read before
// the next writer's store of a new pointer: a data race ThreadSanitizer reports, and one a weakly
// ordered processor can act out, pairing one value's pointer with another's control block. Here a
// 4-byte lock guards a plain shared_ptr and is released with release order on every path. A copy
// under the lock costs one reference-count increment; the value a writer replaces is dropped after
// the lock is released, so no destructor runs under it.

#include <memory>
#include <mutex>
#include <utility>

#include "common/xsync/bucket_mutex.h"

namespace vantorel::atomic {

template <class T>
class SharedPtr {
 public:
  using value_type = std::shared_ptr<T>;

  SharedPtr() = default;
  SharedPtr(value_type p) noexcept : p_(std::move(p)) {}  // NOLINT: holds p, as the std type does
  SharedPtr(const SharedPtr&) = delete;
  SharedPtr& operator=(const SharedPtr&) = delete;

  value_type load() const {
    std::lock_guard g(m_);
    return p_;
  }

  void store(value_type p) {
    {
      std::lock_guard g(m_);
      p_.swap(p);
    }
    // p, now the replaced value, is released here, outside the lock.
  }

  value_type exchange(value_type p) {
    {
      std::lock_guard g(m_);
      p_.swap(p);
    }
    return p;
  }

  // As the std type: equal means the same stored pointer sharing one ownership. On failure
  // `expected` receives the current value.
  bool compare_exchange_strong(value_type& expected, value_type desired) {
    value_type dropped;  // declared before the guard, so released after it
    std::lock_guard g(m_);
    if (p_ == expected && !p_.owner_before(expected) && !expected.owner_before(p_)) {
      dropped = std::exchange(p_, std::move(desired));
      return true;
    }
    dropped = std::exchange(expected, p_);
    return false;
  }

 private:
  mutable xsync::BucketMutex m_;
  value_type p_;
};

}  // namespace vantorel::atomic
