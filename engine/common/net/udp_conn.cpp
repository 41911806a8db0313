#include "common/net/udp_conn.h"

#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/waiters.h"

namespace vantorel::net {
namespace {
// Shared by all sockets of the process. Relaxed order is enough because the count guards no other
// data.
std::atomic<uint64_t> truncated{0};
}  // namespace

uint64_t TruncatedDatagrams() { return truncated.load(std::memory_order_relaxed); }

NetAddr detail::UdpAddrFromSockaddr(const sockaddr* sa, socklen_t len) {
  // The length is checked before the cast, so a short address gives the default NetAddr rather
  // than a read past its end. Ports arrive in network order: bytes 0x1F 0x90 become 8080. The IPv6
  // address is copied as it is.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return NetAddr::Udp({IPAddr::V4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port)});
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    std::string zone = in6->sin6_scope_id ? std::to_string(in6->sin6_scope_id) : std::string();
    return NetAddr::Udp({IPAddr::V6(b, std::move(zone)), ntohs(in6->sin6_port)});
  }
  return {};
}

std::shared_ptr<UdpConn> UdpConn::New(asio::ip::udp::socket s) { return std::make_shared<UdpConn>(std::move(s)); }

UdpConn::UdpConn(asio::ip::udp::socket s) : ex_(s.get_executor()), sock_(std::move(s)), rd_(ex_), wr_(ex_) {
  error_code ec;
  // Read once, at construction: endpointFor later uses local_ to decide whether IPv4 destinations
  // need mapping, so a bind made afterwards is not seen.
  if (auto e = sock_.local_endpoint(ec); !ec) local_ = NetAddr::Udp(AddrPort::FromAsio(e));
}

// There is no end-of-stream case as in TCP: an empty datagram is a normal result with count 0.
Error UdpConn::opError(detail::SocketDeadline& d, error_code ec) const {
  if (closed_.load(std::memory_order_acquire)) return ErrClosed();
  if (ec == asio::error::operation_aborted && d.Passed()) return ErrDeadlineExceeded();
  return Error::FromCode(ec);
}

std::optional<Result<std::pair<size_t, NetAddr>>> UdpConn::recvNow(std::span<std::byte> b) {
  for (;;) {
    sockaddr_storage from{};
    iovec iov{b.data(), b.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
    if (n >= 0) {
      if ((msg.msg_flags & MSG_TRUNC) && !b.empty()) {
        truncated.fetch_add(1, std::memory_order_relaxed);
        auto sender = detail::UdpAddrFromSockaddr(reinterpret_cast<sockaddr*>(&from), msg.msg_namelen);
        log::Debugln("[UDP] drop a datagram from %s larger than the %d-byte read buffer", sender.String(),
                     static_cast<int>(b.size()));
        continue;
      }
      return std::pair{static_cast<size_t>(n),
                       detail::UdpAddrFromSockaddr(reinterpret_cast<sockaddr*>(&from), msg.msg_namelen)};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Result<std::pair<size_t, NetAddr>>(Fail(Error::FromCode(std::error_code(errno, std::system_category()))));
    return std::nullopt;
  }
}

// The attempt without waiting lives outside the coroutine: its locals would otherwise sit in the
// coroutine's frame, which then passed the size Asio recycles per thread (about 1 KiB) and was
// allocated from the heap for every datagram.
Task<Result<std::pair<size_t, NetAddr>>> UdpConn::recv(std::span<std::byte> b) {
  if (!InThread(ex_)) {
    co_return co_await RunOn(ex_, shared_from_this(), recv(b));
  }
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) co_return Fail(ErrClosed());
    if (rd_.Passed()) co_return Fail(ErrDeadlineExceeded());
    if (auto r = recvNow(b)) co_return std::move(*r);
    // Nothing queued: wait by receiving, so that the reactor receives as soon as the socket is
    // readable (a plain wait for readability re-registers the descriptor with epoll each time).
    // MSG_TRUNC has the kernel report a datagram's whole length, so one larger than b shows.
    auto cs = co_await asio::this_coro::cancellation_state;
    detail::ForwardCancel fwd(cs.slot(), rd_);
    rd_.Begin(weak_from_this());
    asio::ip::udp::endpoint sender;
    auto [ec, got] = co_await sock_.async_receive_from(asio::buffer(b.data(), b.size()), sender, MSG_TRUNC,
                                                       asio::bind_cancellation_slot(rd_.Slot(), kUseTuple));
    rd_.End();
    if (ec) co_return Fail(opError(rd_, ec));
    auto peer = detail::UdpAddrFromSockaddr(sender.data(), static_cast<socklen_t>(sender.size()));
    if (b.empty()) co_return std::pair{size_t{0}, std::move(peer)};
    if (got > b.size()) {
      truncated.fetch_add(1, std::memory_order_relaxed);
      log::Debugln("[UDP] drop a datagram from %s larger than the %d-byte read buffer", peer.String(),
                   static_cast<int>(b.size()));
      continue;
    }
    co_return std::pair{got, std::move(peer)};
  }
}

Task<Result<std::pair<size_t, NetAddr>>> UdpConn::ReadFrom(std::span<std::byte> b) { return recv(b); }

Task<Result<Packet>> UdpConn::WaitReadFrom() {
  Packet p{buf::NewPacket(), {}};
  // Receives straight into the pooled buffer, so no copy is needed; Extend then marks the bytes
  // written as data.
  auto r = co_await recv(p.data.Free());
  if (!r) co_return Fail(r.error());
  if (r->first == 0) {
    p.data.Release();
  } else {
    p.data.Extend(r->first);
  }
  p.from = std::move(r->second);
  co_return p;
}

asio::ip::udp::endpoint UdpConn::endpointFor(const NetAddr& to) const {
  auto ep = to.ap.Udp();
  // A v4 destination on a v6 socket goes out v4-mapped.
  if (ep.address().is_v4() && local_.ap.addr.Is6())
    ep = {asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port()};
  return ep;
}

std::optional<Result<size_t>> UdpConn::sendNow(std::span<const std::byte> b, const asio::ip::udp::endpoint& ep) {
  // The lock must cover both the check and the send. Close sets closed_ before doClose asks for
  // the lock, so this call either sees closed_ or keeps the descriptor open until sendto returns.
  std::shared_lock lk(fdMu_);
  if (closed_.load(std::memory_order_acquire)) return Result<size_t>(Fail(ErrClosed()));
  if (wr_.Passed()) return Result<size_t>(Fail(ErrDeadlineExceeded()));
  for (;;) {
    ssize_t n = ::sendto(sock_.native_handle(), b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL, ep.data(),
                         static_cast<socklen_t>(ep.size()));
    if (n >= 0) return Result<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    // Nothing was sent, as a datagram goes whole or not at all, so WriteTo can repeat it on the
    // executor.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return Result<size_t>(Fail(Error::FromCode(std::error_code(errno, std::system_category()))));
  }
}

std::optional<Result<size_t>> UdpConn::TrySend(std::span<const std::byte> b) {
  // Same locking as sendNow. No address is passed, so on a socket without a connected peer the
  // send fails and that error is returned.
  std::shared_lock lk(fdMu_);
  if (closed_.load(std::memory_order_acquire)) return Result<size_t>(Fail(ErrClosed()));
  if (wr_.Passed()) return Result<size_t>(Fail(ErrDeadlineExceeded()));
  for (;;) {
    ssize_t n = ::send(sock_.native_handle(), b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return Result<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return Result<size_t>(Fail(Error::FromCode(std::error_code(errno, std::system_category()))));
  }
}

size_t UdpConn::TrySendBatch(std::span<const OutDatagram> batch, std::error_code* err) {
  constexpr size_t kMax = 64;
  std::shared_lock lk(fdMu_);
  if (closed_.load(std::memory_order_acquire) || wr_.Passed()) return 0;
  std::array<mmsghdr, kMax> msgs;
  std::array<iovec, kMax> iov;
  std::array<asio::ip::udp::endpoint, kMax> eps;
  size_t done = 0;
  while (done < batch.size()) {
    size_t m = 0;
    for (; m < kMax && done + m < batch.size(); ++m) {
      const auto& d = batch[done + m];
      if (d.to && !d.to->ap.IsValid()) break;  // left to the caller's write, which says why
      iov[m] = {const_cast<std::byte*>(d.data.data()), d.data.size()};
      msgs[m] = {};
      msgs[m].msg_hdr.msg_iov = &iov[m];
      msgs[m].msg_hdr.msg_iovlen = 1;
      if (d.to) {
        eps[m] = endpointFor(*d.to);
        msgs[m].msg_hdr.msg_name = eps[m].data();
        msgs[m].msg_hdr.msg_namelen = static_cast<socklen_t>(eps[m].size());
      }
    }
    if (m == 0) break;
    int sent = ::sendmmsg(sock_.native_handle(), msgs.data(), static_cast<unsigned>(m), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK && err) *err = std::error_code(errno, std::system_category());
      break;
    }
    done += static_cast<size_t>(sent);
    if (static_cast<size_t>(sent) < m && m < kMax) continue;  // the next call reports why one stopped
  }
  return done;
}

Task<Result<size_t>> UdpConn::WriteTo(std::span<const std::byte> b, const NetAddr& to) {
  if (!to.ap.IsValid()) {
    static const Error& e = *new Error(Error::New("udp: destination must be an IP address"));
    co_return Fail(e);
  }
  auto ep = endpointFor(to);
  // Straight from this thread when the socket has room (on its own thread as well: a send through
  // the reactor would resume the writer only a turn later); a full one is waited on where it lives.
  if (auto r = sendNow(b, ep)) co_return std::move(*r);
  if (!InThread(ex_)) co_return co_await RunOn(ex_, shared_from_this(), WriteTo(b, to));
  auto cs = co_await asio::this_coro::cancellation_state;
  detail::ForwardCancel fwd(cs.slot(), wr_);
  wr_.Begin(weak_from_this());
  auto res = co_await sock_.async_send_to(asio::buffer(b.data(), b.size()), ep,
                                          asio::bind_cancellation_slot(wr_.Slot(), kUseTuple));
  auto ec = std::get<0>(res);
  auto n = std::get<1>(res);
  wr_.End();
  if (ec) co_return Fail(opError(wr_, ec));
  co_return n;
}

void UdpConn::doClose() {
  rd_.Cancel();
  wr_.Cancel();
  // Waits for sends under way on other threads, which is brief because they use MSG_DONTWAIT.
  std::unique_lock lk(fdMu_);
  error_code ec;
  sock_.close(ec);
}

Result<void> UdpConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  // On a stopped context a post would never run and the socket would stay open: nothing runs
  // there, so it is closed here.
  if (InThread(ex_) || Stopped(ex_)) {
    doClose();
  } else if (auto self = weak_from_this().lock()) {
    asio::post(ex_, [self] { self->doClose(); });
  } else {
    doClose();
  }
  return {};
}

void UdpConn::setDeadline(detail::SocketDeadline& d, TimePoint t) {
  d.Store(t);
  if (InThread(ex_)) {
    d.Arm(weak_from_this());
  } else if (auto self = weak_from_this().lock()) {
    // self keeps the object alive, and with it d, which is one of its members.
    asio::post(ex_, [self, &d] { d.Arm(self); });
  }
}

Result<void> UdpConn::SetDeadline(TimePoint t) {
  setDeadline(rd_, t);
  setDeadline(wr_, t);
  return {};
}
Result<void> UdpConn::SetReadDeadline(TimePoint t) {
  setDeadline(rd_, t);
  return {};
}
Result<void> UdpConn::SetWriteDeadline(TimePoint t) {
  setDeadline(wr_, t);
  return {};
}

int UdpConn::NativeHandle() const {
  // The number is not protected by fdMu_ once returned; it holds only until doClose runs on the
  // executor.
  if (closed_.load(std::memory_order_acquire)) return -1;
  return const_cast<asio::ip::udp::socket&>(sock_).native_handle();
}

}  // namespace vantorel::net
