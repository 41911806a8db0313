#pragma once
// A packet connection over a UDP socket. Datagrams are received straight from the descriptor
// (recvmsg), WaitReadFrom into pooled buffers. A datagram larger than the buffer it is read into
// is never handed on cut short: it is counted, logged at debug level and dropped, and the read
// goes on with the next datagram. Deadlines, Close and executor rules are those of TcpConn, but
// for WriteTo, from any thread: it sends straight from the caller's thread when the socket takes
// the datagram at once, and waits (on the socket's executor) only when it would block (a reply
// path writing many datagrams to one listener's socket then costs that thread no wake-up).

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "common/asio.h"
#include "common/net/conn.h"
#include "common/net/socket_deadline.h"

namespace vantorel::net {

class UdpConn final : public PacketConn, public std::enable_shared_from_this<UdpConn> {
 public:
  static std::shared_ptr<UdpConn> New(asio::ip::udp::socket s);
  explicit UdpConn(asio::ip::udp::socket s);

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override;
  // One datagram in a 16384-byte pooled buffer; 0 bytes yield null data and the sender.
  Task<Result<Packet>> WaitReadFrom() override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override { return local_; }
  Result<void> SetDeadline(TimePoint t) override;
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint t) override;
  int NativeHandle() const override;
  asio::any_io_executor Executor() const override { return ex_; }

  // One datagram to the connected peer from any thread, without waiting: the count, an error, or
  // none when the socket would block.
  std::optional<Result<size_t>> TrySend(std::span<const std::byte> b);

  // A datagram of a batch: its bytes and its destination (none: the connected peer).
  struct OutDatagram {
    std::span<const std::byte> data;
    const NetAddr* to = nullptr;
  };
  // Sends a batch without waiting, from any thread, as many datagrams to a system call as the
  // socket takes (sendmmsg, 64 at a time). Returns how many went, in order; the rest found the
  // socket full or closed, a destination that is not an IP address, or an error, which *err then
  // holds. Writing the rest one by one waits for room or reports what stopped them.
  size_t TrySendBatch(std::span<const OutDatagram> batch, std::error_code* err = nullptr);

  // The socket itself, for socket options; touch it only on Executor().
  asio::ip::udp::socket& Socket() { return sock_; }

 private:
  // Receives one whole datagram into b: (count, sender).
  Task<Result<std::pair<size_t, NetAddr>>> recv(std::span<std::byte> b);
  // One receive without waiting: the datagram, an error, or none when nothing is queued.
  std::optional<Result<std::pair<size_t, NetAddr>>> recvNow(std::span<std::byte> b);
  void doClose();
  void setDeadline(detail::SocketDeadline& d, TimePoint t);
  Error opError(detail::SocketDeadline& d, error_code ec) const;
  // A send attempted at once, from any thread: the count, an error, or none when the socket would
  // block.
  std::optional<Result<size_t>> sendNow(std::span<const std::byte> b, const asio::ip::udp::endpoint& ep);
  asio::ip::udp::endpoint endpointFor(const NetAddr& to) const;

  asio::any_io_executor ex_;
  asio::ip::udp::socket sock_;
  NetAddr local_;
  std::atomic<bool> closed_{false};
  // Held shared around a send from another thread and exclusively while the descriptor closes, so
  // that such a send never reaches a descriptor number the process reused.
  std::shared_mutex fdMu_;
  detail::SocketDeadline rd_, wr_;
};

// Datagrams dropped process-wide because they did not fit the buffer they were read into.
uint64_t TruncatedDatagrams();

namespace detail {
// The sender of a received datagram: IPv4, or IPv6 with the zone index as decimal text when it
// is not 0; none for other address kinds.
NetAddr UdpAddrFromSockaddr(const sockaddr* sa, socklen_t len);
}  // namespace detail

}  // namespace vantorel::net
