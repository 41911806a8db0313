#include "adapter/registry.h"
#include "protocol/trusttunnel/outbound.h"
#include "protocol/trusttunnel/server.h"

namespace vantorel::protocol::trusttunnel {

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("trusttunnel", adapter::OutboundOf<outbound::TrustTunnelOption>(&outbound::NewTrustTunnel));
  r.Inbound("trusttunnel", adapter::InboundOf<vantorel::trusttunnel::server::TrustTunnelOption>(
                               &vantorel::trusttunnel::server::NewInbound));
}

}  // namespace vantorel::protocol::trusttunnel
