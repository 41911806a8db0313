#pragma once
// The packet connection of one version 4 UDP association, on both ends: packets go out as QUIC
// datagrams (native) or one unidirectional stream each (quic); on the client, received packets
// arrive through the association's queue.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "common/net/conn.h"
#include "protocol/tuic/common/types.h"

namespace vantorel::tuic::v4 {

// Received packets of one client association (each a whole Packet command), bounded: a full
// queue drops what arrives, as a slow UDP socket would.
class AssociationQueue {
 public:
  AssociationQueue(asio::any_io_executor ex, size_t capacity);
  ~AssociationQueue();
  // false when full or closed (the packet is dropped).
  bool Push(buf::Buffer command);
  // The next command; none once closed.
  Task<std::optional<buf::Buffer>> Pop();
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct PacketConnParams {
  uint32_t connId = 0;
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<AssociationQueue> input;  // client only
  UdpRelayMode relayMode = UdpRelayMode::Native;
  size_t maxUdpRelayPacketSize = 0;
  std::function<void(const std::optional<Error>&)> deferQuicConnFn;  // client only
  std::function<void()> closeDeferFn;                                // client only
  std::shared_ptr<std::atomic<bool>> writeClosed;                    // server only
};

net::PacketConnPtr NewPacketConn(PacketConnParams p);

// Writes one whole command to a fresh unidirectional stream and ends the stream.
Task<Result<void>> SendUniCommand(quic::Connection& conn, std::span<const std::byte> b);

}  // namespace vantorel::tuic::v4
