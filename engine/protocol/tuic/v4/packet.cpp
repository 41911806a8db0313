/*
 * Carries the UDP packets of one association over a QUIC connection. A write wraps payload and
 * destination in a Packet command and hands it to the connection in the chosen relay mode; a read
 * takes a whole command from the bounded queue, parses it and trims the buffer to its payload.
 * Only a connection that was given a queue can read, and only such a one sends a Dissociate when
 * it closes. An atomic flag lets the closing work run once, and a mutex guards the queue pointer
 * that readers copy.
 */
#include "protocol/tuic/v4/packet.h"

#include <mutex>

#include "common/asio.h"
#include "common/sync.h"
#include "protocol/tuic/v4/protocol.h"
#include "transport/quic/quic.h"

namespace vantorel::tuic::v4 {

struct AssociationQueue::Impl {
  Impl(asio::any_io_executor ex, size_t capacity) : ch(std::move(ex), capacity) {}
  Channel<buf::Buffer> ch;
};

AssociationQueue::AssociationQueue(asio::any_io_executor ex, size_t capacity)
    : impl_(std::make_unique<Impl>(std::move(ex), capacity)) {}
AssociationQueue::~AssociationQueue() { impl_->ch.Close(); }
bool AssociationQueue::Push(buf::Buffer command) { return impl_->ch.TrySend(std::move(command)); }
Task<std::optional<buf::Buffer>> AssociationQueue::Pop() { return impl_->ch.Receive(); }
void AssociationQueue::Close() { impl_->ch.Close(); }

namespace {

NetAddr udpAddrOf(const Address& a) {
  if (auto ap = a.IPPort()) return NetAddr::Udp(*ap);
  // ADDR begins with the name's length byte, so a usable name needs more than one byte, and
  // substr(1) drops the length: 03 'a' 'b' 'c' gives "abc".
  if (a.TYPE == kAddrDomain && a.ADDR.size() > 1) return NetAddr{"udp", {}, a.ADDR.substr(1), a.PORT};
  // No usable address: an unresolved, empty one.
  return NetAddr{"udp", {}, {}, a.PORT};
}

}  // namespace

// b is only a view, so the caller keeps the bytes alive until the task finishes. A failed write
// cancels the stream instead of closing it, so the peer does not see a normal end after a cut
// command.
Task<Result<void>> SendUniCommand(quic::Connection& conn, std::span<const std::byte> b) {
  auto s = co_await conn.OpenUniStream();
  if (!s) co_return Fail(s.error());
  auto w = co_await (*s)->Write(b);
  if (!w) {
    (*s)->CancelWrite(0);
    co_return Fail(w.error());
  }
  co_return (*s)->CloseWrite();
}

namespace {

class packetConn final : public net::PacketConn {
 public:
  // p_ is declared before input_, so it is already filled when input_ copies the queue pointer out
  // of it.
  explicit packetConn(PacketConnParams p) : p_(std::move(p)), input_(p_.input) {}
  ~packetConn() override { (void)Close(); }

  // A packet longer than b loses its tail: 100 bytes read into a 60-byte span return 60, and the
  // next call starts with the next packet.
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    auto pkt = co_await next();
    if (!pkt) co_return Fail(pkt.error());
    size_t n = std::min(b.size(), pkt->data.Len());
    if (n) std::memcpy(b.data(), pkt->data.Bytes().data(), n);  // an empty datagram may have no storage
    co_return std::pair{n, std::move(pkt->from)};
  }

  Task<Result<net::Packet>> WaitReadFrom() override { co_return co_await next(); }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    if (p_.relayMode == UdpRelayMode::Native && b.size() > p_.maxUdpRelayPacketSize) {
      co_return Fail(Error::WithDetail(
          fmt::format("quic: datagram too large ({} bytes, at most {})", b.size(), p_.maxUdpRelayPacketSize),
          quic::DatagramTooLargeError{int64_t(p_.maxUdpRelayPacketSize)}));
    }
    if (closed_) co_return Fail(net::ErrClosed());
    if (p_.writeClosed && p_.writeClosed->load()) {
      (void)Close();
      co_return Fail(net::ErrClosed());
    }
    // LEN has 16 bits, so this bound keeps the cast in send exact; a size of 65536 would turn into
    // 0.
    if (b.size() > 0xffff) co_return Fail(Error::New("tuic: UDP payload longer than 65535 bytes"));
    auto r = co_await send(b, to);
    // Reports the outcome of each send that got past the checks above, with nullopt for success.
    if (p_.deferQuicConnFn) p_.deferQuicConnFn(r ? std::nullopt : std::optional<Error>(r.error()));
    if (!r) co_return Fail(r.error());
    co_return b.size();
  }

  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    std::shared_ptr<AssociationQueue> in;
    {
      // Once the pointer is taken out, later reads find null and fail as closed. A read already
      // waiting holds its own copy, so the queue outlives this step and in->Close() can end that
      // read.
      std::lock_guard g(mu_);
      in = std::move(input_);
    }
    if (!in) return {};  // the server side has nothing to end
    in->Close();
    auto b = buf::NewSize(Dissociate::kLen);
    Dissociate{p_.connId}.WriteTo(b);
    // Close cannot await, so a detached task sends the command. It owns the connection pointer,
    // the bytes and the callback and never uses this, which may be gone by then because the
    // destructor calls Close too.
    asio::co_spawn(
        p_.conn->Executor(),
        [conn = p_.conn, b = std::move(b), defer = p_.deferQuicConnFn]() -> Task<> {
          auto r = co_await SendUniCommand(*conn, b.Bytes());
          if (defer) defer(r ? std::nullopt : std::optional<Error>(r.error()));
        },
        asio::detached);
    if (p_.closeDeferFn) p_.closeDeferFn();
    return {};
  }

  NetAddr LocalAddr() const override { return p_.conn->LocalAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return SetReadDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override {
    // Kept as a plain tick count so that it fits an atomic; next() rebuilds the time point from
    // it.
    readDeadline_ = t.time_since_epoch().count();
    return {};
  }
  Result<void> SetWriteDeadline(net::TimePoint) override { return {}; }
  asio::any_io_executor Executor() const override { return p_.conn->Executor(); }

 private:
  Task<Result<net::Packet>> next() {
    std::shared_ptr<AssociationQueue> in;
    {
      std::lock_guard g(mu_);
      in = input_;
    }
    if (!in) co_return Fail(net::ErrClosed());
    std::optional<buf::Buffer> cmd;
    const auto deadline = net::TimePoint(net::TimePoint::duration(readDeadline_.load()));
    if (deadline == net::kNoDeadline) {
      cmd = co_await in->Pop();
    } else {
      auto popped = in->Pop();
      auto got = co_await WithDeadline(std::move(popped), deadline);
      if (!got) co_return Fail(net::ErrDeadlineExceeded());
      cmd = std::move(*got);
    }
    // An ended queue reads as closed if this connection closed it, and as end of input if its
    // other holder did.
    if (!cmd) co_return Fail(closed_ ? net::ErrClosed() : net::ErrEOF());
    Reader r(cmd->Bytes());
    auto pkt = co_await ReadPacket(r);
    if (!pkt) co_return Fail(pkt.error());
    net::Packet out;
    out.from = udpAddrOf(pkt->ADDR);
    // DATA points into cmd's bytes, so the offset is taken before cmd is moved. With an IPv4
    // source it is 2 + 4 + 2 + 7 = 15; Advance drops those bytes and Truncate drops whatever
    // follows the payload.
    const size_t at = size_t(pkt->DATA.data() - cmd->Bytes().data());
    const size_t len = pkt->DATA.size();
    out.data = std::move(*cmd);
    out.data.Advance(at);
    out.data.Truncate(len);
    co_return out;
  }

  Task<Result<void>> send(std::span<const std::byte> b, const NetAddr& to) {
    auto addr = NewAddressNetAddr(to);
    if (!addr) co_return Fail(addr.error());
    Packet pkt;
    pkt.ASSOC_ID = p_.connId;
    pkt.LEN = uint16_t(b.size());
    pkt.ADDR = std::move(*addr);
    pkt.DATA = b;
    auto buf = buf::NewSize(pkt.BytesLen());
    pkt.WriteTo(buf);
    if (p_.relayMode == UdpRelayMode::Native) {
      if (auto ready = co_await AwaitDatagrams(*p_.conn, datagramsReady_); !ready) co_return ready;
      co_return co_await p_.conn->SendDatagram(buf.Bytes());
    }
    co_return co_await SendUniCommand(*p_.conn, buf.Bytes());
  }

  PacketConnParams p_;
  std::atomic<bool> datagramsReady_{false};
  std::mutex mu_;
  std::shared_ptr<AssociationQueue> input_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{net::kNoDeadline.time_since_epoch().count()};
};

}  // namespace

net::PacketConnPtr NewPacketConn(PacketConnParams p) { return std::make_shared<packetConn>(std::move(p)); }

}  // namespace vantorel::tuic::v4
