#include "adapter/registry.h"
#include "protocol/snell/outbound.h"

namespace vantorel::protocol::snell {

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("snell", adapter::OutboundOf<outbound::SnellOption>(&outbound::NewSnell));
}

}  // namespace vantorel::protocol::snell
