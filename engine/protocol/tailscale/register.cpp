/*
 * Ties the name "tailscale" to NewTailscale, with TailscaleOption as the options type, for
 * outbounds only.
 */
#include "adapter/registry.h"
#include "protocol/tailscale/outbound.h"

namespace vantorel::protocol::tailscale {

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("tailscale", adapter::OutboundOf<outbound::TailscaleOption>(&outbound::NewTailscale));
}

}  // namespace vantorel::protocol::tailscale
