#include "hub/bridge/external.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/json.hpp>

#include "adapter/provider/proxyset.h"
#include "common/text/strings.h"
#include "tunnel/tunnel.h"

namespace vantorel::hub::bridge {

namespace json = boost::json;
using constant::provider::VehicleType;

namespace {

std::mutex tableMu;
std::shared_ptr<const ExternalTable>& table() {
  static std::shared_ptr<const ExternalTable> t = std::make_shared<ExternalTable>();
  return t;
}

std::shared_ptr<const ExternalTable> currentTable() {
  std::lock_guard lk(tableMu);
  return table();
}

const Error& errNotExternal() {
  static const Error& e = *new Error(Error::New("not external provider"));
  return e;
}

std::string timeText(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  return text::FormatRFC3339Nano(t);
}

// The record of a file or URL provider. Rule providers from files and URLs are not built in this
// engine yet, so every rule provider is "not external provider".
Result<json::object> toExternalProvider(const constant::provider::ProviderPtr& p) {
  auto set = std::dynamic_pointer_cast<provider::ProxySetProvider>(p);
  if (!set) return Fail(errNotExternal());
  json::object o;
  o["name"] = set->Name();
  o["type"] = "Proxy";
  o["vehicle-type"] = std::string(constant::provider::String(set->VehicleType()));
  o["count"] = set->Count();
  o["path"] = set->Path();
  o["update-at"] = timeText(set->UpdatedAt());
  if (auto info = set->Subscription()) {
    o["subscription-info"] = provider::ToJSON(*info);
  } else {
    o["subscription-info"] = nullptr;
  }
  return o;
}

}  // namespace

std::string GetExternalProviders() {
  auto t = std::make_shared<ExternalTable>();
  const auto& tun = tunnel::Default();
  if (auto proxies = tun->Providers()) {
    for (const auto& [name, p] : *proxies) {
      if (p->VehicleType() != VehicleType::Compatible) (*t)[name] = p;
    }
  }
  if (auto rules = tun->RuleProviders()) {
    for (const auto& [name, p] : *rules) {
      if (p->VehicleType() != VehicleType::Compatible) (*t)[name] = p;
    }
  }
  {
    std::lock_guard lk(tableMu);
    table() = t;
  }
  json::array list;  // the table is ordered by name already
  for (const auto& [name, p] : *t) {
    if (auto o = toExternalProvider(p)) list.emplace_back(std::move(*o));
  }
  return json::serialize(list);
}

std::string GetExternalProvider(const std::string& name) {
  auto t = currentTable();
  auto it = t->find(name);
  if (it == t->end()) return {};
  auto o = toExternalProvider(it->second);
  return o ? json::serialize(*o) : std::string();
}

Task<std::string> UpdateExternalProvider(std::string name) {
  auto t = currentTable();
  auto it = t->find(name);
  if (it == t->end()) co_return "external provider is not exist";
  auto p = it->second;
  auto r = co_await p->Update();
  co_return r ? std::string() : r.error().Message();
}

Task<std::string> SideLoadExternalProvider(std::string name, std::string data) {
  auto t = currentTable();
  auto it = t->find(name);
  if (it == t->end()) co_return "external provider is not exist";
  auto set = std::dynamic_pointer_cast<provider::ProxySetProvider>(it->second);
  if (!set) co_return errNotExternal().Message();
  auto r = co_await set->SideUpdate(std::move(data));
  co_return r ? std::string() : r.error().Message();
}

}  // namespace vantorel::hub::bridge
