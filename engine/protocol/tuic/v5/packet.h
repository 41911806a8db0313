#pragma once
// One UDP association of version 5 as a packet connection: packets go out as Packet commands
// (QUIC datagrams, fragmented when large, in native mode; a unidirectional stream each in QUIC
// mode), come in through an input queue the owner feeds, and the close tells the peer with
// Dissociate.
// The client makes one per ListenPacket, with an input; the server handler makes one per
// received packet, without input, only to answer.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/net/conn.h"
#include "common/net/waiters.h"
#include "protocol/tuic/common/types.h"
#include "protocol/tuic/v5/frag.h"

namespace vantorel::tuic::v5 {

// The received packets of one client session, taken whole (no re-encoding into a byte stream) on
// the connection's executor and read there by the session's reader. Bounded: a full queue drops
// what arrives, as a slow UDP socket would.
class PacketInput {
 public:
  static constexpr size_t kCapacity = 256;

  // false when the packet was dropped (full or closed).
  bool Push(Packet p);
  // Reads end: what is queued is dropped.
  void Close();
  // The next packet; ErrClosed once closed, ErrDeadlineExceeded once the read deadline passed.
  Task<Result<Packet>> Pop();
  // A later deadline wakes no waiting reader: its wake-up at the old one looks again.
  void SetReadDeadline(net::TimePoint t);

 private:
  std::mutex mu_;
  net::Waiters waiters_;
  std::deque<Packet> q_;
  bool closed_ = false;
  net::TimePoint deadline_ = net::kNoDeadline;
};

class quicStreamPacketConn final : public net::PacketConn {
 public:
  struct Options {
    uint16_t connId = 0;
    std::shared_ptr<quic::Connection> quicConn;
    // The session's received packets; none on the server side.
    std::shared_ptr<PacketInput> input;
    UdpRelayMode udpRelayMode = UdpRelayMode::Native;
    size_t maxUdpRelayPacketSize = kMaxFragmentSize;
    // Given the connection and the outcome of every send and of the close (the client's check).
    std::function<void(const std::shared_ptr<quic::Connection>&, const std::optional<Error>&)> deferQuicConnFn;
    // Runs last when closing.
    std::function<void()> closeDeferFn;
    // Set when the peer dissociated (server side): sends are refused.
    std::shared_ptr<std::atomic<bool>> writeClosed;
  };

  explicit quicStreamPacketConn(Options o);
  ~quicStreamPacketConn() override;

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<net::Packet>> WaitReadFrom() override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override;
  Task<Result<void>> WritePacket(buf::Buffer b, const NetAddr& to) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override;
  // Only the read deadline applies (to the input); the others do nothing.
  Result<void> SetDeadline(net::TimePoint) override { return {}; }
  Result<void> SetReadDeadline(net::TimePoint t) override;
  Result<void> SetWriteDeadline(net::TimePoint) override { return {}; }
  asio::any_io_executor Executor() const override;

 private:
  Task<Result<Packet>> readPacket();
  Task<Result<void>> send(std::span<const std::byte> b, const NetAddr& to);
  NetAddr sourceOf(const Address& a);
  // Marks the session closed and sends its Dissociate (client side) on a task of the connection.
  Result<void> closeOnce();

  Options o_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> datagramsReady_{false};
  deFragger defrag_;
  IPAddr lastIP_;  // reader only
};

}  // namespace vantorel::tuic::v5
