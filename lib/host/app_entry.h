#pragma once
// The app library's desktop entry, run by the host once its window exists (hidden) and before its
// event loop starts.
#include "host/host_shell.h"

namespace vantorel::app::host {

// Starts the app on the host's event loop. A launch that finds another instance running asks that
// one to reopen and ends the process with status 0, before any other work.
void vantorelAppMain(HostShell& host);

}  // namespace vantorel::app::host
