#pragma once
// A first-in, first-out list that any number of tasks may use at once.

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace vantorel::collections {

template <class T>
class Queue {
 public:
  // Appends the items in order.
  template <class... Ts>
  void Put(Ts&&... items) {
    if constexpr (sizeof...(Ts) > 0) {
      std::unique_lock lk(mu_);
      (items_.push_back(std::forward<Ts>(items)), ...);
    }
  }
  // The oldest item, removed; T{} when empty.
  T Pop() {
    std::unique_lock lk(mu_);
    if (items_.empty()) return T{};
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // The newest item, kept; T{} when empty.
  T Last() const {
    std::shared_lock lk(mu_);
    if (items_.empty()) return T{};
    return items_.back();
  }
  // All items, oldest first, in a list of their own.
  std::vector<T> Copy() const {
    std::shared_lock lk(mu_);
    return std::vector<T>(items_.begin(), items_.end());
  }
  size_t Len() const {
    std::shared_lock lk(mu_);
    return items_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::deque<T> items_;
};

}  // namespace vantorel::collections
