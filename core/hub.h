#pragma once
// The dispatcher: every request runs in a task of its own and is answered exactly once, by its
// handler or by a task the handler started. A method the core does not handle is answered with the
// request's own default-value.

#include "common/asio.h"
#include "core/action.h"

namespace vantorel::core {

Task<void> HandleAction(Action action);

// What `shutdown` stops, for a process about to end without it (the app went away, or a signal
// ends the core): the TUN device's routing rule and routes do not go with the process. Waits up
// to `wait` (an apply in progress finishes first), then returns either way.
void StopForExit(Clock::duration wait);

// The home directory the app names is acceptable: always, unless the core runs with more
// privilege than its caller, in which case it must be a directory of that user inside the user's
// home directory.
bool HomeDirAllowed(const std::string& dir);

}  // namespace vantorel::core
