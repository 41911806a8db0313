#include "adapter/registry.h"
#include "protocol/trojan/outbound.h"
#include "protocol/trojan/server.h"

namespace vantorel::protocol::trojan {

void RegisterLink(adapter::ProtocolRegistry& r);

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("trojan", adapter::OutboundOf<outbound::TrojanOption>(&outbound::NewTrojan));
  RegisterLink(r);
  r.Inbound("trojan",
            adapter::InboundOf<vantorel::trojan::server::TrojanOption>(&vantorel::trojan::server::NewInbound));
}

}  // namespace vantorel::protocol::trojan
