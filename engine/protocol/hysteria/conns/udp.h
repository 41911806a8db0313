#pragma once
// The packet connections Hysteria runs QUIC on: an obfuscating UDP connection, and the
// port-hopping connection that spreads the traffic over a list of server ports and changes its
// local socket at a fixed interval while QUIC keeps seeing one stable peer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "common/sync.h"
#include "protocol/hysteria/obfs/obfs.h"
#include "protocol/hysteria/utils.h"

namespace vantorel::hysteria::conns {

// Reads through `obfs` after a fixed header of `headerLen` bytes (which is not examined): a
// datagram no longer than the header reads as 0 bytes, one that does not decode is dropped and the
// read goes on. The rest passes to the inner connection. Each datagram is changed on its own, so
// the connection offers itself as a transform to batching readers and writers.
class ObfsPacketConnBase : public net::PacketConn, private net::DatagramTransform {
 public:
  ObfsPacketConnBase(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs, size_t headerLen)
      : orig_(std::move(orig)), obfs_(std::move(obfs)), headerLen_(headerLen) {}

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<net::Packet>> WaitReadFrom() override;
  Result<void> Close() override { return orig_->Close(); }
  NetAddr LocalAddr() const override { return orig_->LocalAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return orig_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return orig_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return orig_->SetWriteDeadline(t); }
  net::PacketConn* Upstream() const override { return orig_.get(); }
  asio::any_io_executor Executor() const override { return orig_->Executor(); }
  net::DatagramTransform* Transform() override { return this; }

 protected:
  // Writes the fixed header of the next datagram (headerLen_ bytes).
  virtual void nextHeader(std::span<std::byte>) {}
  // Writes `header` and then the obfuscated payload as one datagram; returns the payload's length.
  Task<Result<size_t>> writeWith(std::span<const std::byte> header, std::span<const std::byte> b, const NetAddr& to);

  net::PacketConnPtr orig_;
  obfs::ObfuscatorPtr obfs_;
  const size_t headerLen_;

 private:
  size_t Overhead() const override { return headerLen_ + obfs_->Overhead(); }
  void Encode(std::span<const std::byte> in, std::span<std::byte> out) override;
  std::span<std::byte> Decode(std::span<std::byte> d, const NetAddr& from, buf::Buffer& joined) override;
};

// Every datagram through `obfs`.
class ObfsUDPConn final : public ObfsPacketConnBase {
 public:
  ObfsUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs)
      : ObfsPacketConnBase(std::move(orig), std::move(obfs), 0) {}
  // Returns the payload's length (not the obfuscated length).
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    return writeWith({}, b, to);
  }
};

// The port list of "20000-20002,443": ranges (either order, both ends included) and single ports,
// duplicates kept. Fails with "invalid port range" or "invalid port".
Result<std::vector<uint16_t>> ParsePorts(std::string_view text);

// The hopping connection. ReadFrom reports every datagram as coming from its stable address
// (network "udp-hop"); WriteTo ignores the address it is given and sends to the current port.
// A hop whose socket sent but heard nothing back until the next hop (or the close) is logged at
// debug level: the server did not take the connection over to that port.
class ObfsUDPHopClientPacketConn final : public net::PacketConn,
                                         public std::enable_shared_from_this<ObfsUDPHopClientPacketConn> {
 public:
  static constexpr size_t kQueueSize = 1024;

  // `server`: "host:port" (resolved through the dialer); `ports`: the port list. A hop interval
  // that is not positive is taken as one second.
  static Task<Result<std::shared_ptr<ObfsUDPHopClientPacketConn>>> New(std::string server, std::string ports,
                                                                       std::chrono::nanoseconds hopInterval,
                                                                       obfs::ObfuscatorPtr obfs,
                                                                       PacketDialerPtr dialer);
  ~ObfsUDPHopClientPacketConn() override;

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<net::Packet>> WaitReadFrom() override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override;
  // Accepted and ignored: the sockets change under the connection.
  Result<void> SetDeadline(net::TimePoint) override { return {}; }
  Result<void> SetReadDeadline(net::TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(net::TimePoint) override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }

  // Socket buffer sizes, applied to the present sockets and to every later one.
  Result<void> SetReadBuffer(int size);
  Result<void> SetWriteBuffer(int size);

  // The stable peer address QUIC sees.
  const NetAddr& ServerAddr() const { return serverAddr_; }
  // Changes the socket and the server port now (the hop task's step).
  Task<> Hop();

 private:
  ObfsUDPHopClientPacketConn(asio::any_io_executor ex, NetAddr serverAddr, std::vector<NetAddr> serverAddrs,
                             std::chrono::nanoseconds hopInterval, obfs::ObfuscatorPtr obfs, PacketDialerPtr dialer);
  // What one socket sent and heard, and where it went.
  struct Tally {
    std::atomic<uint64_t> sent{0}, received{0};
    NetAddr to;
    bool hopped = false;
    Clock::time_point since;
  };
  using TallyPtr = std::shared_ptr<Tally>;
  static void reportSilent(const Tally& t);
  net::PacketConnPtr wrap(net::PacketConnPtr pc) const;
  void startReceiver(net::PacketConnPtr pc, TallyPtr tally);
  static Task<> hopLoop(std::weak_ptr<ObfsUDPHopClientPacketConn> weak, Context done, std::chrono::nanoseconds every);

  asio::any_io_executor ex_;
  const NetAddr serverAddr_;
  std::vector<NetAddr> serverAddrs_;
  const std::chrono::nanoseconds hopInterval_;
  const obfs::ObfuscatorPtr obfs_;
  const PacketDialerPtr dialer_;

  mutable std::shared_mutex connMutex_;
  net::PacketConnPtr prevConn_;
  net::PacketConnPtr currentConn_;
  TallyPtr currentTally_;
  size_t addrIndex_ = 0;
  int readBufferSize_ = 0;
  int writeBufferSize_ = 0;
  bool closed_ = false;

  std::shared_ptr<Channel<net::Packet>> recvQueue_;
  Context closeCtx_;
  CancelFunc closeCancel_;
};

}  // namespace vantorel::hysteria::conns
