#pragma once
// The Hysteria (version 1) client: one QUIC connection to the server, made at the first dial and
// again when it broke, carrying every proxied TCP connection as a stream and every UDP session as a
// stream (open while the session lives) plus datagrams for its packets.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/net/dial_mutex.h"
#include "common/sync.h"
#include "protocol/hysteria/core/protocol.h"
#include "protocol/hysteria/obfs/obfs.h"
#include "protocol/hysteria/utils.h"
#include "transport/quic/quic.h"

namespace vantorel::hysteria::core {

// A congestion controller for the send rate (bytes per second) the server grants.
using CongestionFactory = std::function<quic::CongestionControlPtr(uint64_t)>;

// Close codes sent to the server.
inline constexpr uint64_t kCloseCodeOK = 0;
inline constexpr uint64_t kCloseCodeProtocolError = 1;
inline constexpr uint64_t kCloseCodeAuthError = 2;
inline constexpr size_t kUDPQueueSize = 1024;

struct ClientConfig {
  std::string ServerAddr;   // "host:port"
  std::string ServerPorts;  // port list for hopping; empty: no hopping
  std::string Protocol;     // "udp", "wechat-video", ...
  uint64_t SendBPS = 0;
  uint64_t RecvBPS = 0;
  std::vector<std::byte> Auth;
  CongestionFactory Congestion;    // may be empty
  obfs::ObfuscatorPtr Obfuscator;  // may be null
  tls::ConfigPtr TLS;
  quic::ConfigPtr QUIC;
  std::chrono::nanoseconds HopInterval{std::chrono::seconds(10)};
  bool FastOpen = false;
};

// One UDP session.
class UDPConn {
 public:
  virtual ~UDPConn() = default;
  // The next packet and its sender as "host:port"; "closed" once the session ended.
  virtual Task<Result<std::pair<std::vector<std::byte>, std::string>>> ReadFrom() = 0;
  // To "host:port"; fragmented when the datagram would be too large for the path.
  virtual Task<Result<void>> WriteTo(std::span<const std::byte> payload, std::string destination) = 0;
  virtual Result<void> Close() = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual Result<void> SetDeadline(net::TimePoint t) = 0;
  virtual Result<void> SetReadDeadline(net::TimePoint t) = 0;
  virtual Result<void> SetWriteDeadline(net::TimePoint t) = 0;
  virtual asio::any_io_executor Executor() const = 0;
};
using UDPConnPtr = std::shared_ptr<UDPConn>;

// The packet dialer of a dial made under ctx: the connection to the server, when one is made,
// opens its sockets through it.
using PacketDialerFor = std::function<PacketDialerPtr(const Context& ctx)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientConfig config);
  ~Client();

  // A dial that has to wait for the connection being made gives up when ctx ends; one whose
  // sockets lead back to this client (its server reached through a group holding it) fails.
  Task<Result<net::ConnPtr>> DialTCP(const Context& ctx, std::string host, uint16_t port, PacketDialerFor dialer);
  Task<Result<UDPConnPtr>> DialUDP(const Context& ctx, PacketDialerFor dialer);
  // Closes the connection (code 0); later dials fail with "closed".
  Result<void> Close();

  // The current connection, if any (for tests).
  quic::ConnectionPtr Connection() const;

  // Open UDP sessions of one connection, each a queue the connection's datagram task fills.
  struct Delivery {
    UDPMessage msg;
    buf::Buffer keep;  // the datagram msg.Data points into, when not owned
  };
  struct SessionTable {
    std::shared_mutex mu;
    std::unordered_map<uint32_t, std::shared_ptr<Channel<Delivery>>> sessions;
  };

 private:
  struct Opened {
    quic::ConnectionPtr conn;
    std::shared_ptr<SessionTable> table;
    quic::StreamPtr stream;
  };
  Task<Result<Opened>> openStreamWithReconnect(const Context& ctx, const PacketDialerFor& dialer);
  // With connectMu_ held.
  Task<Result<void>> connectToServer(PacketDialerPtr dialer);

  const ClientConfig config_;
  net::DialMutex connectMu_;
  mutable std::mutex mu_;  // the fields below
  quic::ConnectionPtr quicSession_;
  quic::StreamPtr controlStream_;
  std::shared_ptr<SessionTable> table_;
  bool closed_ = false;
};

}  // namespace vantorel::hysteria::core
