/*
 * Registers the "tuic" outbound and inbound, tying each option type to the function that builds
 * from it, and calls RegisterLink between them.
 */
#include "adapter/registry.h"
#include "protocol/tuic/outbound.h"
#include "protocol/tuic/server.h"

namespace vantorel::protocol::tuic {

void RegisterLink(adapter::ProtocolRegistry& r);

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("tuic", adapter::OutboundOf<outbound::TuicOption>(&outbound::NewTuic));
  RegisterLink(r);
  r.Inbound("tuic", adapter::InboundOf<vantorel::tuic::server::TuicOption>(&vantorel::tuic::server::NewInbound));
}

}  // namespace vantorel::protocol::tuic
