#pragma once
// The TUIC server inbound: one UDP socket and one TUIC server per listen address, serving version
// 4 clients by token and version 5 clients by user UUID and password at once. Every relayed stream
// goes to the shared listener handler, every relayed packet to the tunnel. It serves named `tuic`
// listeners and the top-level `tuic-server` record (which brings no additions).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "constant/listener.h"
#include "inbound/addition.h"
#include "listener/listener.h"
#include "protocol/tuic/options.h"

namespace vantorel::tuic::server {

inline constexpr const char* kDefaultInName = "DEFAULT-TUIC";

// The QUIC datagram frame size and the relay size given to the TUIC server for a requested relay
// size (0: 1500): the frame holds a packet command with an IPv6 address (27 bytes) and the relay
// size, at most 1400 bytes; the relay size is what remains of it.
struct DatagramSizes {
  size_t Frame = 0;
  size_t Relay = 0;
};
DatagramSizes DatagramSizesOf(int64_t maxUdpRelayPacketSize);

// The settings of a named `tuic` listener.
TuicServer TuicServerOf(const TuicOption& o, const std::string& listen);

// Starts the server (nothing stays open when it fails).
Result<constant::MultiAddrListenerPtr> New(const TuicServer& cfg, constant::TunnelPtr tunnel,
                                           vantorel::inbound::Additions additions);

// The top-level `tuic-server`, which brings no additions.
Result<constant::MultiAddrListenerPtr> NewTopLevel(const TuicServer& cfg, constant::TunnelPtr tunnel);

// The general section's `tuic-server` key; the top-level server its record describes (none
// while disabled); the record of the one running (an all-empty record when none runs) and the
// record last given (all empty before the first).
inline constexpr const char* kTopLevelKey = "tuic-server";
listener::TopLevelServer TopLevelServer(const TuicServer& record);
TuicServer RunningTopLevel(const listener::Manager& listeners);
TuicServer LastTopLevel(const listener::Manager& listeners);

// The named listener of kind `tuic` (opens nothing until Listen).
Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<TuicOption> option);

}  // namespace vantorel::tuic::server
