#pragma once
// The TUIC server's records: the `tuic` listener entry and the settings the server runs with
// (also those of the top-level `tuic-server`).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/options.h"

namespace vantorel::tuic::server {

struct TuicOption : frame::BaseOption, frame::InboundOption<TuicOption> {
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::string CongestionController = "bbr";
  int64_t MaxIdleTime = 15000;
  int64_t AuthenticationTimeout = 1000;
  std::vector<std::string> ALPN{"h3"};
  int64_t MaxUdpRelayPacketSize = 1500;
  int64_t CWND = 0;
  std::string BBRProfile;
  frame::MuxOptionRecord MuxOption;
};
VANTOREL_RECORD_DERIVED(
    TuicOption, (frame::BaseOption),
    (Token, R"(inbound:"token,omitempty")")(Users, R"(inbound:"users,omitempty")")(Certificate,
                                                                                   R"(inbound:"certificate")")(
        PrivateKey, R"(inbound:"private-key")")(ClientAuthType, R"(inbound:"client-auth-type,omitempty")")(
        ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")")(EchKey, R"(inbound:"ech-key,omitempty")")(
        CongestionController, R"(inbound:"congestion-controller,omitempty")")(MaxIdleTime,
                                                                              R"(inbound:"max-idle-time,omitempty")")(
        AuthenticationTimeout, R"(inbound:"authentication-timeout,omitempty")")(ALPN, R"(inbound:"alpn,omitempty")")(
        MaxUdpRelayPacketSize, R"(inbound:"max-udp-relay-packet-size,omitempty")")(CWND, R"(inbound:"cwnd,omitempty")")(
        BBRProfile, R"(inbound:"bbr-profile,omitempty")")(MuxOption, R"(inbound:"mux-option,omitempty")"))

// The TUIC server's settings (the named `tuic` listener and the top-level `tuic-server`).
struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;            // version 4
  std::map<std::string, std::string> Users;  // version 5: user UUID text to password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 0;            // milliseconds
  int64_t AuthenticationTimeout = 0;  // milliseconds
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 0;
  int64_t MaxDatagramFrameSize = 0;  // carried, not used: the frame size follows the relay size
  int64_t CWND = 0;
  std::string BBRProfile;
  frame::MuxServerOption MuxOption;
};
VANTOREL_RECORD(
    TuicServer,
    (Enable, R"(json:"enable")")(Listen, R"(json:"listen")")(Token, R"(json:"token,omitempty")")(
        Users, R"(json:"users,omitempty")")(Certificate, R"(json:"certificate")")(PrivateKey, R"(json:"private-key")")(
        ClientAuthType, R"(json:"client-auth-type,omitempty")")(ClientAuthCert, R"(json:"client-auth-cert,omitempty")")(
        EchKey, R"(json:"ech-key")")(CongestionController, R"(json:"congestion-controller,omitempty")")(
        MaxIdleTime, R"(json:"max-idle-time,omitempty")")(AuthenticationTimeout,
                                                          R"(json:"authentication-timeout,omitempty")")(
        ALPN, R"(json:"alpn,omitempty")")(MaxUdpRelayPacketSize, R"(json:"max-udp-relay-packet-size,omitempty")")(
        MaxDatagramFrameSize, R"(json:"max-datagram-frame-size,omitempty")")(CWND, R"(json:"cwnd,omitempty")")(
        BBRProfile, R"(json:"bbr-profile,omitempty")")(MuxOption, R"(json:"mux-option")"))

}  // namespace vantorel::tuic::server
