#include "model/notifier.h"

#include <algorithm>

namespace vantorel::app {

Notifier::ListenerId Notifier::addListener(std::function<void()> listener) {
  listeners_.emplace_back(next_, std::move(listener));
  return next_++;
}

void Notifier::removeListener(ListenerId id) {
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

void Notifier::notifyListeners() {
  // A copy: a listener may add or remove listeners while we go through them.
  auto listeners = listeners_;
  for (const auto& [id, fn] : listeners) fn();
  Q_EMIT changed();
}

}  // namespace vantorel::app
