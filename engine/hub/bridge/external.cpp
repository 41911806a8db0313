#include "hub/bridge/external.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/json.hpp>

#include "adapter/provider/proxyset.h"
#include "common/text/strings.h"
#include "common/text/update_time.h"
#include "rules/provider/provider.h"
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

// The record of a file or URL provider: proxy sets and rule sets; inline and the other kinds are
// "not external provider".
Result<json::object> toExternalProvider(const constant::provider::ProviderPtr& p) {
  json::object o;
  if (auto set = std::dynamic_pointer_cast<provider::ProxySetProvider>(p)) {
    o["name"] = set->Name();
    o["type"] = "Proxy";
    o["vehicle-type"] = std::string(constant::provider::String(set->VehicleType()));
    o["count"] = set->Count();
    o["path"] = set->Path();
    o["update-at"] = text::FormatUpdateTime(set->UpdatedAt());
    if (auto info = set->Subscription()) {
      o["subscription-info"] = provider::ToJSON(*info);
    } else {
      o["subscription-info"] = nullptr;
    }
    return o;
  }
  if (auto rules = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(p)) {
    o["name"] = rules->Name();
    o["type"] = "Rule";
    o["vehicle-type"] = std::string(constant::provider::String(rules->VehicleType()));
    o["count"] = rules->Count();
    o["path"] = rules->Path();
    o["update-at"] = text::FormatUpdateTime(rules->UpdatedAt());
    o["subscription-info"] = nullptr;
    return o;
  }
  return Fail(errNotExternal());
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
  Result<void> r;
  if (auto set = std::dynamic_pointer_cast<provider::ProxySetProvider>(it->second)) {
    r = co_await set->SideUpdate(std::move(data));
  } else if (auto rules = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(it->second)) {
    r = co_await rules->SideUpdate(std::move(data));
  } else {
    co_return errNotExternal().Message();
  }
  co_return r ? std::string() : r.error().Message();
}

}  // namespace vantorel::hub::bridge
