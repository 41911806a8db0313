#include "transport/quic/socket.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/asio.h"
#include "common/net/udp_conn.h"

namespace vantorel::quic {

namespace {

Error sysError(int e) { return Error::FromCode(std::error_code(e, std::system_category())); }

// Errors of one datagram that a loss would look like: the datagram is dropped, the socket goes on.
bool droppable(int e) {
  switch (e) {
    case EMSGSIZE:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ECONNREFUSED:
    case EPERM:
    case EACCES:
    case ENOBUFS:
    case EINVAL:
    case EAFNOSUPPORT:
    case EDESTADDRREQ:
    case EADDRNOTAVAIL: return true;
    default: return false;
  }
}

// The errors an ICMP message about an earlier datagram turns into: a pending one is reported by
// the next call on the socket, whatever that call is.
bool icmpErrno(int e) {
  switch (e) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EMSGSIZE:
    case EOPNOTSUPP:
    case EACCES:
    case EPROTO: return true;
    default: return false;
  }
}

// The innermost packet connection reached through wrappers that pass reads and writes through or
// transform each datagram on its own; the transforms met on the way go to `transforms`.
net::PacketConn* innermost(net::PacketConn* pc, std::vector<net::DatagramTransform*>& transforms) {
  while (pc && pc->Upstream()) {
    if (!(pc->ReaderReplaceable() && pc->WriterReplaceable())) {
      auto* t = pc->Transform();
      // A wrapper that is not plain pass-through and offers no transform ends the walk. The
      // constructor then takes the native path only if the connection it stopped on is itself a
      // UdpConn.
      if (!t) break;
      transforms.push_back(t);
    }
    pc = pc->Upstream();
  }
  return pc;
}

// Fills ss for a socket of the given family and returns the length used, or 0 if the address
// cannot be expressed there. IPv4 on an IPv6 socket skips the first branch and is written as a
// sockaddr_in6.
socklen_t toSockaddr(const NetAddr& a, bool v6Socket, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof(ss));
  const auto& ip = a.ap.addr;
  if (ip.Is4() && !v6Socket) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(a.ap.port);
    in->sin_addr.s_addr = htonl(ip.V4Uint());
    return sizeof(sockaddr_in);
  }
  if (!ip.IsValid()) return 0;
  if (!v6Socket) {
    // An IPv4 socket can still reach an IPv4 address held in mapped IPv6 form. After unmapping,
    // the recursive call takes the sockaddr_in branch, so it goes one level deep.
    auto un = ip.Unmap();
    if (!un.Is4()) return 0;
    return toSockaddr(NetAddr::Udp({un, a.ap.port}), false, ss);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(a.ap.port);
  auto b = ip.As16();
  std::memcpy(&in6->sin6_addr, b.data(), 16);
  if (!ip.Zone().empty()) {
    unsigned long z = std::strtoul(ip.Zone().c_str(), nullptr, 10);
    in6->sin6_scope_id = static_cast<uint32_t>(z);
  }
  return sizeof(sockaddr_in6);
}

}  // namespace

struct Socket::NativeState {
  static constexpr size_t kGROMsgs = 8;
  static constexpr size_t kPlainMsgs = 32;
  static constexpr size_t kPlainSize = 2048;
  static constexpr size_t kSendMsgs = 64;
  static constexpr size_t kCmsgSpace = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(uint16_t));

  net::UdpConn* udp = nullptr;
  bool v6 = false;
  size_t msgs = 0;
  size_t bufSize = 0;
  std::vector<buf::Buffer> bufs;
  bool filled = false;  // the last read took a datagram into every buffer
  std::vector<mmsghdr> hdrs;
  std::vector<iovec> iovs;
  std::vector<sockaddr_storage> names;
  std::vector<std::array<char, kCmsgSpace>> cmsgs;
  // Sending.
  std::array<mmsghdr, kSendMsgs> shdrs{};
  std::array<iovec, kSendMsgs> siovs{};
  std::array<sockaddr_storage, kSendMsgs> snames{};
  std::array<std::array<char, CMSG_SPACE(sizeof(uint16_t))>, kSendMsgs> scmsgs{};
};

Socket::Socket(net::PacketConnPtr pc) : pc_(std::move(pc)) {
  std::vector<net::DatagramTransform*> transforms;
  auto* in = innermost(pc_.get(), transforms);
  auto* udp = dynamic_cast<net::UdpConn*>(in);
  int fd = udp ? udp->NativeHandle() : -1;
  // No usable UDP socket underneath: n_ stays null and every later call takes the generic path or
  // reports that it has no answer.
  if (fd < 0) return;
  transforms_ = std::move(transforms);
  for (auto* t : transforms_) overhead_ += t->Overhead();
  n_ = std::make_unique<NativeState>();
  n_->udp = udp;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    n_.reset();
    return;
  }
  n_->v6 = ss.ss_family == AF_INET6;
  // Set only after getsockname has succeeded, because the other methods take a non-negative fd_ to
  // mean that n_ exists and its family is known.
  fd_ = fd;
  int one = 1;
  gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
  // GSO: the option exists when the kernel knows it; a device that cannot segment fails the first
  // send with EIO, after which batches are split.
  int seg = 0;
  socklen_t sl = sizeof(seg);
  gso_ = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &sl) == 0;
  // With GRO one buffer may hold many joined datagrams, so few large buffers are used. Without it
  // each holds a single datagram: 32 buffers of 2048 bytes, 64 KiB in all.
  n_->msgs = gro_ ? NativeState::kGROMsgs : NativeState::kPlainMsgs;
  n_->bufSize = gro_ ? buf::kUDPBufferSize : NativeState::kPlainSize;
  growBuffers(fd);
}

void Socket::growBuffers(int fd) {
  // The kernel's default receive buffer (about 200 KiB) holds a few milliseconds of a fast
  // sender: past it datagrams are dropped before our read loop sees them, which the congestion
  // controller takes for congestion, and which a tunnel's inner TCP loses as well.
  struct Opt {
    int force, plain;
    int* saved;
  };
  for (Opt o : {Opt{SO_RCVBUFFORCE, SO_RCVBUF, &savedRcvBuf_}, Opt{SO_SNDBUFFORCE, SO_SNDBUF, &savedSndBuf_}}) {
    int cur = 0;
    socklen_t l = sizeof(cur);
    // The kernel reports twice what was asked (its bookkeeping share included).
    if (::getsockopt(fd, SOL_SOCKET, o.plain, &cur, &l) != 0 || cur / 2 >= kSocketBufferBytes) continue;
    int want = kSocketBufferBytes;
    // The forced form passes the system's limit where we may (CAP_NET_ADMIN); else the limit caps it.
    if (::setsockopt(fd, SOL_SOCKET, o.force, &want, sizeof(want)) != 0 &&
        ::setsockopt(fd, SOL_SOCKET, o.plain, &want, sizeof(want)) != 0)
      continue;
    *o.saved = cur / 2;
  }
}

Socket::~Socket() = default;

void Socket::WatchUnreachable(UnreachableFunc fn) {
  if (fd_ < 0) return;
  int one = 1;
  // IP_RECVERR covers IPv4 peers of an IPv6 socket as well.
  bool ok = ::setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &one, sizeof(one)) == 0;
  if (n_->v6) ok = ::setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof(one)) == 0 || ok;
  if (ok) onUnreachable_ = std::move(fn);
}

void Socket::drainErrors(int fd, int e) {
  if (!onUnreachable_ || !icmpErrno(e)) return;
  // Bounded: a flood of errors is read on the next failing call.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage name{};
    alignas(cmsghdr) char control[256];
    char data[1];  // the datagram the error quotes is not needed
    iovec iov{data, sizeof data};
    msghdr h{};
    h.msg_name = &name;
    h.msg_namelen = sizeof(name);
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof(control);
    if (::recvmsg(fd, &h, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (!(c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) &&
          !(c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR))
        continue;
      sock_extended_err ee{};
      std::memcpy(&ee, CMSG_DATA(c), sizeof(ee));
      if (ee.ee_origin != SO_EE_ORIGIN_ICMP && ee.ee_origin != SO_EE_ORIGIN_ICMP6) continue;
      auto to = net::detail::UdpAddrFromSockaddr(reinterpret_cast<sockaddr*>(&name), h.msg_namelen);
      onUnreachable_(to, int(ee.ee_errno));
    }
  }
}

Result<void> Socket::Close() { return pc_->Close(); }

size_t Socket::PathPayloadLimit(const NetAddr& to) {
  if (fd_ < 0 || !to.IsValid()) return 0;
  if (limit_ && limitFor_.ap.addr == to.ap.addr) return limit_;
  // A connected socket of our own learns the route's MTU without sending anything.
  sockaddr_storage ss{};
  socklen_t len = toSockaddr(to, n_->v6, ss);
  if (len == 0) return 0;
  bool v6 = ss.ss_family == AF_INET6;
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int mtu = 0;
  socklen_t ml = sizeof(mtu);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
            ::getsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &ml) == 0;
  ::close(fd);
  // IPv4 20 + UDP 8; IPv6 40 + UDP 8 (a mapped IPv4 peer is reached over IPv4 but counted as IPv6).
  // What the wrappers add to each datagram (a salt, a header) is not ours to fill.
  size_t headers = (v6 ? 48 : 28) + overhead_;
  if (!ok || mtu <= 0 || size_t(mtu) <= headers) return 0;
  limitFor_ = to;
  limit_ = size_t(mtu) - headers;
  return limit_;
}

size_t Socket::ReceivePayloadLimit() const {
  // A wrapped datagram is read into the same buffers and unwrapped in place, less its overhead.
  if (fd_ < 0 || n_->bufSize <= overhead_) return 0;
  return n_->bufSize - overhead_;
}

// Hands the descriptor back with the options it had before the constructor changed them. GRO must
// go off, because a reader that ignores the segment-size control message would take several joined
// datagrams for one.
void Socket::Release() {
  if (fd_ < 0) return;
  int fd = n_->udp->NativeHandle();
  if (fd < 0) return;
  if (gro_) {
    int zero = 0;
    (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &zero, sizeof(zero));
    gro_ = false;
  }
  // The saved value is half of what the kernel reported, and setting it doubles it again: 212992
  // is saved as 106496 and comes back as 212992. Zero means the size was never changed, so it is
  // left alone.
  for (auto [opt, saved] : {std::pair{SO_RCVBUF, &savedRcvBuf_}, std::pair{SO_SNDBUF, &savedSndBuf_}}) {
    if (*saved <= 0) continue;
    (void)::setsockopt(fd, SOL_SOCKET, opt, saved, sizeof(*saved));
    *saved = 0;
  }
}

Task<Result<std::span<RecvDatagram>>> Socket::Receive() {
  if (fd_ >= 0) return receiveNative();
  return receiveGeneric();
}

Task<Result<std::span<RecvDatagram>>> Socket::receiveGeneric() {
  for (;;) {
    auto r = co_await pc_->WaitReadFrom();
    if (!r) co_return Fail(r.error());
    // An empty packet is skipped rather than returned, so a successful result holds exactly one
    // non-empty datagram.
    if (r->data.IsNull() || r->data.Empty()) continue;
    genericBuf_ = std::move(r->data);
    out_.clear();
    out_.push_back(RecvDatagram{genericBuf_.Bytes(), std::move(r->from)});
    co_return std::span<RecvDatagram>(out_);
  }
}

Task<Result<std::span<RecvDatagram>>> Socket::receiveNative() {
  auto& n = *n_;
  if (n.hdrs.empty()) {
    n.hdrs.resize(n.msgs);
    n.iovs.resize(n.msgs);
    n.names.resize(n.msgs);
    n.cmsgs.resize(n.msgs);
  }
  for (;;) {
    int fd = n.udp->NativeHandle();
    if (fd < 0) co_return Fail(net::ErrClosed());
    // The read buffers (a batch of 64 KiB ones with GRO) are taken as datagrams come: none until
    // the socket is first readable, then one, doubled each time a read fills them all. A dial to a
    // server that never answers holds none (a group's delay test dials thousands at once), and a
    // connection that receives little holds few.
    if (n.bufs.empty()) {
      auto [ec] = co_await n.udp->Socket().async_wait(asio::socket_base::wait_read, kUseTuple);
      if (ec) {
        if (n.udp->NativeHandle() < 0 || ec == asio::error::operation_aborted) co_return Fail(net::ErrClosed());
        co_return Fail(Error::FromCode(ec));
      }
      n.bufs.push_back(buf::Buffer::New(n.bufSize));
      continue;
    }
    if (n.filled && n.bufs.size() < n.msgs) {
      // Grown here, not as the last read ended: its datagrams point into the buffers until now.
      const size_t more = std::min(n.bufs.size(), n.msgs - n.bufs.size());
      for (size_t i = 0; i < more; ++i) n.bufs.push_back(buf::Buffer::New(n.bufSize));
    }
    n.filled = false;
    const size_t batch = n.bufs.size();
    for (size_t i = 0; i < batch; ++i) {
      n.iovs[i] = iovec{n.bufs[i].Raw(), n.bufs[i].Cap()};
      auto& h = n.hdrs[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &n.names[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &n.iovs[i];
      h.msg_iovlen = 1;
      h.msg_control = n.cmsgs[i].data();
      h.msg_controllen = n.cmsgs[i].size();
      n.hdrs[i].msg_len = 0;
    }
    int got = ::recvmmsg(fd, n.hdrs.data(), static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
    if (got < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        auto [ec] = co_await n.udp->Socket().async_wait(asio::socket_base::wait_read, kUseTuple);
        if (ec) {
          if (n.udp->NativeHandle() < 0 || ec == asio::error::operation_aborted) co_return Fail(net::ErrClosed());
          co_return Fail(Error::FromCode(ec));
        }
        continue;
      }
      // An ICMP error queued on the socket surfaces here: it concerns an earlier send, not this read.
      if (icmpErrno(e)) {
        drainErrors(fd, e);
        continue;
      }
      co_return Fail(sysError(e));
    }
    out_.clear();
    joined_.clear();
    n.filled = static_cast<size_t>(got) == batch;
    for (int i = 0; i < got; ++i) {
      auto& h = n.hdrs[i].msg_hdr;
      size_t len = n.hdrs[i].msg_len;
      if ((h.msg_flags & MSG_TRUNC) || len == 0) continue;
      size_t seg = len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int s = 0;
          std::memcpy(&s, CMSG_DATA(c), sizeof(s));
          if (s > 0) seg = static_cast<size_t>(s);
        }
      }
      auto from = net::detail::UdpAddrFromSockaddr(reinterpret_cast<sockaddr*>(&n.names[i]), h.msg_namelen);
      std::byte* p = n.bufs[i].Raw();
      for (size_t off = 0; off < len; off += seg) {
        size_t l = std::min(seg, len - off);
        std::span<std::byte> d(p + off, l);
        if (!transforms_.empty() && (d = decode(d, from)).empty()) continue;
        out_.push_back(RecvDatagram{d, from});
      }
    }
    if (!out_.empty()) co_return std::span<RecvDatagram>(out_);
  }
}

// Picks the path by what the constructor found. The batches, their data and the addresses they
// point to are held by reference and must outlive the returned task.
Task<Result<void>> Socket::Send(std::span<const SendBatch> batches) {
  if (fd_ < 0) return sendGeneric(batches);
  if (!transforms_.empty()) return sendTransformed(batches);
  return sendNative(batches);
}

// Every transform judges the original datagram, not the output of the one before it. A single
// refusal sends the datagram around encode.
bool Socket::accepted(std::span<const std::byte> datagram) const {
  for (auto* t : transforms_) {
    if (!t->Accepts(datagram)) return false;
  }
  return true;
}

// Needs out to be exactly in.size() + overhead_ bytes. With overheads of 4 and 8 and a 100-byte
// datagram, the first transform writes bytes 8 to 111 and the second writes 0 to 111, its input
// already lying inside its output.
void Socket::encode(std::span<const std::byte> in, std::span<std::byte> out) const {
  // Outermost first: each transform puts its bytes in front of what the one before it wrote.
  size_t at = overhead_;
  for (auto* t : transforms_) {
    size_t o = t->Overhead();
    t->Encode(in, out.subspan(at - o, in.size() + o));
    at -= o;
    in = out.subspan(at, out.size() - at);
  }
}

std::span<std::byte> Socket::decode(std::span<std::byte> d, const NetAddr& from) {
  // Innermost first, the reverse of encode.
  for (auto it = transforms_.rbegin(); it != transforms_.rend() && !d.empty(); ++it) {
    buf::Buffer joined;
    d = (*it)->Decode(d, from, joined);
    // A transform may answer with a buffer of its own instead of a view into d. Moving it into
    // joined_ keeps those bytes alive after this function returns.
    if (!joined.IsNull()) {
      joined_.push_back(std::move(joined));
      d = joined_.back().Bytes();
    }
  }
  return d;
}

Task<Result<void>> Socket::sendTransformed(std::span<const SendBatch> batches) {
  // Every datagram grows by overhead_, so a run of equal segments stays one of equal segments.
  size_t total = 0;
  for (const auto& b : batches) {
    size_t seg = b.segment ? b.segment : b.data.size();
    // The segment count is rounded up: 3000 bytes in segments of 1200 with an overhead of 12 make
    // 3 datagrams, 3036 bytes in total.
    if (seg) total += b.data.size() + (b.data.size() + seg - 1) / seg * overhead_;
  }
  // The full size is reserved before the first encode, because queued batches point into encoded_
  // and growing it halfway would leave them dangling.
  if (encoded_.size() < total) encoded_.resize(total);
  encodedBatches_.clear();
  size_t pos = 0;
  for (const auto& b : batches) {
    size_t seg = b.segment ? b.segment : b.data.size();
    if (seg == 0) continue;
    size_t runStart = pos;
    // Queues the bytes encoded since runStart as one batch. A run ends at a refused datagram or at
    // the end of its source batch, so only its last segment can be short, as segmentation
    // requires.
    auto endRun = [&] {
      if (pos > runStart) {
        encodedBatches_.push_back(
            SendBatch{std::span<const std::byte>(encoded_.data() + runStart, pos - runStart), seg + overhead_, b.to});
      }
      runStart = pos;
    };
    for (size_t off = 0; off < b.data.size(); off += seg) {
      auto d = b.data.subspan(off, std::min(seg, b.data.size() - off));
      if (accepted(d)) {
        encode(d, std::span<std::byte>(encoded_.data() + pos, d.size() + overhead_));
        pos += d.size() + overhead_;
        continue;
      }
      // This one goes through the wrappers themselves, after what is queued before it.
      endRun();
      if (!encodedBatches_.empty()) {
        auto r = co_await sendNative(encodedBatches_);
        if (!r) co_return r;
        encodedBatches_.clear();
      }
      auto r = co_await writeOne(d, *b.to);
      if (!r) co_return r;
    }
    endRun();
  }
  if (encodedBatches_.empty()) co_return Result<void>{};
  co_return co_await sendNative(encodedBatches_);
}

bool Socket::TrySendOne(std::span<const std::byte> datagram, const NetAddr& to) {
  if (fd_ < 0) return false;
  int fd = n_->udp->NativeHandle();
  if (fd < 0) return false;
  sockaddr_storage ss;
  socklen_t nl = toSockaddr(to, n_->v6, ss);
  if (nl == 0) return false;
  if (!transforms_.empty()) {
    if (!accepted(datagram)) return false;
    std::vector<std::byte> wire(datagram.size() + overhead_);
    encode(datagram, wire);
    return ::sendto(fd, wire.data(), wire.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), nl) >= 0;
  }
  if (::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), nl) >= 0)
    return true;
  drainErrors(fd, errno);
  return false;
}

Task<Result<void>> Socket::writeOne(std::span<const std::byte> datagram, const NetAddr& to) {
  static constexpr size_t kHeadroom = 64;
  // The headroom leaves the wrappers space in front of the payload for their own headers.
  auto pkt = buf::Buffer::WithHeadroom(kHeadroom, kHeadroom + datagram.size());
  pkt.Write(datagram);
  auto r = co_await pc_->WritePacket(std::move(pkt), to);
  if (!r) {
    // Closure is checked before the droppable codes so that it always reaches the caller, while a
    // droppable error counts as a sent datagram.
    if (r.error().Is(net::ErrClosed())) co_return Fail(r.error());
    if (r.error().Code() && droppable(r.error().Code().value())) co_return Result<void>{};
    co_return Fail(r.error());
  }
  co_return Result<void>{};
}

Task<Result<void>> Socket::sendGeneric(std::span<const SendBatch> batches) {
  for (const auto& b : batches) {
    size_t seg = b.segment ? b.segment : b.data.size();
    for (size_t off = 0; off < b.data.size(); off += seg) {
      auto r = co_await writeOne(b.data.subspan(off, std::min(seg, b.data.size() - off)), *b.to);
      if (!r) co_return r;
    }
  }
  co_return Result<void>{};
}

Task<Result<void>> Socket::sendNative(std::span<const SendBatch> batches) {
  auto& n = *n_;
  size_t bi = 0, off = 0;  // the next datagram to queue: batch bi at offset off
  while (bi < batches.size()) {
    // Fill the header array.
    size_t cnt = 0;
    while (bi < batches.size() && cnt < NativeState::kSendMsgs) {
      const auto& b = batches[bi];
      size_t seg = b.segment ? b.segment : b.data.size();
      if (off >= b.data.size() || seg == 0) {
        ++bi;
        off = 0;
        continue;
      }
      auto& h = n.shdrs[cnt].msg_hdr;
      h = msghdr{};
      socklen_t nl = toSockaddr(*b.to, n.v6, n.snames[cnt]);
      if (nl == 0) {  // an address this socket cannot reach
        ++bi;
        off = 0;
        continue;
      }
      h.msg_name = &n.snames[cnt];
      h.msg_namelen = nl;
      size_t len;
      if (gso_ && b.data.size() - off > seg) {
        len = std::min(b.data.size() - off, std::min(seg * kMaxSegments, (kMaxBatchBytes / seg) * seg));
        auto* c = reinterpret_cast<cmsghdr*>(n.scmsgs[cnt].data());
        h.msg_control = c;
        h.msg_controllen = n.scmsgs[cnt].size();
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t s = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &s, sizeof(s));
      } else {
        len = std::min(seg, b.data.size() - off);
      }
      n.siovs[cnt] = iovec{const_cast<std::byte*>(b.data.data() + off), len};
      h.msg_iov = &n.siovs[cnt];
      h.msg_iovlen = 1;
      off += len;
      ++cnt;
    }
    size_t i = 0;
    while (i < cnt) {
      int fd = n.udp->NativeHandle();
      if (fd < 0) co_return Fail(net::ErrClosed());
      int r = ::sendmmsg(fd, n.shdrs.data() + i, static_cast<unsigned>(cnt - i), MSG_DONTWAIT);
      if (r > 0) {
        i += static_cast<size_t>(r);
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        auto [ec] = co_await n.udp->Socket().async_wait(asio::socket_base::wait_write, kUseTuple);
        if (ec) co_return Fail(n.udp->NativeHandle() < 0 ? net::ErrClosed() : Error::FromCode(ec));
        continue;
      }
      auto& h = n.shdrs[i].msg_hdr;
      if (e == EIO && h.msg_controllen > 0) {
        // The device cannot segment: send this message's datagrams one by one, and every later batch.
        gso_ = false;
        uint16_t seg;
        std::memcpy(&seg, CMSG_DATA(reinterpret_cast<cmsghdr*>(h.msg_control)), sizeof(seg));
        auto* base = static_cast<std::byte*>(h.msg_iov->iov_base);
        size_t total = h.msg_iov->iov_len;
        for (size_t o = 0; o < total; o += seg) {
          size_t l = std::min<size_t>(seg, total - o);
          msghdr one{};
          iovec iv{base + o, l};
          one.msg_name = h.msg_name;
          one.msg_namelen = h.msg_namelen;
          one.msg_iov = &iv;
          one.msg_iovlen = 1;
          for (;;) {
            if (::sendmsg(fd, &one, MSG_DONTWAIT) >= 0) break;
            int e2 = errno;
            if (e2 == EINTR) continue;
            if (e2 == EAGAIN || e2 == EWOULDBLOCK) {
              auto [ec] = co_await n.udp->Socket().async_wait(asio::socket_base::wait_write, kUseTuple);
              if (ec) co_return Fail(n.udp->NativeHandle() < 0 ? net::ErrClosed() : Error::FromCode(ec));
              continue;
            }
            if (droppable(e2)) break;
            co_return Fail(sysError(e2));
          }
        }
        ++i;
        continue;
      }
      // A pending ICMP error about an earlier datagram can fail this send instead: read it.
      drainErrors(fd, e);
      if (droppable(e) || icmpErrno(e)) {
        ++i;
        continue;
      }
      co_return Fail(sysError(e));
    }
  }
  co_return Result<void>{};
}

}  // namespace vantorel::quic
