#pragma once
// The two ends of TUIC version 4 over one QUIC connection: the client (one connection at a time,
// authenticated by a token hash sent in the background, TCP streams answered by a one-byte
// response, UDP associations numbered with 32 bits) and the server handler the server frame
// attaches to every accepted connection when version 4 tokens are configured.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/tuic/common/types.h"
#include "protocol/tuic/v4/protocol.h"

namespace vantorel::tuic::v4 {

struct ClientOption {
  TokenHash Token{};  // GenTKN of the configured token
  UdpRelayMode RelayMode = UdpRelayMode::Native;
  std::chrono::milliseconds RequestTimeout{0};  // 0: no limit on the TCP response
  size_t MaxUdpRelayPacketSize = 1252;
  bool FastOpen = false;  // hand a TCP stream back before the server answered
  int64_t MaxOpenStreams = 100;
};

// A client; `udp` says it carries UDP (only then are incoming packets received). When the last
// holder lets go (the pool, and every connection handed out holds it), its QUIC connection is
// closed with "tuic: client closed".
ClientPtr NewClient(std::shared_ptr<const ClientOption> option, bool udp, DialFunc dialFn);

// Incoming-packet queue length of one association on the client; a full queue drops packets.
inline constexpr size_t kAssociationQueue = 256;

struct ServerOption {
  HandleTcpFunc HandleTcpFn;
  HandleUdpFunc HandleUdpFn;
  std::vector<TokenHash> Tokens;
  size_t MaxUdpRelayPacketSize = 1252;
  // Associations kept per connection; beyond it the least recently used one is forgotten.
  size_t MaxAssociations = 4096;
};

// The handler of one accepted QUIC connection; `uuid` names the connection in the source
// addresses of its UDP packets.
ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option, std::shared_ptr<quic::Connection> conn,
                                  std::string uuid);

}  // namespace vantorel::tuic::v4
