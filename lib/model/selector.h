#pragma once
// Watches change-notifying holders, recomputes a derived record after each change and reacts only
// when it differs by value from the previous one (the tray menu, the system proxy).
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "model/notifier.h"

namespace vantorel::app {

template <class T>
class Selector {
 public:
  // With runNow, onChange also runs once for the first value.
  Selector(std::initializer_list<Notifier*> sources, std::function<T()> compute, std::function<void(const T&)> onChange,
           bool runNow = false)
      : compute_(std::move(compute)), onChange_(std::move(onChange)), value_(compute_()) {
    for (Notifier* s : sources) listeners_.emplace_back(s, s->addListener([this] { refresh(); }));
    if (runNow) onChange_(value_);
  }
  ~Selector() {
    for (auto& [s, id] : listeners_) s->removeListener(id);
  }
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  const T& value() const { return value_; }

  // Recomputes now (for a source that is not a Notifier).
  void refresh() {
    T next = compute_();
    if (next == value_) return;
    value_ = std::move(next);
    onChange_(value_);
  }

 private:
  std::function<T()> compute_;
  std::function<void(const T&)> onChange_;
  T value_;
  std::vector<std::pair<Notifier*, Notifier::ListenerId>> listeners_;
};

}  // namespace vantorel::app
