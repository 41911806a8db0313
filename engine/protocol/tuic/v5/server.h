#pragma once
// The server side of version 5 for one accepted QUIC connection: it authenticates the peer once,
// makes every Connect stream a proxied TCP connection and every Packet a proxied UDP packet
// (handed to the engine through the option's functions), and answers UDP in the relay mode the
// packet came in. Implements tuic::ServerHandler.

#include <array>
#include <map>
#include <memory>
#include <string>

#include "common/net/custom_addr.h"
#include "common/utils/uuid.h"
#include "protocol/tuic/common/types.h"

namespace vantorel::tuic::v5 {

struct ServerOption {
  HandleTcpFunc HandleTcpFn;
  HandleUdpFunc HandleUdpFn;
  std::map<std::array<uint8_t, 16>, std::string> Users;  // UUID -> password
  size_t MaxUdpRelayPacketSize = 1252;                   // native-mode fragment size of replies
};

// A connection keeps at most this many associations; the least recently used goes first.
inline constexpr int64_t kMaxAssociations = 1024;

// uuid names the connection in the source address of its UDP packets ("tuic-<uuid>-<assoc>").
ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option, std::shared_ptr<quic::Connection> conn,
                                  utils::UUID uuid);

// The source address of association `assocId` on the connection named `uuid`: network "tuic",
// text "tuic-<uuid>-<assoc>", the connection's remote address underneath.
net::CustomAddr SourceAddr(const utils::UUID& uuid, uint16_t assocId, const NetAddr& remote);

}  // namespace vantorel::tuic::v5
