#include "hub/hub.h"

#include "hub/executor/executor.h"
#include "log/log.h"

namespace vantorel::hub {

void ReCreateRoute(const config::Config& cfg, bool) {
  const auto& c = cfg.Controller;
  if (c.ExternalController.empty() && c.ExternalControllerTLS.empty() && c.ExternalControllerUnix.empty() &&
      c.ExternalControllerPipe.empty())
    return;
  log::Errorln("[API] external controller: the REST control server is not built yet");
}

void ApplyConfig(const config::Config& cfg) {
  ReCreateRoute(cfg, true);
  executor::ApplyConfig(cfg, true);
}

}  // namespace vantorel::hub
