#pragma once
// Applying a configuration as a whole: the REST control server's settings, then the executor.

#include "config/config.h"

namespace vantorel::hub {

// The REST server's settings from the configuration, then the executor with the listeners
// re-created. Blocks until providers have loaded; not for an I/O thread.
void ApplyConfig(const config::Config& cfg);

// Re-creates the REST control server from the configuration's controller settings (`full`:
// with the TLS client-auth, ECH and dashboard settings, as a whole apply does; a patch leaves
// them out).
void ReCreateRoute(const config::Config& cfg, bool full);

}  // namespace vantorel::hub
