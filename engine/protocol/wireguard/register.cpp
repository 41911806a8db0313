/*
 * Hooks the "wireguard" outbound into the protocol registry, pairing the WireGuard option type
 * with its constructor.
 */
#include "adapter/registry.h"
#include "protocol/wireguard/outbound.h"

namespace vantorel::protocol::wireguard {

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("wireguard", adapter::OutboundOf<outbound::WireGuardOption>(&outbound::NewWireGuard));
}

}  // namespace vantorel::protocol::wireguard
