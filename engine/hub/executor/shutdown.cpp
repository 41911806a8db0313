#include "hub/executor/executor.h"

#include <memory>

#include "log/log.h"

namespace vantorel::hub::executor {

namespace {
// Read by provider tasks while nothing writes it (set once at start-up).
std::shared_ptr<const LoadedHookFunc>& loadedHook() {
  static std::shared_ptr<const LoadedHookFunc> h;
  return h;
}
}  // namespace

void SetLoadedHook(LoadedHookFunc hook) {
  loadedHook() = hook ? std::make_shared<const LoadedHookFunc>(std::move(hook)) : nullptr;
}

void CallLoadedHook(const std::string& providerName) {
  if (auto h = loadedHook()) (*h)(providerName);
}

void Shutdown() {
  // No TUN inbound and no fake-IP pool exist in this build, so there is nothing to close or store.
  log::Warnln("Kestrovan shutting down");
}

}  // namespace vantorel::hub::executor
