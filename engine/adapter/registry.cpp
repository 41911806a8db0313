/*
 * Holds the tables of constructors, link parsers and option-key lists that protocols fill at
 * registration and that are then searched by name. Outbound, inbound and link entries go in
 * through add(), which ends the process on a duplicate name. The outbound and inbound lookups
 * return pointers into the tables, so the registry must outlive them. Nothing here locks, so
 * registration has to be over before other threads search.
 */
#include "adapter/registry.h"

#include <cstdio>
#include <cstdlib>

namespace vantorel::adapter {

namespace {

// Two protocols claiming one name is a fault of the list, found on the first start.
template <class Map, class V>
void add(Map& m, std::string key, V value, const char* what) {
  // try_emplace never replaces an existing entry, so a second claim shows as `fresh` being false.
  auto [it, fresh] = m.try_emplace(std::move(key), std::move(value));
  if (!fresh) {
    std::fprintf(stderr, "protocol registry: %s %s registered twice\n", what, it->first.c_str());
    std::abort();
  }
}

}  // namespace

const Error& ErrTypeNotBuilt() {
  // Allocated once and never freed, so the reference stays valid even during static destruction.
  static const Error& e = *new Error(Error::New("proxy type not built yet"));
  return e;
}

void ProtocolRegistry::Outbound(std::string type, ProxyConstructor build, KeyList keys) {
  // Must come before the next line, which moves `type` away.
  outboundKeys_[type] = keys;
  add(outbounds_, std::move(type), std::move(build), "outbound");
}

void ProtocolRegistry::NotBuilt(std::string type) {
  // The lambda keeps its own copy of `type`, since the original is moved into the table below.
  ProxyConstructor fail = [type](const structure::Decoder&, const structure::ValueMap&,
                                 const outbound::BasicOption&) -> Result<outbound::ProxyAdapterPtr> {
    return Fail(Errorf("%w: %s", ErrTypeNotBuilt(), type));
  };
  // The null list still puts the kind in the inventory, with no keys.
  outboundKeys_[type] = nullptr;
  add(outbounds_, std::move(type), std::move(fail), "outbound");
}

void ProtocolRegistry::Inbound(std::string type, InboundConstructor make, KeyList keys) {
  inboundKeys_[type] = keys;
  add(inbounds_, std::move(type), std::move(make), "inbound");
}

void ProtocolRegistry::Link(std::string scheme, convert::LinkParser parse) {
  add(links_, std::move(scheme), parse, "link scheme");
}

void ProtocolRegistry::Mux(SingMuxWrapper wrap, KeyList keys) {
  muxKeys_ = keys;
  // An empty std::function tests false, so this catches a second multiplexer.
  if (mux_) {
    std::fprintf(stderr, "protocol registry: multiplexer registered twice\n");
    std::abort();
  }
  mux_ = std::move(wrap);
}

const ProxyConstructor* ProtocolRegistry::FindOutbound(std::string_view type) const {
  auto it = outbounds_.find(type);
  return it == outbounds_.end() ? nullptr : &it->second;
}

const InboundConstructor* ProtocolRegistry::FindInbound(std::string_view type) const {
  auto it = inbounds_.find(type);
  return it == inbounds_.end() ? nullptr : &it->second;
}

namespace {
std::map<std::string, std::vector<std::string>> listKeys(const std::map<std::string, KeyList, std::less<>>& kinds) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [type, keys] : kinds) out[type] = keys ? keys() : std::vector<std::string>{};
  return out;
}
}  // namespace

std::map<std::string, std::vector<std::string>> ProtocolRegistry::OutboundKeys() const {
  return listKeys(outboundKeys_);
}
std::map<std::string, std::vector<std::string>> ProtocolRegistry::InboundKeys() const { return listKeys(inboundKeys_); }

// Returns the parser's function pointer by value, unlike the two lookups above.
convert::LinkParser ProtocolRegistry::FindLink(std::string_view scheme) const {
  auto it = links_.find(scheme);
  return it == links_.end() ? nullptr : it->second;
}

}  // namespace vantorel::adapter
