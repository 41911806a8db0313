#pragma once
// The client transport of Hysteria: the packet connection QUIC runs on, chosen by the configured
// packet protocol ("udp" with optional XPlus and port hopping, or "wechat-video"), and the QUIC
// dial over it.

#include <chrono>
#include <memory>
#include <string>

#include "protocol/hysteria/obfs/obfs.h"
#include "protocol/hysteria/utils.h"
#include "transport/quic/quic.h"

namespace vantorel::hysteria::transport {

// The packet connection for `protocol` towards `remote` (the resolved server address). With a
// port list and protocol "udp" it hops; "wechat-video" ignores the port list.
Task<Result<net::PacketConnPtr>> QuicPacketConn(const std::string& protocol, const NetAddr& remote,
                                                const std::string& ports, obfs::ObfuscatorPtr obfs,
                                                std::chrono::nanoseconds hopInterval, PacketDialerPtr dialer);

// Resolves `server`, builds the packet connection and dials QUIC over it (no 0-RTT). The
// connection owns the packet connection; a failed dial closes it.
Task<Result<quic::ConnectionPtr>> QUICDial(const std::string& protocol, const std::string& server,
                                           const std::string& ports, tls::ConfigPtr tlsConfig,
                                           quic::ConfigPtr quicConfig, obfs::ObfuscatorPtr obfs,
                                           std::chrono::nanoseconds hopInterval, PacketDialerPtr dialer);

}  // namespace vantorel::hysteria::transport
