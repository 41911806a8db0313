#pragma once
// The TrustTunnel server inbound: one service per listen address, on a TCP socket (HTTP/1.1 and
// HTTP/2 behind TLS) and/or a UDP socket (HTTP/3) as the `network` list asks, handing streams
// and UDP sessions to the shared listener handler with the user's name. TLS is required: a
// configuration without a certificate fails before any socket is bound.

#include <memory>
#include <string>

#include "constant/listener.h"
#include "inbound/addition.h"
#include "protocol/trusttunnel/options.h"

namespace vantorel::trusttunnel::server {

inline constexpr const char* kDefaultInName = "DEFAULT-TRUSTTUNNEL";

// Starts the server (nothing stays open when it fails).
// `listen`: the comma-separated addresses.
Result<constant::MultiAddrListenerPtr> New(const TrustTunnelOption& cfg, const std::string& listen,
                                           constant::TunnelPtr tunnel, vantorel::inbound::Additions additions);

// The named listener of kind `trusttunnel` (opens nothing until Listen).
Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<TrustTunnelOption> option);

}  // namespace vantorel::trusttunnel::server
