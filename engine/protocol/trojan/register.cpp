#include "adapter/registry.h"
#include "protocol/trojan/outbound.h"

namespace vantorel::protocol::trojan {

void RegisterLink(adapter::ProtocolRegistry& r);

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("trojan", adapter::OutboundOf<outbound::TrojanOption>(&outbound::NewTrojan));
  RegisterLink(r);
}

}  // namespace vantorel::protocol::trojan
