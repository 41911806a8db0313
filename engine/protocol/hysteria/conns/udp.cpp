#include "protocol/hysteria/conns/udp.h"

#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <random>

#include "common/log/log.h"
#include "common/runtime.h"
#include "common/text/strings.h"

namespace vantorel::hysteria::conns {

namespace {

// An n of 0 also gives 0, since n - 1 would wrap to the largest size_t. The generator is per
// thread, so callers need no lock for it.
size_t randomIndex(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return n <= 1 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

std::optional<uint16_t> parsePort(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts no leading plus or space, and the end check refuses trailing text, so
  // "+443" and "443x" fail; "65536" parses but exceeds the limit.
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return uint16_t(v);
}

// Walks down through the wrappers to the first layer with a native handle. A null connection, or
// one without a descriptor, counts as success.
Result<void> applyBuffer(const net::PacketConnPtr& pc, int option, int size) {
  if (!pc) return {};
  const net::PacketConn* c = pc.get();
  while (c && c->NativeHandle() < 0 && c->Upstream()) c = c->Upstream();
  int fd = c ? c->NativeHandle() : -1;
  if (fd < 0) return {};
  if (::setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) != 0) {
    return Fail(std::error_code(errno, std::system_category()));
  }
  return {};
}

}  // namespace

// ---- ObfsUDPConn ---------------------------------------------------------------------------------

Task<Result<net::Packet>> ObfsPacketConnBase::WaitReadFrom() {
  for (;;) {
    auto r = co_await orig_->WaitReadFrom();
    if (!r) co_return Fail(r.error());
    // With a 13-byte header, a 13-byte datagram becomes an empty packet that keeps its sender, and
    // a 14-byte one goes on with one byte.
    if (r->data.IsNull() || r->data.Len() <= headerLen_) {
      r->data = buf::Buffer{};
      co_return std::move(*r);
    }
    r->data.Advance(headerLen_);
    // Decoding only moves bytes towards the front, so it runs in place.
    auto bytes = r->data.Bytes();
    size_t n = obfs_->Deobfuscate(bytes, bytes);
    if (n == 0) continue;
    r->data.Truncate(n);
    co_return std::move(*r);
  }
}

Task<Result<std::pair<size_t, NetAddr>>> ObfsPacketConnBase::ReadFrom(std::span<std::byte> b) {
  for (;;) {
    // The inner connection supplies its own buffer because the encoded datagram can be longer than
    // the payload b was sized for.
    auto r = co_await orig_->WaitReadFrom();
    if (!r) co_return Fail(r.error());
    if (r->data.IsNull() || r->data.Len() <= headerLen_) co_return std::pair<size_t, NetAddr>{0, std::move(r->from)};
    size_t n = obfs_->Deobfuscate(r->data.Bytes().subspan(headerLen_), b);
    // XPlus also returns 0 when b is too small for the payload, so such a datagram is skipped, not
    // cut short.
    if (n == 0) continue;
    co_return std::pair<size_t, NetAddr>{n, std::move(r->from)};
  }
}

Task<Result<size_t>> ObfsPacketConnBase::writeWith(std::span<const std::byte> header, std::span<const std::byte> b,
                                                   const NetAddr& to) {
  // Reserves the worst case: a 13-byte header, 100 payload bytes and an overhead of 16 need 129
  // bytes.
  auto out = buf::Buffer::New(header.size() + b.size() + obfs_->Overhead());
  out.Write(header);
  size_t n = obfs_->Obfuscate(b, out.Free());
  out.Extend(n);
  auto r = co_await orig_->WritePacket(std::move(out), to);
  if (!r) co_return Fail(r.error());
  co_return b.size();
}

void ObfsPacketConnBase::Encode(std::span<const std::byte> in, std::span<std::byte> out) {
  nextHeader(out.first(headerLen_));
  // An empty payload may rightly encode to 0 bytes, so only a non-empty one that yields 0 counts
  // as a failure. The header is then cleared too.
  if (obfs_->Obfuscate(in, out.subspan(headerLen_)) == 0 && !in.empty()) {
    // The random source failed: the datagram is sent as zeros (a loss to the peer), never as it is.
    std::memset(out.data(), 0, out.size());
  }
}

std::span<std::byte> ObfsPacketConnBase::Decode(std::span<std::byte> d, const NetAddr&, buf::Buffer&) {
  // As WaitReadFrom reads: no payload past the header reads as 0 bytes, one that does not decode is
  // dropped.
  if (d.size() <= headerLen_) return {};
  auto payload = d.subspan(headerLen_);
  // The result points into d. When decoding fails it is empty but has a non-null pointer, unlike
  // the {} returned above.
  return payload.first(obfs_->Deobfuscate(payload, payload));
}

// ---- parsePorts ----------------------------------------------------------------------------------

Result<std::vector<uint16_t>> ParsePorts(std::string_view text) {
  std::vector<uint16_t> ports;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view part =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (part.find('-') != std::string_view::npos) {
      size_t dash = part.find('-');
      std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
      auto lo = parsePort(a), hi = parsePort(b);
      if (b.find('-') != std::string_view::npos || !lo || !hi) return Fail(Error::New("invalid port range"));
      if (*lo > *hi) std::swap(lo, hi);
      for (uint32_t p = *lo; p <= *hi; ++p) ports.push_back(uint16_t(p));
    } else {
      auto p = parsePort(part);
      if (!p) return Fail(Error::New("invalid port"));
      ports.push_back(*p);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (ports.empty()) return Fail(Error::New("invalid port"));
  return ports;
}

// ---- ObfsUDPHopClientPacketConn ---------------------------------------------------------------------

ObfsUDPHopClientPacketConn::ObfsUDPHopClientPacketConn(asio::any_io_executor ex, NetAddr serverAddr,
                                                       std::vector<NetAddr> serverAddrs,
                                                       std::chrono::nanoseconds hopInterval, obfs::ObfuscatorPtr obfs,
                                                       PacketDialerPtr dialer)
    : ex_(std::move(ex)),
      serverAddr_(std::move(serverAddr)),
      serverAddrs_(std::move(serverAddrs)),
      hopInterval_(hopInterval > std::chrono::nanoseconds::zero() ? hopInterval : std::chrono::seconds(1)),
      obfs_(std::move(obfs)),
      dialer_(std::move(dialer)),
      recvQueue_(std::make_shared<Channel<net::Packet>>(ex_, kQueueSize)),
      closeCtx_(Context::Background()) {
  std::tie(closeCtx_, closeCancel_) = WithCancel(Context::Background());
}

// Reached while the tasks still run, because none of them owns the connection between hops; Close
// then ends them.
ObfsUDPHopClientPacketConn::~ObfsUDPHopClientPacketConn() { (void)Close(); }

Task<Result<std::shared_ptr<ObfsUDPHopClientPacketConn>>> ObfsUDPHopClientPacketConn::New(
    std::string server, std::string ports, std::chrono::nanoseconds hopInterval, obfs::ObfuscatorPtr obfs,
    PacketDialerPtr dialer) {
  auto list = ParsePorts(ports);
  if (!list) co_return Fail(list.error());
  auto resolved = co_await dialer->RemoteAddr(server);
  if (!resolved) co_return Fail(resolved.error());
  if (!resolved->ap.IsValid())
    co_return Fail(Errorf("hop: server address %s is not an IP address", resolved->String()));
  std::vector<NetAddr> addrs;
  addrs.reserve(list->size());
  for (uint16_t p : *list) addrs.push_back(NetAddr::Udp(AddrPort{resolved->ap.addr, p}));
  NetAddr hopAddr{"udp-hop", resolved->ap, {}, 0};

  auto first = co_await dialer->ListenPacket(*resolved);
  if (!first) co_return Fail(first.error());
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<ObfsUDPHopClientPacketConn> c(
      new ObfsUDPHopClientPacketConn(ex, hopAddr, std::move(addrs), hopInterval, std::move(obfs), dialer));
  c->addrIndex_ = randomIndex(c->serverAddrs_.size());
  c->currentConn_ = c->wrap(std::move(*first));
  c->currentTally_ = std::make_shared<Tally>();
  c->currentTally_->to = c->serverAddrs_[c->addrIndex_];
  c->currentTally_->since = Clock::now();
  c->startReceiver(c->currentConn_, c->currentTally_);
  Spawn(ex, hopLoop(c, c->closeCtx_, c->hopInterval_));
  co_return c;
}

net::PacketConnPtr ObfsUDPHopClientPacketConn::wrap(net::PacketConnPtr pc) const {
  if (!obfs_) return pc;
  return std::make_shared<ObfsUDPConn>(std::move(pc), obfs_);
}

void ObfsUDPHopClientPacketConn::reportSilent(const Tally& t) {
  if (!t.hopped || t.received.load() > 0 || t.sent.load() == 0) return;
  log::Debugln("[Hysteria] port hopping: no answer from %s to %d datagrams in %s since the hop", t.to.String(),
               int(t.sent.load()), text::FormatDuration(Clock::now() - t.since));
}

void ObfsUDPHopClientPacketConn::startReceiver(net::PacketConnPtr pc, TallyPtr tally) {
  auto queue = recvQueue_;
  auto ex = pc->Executor();
  // The task holds the socket and the queue, never the hopping connection: it ends when its socket
  // is closed (at the hop after next, or at Close).
  Spawn(ex, [pc = std::move(pc), queue, tally = std::move(tally)]() -> Task<> {
    for (;;) {
      auto r = co_await pc->WaitReadFrom();
      if (!r) co_return;
      if (r->data.IsNull() || r->data.Empty()) continue;
      tally->received.fetch_add(1, std::memory_order_relaxed);
      // A full queue drops the packet (its buffer goes back to the pool with it).
      (void)queue->TrySend(std::move(*r));
    }
  });
}

// The weak pointer is locked only after the sleep and released at the end of each turn, so waiting
// does not keep the connection alive. The context is passed by value because it must outlast the
// connection.
Task<> ObfsUDPHopClientPacketConn::hopLoop(std::weak_ptr<ObfsUDPHopClientPacketConn> weak, Context done,
                                           std::chrono::nanoseconds every) {
  for (;;) {
    bool slept = co_await SleepUnder(done, every);
    if (!slept) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->Hop();
  }
}

Task<> ObfsUDPHopClientPacketConn::Hop() {
  {
    std::shared_lock lk(connMutex_);
    if (closed_) co_return;
  }
  NetAddr remote{"udp", serverAddr_.ap, {}, 0};
  auto fresh = co_await dialer_->ListenPacket(remote);
  // A failed hop keeps the sockets it has; the next tick tries again.
  if (!fresh) co_return;
  net::PacketConnPtr next = wrap(std::move(*fresh));
  net::PacketConnPtr toClose;
  auto tally = std::make_shared<Tally>();
  TallyPtr previous;
  {
    std::unique_lock lk(connMutex_);
    if (closed_) {
      toClose = next;
    } else {
      toClose = std::move(prevConn_);
      prevConn_ = std::move(currentConn_);
      currentConn_ = next;
      if (readBufferSize_ > 0) (void)applyBuffer(currentConn_, SO_RCVBUF, readBufferSize_);
      if (writeBufferSize_ > 0) (void)applyBuffer(currentConn_, SO_SNDBUF, writeBufferSize_);
      addrIndex_ = randomIndex(serverAddrs_.size());
      tally->to = serverAddrs_[addrIndex_];
      tally->hopped = true;
      tally->since = Clock::now();
      previous = std::exchange(currentTally_, tally);
    }
  }
  if (previous) reportSilent(*previous);
  if (toClose) (void)toClose->Close();
  if (toClose != next) startReceiver(next, tally);
}

Task<Result<net::Packet>> ObfsUDPHopClientPacketConn::WaitReadFrom() {
  auto queue = recvQueue_;
  auto p = co_await queue->Receive();
  if (!p) co_return Fail(net::ErrClosed());
  // Replaces the real sender, whose port varies with the hops, so that QUIC sees one peer.
  p->from = serverAddr_;
  co_return std::move(*p);
}

Task<Result<std::pair<size_t, NetAddr>>> ObfsUDPHopClientPacketConn::ReadFrom(std::span<std::byte> b) {
  auto p = co_await WaitReadFrom();
  if (!p) co_return Fail(p.error());
  auto bytes = p->data.Bytes();
  // Bytes beyond the size of b are lost, as with a plain datagram read.
  size_t n = std::min(bytes.size(), b.size());
  if (n) std::memcpy(b.data(), bytes.data(), n);
  co_return std::pair<size_t, NetAddr>{n, serverAddr_};
}

Task<Result<size_t>> ObfsUDPHopClientPacketConn::WriteTo(std::span<const std::byte> b, const NetAddr&) {
  net::PacketConnPtr conn;
  NetAddr to;
  {
    std::shared_lock lk(connMutex_);
    if (closed_) co_return Fail(net::ErrClosed());
    conn = currentConn_;
    to = serverAddrs_[addrIndex_];
    currentTally_->sent.fetch_add(1, std::memory_order_relaxed);
  }
  co_return co_await conn->WriteTo(b, to);
}

Result<void> ObfsUDPHopClientPacketConn::Close() {
  net::PacketConnPtr prev, cur;
  TallyPtr tally;
  {
    std::unique_lock lk(connMutex_);
    if (closed_) return {};
    closed_ = true;
    prev = std::move(prevConn_);
    cur = std::move(currentConn_);
    tally = std::move(currentTally_);
    serverAddrs_.clear();
  }
  if (tally) reportSilent(*tally);
  if (prev) (void)prev->Close();
  Result<void> r;
  if (cur) r = cur->Close();
  recvQueue_->Close();
  if (closeCancel_) closeCancel_();
  return r;
}

NetAddr ObfsUDPHopClientPacketConn::LocalAddr() const {
  std::shared_lock lk(connMutex_);
  // After Close there is no current socket, and the result is an empty address.
  return currentConn_ ? currentConn_->LocalAddr() : NetAddr{};
}

Result<void> ObfsUDPHopClientPacketConn::SetReadBuffer(int size) {
  std::unique_lock lk(connMutex_);
  // Stored before it is applied, so later hops use the size even if the present socket refuses it.
  readBufferSize_ = size;
  (void)applyBuffer(prevConn_, SO_RCVBUF, size);
  return applyBuffer(currentConn_, SO_RCVBUF, size);
}

// The exclusive lock keeps a hop from swapping sockets between storing the size and applying it,
// which could leave the new socket without it.
Result<void> ObfsUDPHopClientPacketConn::SetWriteBuffer(int size) {
  std::unique_lock lk(connMutex_);
  writeBufferSize_ = size;
  (void)applyBuffer(prevConn_, SO_SNDBUF, size);
  return applyBuffer(currentConn_, SO_SNDBUF, size);
}

}  // namespace vantorel::hysteria::conns
