#include "adapter/registry.h"
#include "protocol/vless/outbound.h"
#include "protocol/vless/server.h"

namespace vantorel::protocol::vless {

void RegisterLink(adapter::ProtocolRegistry& r);

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("vless", adapter::OutboundOf<outbound::VlessOption>(&outbound::NewVless));
  RegisterLink(r);
  r.Inbound("vless", adapter::InboundOf<vantorel::vless::server::VlessOption>(&vantorel::vless::server::NewInbound));
}

}  // namespace vantorel::protocol::vless
