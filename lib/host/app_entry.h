#pragma once
// The app library's desktop entry, run by the host once its window exists (hidden) and before its
// event loop starts.
#include <QStringList>

#include "host/host_shell.h"

namespace vantorel::app::host {

// Starts the app on the host's event loop. A launch that finds another instance running asks that
// one to reopen and ends the process with status 0, before any other work.
void vantorelAppMain(HostShell& host);

// The quick way out of a second launch, before the host makes its application object (the
// organisation and application names must be set): when another instance holds the lock of this
// user's home, hands it the launch's app link (else "reopen") and answers true; the caller then
// ends with status 0. False when this process may start (the lock is then ours already) or the
// home does not exist yet.
bool forwardToRunningInstance(const QStringList& arguments);

}  // namespace vantorel::app::host
