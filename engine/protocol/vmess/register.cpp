#include "adapter/registry.h"
#include "protocol/vmess/outbound.h"

namespace vantorel::protocol::vmess {

void RegisterLink(adapter::ProtocolRegistry& r);

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("vmess", adapter::OutboundOf<outbound::VmessOption>(&outbound::NewVmess));
  RegisterLink(r);
}

}  // namespace vantorel::protocol::vmess
