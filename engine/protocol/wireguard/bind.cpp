#include "protocol/wireguard/bind.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/asio.h"
#include "common/net/udp_conn.h"
#include "common/net/waiters.h"
#include "common/net/wrappers.h"

namespace vantorel::protocol::wireguard {

namespace {

using namespace std::chrono_literals;

// Allocated once and never freed, so the reference stays valid even while other statics are
// destroyed at exit.
const Error& errNoAddress() {
  static const Error& e = *new Error(Error::New("no server address yet"));
  return e;
}

}  // namespace

// The context lives as long as the bind and is handed to each dial and listen, which lets Close()
// cancel an attempt still in progress.
ClientBind::ClientBind(ClientBindOptions o) : opt_(std::move(o)) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

ClientBind::~ClientBind() { Close(); }

// The port argument is ignored. Without connect mode nothing is opened here; the first Receive or
// Send does it.
Task<Result<>> ClientBind::Open(uint16_t) {
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(net::ErrClosed());
  }
  // The socket towards the server opens at once when its address is known; a failure is
  // reported and the next packet tries again.
  if (opt_.connectMode && ConnectAddr()) (void)co_await socket();
  co_return Result<>{};
}

Task<Result<>> ClientBind::OpenFor(const Context& ctx) {
  if (!opt_.connectMode || !ConnectAddr()) co_return Result<>{};
  auto s = co_await socket(ctx);
  if (!s) co_return Fail(s.error());
  co_return Result<>{};
}

// The lock is released before onError runs, so the callback may call back into the bind without
// deadlocking on mu_.
void ClientBind::report(const char* what, const Error& e) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;  // errors of a closed bind are nobody's business
  }
  if (opt_.onError) opt_.onError(Errorf("%s: %w", what, e));
}

namespace {
// A burst of transport data (a TCP window through the tunnel) outruns the system's default socket
// buffers: datagrams dropped there cost the inner TCP a retransmission each. Privileged processes
// get the large buffers; others the most the system allows.
void widenBuffers(int fd) {
  if (fd < 0) return;
  constexpr int kSize = 7 << 20;
  // The FORCE variants may exceed the system limit but need privilege; when one is refused, the
  // plain option is tried and the kernel caps it. Each direction is handled separately, and
  // failure of both is ignored because the socket still works with smaller buffers.
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}})
    if (::setsockopt(fd, SOL_SOCKET, force, &kSize, sizeof kSize) != 0)
      (void)::setsockopt(fd, SOL_SOCKET, plain, &kSize, sizeof kSize);
}

// The system socket under a connection and its wrappers; -1 when there is none.
int socketOf(net::PacketConn* c) {
  for (; c; c = c->Upstream())
    if (int fd = c->NativeHandle(); fd >= 0) return fd;
  return -1;
}
int socketOf(net::Conn* c) {
  for (; c; c = c->Upstream()) {
    if (int fd = c->NativeHandle(); fd >= 0) return fd;
    // A stream-style wrapper around a packet connection continues the search along the packet
    // chain, using the overload above.
    if (auto* b = dynamic_cast<net::BindPacketConn*>(c)) return socketOf(b->Inner());
  }
  return -1;
}
}  // namespace

Task<Result<std::shared_ptr<ClientBind::Sock>>> ClientBind::socket(std::optional<Context> dialCtx) {
  std::optional<AddrPort> to;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(net::ErrClosed());
    if (sock_) co_return sock_;
    to = opt_.connectAddr;
  }
  if (opt_.connectMode && !to) co_return Fail(errNoAddress());
  auto s = std::make_shared<Sock>();
  auto d = opt_.dialer;
  auto ctx = dialCtx ? *dialCtx : ctx_;
  if (opt_.connectMode) {
    s->to = *to;
    auto dial = [d, ctx, addr = to->String()]() -> Task<Result<net::ConnPtr>> {
      auto op = d->DialContext(ctx, "udp", addr);
      co_return co_await std::move(op);
    };
    auto op = slowdown::Do(slow_, ctx, dial);
    auto c = co_await std::move(op);
    if (!c) {
      report("connect to server", c.error());
      co_return Fail(c.error());
    }
    s->conn = std::move(*c);
  } else {
    auto listen = [d, ctx]() -> Task<Result<net::PacketConnPtr>> {
      auto op = d->ListenPacket(ctx, "udp", "", AddrPort{});
      co_return co_await std::move(op);
    };
    auto op = slowdown::Do(slow_, ctx, listen);
    auto c = co_await std::move(op);
    if (!c) {
      report("connect to server", c.error());
      co_return Fail(c.error());
    }
    s->pc = std::move(*c);
  }
  widenBuffers(s->conn ? socketOf(s->conn.get()) : socketOf(s->pc.get()));
  std::lock_guard lk(mu_);
  bool stale = closed_ || sock_ || (opt_.connectMode && opt_.connectAddr != to);
  if (stale) {
    if (s->conn) (void)s->conn->Close();
    if (s->pc) (void)s->pc->Close();
    if (closed_) co_return Fail(net::ErrClosed());
    if (sock_) co_return sock_;
    co_return Fail(errNoAddress());  // the address moved meanwhile: the next call dials it
  }
  sock_ = s;
  ++opened_;
  co_return s;
}

// Clears sock_ only if it still points to this socket, so a late failure on an old socket cannot
// discard its replacement.
void ClientBind::drop(const std::shared_ptr<Sock>& s) {
  {
    std::lock_guard lk(mu_);
    if (sock_ == s) sock_.reset();
  }
  if (s->conn) (void)s->conn->Close();
  if (s->pc) (void)s->pc->Close();
}

Task<Result<size_t>> ClientBind::Receive(std::span<uint8_t> buf, AddrPort& from) {
  for (;;) {
    auto s = co_await socket();
    if (!s) {
      if (s.error().Is(net::ErrClosed())) co_return Fail(s.error());
      // Nothing to read from yet: pause so the device's retry does not spin.
      asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
      co_await t.async_wait(kUseTuple);
      co_return Fail(s.error());
    }
    // This reference keeps the Sock alive during the read even if Close, drop or SetConnectAddr
    // releases sock_ meanwhile.
    auto sock = *s;
    Result<size_t> n = 0;
    auto bytes = std::as_writable_bytes(buf);
    if (sock->conn) {
      n = co_await sock->conn->Read(bytes);
      from = sock->to;
    } else {
      auto r = co_await sock->pc->ReadFrom(bytes);
      if (r) {
        n = r->first;
        from = AddrPort{r->second.ap.addr.Unmap(), r->second.ap.port};
      } else {
        n = Fail(r.error());
      }
    }
    if (!n) {
      bool current;
      {
        std::lock_guard lk(mu_);
        // Closing the socket makes a pending read fail, so that case is returned as ErrClosed and
        // not reported as a read error.
        if (closed_) co_return Fail(net::ErrClosed());
        current = sock_ == sock;
      }
      if (!current) continue;  // replaced by a new connect address: read the new one
      report("read packet", n.error());
      drop(sock);
      co_return Fail(n.error());
    }
    // Bytes 1 to 3 are cleared on input, mirroring Send, which fills them. The length test means
    // that four bytes is the shortest packet touched.
    if (opt_.rewriteReserved && *n > 3) buf[1] = buf[2] = buf[3] = 0;
    co_return *n;
  }
}

// The caller must hold mu_. On a connected socket the lookup uses the address it was dialled to,
// not the one passed in; without an entry the general option applies.
Reserved ClientBind::reservedFor(const Sock& s, const AddrPort& to) const {
  auto it = perEndpoint_.find(s.conn ? s.to : to);
  return it != perEndpoint_.end() ? it->second : opt_.reserved;
}

// Takes the socket by value so it survives the await, but the packet is only a view and its bytes
// must stay valid until the write completes. A connected socket ignores the destination argument.
Task<Result<>> ClientBind::write(std::shared_ptr<Sock> sock, std::span<const uint8_t> packet, AddrPort to) {
  auto bytes = std::as_bytes(packet);
  if (sock->conn) {
    auto w = co_await sock->conn->Write(bytes);
    if (!w) co_return Fail(w.error());
  } else {
    auto dst = NetAddr::Udp(to);
    auto w = co_await sock->pc->WriteTo(bytes, dst);
    if (!w) co_return Fail(w.error());
  }
  co_return Result<>{};
}

Task<Result<>> ClientBind::Send(std::span<const uint8_t> packet, AddrPort to) {
  auto s = co_await socket();
  if (!s) co_return Fail(s.error());
  auto sock = *s;
  // The input is read-only, so the reserved bytes go into a copy. It is declared outside the block
  // because out may point into it until the write has finished.
  std::vector<uint8_t> copy;
  std::span<const uint8_t> out = packet;
  if (opt_.rewriteReserved && packet.size() > 3) {
    Reserved r;
    {
      std::lock_guard lk(mu_);
      r = reservedFor(*sock, to);
    }
    copy.assign(packet.begin(), packet.end());
    std::memcpy(copy.data() + 1, r.data(), 3);
    out = copy;
  }
  auto w = write(sock, out, to);
  co_return co_await std::move(w);
}

namespace {

constexpr size_t kMaxBatch = 64;  // datagrams per system call

// The system UDP socket under the bind's socket when it is a plain one (no proxy or wrapper
// between) and this thread is its executor's, so it may be read and written directly; else null.
net::UdpConn* plainUdp(const net::ConnPtr& conn, const net::PacketConnPtr& pc) {
  net::PacketConn* p = pc.get();
  if (conn) {
    auto* b = dynamic_cast<net::BindPacketConn*>(conn.get());
    if (!b) return nullptr;
    p = b->Inner();
  }
  auto* u = dynamic_cast<net::UdpConn*>(p);
  if (!u || u->NativeHandle() < 0 || !net::InThread(u->Executor())) return nullptr;
  return u;
}

}  // namespace

// Waits for one datagram through Receive, then takes up to 63 more that are already queued.
// Returns how many leading entries of bufs, sizes and from are filled.
Task<Result<size_t>> ClientBind::ReceiveBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                              std::span<AddrPort> from) {
  size_t want = std::min({bufs.size(), sizes.size(), from.size(), kMaxBatch});
  if (want == 0) co_return Fail(Error::New("short buffer"));
  auto first = Receive(bufs[0], from[0]);
  auto r = co_await std::move(first);
  if (!r) co_return Fail(r.error());
  sizes[0] = *r;
  std::shared_ptr<Sock> sock;
  {
    std::lock_guard lk(mu_);
    sock = sock_;
  }
  net::UdpConn* u = sock && want > 1 ? plainUdp(sock->conn, sock->pc) : nullptr;
  if (!u) co_return size_t{1};
  // What else already waits in the socket, without waiting for more.
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iov{};
  std::array<sockaddr_storage, kMaxBatch> addrs{};
  size_t more = want - 1;
  for (size_t i = 0; i < more; ++i) {
    iov[i] = {bufs[i + 1].data(), bufs[i + 1].size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
  }
  int got = ::recvmmsg(u->NativeHandle(), msgs.data(), static_cast<unsigned>(more), MSG_DONTWAIT, nullptr);
  // The first datagram is already counted. If recvmmsg finds nothing or fails, got is -1, the loop
  // is skipped and that one is still delivered.
  size_t n = 1;
  for (int i = 0; i < got; ++i) {
    auto& h = msgs[i].msg_hdr;
    if (h.msg_flags & MSG_TRUNC) continue;  // longer than any packet of ours: dropped, as Receive would
    auto& b = bufs[i + 1];
    // Closes gaps left by skipped datagrams. With got = 3 and the first one truncated, bufs[2]
    // moves to bufs[1] and bufs[3] to bufs[2], and the result is 3.
    if (n != static_cast<size_t>(i) + 1) std::memmove(bufs[n].data(), b.data(), msgs[i].msg_len);
    sizes[n] = msgs[i].msg_len;
    if (sock->conn) {
      from[n] = sock->to;
    } else {
      auto a = net::detail::UdpAddrFromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i]), h.msg_namelen);
      from[n] = AddrPort{a.ap.addr.Unmap(), a.ap.port};
    }
    if (opt_.rewriteReserved && sizes[n] > 3) bufs[n][1] = bufs[n][2] = bufs[n][3] = 0;
    ++n;
  }
  co_return n;
}

Task<Result<>> ClientBind::SendBatch(std::span<const std::span<uint8_t>> packets, std::span<const AddrPort> to) {
  size_t count = std::min(packets.size(), to.size());
  if (count == 0) co_return Result<>{};
  auto s = co_await socket();
  if (!s) co_return Fail(s.error());
  auto sock = *s;
  if (opt_.rewriteReserved) {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < count; ++i)
      if (packets[i].size() > 3) std::memcpy(packets[i].data() + 1, reservedFor(*sock, to[i]).data(), 3);
  }
  size_t done = 0;
  if (auto* u = plainUdp(sock->conn, sock->pc); u && count > 1) {
    std::vector<NetAddr> dests;
    if (!sock->conn) {
      dests.reserve(count);
      for (size_t i = 0; i < count; ++i) dests.push_back(NetAddr::Udp(to[i]));
    }
    std::vector<net::UdpConn::OutDatagram> batch;
    batch.reserve(count);
    for (size_t i = 0; i < count; ++i) batch.push_back({std::as_bytes(packets[i]), sock->conn ? nullptr : &dests[i]});
    std::error_code failed;
    done = u->TrySendBatch(batch, &failed);
    // A full socket leaves the rest to wait for room below.
    if (failed) co_return Fail(Error::FromCode(failed));
  }
  for (; done < count; ++done) {
    auto w = write(sock, packets[done], to[done]);
    auto r = co_await std::move(w);
    if (!r) co_return r;
  }
  co_return Result<>{};
}

// Safe to repeat: only the first call gets past the flag. The flag is set before cancelling, so a
// dial that completes anyway sees it and closes its new socket.
void ClientBind::Close() {
  std::shared_ptr<Sock> s;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    s = std::move(sock_);
  }
  if (cancel_) cancel_();
  if (s && s->conn) (void)s->conn->Close();
  if (s && s->pc) (void)s->pc->Close();
}

void ClientBind::SetConnectAddr(const AddrPort& a) {
  std::shared_ptr<Sock> old;
  {
    std::lock_guard lk(mu_);
    if (opt_.connectAddr == a) return;
    opt_.connectAddr = a;
    // Emptying sock_ before closing the old connection is what lets a pending Receive recognise
    // its read error as a replacement and move on to the new address.
    if (opt_.connectMode) old = std::move(sock_);
  }
  if (old && old->conn) (void)old->conn->Close();
}

std::optional<AddrPort> ClientBind::ConnectAddr() const {
  std::lock_guard lk(mu_);
  return opt_.connectAddr;
}

// Replaces any earlier value for the endpoint. Packets pick it up at their next send, without
// reopening the socket.
void ClientBind::SetReserved(const AddrPort& endpoint, const Reserved& r) {
  std::lock_guard lk(mu_);
  perEndpoint_[endpoint] = r;
}

void ClientBind::ResetReserved() {
  std::lock_guard lk(mu_);
  perEndpoint_.clear();
}

int ClientBind::Opened() const {
  std::lock_guard lk(mu_);
  return opened_;
}

}  // namespace vantorel::protocol::wireguard
