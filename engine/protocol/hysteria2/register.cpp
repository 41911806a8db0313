#include "adapter/registry.h"
#include "protocol/hysteria2/outbound.h"

namespace vantorel::protocol::hysteria2 {

void RegisterLink(adapter::ProtocolRegistry& r);

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("hysteria2", adapter::OutboundOf<outbound::Hysteria2Option>(&outbound::NewHysteria2));
  RegisterLink(r);
}

}  // namespace vantorel::protocol::hysteria2
