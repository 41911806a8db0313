#pragma once
// The TUIC server frame: accepts QUIC connections (0-RTT included), installs their congestion
// controller, attaches the version handlers and routes every stream and datagram to the handler
// of the version its first byte names. The protocol server inbound builds it; the tests use it as
// their TUIC server.

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "component/tls/server.h"
#include "protocol/tuic/common/types.h"
#include "protocol/tuic/v4/client.h"
#include "transport/quic/quic.h"

namespace vantorel::tuic {

struct ServerOption {
  HandleTcpFunc HandleTcpFn;
  HandleUdpFunc HandleUdpFn;
  tls::ServerConfigPtr TlsConfig;
  quic::ConfigPtr QuicConfig;
  std::vector<v4::TokenHash> Tokens;                     // version 4
  std::map<std::array<uint8_t, 16>, std::string> Users;  // version 5: UUID bytes to password
  std::string CongestionController;
  std::chrono::nanoseconds AuthenticationTimeout = std::chrono::seconds(3);
  size_t MaxUdpRelayPacketSize = 1252;
  int64_t CWND = 0;
  std::string BBRProfile;
};

class Server {
 public:
  virtual ~Server() = default;
  // Serves until the listener fails or is closed; returns that error.
  virtual Task<Result<void>> Serve() = 0;
  // Closes the listener; connections already accepted carry on until they end.
  virtual Result<void> Close() = 0;
  virtual NetAddr Addr() const = 0;
};
using ServerPtr = std::shared_ptr<Server>;

// A server on `pc`.
Result<ServerPtr> NewServer(ServerOption option, net::PacketConnPtr pc);

}  // namespace vantorel::tuic
