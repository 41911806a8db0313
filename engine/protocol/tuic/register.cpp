#include "adapter/registry.h"
#include "protocol/tuic/outbound.h"

namespace vantorel::protocol::tuic {

void RegisterLink(adapter::ProtocolRegistry& r);

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("tuic", adapter::OutboundOf<outbound::TuicOption>(&outbound::NewTuic));
  RegisterLink(r);
}

}  // namespace vantorel::protocol::tuic
