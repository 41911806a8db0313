#pragma once
// The executor: makes the running engine use a parsed configuration, reads its general settings
// back, and stops it in order.

#include <functional>
#include <string>

namespace vantorel::hub::executor {

// Told the name of each provider whose first load succeeded (the bridge pushes "loaded").
using LoadedHookFunc = std::function<void(const std::string& providerName)>;
// Installs the hook (empty: none). Set once at start-up, before any configuration is applied.
void SetLoadedHook(LoadedHookFunc hook);
// Calls the hook when one is installed.
void CallLoadedHook(const std::string& providerName);

// The engine's orderly stop before the process ends: the TUN inbound closed, the fake-IP pools'
// state stored, a warning logged. The other listeners are the caller's to stop.
void Shutdown();

}  // namespace vantorel::hub::executor
