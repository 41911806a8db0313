#include "common/net/tcp_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/asio.h"
#include "common/net/waiters.h"

namespace vantorel::net {

std::shared_ptr<TcpConn> TcpConn::New(asio::ip::tcp::socket s) { return std::make_shared<TcpConn>(std::move(s)); }

namespace {
// Reaches the socket's implementation, which Asio keeps for derived classes.
struct socketState : asio::ip::tcp::socket {
  static auto& Of(asio::ip::tcp::socket& s) { return (s.*(&socketState::impl_)).get_implementation().state_; }
};
}  // namespace

void NoteNonBlocking(asio::ip::tcp::socket& s) {
  // The state Asio's own ioctl leaves: only its asynchronous operations rely on it; the user's
  // flag, which would make its synchronous calls return would_block, stays as it was.
  socketState::Of(s) |= asio::detail::socket_ops::internal_non_blocking;
}

void NoteUnshared(asio::ip::tcp::socket& s) { socketState::Of(s) &= ~asio::detail::socket_ops::possible_dup; }

std::shared_ptr<TcpConn> TcpConn::Accepted(asio::ip::tcp::socket s) { return Accepted(std::move(s), Known{}); }

std::shared_ptr<TcpConn> TcpConn::Accepted(asio::ip::tcp::socket s, const Known& known) {
  if (!known.noDelay) {
    error_code ec;
    s.set_option(asio::ip::tcp::no_delay(true), ec);  // a failure leaves a working, slower socket
  }
  return std::make_shared<TcpConn>(std::move(s), known);
}

std::shared_ptr<TcpConn> TcpConn::Connected(asio::ip::tcp::socket s, const asio::ip::tcp::endpoint& remote) {
  return std::make_shared<TcpConn>(std::move(s), Known{.remote = remote});
}

TcpConn::TcpConn(asio::ip::tcp::socket s) : TcpConn(std::move(s), Known{}) {}

TcpConn::TcpConn(asio::ip::tcp::socket s, const Known& known)
    : ex_(s.get_executor()), sock_(std::move(s)), rd_(ex_), wr_(ex_) {
  error_code ec;
  if (known.local) {
    local_ = NetAddr::Tcp(AddrPort::FromAsio(*known.local));
  } else if (auto e = sock_.local_endpoint(ec); !ec) {
    local_ = NetAddr::Tcp(AddrPort::FromAsio(e));
  }
  if (known.remote) {
    remote_ = NetAddr::Tcp(AddrPort::FromAsio(*known.remote));
  } else if (auto e = sock_.remote_endpoint(ec); !ec) {
    remote_ = NetAddr::Tcp(AddrPort::FromAsio(e));
  }
}

// The order of the tests decides the answer. Closing and an expired deadline both surface as
// operation_aborted, so closed_ is asked first, then the deadline; an abort with neither, such as
// the caller's own cancellation, keeps its plain code.
Error TcpConn::opError(detail::SocketDeadline& d, error_code ec) const {
  if (closed_.load(std::memory_order_acquire)) return ErrClosed();
  if (ec == asio::error::operation_aborted && d.Passed()) return ErrDeadlineExceeded();
  if (ec == asio::error::eof) return ErrEOF();
  return Error::FromCode(ec);
}

Task<Result<size_t>> TcpConn::Read(std::span<std::byte> b) {
  if (!InThread(ex_)) {
    co_return co_await RunOn(ex_, shared_from_this(), Read(b));
  }
  if (closed_.load(std::memory_order_acquire)) co_return Fail(ErrClosed());
  if (rd_.Passed()) co_return Fail(ErrDeadlineExceeded());
  if (b.empty()) co_return 0;
  if (readEOF_) co_return Fail(ErrEOF());
  // Under a deadline whose timer is not running yet the socket is tried first: a read that finds
  // its bytes here (a request's header, which usually came with the connection) arms no timer
  // (the reactor's timer descriptor reprogrammed twice) and starts no reactor operation; only a
  // read that has to wait arms it. Reads without a deadline leave the first try to Asio, which
  // waits for the socket right after it.
  if (rd_.Get() != kNoDeadline && !rd_.Armed()) {
    ssize_t got;
    do {
      got = ::recv(sock_.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
      drained_ = static_cast<size_t>(got) < b.size();
      co_return static_cast<size_t>(got);
    }
    if (got == 0) {
      readEOF_ = true;
      co_return Fail(ErrEOF());
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return Fail(opError(rd_, error_code(errno, asio::error::get_system_category())));
    }
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  detail::ForwardCancel fwd(cs.slot(), rd_);
  rd_.Begin(weak_from_this());
  auto res = co_await sock_.async_read_some(asio::buffer(b.data(), b.size()),
                                            asio::bind_cancellation_slot(rd_.Slot(), kUseTuple));
  auto ec = std::get<0>(res);
  auto n = std::get<1>(res);
  rd_.End();
  if (ec == asio::error::eof) readEOF_ = true;
  if (ec) co_return Fail(opError(rd_, ec));
  drained_ = n < b.size();
  co_return n;
}

Task<Result<size_t>> TcpConn::Write(std::span<const std::byte> b) {
  if (!InThread(ex_)) {
    co_return co_await RunOn(ex_, shared_from_this(), Write(b));
  }
  if (closed_.load(std::memory_order_acquire)) co_return Fail(ErrClosed());
  if (wr_.Passed()) co_return Fail(ErrDeadlineExceeded());
  if (b.empty()) co_return 0;
  // What the socket takes now goes at once, in this task: a write that fits (most do) neither
  // waits for the reactor nor goes through the executor's queue; the rest is waited for. Not
  // while another write waits for room: this one queues behind it in the reactor.
  size_t sent = 0;
  if (!writeWaiting_) {
    auto r = sendNow(b);
    if (!r) co_return Fail(r.error());
    sent = *r;
    if (sent == b.size()) co_return sent;
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  detail::ForwardCancel fwd(cs.slot(), wr_);
  wr_.Begin(weak_from_this());
  writeWaiting_ = true;
  auto res = co_await asio::async_write(sock_, asio::buffer(b.data() + sent, b.size() - sent),
                                        asio::bind_cancellation_slot(wr_.Slot(), kUseTuple));
  writeWaiting_ = false;
  auto ec = std::get<0>(res);
  auto n = std::get<1>(res);
  wr_.End();
  if (ec) co_return Fail(opError(wr_, ec));
  co_return sent + n;
}

Result<size_t> TcpConn::sendNow(std::span<const std::byte> b) {
  size_t sent = 0;
  while (sent < b.size()) {
    // MSG_DONTWAIT keeps the call from blocking the executor's thread whatever the descriptor's
    // mode; MSG_NOSIGNAL turns a broken pipe into EPIPE instead of a SIGPIPE.
    ssize_t n = ::send(sock_.native_handle(), b.data() + sent, b.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // A full socket is no error: the count so far, possibly 0, goes back and Write waits to send
    // the rest.
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return Fail(opError(wr_, error_code(errno, asio::error::get_system_category())));
  }
  return sent;
}

Task<Result<void>> TcpConn::WaitReadable() {
  if (!InThread(ex_)) {
    co_return co_await RunOn(ex_, shared_from_this(), WaitReadable());
  }
  if (!drained_) co_return Result<void>{};
  // An end or a reset that came behind the bytes the last read took brings no edge again: the
  // socket is asked first, and only an empty one is waited for.
  if (!closed_.load(std::memory_order_acquire)) {
    std::byte probe;
    ssize_t got;
    do {
      got = ::recv(sock_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      drained_ = false;
      co_return Result<void>{};
    }
  }
  auto r = co_await WaitReadiness();
  // The edge is taken: until a read finds the socket empty again, bytes may wait in it.
  if (r) drained_ = false;
  co_return r;
}

Task<Result<void>> TcpConn::WaitReadiness() {
  if (!InThread(ex_)) {
    co_return co_await RunOn(ex_, shared_from_this(), WaitReadiness());
  }
  if (closed_.load(std::memory_order_acquire)) co_return Fail(ErrClosed());
  if (rd_.Passed()) co_return Fail(ErrDeadlineExceeded());
  // At its end the socket stays readable (a read returns the end again).
  if (readEOF_) co_return Result<void>{};
  auto cs = co_await asio::this_coro::cancellation_state;
  detail::ForwardCancel fwd(cs.slot(), rd_);
  rd_.Begin(weak_from_this());
  auto ec = std::get<0>(
      co_await sock_.async_wait(asio::socket_base::wait_read, asio::bind_cancellation_slot(rd_.Slot(), kUseTuple)));
  rd_.End();
  if (ec) co_return Fail(opError(rd_, ec));
  co_return Result<void>{};
}

Task<Result<void>> TcpConn::WaitWritable() {
  if (!InThread(ex_)) {
    co_return co_await RunOn(ex_, shared_from_this(), WaitWritable());
  }
  if (closed_.load(std::memory_order_acquire)) co_return Fail(ErrClosed());
  if (wr_.Passed()) co_return Fail(ErrDeadlineExceeded());
  auto cs = co_await asio::this_coro::cancellation_state;
  detail::ForwardCancel fwd(cs.slot(), wr_);
  wr_.Begin(weak_from_this());
  auto ec = std::get<0>(
      co_await sock_.async_wait(asio::socket_base::wait_write, asio::bind_cancellation_slot(wr_.Slot(), kUseTuple)));
  wr_.End();
  if (ec) co_return Fail(opError(wr_, ec));
  co_return Result<void>{};
}

Task<Result<void>> TcpConn::MoveTo(asio::any_io_executor ex) {
  if (ex == ex_) co_return Result<void>{};
  if (!InThread(ex_)) {
    co_return co_await RunOn(ex_, shared_from_this(), MoveTo(std::move(ex)));
  }
  if (closed_.load(std::memory_order_acquire)) co_return Fail(ErrClosed());
  error_code ec;
  auto protocol = sock_.local_endpoint(ec).protocol();
  if (ec) co_return Fail(Error::FromCode(ec));
  auto fd = sock_.release(ec);
  if (ec) co_return Fail(Error::FromCode(ec));
  asio::ip::tcp::socket moved(ex);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    closed_.store(true, std::memory_order_release);
    co_return Fail(Error::FromCode(ec));
  }
  sock_ = std::move(moved);
  rd_.Rebind(ex);
  wr_.Rebind(ex);
  ex_ = std::move(ex);
  co_return Result<void>{};
}

void TcpConn::doClose() {
  rd_.Cancel();
  wr_.Cancel();
  error_code ec;
  if (reset_.load(std::memory_order_acquire)) sock_.set_option(asio::socket_base::linger(true, 0), ec);
  sock_.close(ec);  // completes pending operations with operation_aborted first
}

Result<void> TcpConn::Close() {
  // Only the first caller sees false and closes. Later calls succeed at once, perhaps before a
  // posted doClose has run.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  if (InThread(ex_)) {
    doClose();
  } else if (auto self = weak_from_this().lock()) {
    asio::post(ex_, [self] { self->doClose(); });
  } else {
    doClose();  // not shared: the owner calls from the socket's own thread
  }
  return {};
}

Result<void> TcpConn::Abort() {
  reset_.store(true, std::memory_order_release);
  return Close();
}

Result<void> TcpConn::CloseWrite() {
  if (closed_.load(std::memory_order_acquire)) return Fail(ErrClosed());
  if (!InThread(ex_)) {
    if (auto self = weak_from_this().lock()) {
      asio::post(ex_, [self] {
        error_code ec;
        // Close may have come between the post and this run, hence the second check. The caller
        // already has its success, so an error here goes unreported.
        if (!self->closed_.load()) self->sock_.shutdown(asio::socket_base::shutdown_send, ec);
      });
      return {};
    }
  }
  error_code ec;
  sock_.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) return Fail(Error::FromCode(ec));
  return {};
}

void TcpConn::setDeadline(detail::SocketDeadline& d, TimePoint t) {
  // The time is stored on the calling thread, but the timer is touched only on the executor's,
  // which is why Arm may be posted.
  d.Store(t);
  if (InThread(ex_)) {
    d.Arm(weak_from_this());
  } else if (auto self = weak_from_this().lock()) {
    // d is rd_ or wr_ of this object, so holding self keeps the reference valid.
    asio::post(ex_, [self, &d] { d.Arm(self); });
  }
}

Result<void> TcpConn::SetDeadline(TimePoint t) {
  setDeadline(rd_, t);
  setDeadline(wr_, t);
  return {};
}
Result<void> TcpConn::SetReadDeadline(TimePoint t) {
  setDeadline(rd_, t);
  return {};
}
Result<void> TcpConn::SetWriteDeadline(TimePoint t) {
  setDeadline(wr_, t);
  return {};
}

void TcpConn::NoteDuplicated() { socketState::Of(sock_) |= asio::detail::socket_ops::possible_dup; }

int TcpConn::NativeHandle() const {
  // Gives -1 from the moment Close is called, even while the descriptor still waits for a posted
  // doClose.
  if (closed_.load(std::memory_order_acquire)) return -1;
  return const_cast<asio::ip::tcp::socket&>(sock_).native_handle();
}

}  // namespace vantorel::net
