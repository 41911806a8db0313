#pragma once
// One TUIC version 5 client: at most one QUIC connection at a time to one server, opened on first
// use, authenticated by a task of its own; TCP connections are bidirectional streams and UDP
// sessions associations. Implements tuic::Client.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/tuic/common/types.h"

namespace vantorel::tuic::v5 {

struct ClientOption {
  std::array<uint8_t, 16> Uuid{};
  std::string Password;
  tuic::UdpRelayMode UdpRelayMode = tuic::UdpRelayMode::Native;
  // Native mode: the largest payload sent as one datagram, and the fragment size above it.
  size_t MaxUdpRelayPacketSize = 1170;
  // Streams and sessions open at once stay below this.
  int64_t MaxOpenStreams = 90;
};

// udp: the client carries UDP sessions (the pool keeps separate clients for TCP and UDP).
ClientPtr NewClient(std::shared_ptr<const ClientOption> option, bool udp, DialFunc dialFn);

// Whether err ends the whole QUIC connection (an idle or handshake time-out, a stateless reset, a
// close with an application or transport code, ours or the peer's) rather than one stream.
bool IsConnectionError(const quic::Connection& conn, const Error& err);

}  // namespace vantorel::tuic::v5
