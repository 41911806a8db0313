/*
 * Registers NewOpenVPN, with OpenVPNOption as its option type, under the name "openvpn".
 */
#include "adapter/registry.h"
#include "protocol/openvpn/outbound.h"

namespace vantorel::protocol::openvpn {

void Register(adapter::ProtocolRegistry& r) {
  r.Outbound("openvpn", adapter::OutboundOf<outbound::OpenVPNOption>(&outbound::NewOpenVPN));
}

}  // namespace vantorel::protocol::openvpn
