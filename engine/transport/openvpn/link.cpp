/*
 * Carries OpenVPN packets over a connection and sorts the incoming ones into two queues. One
 * PacketIO treats each read or write as a whole datagram, the other frames packets on a byte
 * stream with a two-byte length. PacketMux sits on either: Run is the one reader of the link and
 * queues each packet as control or data by its first byte, while readers wait on the queue they
 * want. Writes skip the queues and go straight to the link. Close, guarded by done_, ends all of
 * it once.
 */
#include "transport/openvpn/link.h"

#include <mutex>
#include <optional>

#include "common/net/waiters.h"
#include "transport/openvpn/packet.h"

namespace vantorel::openvpn {

namespace {

// Applies the context's deadline to the socket, remembering the last one set per direction.
class deadlines {
 public:
  Result<void> apply(net::Conn& c, const Context& ctx, bool read) {
    // A context without a deadline maps to kNoDeadline, so it clears a deadline left by an earlier
    // call instead of inheriting it.
    auto d = ctx.Deadline().value_or(net::kNoDeadline);
    std::lock_guard lk(mu_);
    auto& last = read ? read_ : write_;
    // Skips the socket call when nothing changed, such as for a run of packets under one context.
    if (last == d) return {};
    auto r = read ? c.SetReadDeadline(d) : c.SetWriteDeadline(d);
    // A connection without deadline support is accepted and the value is still recorded, so it is
    // not asked again for the same deadline. After any other error the old value stays and the
    // next call tries again.
    if (!r && !r.error().Is(net::ErrNotSupported())) return r;
    last = d;
    return {};
  }

 private:
  std::mutex mu_;
  net::TimePoint read_ = net::kNoDeadline, write_ = net::kNoDeadline;
};

// A socket time-out while the context ended is the context's error.
Error mapErr(const Context& ctx, const Error& e) {
  if (e.Is(net::ErrDeadlineExceeded()) && ctx.Done()) return *ctx.Err();
  return e;
}

class datagramPacketIO final : public PacketIO {
 public:
  explicit datagramPacketIO(net::ConnPtr c) : c_(std::move(c)) {}
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  asio::any_io_executor Executor() const override { return c_->Executor(); }
  Task<Result<std::vector<uint8_t>>> ReadPacket(const Context& ctx) override {
    if (auto r = d_.apply(*c_, ctx, true); !r) co_return Fail(r.error());
    // Larger than the biggest UDP payload, so a datagram is not cut short. The vector is then
    // shrunk to the bytes received.
    std::vector<uint8_t> b(65536);
    auto op = c_->Read(std::as_writable_bytes(std::span(b)));
    auto n = co_await std::move(op);
    if (!n) co_return Fail(mapErr(ctx, n.error()));
    b.resize(*n);
    co_return b;
  }
  Task<Result<void>> WritePacket(const Context& ctx, std::span<const uint8_t> p) override {
    if (auto r = d_.apply(*c_, ctx, false); !r) co_return Fail(r.error());
    auto op = c_->Write(std::as_bytes(p));
    auto n = co_await std::move(op);
    if (!n) co_return Fail(mapErr(ctx, n.error()));
    co_return Result<void>{};
  }

 private:
  net::ConnPtr c_;
  deadlines d_;
};

class streamPacketIO final : public PacketIO {
 public:
  explicit streamPacketIO(net::ConnPtr c) : c_(std::move(c)) {}
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  asio::any_io_executor Executor() const override { return c_->Executor(); }
  Task<Result<std::vector<uint8_t>>> ReadPacket(const Context& ctx) override {
    if (auto r = d_.apply(*c_, ctx, true); !r) co_return Fail(r.error());
    uint8_t len[2];
    if (auto r = co_await readFull(std::span(len, 2)); !r) co_return Fail(mapErr(ctx, r.error()));
    // Big-endian length: the bytes 0x01 0x2C give 256 + 44 = 300.
    size_t n = size_t(len[0]) << 8 | len[1];
    if (n == 0) co_return Fail(Error::New("empty openvpn tcp packet"));
    std::vector<uint8_t> b(n);
    // A failure here leaves the stream in the middle of a frame, so the next bytes would no longer
    // be a length. PacketMux::Run fits this by stopping at the first read error.
    if (auto r = co_await readFull(b); !r) co_return Fail(mapErr(ctx, r.error()));
    co_return b;
  }
  Task<Result<void>> WritePacket(const Context& ctx, std::span<const uint8_t> p) override {
    // 65535 is the most the two-byte length can state; checked before anything is sent, so an
    // oversized packet leaves the stream intact.
    if (p.size() > 65535) co_return Fail(Errorf("openvpn tcp packet too large: %d", static_cast<int>(p.size())));
    if (auto r = d_.apply(*c_, ctx, false); !r) co_return Fail(r.error());
    // Length and payload share one buffer and go out in one write.
    std::vector<uint8_t> frame(p.size() + 2);
    frame[0] = static_cast<uint8_t>(p.size() >> 8);
    frame[1] = static_cast<uint8_t>(p.size());
    std::copy(p.begin(), p.end(), frame.begin() + 2);
    // Two frames must never interleave on the stream.
    co_await wmu_.Lock();
    auto op = c_->Write(std::as_bytes(std::span(frame)));
    auto n = co_await std::move(op);
    // Unlocked before the result is checked, so a failed write does not leave later writers
    // waiting.
    wmu_.Unlock();
    if (!n) co_return Fail(mapErr(ctx, n.error()));
    co_return Result<void>{};
  }

 private:
  // A stream read may return fewer bytes than asked, so this goes on until b is full. On an error
  // the bytes already read are lost to the caller.
  Task<Result<void>> readFull(std::span<uint8_t> b) {
    size_t got = 0;
    while (got < b.size()) {
      auto op = c_->Read(std::as_writable_bytes(b.subspan(got)));
      auto n = co_await std::move(op);
      if (!n) co_return Fail(n.error());
      got += *n;
    }
    co_return Result<void>{};
  }
  net::ConnPtr c_;
  deadlines d_;
  net::AsyncMutex wmu_;
};

}  // namespace

PacketIOPtr NewDatagramPacketIO(net::ConnPtr conn) { return std::make_shared<datagramPacketIO>(std::move(conn)); }
PacketIOPtr NewStreamPacketIO(net::ConnPtr conn) { return std::make_shared<streamPacketIO>(std::move(conn)); }

// The queues take their executor from link_, not from the moved-from parameter, so link_ must stay
// declared before them in the class.
PacketMux::PacketMux(PacketIOPtr link, size_t c, size_t d)
    : link_(std::move(link)), control_(link_->Executor(), c), data_(link_->Executor(), d) {}

PacketMux::~PacketMux() { (void)Close(); }

// Places the object under a shared_ptr from the start, which shared_from_this in read depends on.
std::shared_ptr<PacketMux> PacketMux::New(PacketIOPtr link, size_t controlQueue, size_t dataQueue) {
  return std::shared_ptr<PacketMux>(new PacketMux(std::move(link), controlQueue, dataQueue));
}

// Holding self keeps the mux alive while the loop runs, so dropping the other references does not
// stop it: that takes the context's end, Close or a link error.
Task<void> PacketMux::Run(std::shared_ptr<PacketMux> self, Context ctx) {
  while (!ctx.Done() && !self->done_.load()) {
    auto op = self->link_->ReadPacket(ctx);
    auto p = co_await std::move(op);
    if (!p) break;
    // An empty datagram has no first byte to sort by.
    if (p->empty()) continue;
    Queue& q = IsControlHead((*p)[0]) ? self->control_ : self->data_;
    // A full queue holds up every later packet: the reader waits for room.
    auto [ec] = co_await Await(ctx, [&](auto tok) { return q.async_send(error_code{}, std::move(*p), tok); });
    if (ec) break;
  }
  (void)self->Close();
}

Task<Result<std::vector<uint8_t>>> PacketMux::read(Queue& q, const Context& ctx) {
  // Keeps the mux, and with it the queue behind q, alive while the receive is pending.
  auto self = shared_from_this();
  if (done_.load()) {
    // Packets still queued may be taken first.
    std::optional<std::vector<uint8_t>> v;
    // Never waits: with two packets left after Close, two reads return them and the third gets
    // ErrClosed.
    q.try_receive([&](error_code ec, std::vector<uint8_t> b) {
      if (!ec) v = std::move(b);
    });
    if (v) co_return std::move(*v);
    co_return Fail(net::ErrClosed());
  }
  auto [ec, v] = co_await Await(ctx, [&](auto tok) { return q.async_receive(tok); });
  if (ec) {
    // The wait fails both when the context ends and when Close shuts the queue; the context's own
    // error is preferred if both hold.
    if (ctx.Done()) co_return Fail(*ctx.Err());
    co_return Fail(net::ErrClosed());
  }
  co_return std::move(v);
}

Task<Result<std::vector<uint8_t>>> PacketMux::ReadPacket(const Context& ctx) { return read(control_, ctx); }
// Both queues need a reader: once one is full, Run blocks and packets of the other kind stop
// arriving too.
Task<Result<std::vector<uint8_t>>> PacketMux::ReadDataPacket(const Context& ctx) { return read(data_, ctx); }

Task<Result<void>> PacketMux::WritePacket(const Context& ctx, std::span<const uint8_t> packet) {
  if (done_.load()) co_return Fail(net::ErrClosed());
  // The local copy keeps the link alive during the write even if the mux is released.
  auto link = link_;
  auto op = link->WritePacket(ctx, packet);
  co_return co_await std::move(op);
}

Result<void> PacketMux::Close() {
  // Only the first caller gets past this. The flag is set before the queues close, so reads that
  // start later take the draining path, and closing the queues wakes pending readers and a blocked
  // Run.
  if (done_.exchange(true)) return {};
  control_.close();
  data_.close();
  (void)link_->Close();
  return {};
}

}  // namespace vantorel::openvpn
