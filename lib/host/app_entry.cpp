#include "host/app_entry.h"

#include "host/startup.h"

namespace vantorel::app::host {

void vantorelAppMain(HostShell& host) { startApp(host, startupPorts()); }

}  // namespace vantorel::app::host
