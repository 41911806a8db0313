#pragma once
// Batched datagram I/O for QUIC endpoints. Over a plain UDP socket (found through wrappers that pass
// reads and writes through) datagrams are received with recvmmsg, coalesced receives (UDP GRO)
// split into their segments, and sent with sendmmsg, runs of equal-sized datagrams to one peer as
// one GSO send (UDP_SEGMENT) when the kernel takes it. Wrappers that transform each datagram on
// its own (net::DatagramTransform: obfuscation) ride the same path: their transforms are applied
// here around the plain socket, and a datagram a transform does not accept goes through the
// wrappers' WritePacket. Over any other packet connection (proxies, port hopping) the same calls
// go through WaitReadFrom and WritePacket, one at a time.
//
// A Socket is used on its packet connection's executor only.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/buf/buffer.h"
#include "common/error.h"
#include "common/net/conn.h"

namespace vantorel::quic {

// One received datagram; `data` stays valid until the next Receive.
struct RecvDatagram {
  std::span<std::byte> data;
  NetAddr from;
};

// Datagrams to send to one peer: `data` holds them back to back, each `segment` bytes but the last,
// which may be shorter (segment 0: a single datagram).
struct SendBatch {
  std::span<const std::byte> data;
  size_t segment = 0;
  const NetAddr* to = nullptr;
};

class Socket {
 public:
  // The largest number of datagrams one SendBatch may carry.
  static constexpr size_t kMaxSegments = 64;
  // The largest payload of one SendBatch (GSO limit).
  static constexpr size_t kMaxBatchBytes = 65000;

  explicit Socket(net::PacketConnPtr pc);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Waits for at least one datagram and returns what is queued (up to a batch). Datagrams of 0
  // bytes are skipped.
  Task<Result<std::span<RecvDatagram>>> Receive();
  // Sends the batches in order; a datagram the network refuses (no route, message too big) is
  // dropped as a loss would drop it, only a closed or failed socket is an error.
  Task<Result<void>> Send(std::span<const SendBatch> batches);
  // One datagram now, without waiting (plain sockets only): false when it did not go out.
  bool TrySendOne(std::span<const std::byte> datagram, const NetAddr& to);
  // Plain sockets: ICMP errors about our datagrams are read from the socket's error queue and
  // given to fn (the datagram's destination, the errno the error maps to), on the socket's
  // executor, from within Receive and Send. Other packet connections report none.
  using UnreachableFunc = std::function<void(const NetAddr& to, int err)>;
  void WatchUnreachable(UnreachableFunc fn);
  // True when a SendBatch of several segments goes out as one GSO send (else it is split).
  bool GSO() const { return gso_; }
  bool Native() const { return fd_ >= 0; }
  // The largest UDP payload the local route to `to` carries unfragmented (its interface MTU less
  // the IP and UDP headers), for plain sockets; 0 when unknown (any other packet connection,
  // transformed ones included).
  // The last answer is kept: a server asks once per peer address, not per connection.
  size_t PathPayloadLimit(const NetAddr& to);

  // The largest UDP payload a receive takes whole: a plain socket's receive buffers; 0 when
  // unknown (other packet connections, transformed ones included).
  size_t ReceivePayloadLimit() const;
  NetAddr LocalAddr() const { return pc_->LocalAddr(); }
  const net::PacketConnPtr& Conn() const { return pc_; }
  asio::any_io_executor Executor() const { return pc_->Executor(); }
  Result<void> Close();
  // Gives the socket back to its owner as it was: coalesced receives (GRO) off and its buffer
  // sizes back.
  void Release();
  // The send and receive buffers a plain socket is given at least.
  static constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

 private:
  struct NativeState;
  void growBuffers(int fd);
  Task<Result<std::span<RecvDatagram>>> receiveNative();
  Task<Result<std::span<RecvDatagram>>> receiveGeneric();
  Task<Result<void>> sendNative(std::span<const SendBatch> batches);
  Task<Result<void>> sendGeneric(std::span<const SendBatch> batches);
  Task<Result<void>> sendTransformed(std::span<const SendBatch> batches);
  // One datagram through pc_->WritePacket; only a closed or failed connection is an error.
  Task<Result<void>> writeOne(std::span<const std::byte> datagram, const NetAddr& to);
  bool accepted(std::span<const std::byte> datagram) const;
  // Reads the socket's error queue to its end after a call failed with errno e (an ICMP error).
  void drainErrors(int fd, int e);
  // Writes the wire form of `in` (in.size() + overhead_ bytes) to out.
  void encode(std::span<const std::byte> in, std::span<std::byte> out) const;
  // The payload of a received datagram after the transforms (empty: dropped).
  std::span<std::byte> decode(std::span<std::byte> d, const NetAddr& from);

  net::PacketConnPtr pc_;
  int fd_ = -1;
  bool gso_ = false;
  bool gro_ = false;
  // Buffer sizes before we grew them (0: left as they were).
  int savedRcvBuf_ = 0, savedSndBuf_ = 0;
  std::unique_ptr<NativeState> n_;
  std::vector<RecvDatagram> out_;
  buf::Buffer genericBuf_;
  // The transforms between pc_ and the plain socket, outermost first, and the bytes they add.
  std::vector<net::DatagramTransform*> transforms_;
  size_t overhead_ = 0;
  std::vector<std::byte> encoded_;
  std::vector<SendBatch> encodedBatches_;
  std::vector<buf::Buffer> joined_;
  NetAddr limitFor_;
  size_t limit_ = 0;
  UnreachableFunc onUnreachable_;
};
using SocketPtr = std::shared_ptr<Socket>;

}  // namespace vantorel::quic
