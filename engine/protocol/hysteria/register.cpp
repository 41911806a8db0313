/*
 * Registers the "hysteria" outbound, pairing its option record with the NewHysteria factory, then
 * lets RegisterLink add its part.
 */
#include "adapter/registry.h"
#include "protocol/hysteria/outbound.h"

namespace vantorel::protocol::hysteria {

void RegisterLink(adapter::ProtocolRegistry& r);

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("hysteria", adapter::OutboundOf<outbound::HysteriaOption>(&outbound::NewHysteria));
  RegisterLink(r);
}

}  // namespace vantorel::protocol::hysteria
