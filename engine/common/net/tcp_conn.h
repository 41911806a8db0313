#pragma once
// A stream connection over a TCP socket, the innermost connection under every wrapper.
//
// End of stream is kept: once a read returned it, every later read returns it at once.
//
// Deadlines interrupt pending operations: the read and the write deadline each cancel only their
// own direction's operation, and moving a deadline (from any thread) re-arms the pending one.
// Close may be called from any task or thread: it runs on the socket's executor, where it
// cancels what is pending and then closes the descriptor, once; nothing closes the descriptor
// under an operation that is still using it. Operations started from another executor hop to the
// socket's executor first.

#include <atomic>
#include <memory>
#include <optional>

#include "common/asio.h"
#include "common/net/conn.h"
#include "common/net/socket_deadline.h"

namespace vantorel::net {

// Tells Asio that the socket's descriptor is non-blocking already (opened or accepted with
// SOCK_NONBLOCK): Asio notes in the socket's state whether it made it so, and otherwise does so
// with an ioctl before its first operation.
void NoteNonBlocking(asio::ip::tcp::socket& s);
// Tells Asio that the socket's descriptor, opened by this process (accept4, socket), has no
// duplicate: its close alone then takes it out of the reactor's epoll set. Asio takes an adopted
// descriptor for one that may be shared and removes it first, a system call more each time.
// Whoever duplicates the descriptor later says so first (TcpConn::NoteDuplicated).
void NoteUnshared(asio::ip::tcp::socket& s);

class TcpConn final : public Conn, public std::enable_shared_from_this<TcpConn> {
 public:
  // Takes over a connected socket.
  static std::shared_ptr<TcpConn> New(asio::ip::tcp::socket s);
  // Takes over a socket that accept returned, with Nagle's algorithm off (as on every socket the
  // dialer opens): a proxy that relays a peer's two small writes must not hold the second one
  // until the client's delayed ACK arrives. Every listener's accepted sockets come through here.
  static std::shared_ptr<TcpConn> Accepted(asio::ip::tcp::socket s);
  // What an acceptor already knows of a socket it accepted, so that the kernel is not asked again.
  struct Known {
    bool noDelay = false;  // Nagle's algorithm is off (inherited from the listening socket)
    std::optional<asio::ip::tcp::endpoint> local, remote;
  };
  static std::shared_ptr<TcpConn> Accepted(asio::ip::tcp::socket s, const Known& known);
  // Takes over a socket connected to `remote`.
  static std::shared_ptr<TcpConn> Connected(asio::ip::tcp::socket s, const asio::ip::tcp::endpoint& remote);
  explicit TcpConn(asio::ip::tcp::socket s);
  TcpConn(asio::ip::tcp::socket s, const Known& known);

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override;
  // Close with a reset (SO_LINGER of 0): the peer reads ECONNRESET, not end of stream.
  Result<void> Abort() override;
  // shutdown(SHUT_WR): the peer reads end of stream, reading goes on.
  Result<void> CloseWrite() override;
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(TimePoint t) override;
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint t) override;
  int NativeHandle() const override;
  // Before the descriptor is duplicated (executor thread): the socket is then taken out of the
  // epoll set before its close, as the duplicate keeps it there otherwise.
  void NoteDuplicated();
  asio::any_io_executor Executor() const override { return ex_; }

  // Waits for the socket's next readiness edge only when the last read took all it held and the
  // socket still holds nothing, not even an end (a read that filled its buffer may have left
  // bytes, and an end may have come behind them, for which no edge comes again).
  Task<Result<void>> WaitReadable() override;
  // Waits until the socket is readable (writable), under the read (write) deadline; used by
  // copy loops that move bytes with system calls of their own (splice), after one found the
  // socket empty.
  Task<Result<void>> WaitReadiness();
  Task<Result<void>> WaitWritable();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // Pins an idle connection (no operation pending, and none started until this returns) to ex
  // from now on: a pooled connection taken by a task on another context then costs that task no
  // hop per operation. What was posted to the old executor for it runs first.
  Task<Result<void>> MoveTo(asio::any_io_executor ex);
  // The socket itself, for socket options; touch it only on Executor().
  asio::ip::tcp::socket& Socket() { return sock_; }

 private:
  void doClose();
  // Sends what the socket takes without waiting (executor thread): the count, or the error.
  Result<size_t> sendNow(std::span<const std::byte> b);
  void setDeadline(detail::SocketDeadline& d, TimePoint t);
  Error opError(detail::SocketDeadline& d, error_code ec) const;

  asio::any_io_executor ex_;
  asio::ip::tcp::socket sock_;
  NetAddr local_, remote_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> reset_{false};  // the close that comes is a reset
  detail::SocketDeadline rd_, wr_;
  bool writeWaiting_ = false;  // a write waits for room (executor thread)
  // A read returned end of stream (executor thread). Later reads and readiness waits answer at
  // once: after a read of nothing Asio's reactor waits for the next readiness edge before trying
  // the socket again, and a socket at its end gives none, so a second read would wait for ever.
  bool readEOF_ = false;
  // The last read took less than it asked, so the socket held no more (executor thread); a
  // readiness edge then comes with the next bytes.
  bool drained_ = false;
};

}  // namespace vantorel::net
