#include "adapter/provider/proxyset.h"

#include <strings.h>

#include <map>

#include "component/profile/cachefile/cachefile.h"

namespace vantorel::provider {

namespace {

// Per provider name, the content and entry of the provider that last started: a new
// configuration whose provider starts with the same ones leaves its connections open.
std::mutex startedMu;
std::map<std::string, std::string>& startedWith() {
  static std::map<std::string, std::string> m;
  return m;
}

}  // namespace

ProxySetProvider::ProxySetProvider(std::string name, ProxyList payload, HealthCheckPtr hc, std::string fingerprint)
    : BaseProvider(std::move(name), std::move(payload), std::move(hc)), fingerprint_(std::move(fingerprint)) {}

ProxySetProvider::~ProxySetProvider() {
  // No list reaches this object once the fetcher is closed.
  if (fetcher_) fetcher_->Close();
}

void ProxySetProvider::Attach(std::chrono::nanoseconds interval, constant::provider::VehiclePtr vehicle,
                              ProxiesParserPtr parser) {
  auto parse = [parser](std::string_view data) { return parser->Parse(data); };
  auto install = [this](const ProxyList& list) { setProxies(list); };
  fetcher_ =
      resource::Fetcher<ProxyList>::New(Name(), interval, std::move(vehicle), std::move(parse), std::move(install));
}

void ProxySetProvider::Close() {
  BaseProvider::Close();
  fetcher_->Close();
}

Task<Result<void>> ProxySetProvider::Initial() {
  // Holds the object across the suspension, since the install callback uses a bare `this`.
  auto self = shared_from_this();
  Check()->StartProcess();
  auto r = co_await fetcher_->Initial();
  if (!r) co_return Fail(r.error());
  // Read after the load, so a header that came with it is already stored; without one, the text
  // saved earlier is used.
  std::string stored = cachefile::Cache().GetSubscriptionInfo(Name());
  if (!stored.empty()) {
    std::lock_guard lk(infoMu_);
    info_ = NewSubscriptionInfo(stored);
  }
  // A first start finds an empty record and counts as different. A later provider of the same name
  // with the same fingerprint and content hash closes nothing; a change in either closes the
  // connections.
  std::string started = fingerprint_ + "\n" + fetcher_->Hash().String();
  bool same;
  {
    std::lock_guard lk(startedMu);
    auto& prev = startedWith()[Name()];
    same = prev == started;
    prev = std::move(started);
  }
  // Called after startedMu is released, so the callback does not run under it.
  if (!same) CloseConnectionsOf(Name());
  co_return Result<void>{};
}

Task<Result<void>> ProxySetProvider::Update() {
  auto self = shared_from_this();
  auto r = co_await fetcher_->Update();
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<void>> ProxySetProvider::SideUpdate(std::string data) {
  auto self = shared_from_this();
  auto r = co_await fetcher_->SideUpdate(std::move(data));
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

std::optional<SubscriptionInfo> ProxySetProvider::Subscription() const {
  std::lock_guard lk(infoMu_);
  return info_;
}

void ProxySetProvider::OnResponse(const http::Response& resp) {
  for (const auto& [key, values] : resp.Header) {
    // Header names are case-insensitive, so `Subscription-Userinfo` matches as well.
    if (::strcasecmp(key.c_str(), "subscription-userinfo") != 0 || values.empty()) continue;
    const std::string& text = values.front();
    // An empty value keeps the usage known so far.
    if (text.empty()) return;
    // The raw text is stored, not the numbers; Initial parses it again with the same function.
    cachefile::Cache().SetSubscriptionInfo(Name(), text);
    auto info = NewSubscriptionInfo(text);
    std::lock_guard lk(infoMu_);
    info_ = info;
    return;
  }
}

Result<boost::json::object> ProxySetProvider::MarshalJSON() const {
  auto o = BaseProvider::MarshalJSON();
  if (!o) return o;
  if (auto info = Subscription()) (*o)["subscriptionInfo"] = ToJSON(*info);
  return o;
}

Result<ProxySetProviderPtr> NewProxySetProvider(std::string name, std::chrono::nanoseconds interval,
                                                const std::vector<structure::Value>& payload,
                                                const ProxiesParserPtr& parser, constant::provider::VehiclePtr vehicle,
                                                HealthCheckPtr hc, std::string fingerprint) {
  ProxyList initial;
  if (!payload.empty()) {
    auto r = parser->ParseEntries(payload);
    if (!r) return Fail(r.error());
    initial = std::move(*r);
    hc->SetProxies(initial);
  }
  auto p =
      std::make_shared<ProxySetProvider>(std::move(name), std::move(initial), std::move(hc), std::move(fingerprint));
  auto http = std::dynamic_pointer_cast<resource::HTTPVehicle>(vehicle);
  p->Attach(interval, std::move(vehicle), parser);
  if (http) {
    std::weak_ptr<ProxySetProvider> weak = p;
    http->SetInRead([weak](const http::Response& resp) {
      if (auto self = weak.lock()) self->OnResponse(resp);
    });
  }
  return p;
}

}  // namespace vantorel::provider
