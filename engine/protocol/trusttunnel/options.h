#pragma once
// The TrustTunnel server's record: the `trusttunnel` listener entry.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/options.h"

namespace vantorel::trusttunnel::server {

struct TrustTunnelOption : frame::BaseOption, frame::InboundOption<TrustTunnelOption> {
  std::vector<frame::AuthUser> Users;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::vector<std::string> Network;
  std::string CongestionController;
  int64_t CWND = 0;
  std::string BBRProfile;
};
VANTOREL_RECORD_DERIVED(TrustTunnelOption, (frame::BaseOption),
                        (Users, R"(inbound:"users,omitempty")")(Certificate, R"(inbound:"certificate")")(
                            PrivateKey, R"(inbound:"private-key")")(ClientAuthType,
                                                                    R"(inbound:"client-auth-type,omitempty")")(
                            ClientAuthCert,
                            R"(inbound:"client-auth-cert,omitempty")")(EchKey, R"(inbound:"ech-key,omitempty")")(
                            Network, R"(inbound:"network,omitempty")")(CongestionController,
                                                                       R"(inbound:"congestion-controller,omitempty")")(
                            CWND, R"(inbound:"cwnd,omitempty")")(BBRProfile, R"(inbound:"bbr-profile,omitempty")"))

}  // namespace vantorel::trusttunnel::server
