// The hand-written parts of the generated records: the core's form of a subscription quota, and
// the state records computed from the settings holders.
#include "model/config.h"
#include "model/exchange_records.h"
#include "model/json_io.h"
#include "model/state_records.h"
#include "model/zelvo_config.h"

namespace vantorel::app {

// The core writes these keys with capitals, so the lower-case keys of the record's own JSON are
// not found here. A null pointer or a JSON null gives no quota at all, while an object with
// missing keys gives zeros: {"Upload": 5} becomes upload 5 and 0 for the rest. Anything that is
// not an object fails with TypeError.
std::optional<SubscriptionInfo> SubscriptionInfo::fromCoreJson(const boost::json::value* v) {
  if (!v || v->is_null()) return std::nullopt;
  const auto& o = json::asObject(*v, "subscription-info");
  SubscriptionInfo s;
  s.upload = json::readOr<std::int64_t>(o, "Upload", 0);
  s.download = json::readOr<std::int64_t>(o, "Download", 0);
  s.total = json::readOr<std::int64_t>(o, "Total", 0);
  s.expire = json::readOr<std::int64_t>(o, "Expire", 0);
  return s;
}

CoreState CoreState::fromConfigs(const Config& config, const ZelvoConfig& engine) {
  CoreState s;
  const VpnProps& vpn = config.vpnProps();
  s.enable = vpn.enable;
  s.accessControl = std::nullopt;
  // The name falls back in steps: the current profile's label, then the bare profile id when there
  // is no profile or it has no label, then an empty text when no id is set.
  auto current = config.currentProfile();
  if (current && current->label)
    s.currentProfileName = *current->label;
  else
    s.currentProfileName = config.currentProfileId().value_or("");
  s.allowBypass = vpn.allowBypass;
  // Taken from the VPN settings, whereas TrayState and ProxyState read the systemProxy of the
  // network settings; the two are separate values and can differ.
  s.systemProxy = vpn.systemProxy;
  s.bypassDomain = config.networkProps().bypassDomain;
  s.routeAddress = engine.routeAddress();
  s.ipv6 = vpn.ipv6;
  return s;
}

TrayState TrayState::from(const ZelvoConfig& engine, const Config& config, bool isStart, std::vector<Group> groups,
                          StringMap map) {
  TrayState s;
  s.mode = engine.mode();
  s.port = engine.mixedPort();
  s.autoLaunch = config.appSetting().autoLaunch;
  s.systemProxy = config.networkProps().systemProxy;
  s.tunEnable = engine.tun().enable;
  s.isStart = isStart;
  s.locale = config.appSetting().locale;
  s.groups = std::move(groups);
  s.map = std::move(map);
  return s;
}

ProxyState ProxyState::from(bool isStart, const Config& config, const ZelvoConfig& engine) {
  return ProxyState{isStart, config.networkProps().systemProxy, config.networkProps().bypassDomain, engine.mixedPort()};
}

}  // namespace vantorel::app
