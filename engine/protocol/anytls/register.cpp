#include "adapter/registry.h"
#include "protocol/anytls/outbound.h"

namespace vantorel::protocol::anytls {

void RegisterLink(adapter::ProtocolRegistry& r);

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("anytls", adapter::OutboundOf<outbound::AnyTLSOption>(&outbound::NewAnyTLS));
  RegisterLink(r);
}

}  // namespace vantorel::protocol::anytls
