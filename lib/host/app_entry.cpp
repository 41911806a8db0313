#include "host/app_entry.h"

#include "host/startup.h"
#include "host/ui_binding.h"

namespace vantorel::app::host {

void vantorelAppMain(HostShell& host) {
  setStartupPorts(screenPorts(host));
  StartupOptions options;
  options.desktopIntegration = true;
  startApp(host, startupPorts(), options);
}

}  // namespace vantorel::app::host
