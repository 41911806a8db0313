/*
 * Serves connections through one member picked by name from the lists of its providers. Only the
 * name is stored, under a mutex, and each call resolves it again against the lists the providers
 * give at that moment. Dialing, capability queries, unwrapping and reporting share this lookup;
 * its touch flag separates real use from mere queries.
 */
#include "adapter/outboundgroup/selector.h"

#include <boost/json.hpp>

namespace vantorel::outboundgroup {

Selector::Selector(const GroupCommonOption& option, std::vector<constant::provider::ProxyProviderPtr> providers)
    : name_(option.Name),
      hidden_(option.Hidden),
      icon_(option.Icon),
      disableUDP_(option.DisableUDP),
      testUrl_(option.URL),
      providers_(std::move(providers)) {}

std::vector<constant::ProxyPtr> Selector::Proxies(bool touch) const {
  std::vector<constant::ProxyPtr> out;
  for (const auto& p : providers_) {
    if (touch) p->Touch();
    auto ps = p->Proxies();
    out.insert(out.end(), ps.begin(), ps.end());
  }
  return out;
}

constant::ProxyPtr Selector::selectedProxy(bool touch) const {
  auto members = Proxies(touch);
  if (members.empty()) return nullptr;
  std::string want;
  {
    // The lock covers only the copy of the name, so no provider or member is called while it is
    // held.
    std::lock_guard lock(mu_);
    want = selected_;
  }
  // With equal names the first wins. A chosen name that has left the lists is not cleared: the
  // first member serves until the name is back, and then it is used again.
  for (const auto& p : members) {
    if (p->Name() == want) return p;
  }
  return members.front();
}

namespace {
const Error& errNoMember() {
  static const Error e = Error::New("proxy not exist");
  return e;
}
}  // namespace

Task<Result<constant::ConnPtr>> Selector::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  // Keeps the group alive while the coroutine is suspended in the dial, even if other owners
  // release it meanwhile.
  auto self = shared_from_this();
  auto member = selectedProxy(true);
  if (!member) co_return Fail(errNoMember());
  auto c = co_await member->DialContext(ctx, metadata);
  if (c) (*c)->AppendToChains(*self);
  co_return c;
}

Task<Result<constant::PacketConnPtr>> Selector::ListenPacketContext(const Context& ctx,
                                                                    const constant::Metadata& metadata) {
  auto self = shared_from_this();
  auto member = selectedProxy(true);
  if (!member) co_return Fail(errNoMember());
  auto c = co_await member->ListenPacketContext(ctx, metadata);
  if (c) (*c)->AppendToChains(*self);
  co_return c;
}

bool Selector::IsL3Protocol(const constant::Metadata& metadata) const {
  // Asking is not use, so the providers are not touched.
  auto member = selectedProxy(false);
  return member && member->IsL3Protocol(metadata);
}

bool Selector::SupportUDP() const {
  if (disableUDP_) return false;
  auto member = selectedProxy(false);
  return member && member->SupportUDP();
}

constant::ProxyPtr Selector::Unwrap(const constant::Metadata&, bool touch) { return selectedProxy(touch); }

Result<void> Selector::Set(const std::string& name) {
  // The name may leave the lists between this check and a later dial; selectedProxy then takes the
  // first member.
  for (const auto& p : Proxies(false)) {
    if (p->Name() == name) {
      std::lock_guard lock(mu_);
      selected_ = name;
      return {};
    }
  }
  return Fail(errNoMember());
}

// Stores the name unchecked, so it may also be one that no provider lists yet.
void Selector::ForceSet(std::string name) {
  std::lock_guard lock(mu_);
  selected_ = std::move(name);
}

std::string Selector::Now() const {
  auto member = selectedProxy(false);
  return member ? member->Name() : std::string();
}

Result<boost::json::object> Selector::MarshalJSON() const {
  boost::json::array all;
  for (const auto& p : Proxies(false)) all.emplace_back(p->Name());
  boost::json::object o;
  o["type"] = std::string(constant::String(Type()));
  o["now"] = Now();
  o["all"] = std::move(all);
  o["testUrl"] = testUrl_ == DefaultTestURL() ? std::string() : testUrl_;
  o["hidden"] = hidden_;
  o["icon"] = icon_;
  return o;
}

std::shared_ptr<Selector> NewSelector(const GroupCommonOption& option,
                                      std::vector<constant::provider::ProxyProviderPtr> providers) {
  return std::make_shared<Selector>(option, std::move(providers));
}

}  // namespace vantorel::outboundgroup
