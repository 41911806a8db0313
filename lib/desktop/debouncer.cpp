#include "desktop/debouncer.h"

#include <exception>
#include <utility>

#include "runtime/async.h"

namespace vantorel::app::desktop {
namespace {

std::string tagText(const DebounceKey& tag) {
  if (const auto* text = std::get_if<std::string>(&tag)) return *text;
  return textOf(std::get<DebounceTag>(tag));
}

}  // namespace

Debouncer& Debouncer::instance() {
  static Debouncer d;
  return d;
}

// The timers call back into this object: none may outlive it.
Debouncer::~Debouncer() {
  for (auto& [tag, timer] : timers_) timer->cancel();
}

void Debouncer::debounce(const DebounceKey& tag, std::function<void()> callback, std::chrono::milliseconds duration) {
  cancel(tag);
  timers_[tag] = clock().singleShot(duration, [this, tag, callback = std::move(callback)] {
    if (auto it = timers_.find(tag); it != timers_.end()) {
      it->second->cancel();
      timers_.erase(it);
    }
    // A failing action is reported like any other unawaited failure; the timers go on.
    try {
      callback();
    } catch (...) {
      reportUncaught("debounce " + tagText(tag), std::current_exception());
    }
  });
}

void Debouncer::cancel(const DebounceKey& tag) {
  if (auto it = timers_.find(tag); it != timers_.end()) it->second->cancel();
}

bool Debouncer::isPending(const DebounceKey& tag) const {
  auto it = timers_.find(tag);
  return it != timers_.end() && it->second->active();
}

}  // namespace vantorel::app::desktop
