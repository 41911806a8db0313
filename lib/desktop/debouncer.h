#pragma once
// Delayed actions keyed by a tag: a new call under a tag replaces the one still pending, so a
// burst runs only its last callback, the delay after the last call. Timers run on the app clock.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <variant>

#include "model/enums.h"
#include "runtime/clock.h"

namespace vantorel::app::desktop {

// A tag: a text ("render_pause") or one of the app's named delayed actions. A text never equals
// a DebounceTag, whatever it reads.
using DebounceKey = std::variant<std::string, DebounceTag>;

class Debouncer {
 public:
  static constexpr std::chrono::milliseconds kDefaultDelay{600};

  // The process's debouncer, made at first use.
  static Debouncer& instance();

  Debouncer() = default;
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  void debounce(const DebounceKey& tag, std::function<void()> callback,
                std::chrono::milliseconds duration = kDefaultDelay);
  // Stops the pending call under tag, if any; the spent entry stays until the next debounce.
  void cancel(const DebounceKey& tag);
  // Whether a call under tag is still to come.
  bool isPending(const DebounceKey& tag) const;

 private:
  std::map<DebounceKey, TimerPtr> timers_;
};

}  // namespace vantorel::app::desktop
