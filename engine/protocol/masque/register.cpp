/*
 * Binds the outbound protocol name "masque" to its option type and constructor function.
 */
#include "adapter/registry.h"
#include "protocol/masque/outbound.h"

namespace vantorel::protocol::masque {

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("masque", adapter::OutboundOf<outbound::MasqueOption>(&outbound::NewMasque));
}

}  // namespace vantorel::protocol::masque
