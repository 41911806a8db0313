/*
 * Ties the name "snell" to the option types and constructors of both the outbound and the inbound
 * in the given registry.
 */
#include "adapter/registry.h"
#include "protocol/snell/outbound.h"
#include "protocol/snell/server.h"

namespace vantorel::protocol::snell {

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("snell", adapter::OutboundOf<outbound::SnellOption>(&outbound::NewSnell));
  r.Inbound("snell", adapter::InboundOf<vantorel::snell::server::SnellOption>(&vantorel::snell::server::NewInbound));
}

}  // namespace vantorel::protocol::snell
