#pragma once
// Targets whose code logs silence the log once, before their first input: a fuzz run feeds
// millions of inputs, and the log would only slow it down.

#include "common/log/log.h"

namespace vantorel::fuzzing {

inline void QuietLogs() {
  static const bool once = [] {
    log::SetLevel(log::LogLevel::Silent);
    return true;
  }();
  (void)once;
}

}  // namespace vantorel::fuzzing
