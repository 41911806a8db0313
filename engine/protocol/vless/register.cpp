#include "adapter/registry.h"
#include "protocol/vless/outbound.h"

namespace vantorel::protocol::vless {

void RegisterLink(adapter::ProtocolRegistry& r);

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("vless", adapter::OutboundOf<outbound::VlessOption>(&outbound::NewVless));
  RegisterLink(r);
}

}  // namespace vantorel::protocol::vless
