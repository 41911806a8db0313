/*
 * Turns one proxy entry into a finished proxy object. ParseProxy reads the entry's type, finds a
 * constructor in the shared protocol registry, and passes it the decoder, the raw map and the
 * caller's settings. The adapter that comes back is then wrapped from the inside out, and a
 * failure at any step ends the parse with that error. The registry must be filled before the first
 * parse, since an unregistered type is rejected.
 */
#include "adapter/parser.h"

#include "adapter/outbound/direct.h"
#include "adapter/outbound/dns.h"
#include "adapter/proxy.h"
#include "adapter/registry.h"
#include "common/structure/record.h"

namespace vantorel::adapter {

const Error& ErrMissingType() {
  // Allocated once and never destroyed, so the reference stays valid even during static
  // destruction at exit.
  static const Error& e = *new Error(Error::New("missing type"));
  return e;
}

namespace {

// An entry's "smux" switch, read when no multiplexer is registered.
struct MuxSwitch {
  bool Enabled = false;
};
VANTOREL_RECORD(MuxSwitch, (Enabled, R"(proxy:"enabled,omitempty")"))

}  // namespace

void RegisterEngineKinds(ProtocolRegistry& r) {
  r.Outbound("direct", OutboundOf<outbound::DirectOption>(&outbound::NewDirectWithOption));
  r.Outbound("dns", OutboundOf<outbound::DnsOption>(&outbound::NewDnsWithOption));
  r.Outbound("reject", OutboundOf<outbound::RejectOption>(&outbound::NewRejectWithOption));
}

ProxyOptionSetter WithTunnelForAPI(constant::TunnelPtr tunnel) {
  // The closure keeps its own pointer and copies it on each call, so one setter can serve many
  // entries.
  return [tunnel = std::move(tunnel)](ProxyOption& o) { o.TunnelForAPI = tunnel; };
}
ProxyOptionSetter WithProviderName(std::string name) {
  return [name = std::move(name)](ProxyOption& o) { o.ProviderName = name; };
}

const structure::Decoder& ProxyDecoder() {
  static const structure::Decoder d(
      {.tagName = "proxy", .weaklyTyped = true, .keyRewriter = &structure::UnderscoreToHyphen});
  return d;
}

Result<constant::ProxyPtr> ParseProxy(const structure::ValueMap& mapping,
                                      const std::vector<ProxyOptionSetter>& options) {
  const auto& decoder = ProxyDecoder();
  const structure::Value* typeValue = mapping.Find("type");
  // The raw value must already be text: a numeric type counts as missing, although the decoder
  // itself is weakly typed.
  const std::string* type = typeValue ? typeValue->If<std::string>() : nullptr;
  if (!type) return Fail(ErrMissingType());

  ProxyOption po;
  // Setters run in list order, so a later one overwrites an earlier one that sets the same field.
  for (const auto& set : options) set(po);
  outbound::BasicOption basic;
  basic.DialerForAPI = po.DialerForAPI;
  basic.TunnelForAPI = po.TunnelForAPI;
  basic.ProviderName = po.ProviderName;

  const ProtocolRegistry& protocols = Protocols();
  const ProxyConstructor* build = protocols.FindOutbound(*type);
  if (!build) return Fail(Errorf("unsupport proxy type: %s", *type));
  auto adapter = (*build)(decoder, mapping, basic);
  if (!adapter) return Fail(adapter.error());
  outbound::ProxyAdapterPtr a = std::move(*adapter);

  // A "smux" value that is not a map is ignored, and the adapter goes on unwrapped.
  if (const structure::Value* smux = mapping.Find("smux")) {
    if (const auto* m = smux->If<structure::ValueMap>()) {
      // The multiplexer decodes its map and leaves the adapter as it is unless the map enables it.
      if (const SingMuxWrapper& mux = protocols.MuxWrapper()) {
        auto wrapped = mux(a, decoder, *m);
        if (!wrapped) return Fail(wrapped.error());
        a = std::move(*wrapped);
      } else {
        MuxSwitch so;
        // Decoding comes before the switch is tested, so a malformed map fails the entry even if
        // multiplexing is off.
        if (auto r = decoder.Decode(*m, &so); !r) return Fail(r.error());
        if (so.Enabled) return Fail(Errorf("%w: smux", ErrTypeNotBuilt()));
      }
    }
  }

  // Auto-close goes on after the multiplexer, so it encloses the multiplexed adapter and not just
  // the bare one.
  auto autoClose = std::make_shared<outbound::AutoCloseProxyAdapter>(std::move(a));
  return constant::ProxyPtr(NewProxy(std::move(autoClose)));
}

}  // namespace vantorel::adapter
