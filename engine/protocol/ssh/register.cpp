#include "adapter/registry.h"
#include "protocol/ssh/outbound.h"

namespace vantorel::protocol::ssh {

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("ssh", adapter::OutboundOf<outbound::SshOption>(&outbound::NewSsh));
}

}  // namespace vantorel::protocol::ssh
