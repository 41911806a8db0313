#include "adapter/registry.h"
#include "protocol/vmess/listener.h"
#include "protocol/vmess/outbound.h"

namespace vantorel::protocol::vmess {

void RegisterLink(adapter::ProtocolRegistry& r);

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("vmess", adapter::OutboundOf<outbound::VmessOption>(&outbound::NewVmess));
  RegisterLink(r);
  r.Inbound("vmess", adapter::InboundOf<vantorel::vmess::server::VmessOption>(&vantorel::vmess::server::NewInbound));
}

}  // namespace vantorel::protocol::vmess
