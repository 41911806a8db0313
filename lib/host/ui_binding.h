#pragma once
// Joins start-up to the Qt Quick layer: the window start-up asks for is the screens' RootWindow,
// its Shell is the screens' UiHost, and the home tab's account-side actions are the flows.
#include "host/host_shell.h"
#include "host/startup.h"

namespace vantorel::app::host {

// The ports of the screens, for the host's window.
StartupPorts screenPorts(HostShell& host);

}  // namespace vantorel::app::host
