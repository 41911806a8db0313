/*
 * Makes the GOST relay outbound available under the type name "gost-relay", built by
 * NewGostRelay().
 */
#include "adapter/registry.h"
#include "protocol/gost/outbound.h"

namespace vantorel::protocol::gost {

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("gost-relay", adapter::OutboundOf<outbound::GostRelayOption>(&outbound::NewGostRelay));
}

}  // namespace vantorel::protocol::gost
