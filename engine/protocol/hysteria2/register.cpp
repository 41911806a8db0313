#include "adapter/registry.h"
#include "protocol/hysteria2/outbound.h"
#include "protocol/hysteria2/server.h"

namespace vantorel::protocol::hysteria2 {

void RegisterLink(adapter::ProtocolRegistry& r);

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("hysteria2", adapter::OutboundOf<outbound::Hysteria2Option>(&outbound::NewHysteria2));
  RegisterLink(r);
  r.Inbound("hysteria2",
            adapter::InboundOf<vantorel::hysteria2::server::Hysteria2Option>(&vantorel::hysteria2::server::NewInbound));
}

}  // namespace vantorel::protocol::hysteria2
