#include "adapter/registry.h"
#include "protocol/anytls/outbound.h"
#include "protocol/anytls/server.h"

namespace vantorel::protocol::anytls {

// Defined in link.cpp; both signatures must match.
void RegisterLink(adapter::ProtocolRegistry& r);

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("anytls", adapter::OutboundOf<outbound::AnyTLSOption>(&outbound::NewAnyTLS));
  RegisterLink(r);
  r.Inbound("anytls",
            adapter::InboundOf<vantorel::anytls::server::AnyTLSOption>(&vantorel::anytls::server::NewInbound));
}

}  // namespace vantorel::protocol::anytls
