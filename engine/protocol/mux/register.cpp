#include "adapter/registry.h"
#include "protocol/mux/outbound.h"

namespace vantorel::protocol::mux {

void Register(adapter::ProtocolRegistry& r) {
  // Any entry's "smux" map: the adapter is wrapped only when the map enables the multiplexer.
  r.Mux(
      [](outbound::ProxyAdapterPtr adapter, const structure::Decoder& decoder,
         const structure::ValueMap& m) -> Result<outbound::ProxyAdapterPtr> {
        outbound::SingMuxOption so;
        if (auto d = decoder.Decode(m, &so); !d) return Fail(d.error());
        if (!so.Enabled) return adapter;
        auto a = outbound::NewSingMux(so, std::move(adapter));
        if (!a) return Fail(a.error());
        return outbound::ProxyAdapterPtr(*a);
      },
      [] { return structure::Keys<outbound::SingMuxOption>("proxy"); });
}

}  // namespace vantorel::protocol::mux
