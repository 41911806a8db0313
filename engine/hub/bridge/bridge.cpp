#include "hub/bridge/bridge.h"

#include <boost/json.hpp>

#include "adapter/outboundgroup/groups.h"
#include "adapter/proxy.h"
#include "common/context.h"
#include "component/memory/memory.h"
#include "component/mmdb/mmdb.h"
#include "component/profile/profile.h"
#include "component/updater/geo.h"
#include "constant/path.h"
#include "hub/executor/executor.h"
#include "hub/hub.h"
#include "protocol/tailscale/node.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"

namespace vantorel::hub::bridge {

void InitProcess() {
  protocol::tailscale::InitProcess();
  (void)tunnel::Default();
  (void)statistic::SharedManager();
  statistic::InstallDialerTrackers();
}

void InstallHooks(Engine& engine, Hooks hooks) {
  executor::InstallGeneralHooks(engine.listeners);
  adapter::SetDelayHook([delay = hooks.delay](const std::string& url, const std::string& name, uint16_t d) {
    delay(url, name, d == 0 ? -1 : d);
  });
  // Runs inside connection set-up: it never waits, and builds nothing when the line would be
  // dropped anyway.
  statistic::JoinHook = [wanted = hooks.wanted, request = hooks.request](const statistic::TrackerPtr& t) {
    if (!wanted()) return;
    request(boost::json::serialize(t->MarshalJSON()));
  };
  executor::SetLoadedHook(std::move(hooks.loaded));
}

bool EnvironmentTrusted() { return constant::EnvironmentTrusted(); }
void SetHomeDir(const std::string& dir) { constant::Path().SetHomeDir(dir); }
std::string HomeDir() { return constant::Path().HomeDir(); }
std::string CleanPath(const std::string& path) { return constant::CleanPath(path); }

Result<std::string> ProxiesJSON() {
  boost::json::object out;
  for (const auto& [name, proxy] : tunnel::Default()->ProxiesWithProviders()) {
    auto j = proxy->MarshalJSON();
    if (!j) return Fail(j.error());
    out[name] = std::move(*j);
  }
  return boost::json::serialize(out);
}

Task<Result<void>> SelectProxy(std::string group, std::string member) {
  const constant::ProxyPtr proxy = tunnel::Default()->FindProxy(group);
  if (!proxy) co_return Fail(Error::New("Not found group"));
  auto sel = std::dynamic_pointer_cast<outboundgroup::SelectAble>(proxy->Adapter());
  if (!sel) co_return Fail(Error::New("Group is not selectable"));
  if (member.empty()) {
    sel->ForceSet("");
    co_return Result<void>{};
  }
  auto choose = outboundgroup::Choose(std::move(sel), std::move(member));
  co_return co_await std::move(choose);
}

Task<int32_t> TestDelay(std::string name, std::string url, int64_t timeoutMs) {
  int32_t value = -1;
  // One lookup, not a copy of the table: a group test sends thousands of these at once.
  if (const constant::ProxyPtr proxy = tunnel::Default()->FindProxy(name)) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 0)));
    utils::IntRanges<uint16_t> anyStatus;  // built before the co_await (GCC 12)
    auto d = co_await proxy->URLTest(ctx, url, anyStatus);
    cancel();
    if (d && *d != 0) value = *d;
  }
  co_return value;
}

void ForceSelections(const std::map<std::string, std::string>& selected) {
  for (const auto& [name, proxy] : tunnel::Default()->ProxiesWithProviders()) {
    auto it = selected.find(name);
    if (it == selected.end()) continue;
    if (auto sel = std::dynamic_pointer_cast<outboundgroup::SelectAble>(proxy->Adapter())) sel->ForceSet(it->second);
  }
}

std::string DefaultTestURL() { return profile::DefaultTestURL(); }
void SetDefaultTestURL(const std::string& url) { profile::SetDefaultTestURL(url); }

std::pair<int64_t, int64_t> Traffic() { return statistic::SharedManager().Now(); }
std::pair<int64_t, int64_t> TotalTraffic() { return statistic::SharedManager().Total(); }
void ResetTraffic() { statistic::SharedManager().ResetStatistic(); }
uint64_t Memory() { return statistic::SharedManager().Memory(); }

void FreeOSMemory() { memory::FreeOSMemory(); }

std::string ConnectionsJSON() { return boost::json::serialize(statistic::SharedManager().Snapshot().MarshalJSON()); }

std::optional<Error> CloseConnections() {
  std::optional<Error> first;
  statistic::SharedManager().Range([&](const statistic::TrackerPtr& t) {
    if (auto res = t->Close(); !res && !first) first = res.error();
    return true;
  });
  return first;
}

bool CloseConnection(const std::string& id) {
  auto t = statistic::SharedManager().Get(id);
  if (t) (void)t->Close();
  return t != nullptr;
}

std::string CountryCode(const std::string& address) {
  if (auto ip = IPAddr::Parse(address)) {
    if (auto reader = mmdb::IPInstance()) {
      auto codes = (*reader)->LookupCodes(*ip);
      if (codes && !codes->empty()) return codes->front();
    }
  }
  return {};
}

Task<Result<void>> UpdateGeoData(std::string type) {
  if (type == "ASN") co_return co_await updater::UpdateASN();
  if (type == "MMDB") co_return co_await updater::UpdateMMDB();
  if (type == "GeoIp") co_return co_await updater::UpdateGeoIp();
  if (type == "GeoSite") co_return co_await updater::UpdateGeoSite();
  co_return Result<void>{};
}

}  // namespace vantorel::hub::bridge
