#pragma once
// The executor: makes the running engine use a parsed configuration in one fixed order under one
// lock, reads its general settings back, and stops it in order.

#include <functional>
#include <string>

#include "config/config.h"
#include "listener/listener.h"

namespace vantorel::hub::executor {

// Told the name of each provider whose first load succeeded (the bridge pushes "loaded").
using LoadedHookFunc = std::function<void(const std::string& providerName)>;
// Installs the hook (empty: none). Set once at start-up, before any configuration is applied.
void SetLoadedHook(LoadedHookFunc hook);
// Calls the hook when one is installed.
void CallLoadedHook(const std::string& providerName);

// Applies everything; `force` re-creates the local listeners from the configuration. Never fails:
// each step logs its own failures. Blocks until providers have loaded; not for an I/O thread.
void ApplyConfig(listener::Manager& listeners, const config::Config& cfg, bool force);

// Patches the named inbound listeners; with `force` also sets the listener settings and re-creates
// the top-level listeners from the general part.
void UpdateListeners(listener::Manager& listeners, const config::Config& cfg, bool force);

// The general settings as the running engine (with these listeners) has them.
config::General GetGeneral(const listener::Manager& listeners);
// Sets the engine-wide general switches (with their log lines when `logs`).
void UpdateGeneral(const config::General& general, bool logs);
// Lets configuration parses read and temporarily apply general settings through this executor
// (the listeners' settings those of `listeners`, which outlives the hooks).
void InstallGeneralHooks(const listener::Manager& listeners);

// Restores stored selections of the selector groups among `proxies` from the cache file.
void PatchSelectGroup(const tunnel::ProxyTable& proxies);

// The engine's orderly stop before the process ends: the TUN inbound closed, the fake-IP pools'
// state stored, a warning logged. The other listeners are the caller's to stop.
void Shutdown(listener::Manager& listeners);

// Reads a configuration file ("configuration file %s is empty" for an empty one) and parses it.
Result<std::string> ReadConfig(const std::string& path);
Result<config::ConfigPtr> ParseWithPath(const std::string& path);

}  // namespace vantorel::hub::executor
