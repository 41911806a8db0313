#pragma once
// The links to an OpenVPN server (one datagram per packet over UDP, a 2-byte length before each
// packet over TCP) and the multiplexer that reads the server's packets in a task of its own and
// sorts them into a control queue (64) and a data queue (256) by their head byte.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/asio.h"
#include "common/context.h"
#include "common/net/conn.h"

namespace vantorel::net {
class AsyncMutex;
}

namespace vantorel::openvpn {

class PacketIO {
 public:
  virtual ~PacketIO() = default;
  virtual Result<void> Close() = 0;
  virtual NetAddr LocalAddr() const = 0;
  // One whole packet.
  virtual Task<Result<std::vector<uint8_t>>> ReadPacket(const Context& ctx) = 0;
  virtual Task<Result<void>> WritePacket(const Context& ctx, std::span<const uint8_t> packet) = 0;
  virtual NetAddr RemoteAddr() const = 0;
  virtual asio::any_io_executor Executor() const = 0;
  // Whole packets into bufs (waits for the first; what already arrived joins it without waiting),
  // their lengths in sizes: the count. A packet longer than its buffer is dropped, but for the
  // first buffer, which should take any packet. By default one packet per call.
  virtual Task<Result<size_t>> ReadPacketBatch(const Context& ctx, std::span<const std::span<uint8_t>> bufs,
                                               std::span<size_t> sizes);
  // The packets in order, together where the link allows (one system call for many datagrams,
  // one write for many frames). By default one by one.
  virtual Task<Result<void>> WritePacketBatch(const Context& ctx, std::span<const std::span<const uint8_t>> packets);
  // One packet sent at once from the calling thread (any thread); false when the link cannot
  // (a stream, a full or closed socket), and the caller then writes it the usual way.
  virtual bool TrySendPacket(std::span<const uint8_t>) { return false; }
};
using PacketIOPtr = std::shared_ptr<PacketIO>;

// UDP: the connected socket, one packet per datagram.
PacketIOPtr NewDatagramPacketIO(net::ConnPtr conn);
// TCP: "empty openvpn tcp packet", "openvpn tcp packet too large: %d".
PacketIOPtr NewStreamPacketIO(net::ConnPtr conn);

class PacketMux final : public PacketIO, public std::enable_shared_from_this<PacketMux> {
 public:
  // Takes the data packets of one read straight from the reader loop (valid during the call only).
  using DataSink = std::function<void(std::span<const std::span<const uint8_t>>)>;
  static std::shared_ptr<PacketMux> New(PacketIOPtr link, size_t controlQueue = 64, size_t dataQueue = 256);
  ~PacketMux() override;

  // The reader loop (its own task): ends on a read error, ctx's end or Close, closing the mux. It is
  // handed the mux when made, as a spawned loop may first run after the last other owner let go.
  static Task<void> Run(std::shared_ptr<PacketMux> self, Context ctx);
  // The next control packet; the closed error once closed.
  Task<Result<std::vector<uint8_t>>> ReadPacket(const Context& ctx) override;
  Task<Result<std::vector<uint8_t>>> ReadDataPacket(const Context& ctx);
  Task<Result<void>> WritePacket(const Context& ctx, std::span<const uint8_t> packet) override;
  Task<Result<void>> WritePacketBatch(const Context& ctx, std::span<const std::span<const uint8_t>> packets) override;
  bool TrySendPacket(std::span<const uint8_t> packet) override { return link_->TrySendPacket(packet); }
  // While a sink is set (on the link's executor only, as the reader loop runs there), data
  // packets go to it instead of the data queue: no queue, no task switch per packet. Null
  // restores the queue.
  void SetDataSink(DataSink sink) { sink_ = std::move(sink); }
  // A data packet already queued, without waiting.
  std::optional<std::vector<uint8_t>> TryReadDataPacket();
  Result<void> Close() override;
  NetAddr LocalAddr() const override { return link_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return link_->RemoteAddr(); }
  asio::any_io_executor Executor() const override { return link_->Executor(); }
  bool Closed() const { return done_.load(); }

 private:
  using Queue = asio::experimental::concurrent_channel<void(error_code, std::vector<uint8_t>)>;
  PacketMux(PacketIOPtr link, size_t c, size_t d);
  Task<Result<std::vector<uint8_t>>> read(Queue& q, const Context& ctx);
  PacketIOPtr link_;
  Queue control_, data_;
  DataSink sink_;
  std::atomic<bool> done_{false};
};

}  // namespace vantorel::openvpn
