#pragma once
// Applying a configuration: as a whole (the REST control server's settings, then the executor,
// the listeners among it), as a patch of the settings the app changes while running, and the
// listeners alone.

#include "config/config.h"
#include "listener/listener.h"

namespace vantorel::hub {

// What applying a configuration changes beside the process-wide values docs/architecture.md
// lists: the listener manager. The bridge makes one for the process and never destroys it
// (listeners may still be closing while the process exits); tests make their own.
struct Engine {
  listener::Manager listeners;
};

// The REST server's settings from the configuration, then the executor with the listeners
// re-created. Blocks until providers have loaded; not for an I/O thread.
void ApplyConfig(Engine& engine, const config::Config& cfg);

// The patch: the tunnel's mode, sniffing and process look-up, the log level and the general
// settings the app may change while running, and the REST server without its TLS client-auth,
// ECH and dashboard settings. The listeners stay as they are.
void PatchConfig(Engine& engine, const config::Config& cfg);

// The listeners of the configuration (ports, named listeners, top-level servers, TUN), each kept
// while its settings are unchanged; and all of them stopped.
void ApplyListeners(Engine& engine, const config::Config& cfg);
void StopListeners(Engine& engine);

// Re-creates the REST control server from the configuration's controller settings (`full`:
// with the TLS client-auth, ECH and dashboard settings, as a whole apply does; a patch leaves
// them out).
void ReCreateRoute(Engine& engine, const config::Config& cfg, bool full);

}  // namespace vantorel::hub
