#include "protocol/tuic/v5/packet.h"

#include <sodium.h>

#include "common/asio.h"
#include "transport/quic/quic.h"

namespace vantorel::tuic::v5 {

namespace {

Error tooLarge(size_t n, int64_t max) {
  return Error::WithDetail(fmt::format("quic: datagram too large ({} bytes, at most {})", n, max),
                           quic::DatagramTooLargeError{max});
}

// Sends one Dissociate on a unidirectional stream of its own.
Task<Result<void>> sendDissociate(std::shared_ptr<quic::Connection> conn, uint16_t id) {
  auto w = pool::GetBuffer();
  Dissociate{.ASSOC_ID = id}.WriteTo(*w);
  auto s = co_await conn->OpenUniStream();
  if (!s) co_return Fail(s.error());
  auto wr = co_await (*s)->Write(w->Bytes());
  if (!wr) {
    (void)(*s)->Close();
    co_return Fail(wr.error());
  }
  co_return (*s)->Close();
}

// The client side of a close, on the connection's executor: the Dissociate, then the owner's
// actions with its outcome.
Task<> dissociateAndRelease(
    std::shared_ptr<quic::Connection> conn, uint16_t id,
    std::function<void(const std::shared_ptr<quic::Connection>&, const std::optional<Error>&)> deferConn,
    std::function<void()> deferClose) {
  auto r = co_await sendDissociate(conn, id);
  if (deferConn) deferConn(conn, r ? std::nullopt : std::optional<Error>(r.error()));
  if (deferClose) deferClose();
}

}  // namespace

bool PacketInput::Push(Packet p) {
  std::lock_guard lk(mu_);
  if (closed_ || q_.size() >= kCapacity) return false;
  q_.push_back(std::move(p));
  if (q_.size() == 1) waiters_.NotifyAll();
  return true;
}

void PacketInput::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  q_.clear();
  waiters_.NotifyAll();
}

Task<Result<Packet>> PacketInput::Pop() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) co_return Fail(net::ErrClosed());
    if (!q_.empty()) {
      Packet p = std::move(q_.front());
      q_.pop_front();
      co_return p;
    }
    if (deadline_ != net::kNoDeadline && Clock::now() >= deadline_) co_return Fail(net::ErrDeadlineExceeded());
    co_await waiters_.Wait(lk, deadline_);
  }
}

void PacketInput::SetReadDeadline(net::TimePoint t) {
  std::lock_guard lk(mu_);
  bool earlier = t < deadline_;
  deadline_ = t;
  // Set again before every packet sent: waking the reader for a later one would cost a wake-up each.
  if (earlier) waiters_.NotifyAll();
}

quicStreamPacketConn::quicStreamPacketConn(Options o) : o_(std::move(o)) {}

quicStreamPacketConn::~quicStreamPacketConn() { (void)closeOnce(); }

NetAddr quicStreamPacketConn::LocalAddr() const { return o_.quicConn->LocalAddr(); }

asio::any_io_executor quicStreamPacketConn::Executor() const { return o_.quicConn->Executor(); }

Result<void> quicStreamPacketConn::SetReadDeadline(net::TimePoint t) {
  if (o_.input) o_.input->SetReadDeadline(t);
  return {};
}

NetAddr quicStreamPacketConn::sourceOf(const Address& a) {
  if (a.ADDRLen == 4 || a.ADDRLen == 16) {
    if (a.TYPE != kAtypDomain) {
      lastIP_ = a.IP();
      return NetAddr::Udp({lastIP_, a.PORT});
    }
  }
  if (a.TYPE == kAtypDomain && a.ADDRLen > 1) {
    // A name is reported as such, unresolved; its bytes are never read as an IP.
    NetAddr n;
    n.network = "udp";
    n.host.assign(reinterpret_cast<const char*>(a.ADDR.data()) + 1, a.ADDRLen - 1);
    n.hostPort = a.PORT;
    return n;
  }
  // No address: the last IP this session heard from.
  return NetAddr::Udp({lastIP_, a.PORT});
}

Task<Result<Packet>> quicStreamPacketConn::readPacket() {
  if (!o_.input || closed_.load()) co_return Fail(net::ErrClosed());
  auto in = o_.input;  // set once at construction
  for (;;) {
    auto p = co_await in->Pop();
    if (!p) co_return Fail(p.error());
    auto whole = defrag_.Feed(std::move(*p));
    if (whole) co_return std::move(*whole);
  }
}

Task<Result<std::pair<size_t, NetAddr>>> quicStreamPacketConn::ReadFrom(std::span<std::byte> b) {
  auto p = co_await readPacket();
  if (!p) co_return Fail(p.error());
  size_t n = std::min(b.size(), p->DATA.Len());
  if (n) std::memcpy(b.data(), p->DATA.Bytes().data(), n);  // an empty datagram may have no storage
  co_return std::pair{n, sourceOf(p->ADDR)};
}

Task<Result<net::Packet>> quicStreamPacketConn::WaitReadFrom() {
  auto p = co_await readPacket();
  if (!p) co_return Fail(p.error());
  auto from = sourceOf(p->ADDR);
  co_return net::Packet{std::move(p->DATA), std::move(from)};
}

Task<Result<size_t>> quicStreamPacketConn::WriteTo(std::span<const std::byte> b, const NetAddr& to) {
  if (b.size() > 65535) co_return Fail(tooLarge(b.size(), 65535));
  if (closed_.load()) co_return Fail(net::ErrClosed());
  if (o_.writeClosed && o_.writeClosed->load()) {
    (void)Close();
    co_return Fail(net::ErrClosed());
  }
  auto r = co_await send(b, to);
  if (o_.deferQuicConnFn) o_.deferQuicConnFn(o_.quicConn, r ? std::nullopt : std::optional<Error>(r.error()));
  if (!r) co_return Fail(r.error());
  co_return b.size();
}

Task<Result<void>> quicStreamPacketConn::WritePacket(buf::Buffer b, const NetAddr& to) {
  auto r = co_await WriteTo(b.Bytes(), to);
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<void>> quicStreamPacketConn::send(std::span<const std::byte> b, const NetAddr& to) {
  auto addr = NewAddressNetAddr(to);
  if (!addr) co_return Fail(addr.error());
  Packet p;
  p.ASSOC_ID = o_.connId;
  p.PKT_ID = uint16_t(randombytes_random());
  p.ADDR = *addr;
  auto w = pool::GetBuffer();
  auto& conn = *o_.quicConn;
  if (o_.udpRelayMode == UdpRelayMode::Native) {
    if (auto ready = co_await AwaitDatagrams(conn, datagramsReady_); !ready) co_return ready;
    Result<void> r;
    if (b.size() > o_.maxUdpRelayPacketSize) {
      r = co_await fragWriteNative(conn, *w, o_.maxUdpRelayPacketSize, p, b);
    } else {
      p.WriteTo(*w, b);
      r = co_await conn.SendDatagram(w->Bytes());
    }
    if (!r) {
      auto* tl = r.error().As<quic::DatagramTooLargeError>();
      if (!tl) co_return r;
      // The path carries less than we thought: fragments that fit it. The overhead measure
      // (27) is two bytes short of an IPv6 header and far short of a long name's, so the first
      // fragment, which carries the address, is sized by its real header when that is larger.
      int64_t header = int64_t(10 + p.ADDR.WireLen());
      int64_t size = tl->MaxDatagramPayloadSize - std::max<int64_t>(int64_t(kPacketOverhead), header);
      r = co_await fragWriteNative(conn, *w, size > 0 ? size_t(size) : 0, p, b);
    }
    co_return r;
  }
  p.WriteTo(*w, b);
  auto s = co_await conn.OpenUniStream();
  if (!s) co_return Fail(s.error());
  auto wr = co_await (*s)->Write(w->Bytes());
  if (!wr) {
    (*s)->CancelWrite(0);
    co_return Fail(wr.error());
  }
  co_return (*s)->Close();
}

Result<void> quicStreamPacketConn::Close() { return closeOnce(); }

Result<void> quicStreamPacketConn::closeOnce() {
  if (closed_.exchange(true)) return {};
  if (!o_.input) {
    // Server side: nothing to tell the peer.
    if (o_.deferQuicConnFn) o_.deferQuicConnFn(o_.quicConn, std::nullopt);
    if (o_.closeDeferFn) o_.closeDeferFn();
    return {};
  }
  // The input stays (a read in progress holds it) but is closed: reads end.
  o_.input->Close();
  // The Dissociate needs the connection's executor; the rest of the close follows it there.
  asio::co_spawn(
      o_.quicConn->Executor(),
      dissociateAndRelease(o_.quicConn, o_.connId, std::move(o_.deferQuicConnFn), std::move(o_.closeDeferFn)),
      asio::detached);
  return {};
}

}  // namespace vantorel::tuic::v5
