#include "host/app_entry.h"

#include "host/startup.h"
#include "host/ui_binding.h"

namespace vantorel::app::host {

void vantorelAppMain(HostShell& host) {
  setStartupPorts(screenPorts(host));
  startApp(host, startupPorts());
}

}  // namespace vantorel::app::host
