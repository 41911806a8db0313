// Proxy, group and provider routes: thin handlers over the tunnel's tables and the adapters.

#include <charconv>

#include "adapter/outboundgroup/groupbase.h"
#include "adapter/outboundgroup/groups.h"
#include "adapter/provider/provider.h"
#include "common/context.h"
#include "common/utils/ranges.h"
#include "component/profile/cachefile/cachefile.h"
#include "hub/route/http.h"
#include "rules/provider/provider.h"
#include "tunnel/tunnel.h"

namespace vantorel::route {

namespace {

using constant::AdapterType;

// Decides by the reported type, not by the adapter's class; a type not listed counts as a plain
// proxy, which /group answers with 404.
bool isGroup(const constant::ProxyPtr& p) {
  switch (p->Type()) {
    case AdapterType::Selector:
    case AdapterType::Fallback:
    case AdapterType::URLTest:
    case AdapterType::LoadBalance:
    case AdapterType::Relay: return true;
    default: return false;
  }
}

// A proxy that cannot be encoded becomes null, so one failure does not spoil a whole list.
boost::json::value proxyJSON(const constant::ProxyPtr& p) {
  auto j = p->MarshalJSON();
  if (!j) return nullptr;
  return std::move(*j);
}

// Accepts a number only when it fills the whole text and fits T: "+5" gives 5, while "", "5x" and,
// for int16_t, "40000" are refused.
template <class T>
bool parseInt(std::string_view text, T& out) {
  // from_chars takes a minus sign but no plus sign, so a plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}

Result<utils::IntRanges<uint16_t>> expected(const Ctx& c) {
  return utils::NewUnsignedRanges<uint16_t>(c.Query("expected"));
}

Task<void> getProxies(Ctx& c) {
  boost::json::object table;
  for (const auto& [name, p] : tunnel::Default()->ProxiesWithProviders()) table[name] = proxyJSON(p);
  boost::json::object o;
  o["proxies"] = std::move(table);
  co_await SendJSON(c, std::move(o));
}

Task<void> getProxyDelay(Ctx& c, constant::ProxyPtr proxy) {
  int16_t timeout = 0;
  auto ranges = expected(c);
  if (!parseInt(c.Query("timeout"), timeout) || !ranges)
    co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
  // Not tied to the client: a client that goes away does not stop the test.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(timeout));
  auto url = c.Query("url");
  auto delay = co_await proxy->URLTest(ctx, std::move(url), std::move(*ranges));
  bool expired = ctx.Err().has_value();
  cancel();
  if (expired) co_return co_await SendError(c, http::status::gateway_timeout, kTimeout);
  if (!delay || *delay == 0)
    co_return co_await SendError(c, http::status::service_unavailable, "An error occurred in the delay test");
  boost::json::object o;
  o["delay"] = *delay;
  co_await SendJSON(c, std::move(o));
}

Task<void> updateProxy(Ctx& c, constant::ProxyPtr proxy) {
  error_code ec;
  auto body = ParseBody(c.req.body(), ec);
  const boost::json::string* name = nullptr;
  if (!ec && body.is_object()) {
    if (auto* v = body.as_object().if_contains("name")) name = v->if_string();
  }
  if (ec || !body.is_object() || !name) co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
  auto sel = std::dynamic_pointer_cast<outboundgroup::SelectAble>(proxy->Adapter());
  if (!sel) co_return co_await SendError(c, http::status::bad_request, "Must be a Selector");
  std::string member(*name);
  auto choose = outboundgroup::Choose(std::move(sel), member);
  if (auto r = co_await std::move(choose); !r) {
    auto msg = fmt::format("Selector update error: {}", r.error().Message());
    co_return co_await SendError(c, http::status::bad_request, msg);
  }
  cachefile::Cache().SetSelected(proxy->Name(), member);
  co_await SendNoContent(c);
}

// Clears the fixed member of a fallback or URL-test group (and its remembered choice); false for
// anything else.
bool releaseFixed(const constant::ProxyPtr& proxy) {
  auto* sel = dynamic_cast<outboundgroup::SelectAble*>(proxy->Adapter().get());
  // A select group can be set too, but its choice is its normal state and not a pin over an
  // automatic one, so it is turned away by type.
  if (!sel || proxy->Type() == AdapterType::Selector) return false;
  // The live group and the stored choice are cleared together; otherwise the cache would still
  // name the released member.
  sel->ForceSet("");
  cachefile::Cache().SetSelected(proxy->Name(), "");
  return true;
}

// Every member of a group tested at once, bounded by the client's request and "timeout".
Task<void> getGroupDelay(Ctx& c, const constant::ProxyPtr& proxy) {
  auto group = std::dynamic_pointer_cast<outboundgroup::GroupBase>(proxy->Adapter());
  if (!group) co_return co_await SendError(c, http::status::not_found, kNotFound);
  // Cleared before the query is read, so also when the query is refused.
  releaseFixed(proxy);
  int32_t timeout = 0;
  auto ranges = expected(c);
  if (!parseInt(c.Query("timeout"), timeout) || !ranges)
    co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
  // Bounded by "timeout" and by the client: one that goes away ends the tests.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(timeout));
  c.ex.OnGone([cancel] { cancel(); });
  auto url = c.Query("url");
  auto delays = co_await group->URLTest(ctx, std::move(url), std::move(*ranges));
  c.ex.OnGone(nullptr);
  cancel();
  if (!delays) co_return co_await SendError(c, http::status::gateway_timeout, delays.error().Message());
  boost::json::object o;
  for (const auto& [name, d] : *delays) o[name] = d;
  co_await SendJSON(c, std::move(o));
}

// Below /proxies/{name} or /group/{name}: the proxy found by its escaped name, or none (404 sent).
Task<constant::ProxyPtr> findProxy(Ctx& c) {
  // Needs at least one segment left, since Seg() does not check its index; the callers have
  // handled Left() == 0 before. "sel%2Fone" finds the proxy named "sel/one".
  auto name = GetEscapeParam(c.Seg());
  auto table = tunnel::Default()->ProxiesWithProviders();
  auto it = table.find(name);
  if (it == table.end()) {
    co_await SendError(c, http::status::not_found, kNotFound);
    co_return nullptr;
  }
  // Consumed only when found, so for the callers Left() == 0 then means the proxy itself.
  ++c.at;
  co_return it->second;
}

}  // namespace

// The name is resolved before the method is looked at, so an unknown proxy gives 404 even for a
// method the path would refuse with 405.
Task<void> ServeProxies(Ctx& c) {
  if (c.Left() == 0) {
    if (c.Method() != http::verb::get) co_return co_await SendMethodNotAllowed(c, "GET");
    co_return co_await getProxies(c);
  }
  auto proxy = co_await findProxy(c);
  if (!proxy) co_return;
  if (c.Left() == 0) {
    switch (c.Method()) {
      case http::verb::get: {
        auto j = proxyJSON(proxy);
        co_return co_await SendJSON(c, std::move(j));
      }
      case http::verb::put: co_return co_await updateProxy(c, proxy);
      case http::verb::delete_:
        // Only automatic groups have a fixed member to release; a select group or a plain proxy
        // has nothing to release.
        if (!releaseFixed(proxy)) co_return co_await SendError(c, http::status::bad_request, kBodyInvalid);
        co_return co_await SendNoContent(c);
      default: co_return co_await SendMethodNotAllowed(c, "GET PUT DELETE");
    }
  }
  // The count is tested first, which keeps Seg() in range; a longer path such as
  // /proxies/x/delay/y falls through to 404.
  if (c.Left() == 1 && c.Seg() == "delay") {
    if (c.Method() != http::verb::get) co_return co_await SendMethodNotAllowed(c, "GET");
    co_return co_await getProxyDelay(c, proxy);
  }
  co_await SendNotFound(c);
}

Task<void> ServeGroups(Ctx& c) {
  if (c.Left() == 0) {
    if (c.Method() != http::verb::get) co_return co_await SendMethodNotAllowed(c, "GET");
    boost::json::array groups;
    // The list is drawn from ProxyTableSnapshot(), while a single group is looked up through
    // findProxy in ProxiesWithProviders().
    for (const auto& [name, p] : *tunnel::Default()->ProxyTableSnapshot())
      if (isGroup(p)) groups.push_back(proxyJSON(p));
    boost::json::object o;
    // With no group the value is null, not an empty array.
    o["proxies"] = groups.empty() ? boost::json::value(nullptr) : boost::json::value(std::move(groups));
    co_return co_await SendJSON(c, std::move(o));
  }
  auto proxy = co_await findProxy(c);
  if (!proxy) co_return;
  // A plain proxy is found by name but is no group, so /group/DIRECT gives the same 404 as an
  // unknown name.
  if (!isGroup(proxy)) co_return co_await SendError(c, http::status::not_found, kNotFound);
  if (c.Left() == 0) {
    if (c.Method() != http::verb::get) co_return co_await SendMethodNotAllowed(c, "GET");
    auto j = proxyJSON(proxy);
    co_return co_await SendJSON(c, std::move(j));
  }
  if (c.Left() == 1 && c.Seg() == "delay") {
    if (c.Method() != http::verb::get) co_return co_await SendMethodNotAllowed(c, "GET");
    co_return co_await getGroupDelay(c, proxy);
  }
  co_await SendNotFound(c);
}

namespace {

// The provider's own JSON form (with "expectedStatus", "updatedAt" and, when known,
// "subscriptionInfo"); the bare fields for a provider of another kind.
boost::json::value providerJSON(const constant::provider::ProxyProviderPtr& p) {
  // Also falls through to the bare fields when the provider's own encoding fails.
  if (auto* base = dynamic_cast<const vantorel::provider::BaseProvider*>(p.get())) {
    if (auto j = base->MarshalJSON()) return std::move(*j);
  }
  boost::json::object o;
  o["name"] = p->Name();
  o["type"] = "Proxy";
  o["vehicleType"] = constant::provider::String(p->VehicleType());
  boost::json::array list;
  for (const auto& proxy : p->Proxies()) list.push_back(proxyJSON(proxy));
  o["proxies"] = std::move(list);
  o["testUrl"] = p->HealthCheckURL();
  return o;
}

// The rule provider's own JSON form (with "format", "updatedAt" and an inline provider's
// "payload").
boost::json::value ruleProviderJSON(const constant::provider::RuleProviderPtr& p) {
  // This MarshalJSON gives text, so it is parsed back into a value that can be nested in the list;
  // if it does not parse, the bare fields are used.
  if (auto* base = dynamic_cast<const vantorel::rules::provider::BaseProvider*>(p.get())) {
    error_code ec;
    auto j = boost::json::parse(base->MarshalJSON(), ec);
    if (!ec) return j;
  }
  boost::json::object o;
  o["behavior"] = constant::provider::String(p->Behavior());
  o["name"] = p->Name();
  o["ruleCount"] = p->Count();
  o["type"] = "Rule";
  o["vehicleType"] = constant::provider::String(p->VehicleType());
  return o;
}

// {"providers": name -> JSON form} of a provider table (null: empty).
template <class Table, class F>
boost::json::object providerList(const Table& table, F json) {
  // json is the function that encodes one entry, providerJSON or ruleProviderJSON here. With a
  // null table the reply still has "providers", as an empty object.
  boost::json::object list;
  if (table)
    for (const auto& [name, p] : *table) list[name] = json(p);
  boost::json::object o;
  o["providers"] = std::move(list);
  return o;
}

// The provider named by the next path segment, or null with 404 answered.
template <class Table>
auto findProvider(Ctx& c, const Table& table) -> Task<typename Table::element_type::mapped_type> {
  auto name = GetEscapeParam(c.Seg());
  // A null table is answered like an unknown name. The segment is consumed only on a match, as in
  // findProxy.
  if (table) {
    auto it = table->find(name);
    if (it != table->end()) {
      ++c.at;
      co_return it->second;
    }
  }
  co_await SendError(c, http::status::not_found, kNotFound);
  co_return nullptr;
}

}  // namespace

Task<void> ServeProviders(Ctx& c) {
  auto table = tunnel::Default()->Providers();
  if (c.Left() == 0) {
    if (c.Method() != http::verb::get) co_return co_await SendMethodNotAllowed(c, "GET");
    auto o = providerList(table, providerJSON);
    co_return co_await SendJSON(c, std::move(o));
  }
  auto provider = co_await findProvider(c, table);
  if (!provider) co_return;
  if (c.Left() == 0) {
    if (c.Method() == http::verb::get) {
      auto j = providerJSON(provider);
      co_return co_await SendJSON(c, std::move(j));
    }
    if (c.Method() == http::verb::put) {
      // The reply waits for the update, so 204 means that it succeeded; a failure is passed on as
      // 503 with its message.
      auto r = co_await provider->Update();
      if (!r) {
        auto msg = r.error().Message();
        co_return co_await SendError(c, http::status::service_unavailable, msg);
      }
      co_return co_await SendNoContent(c);
    }
    co_return co_await SendMethodNotAllowed(c, "GET PUT");
  }
  // Tested before the member names, so this word after a provider means its health check and not a
  // member called so.
  if (c.Left() == 1 && c.Seg() == "healthcheck") {
    if (c.Method() != http::verb::get) co_return co_await SendMethodNotAllowed(c, "GET");
    // The reply is sent when the check has ended; its outcome is read from the provider's JSON,
    // not from this answer.
    co_await provider->HealthCheck();
    co_return co_await SendNoContent(c);
  }
  // At least one segment is left here, because Left() == 0 has returned above. With equal names
  // the first member wins.
  auto name = GetEscapeParam(c.Seg());
  constant::ProxyPtr proxy;
  for (const auto& p : provider->Proxies())
    if (p->Name() == name) {
      proxy = p;
      break;
    }
  if (!proxy) co_return co_await SendError(c, http::status::not_found, kNotFound);
  ++c.at;
  // One method check serves both the member and its health check; a deeper or other path skips the
  // block and ends in 404.
  if (c.Left() == 0 || (c.Left() == 1 && c.Seg() == "healthcheck")) {
    if (c.Method() != http::verb::get) co_return co_await SendMethodNotAllowed(c, "GET");
    if (c.Left() == 0) {
      auto j = proxyJSON(proxy);
      co_return co_await SendJSON(c, std::move(j));
    }
    // The same handler as /proxies/{name}/delay, so "timeout", "url" and "expected" follow the
    // same rules.
    co_return co_await getProxyDelay(c, proxy);
  }
  co_await SendNotFound(c);
}

Task<void> ServeRuleProviders(Ctx& c) {
  auto table = tunnel::Default()->RuleProviders();
  if (c.Left() == 0) {
    if (c.Method() != http::verb::get) co_return co_await SendMethodNotAllowed(c, "GET");
    auto o = providerList(table, ruleProviderJSON);
    co_return co_await SendJSON(c, std::move(o));
  }
  auto provider = co_await findProvider(c, table);
  if (!provider) co_return;
  // The depth is checked before the method, so an extra segment gives 404 for any method.
  if (c.Left() != 0) co_return co_await SendNotFound(c);
  // A single rule provider can be updated but not read; its JSON form appears in the list.
  if (c.Method() != http::verb::put) co_return co_await SendMethodNotAllowed(c, "PUT");
  auto r = co_await provider->Update();
  if (!r) {
    auto msg = r.error().Message();
    co_return co_await SendError(c, http::status::service_unavailable, msg);
  }
  co_await SendNoContent(c);
}

}  // namespace vantorel::route
