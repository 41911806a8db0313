#include "protocol/tailscale/node.h"

#include <cstdlib>
#include <mutex>

#include "constant/version.h"

namespace vantorel::protocol::tailscale {

namespace {

std::mutex hooksMu;
std::vector<std::function<void(Hostinfo&)>>& hooks() {
  static std::vector<std::function<void(Hostinfo&)>> h;
  return h;
}

}  // namespace

Result<NodePtr> NewNode(NodeSettings) {
  // No node implementation is linked in this build: it needs the control protocol, peer tunnels
  // and relays, and a coordination server to test against.
  return Fail(Error::New("tailscale node: not built yet"));
}

void RegisterHostinfoHook(std::function<void(Hostinfo&)> hook) {
  std::lock_guard lk(hooksMu);
  hooks().push_back(std::move(hook));
}

void ApplyHostinfoHooks(Hostinfo& h) {
  std::lock_guard lk(hooksMu);
  for (auto& f : hooks()) f(h);
}

void InitProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::setenv("TS_NO_LOGS_NO_SUPPORT", "true", 1);
    RegisterHostinfoHook([](Hostinfo& h) {
      h.IPNVersion = std::string(constant::EngineName) + " " + std::string(constant::EngineVersion);
    });
  });
}

}  // namespace vantorel::protocol::tailscale
