#include "protocol/openvpn/link.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/net/udp_conn.h"
#include "common/net/waiters.h"
#include "common/net/wrappers.h"
#include "protocol/openvpn/packet.h"

namespace vantorel::openvpn {

namespace {

// Applies the context's deadline to the socket, remembering the last one set per direction.
class deadlines {
 public:
  Result<void> apply(net::Conn& c, const Context& ctx, bool read) {
    auto d = ctx.Deadline().value_or(net::kNoDeadline);
    std::lock_guard lk(mu_);
    auto& last = read ? read_ : write_;
    if (last == d) return {};
    auto r = read ? c.SetReadDeadline(d) : c.SetWriteDeadline(d);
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

// The system socket under a connection (through the wrappers of a plain UDP one); -1 if none.
int socketOf(net::Conn* c) {
  for (; c; c = c->Upstream()) {
    if (int fd = c->NativeHandle(); fd >= 0) return fd;
    if (auto* b = dynamic_cast<net::BindPacketConn*>(c)) return b->Inner()->NativeHandle();
  }
  return -1;
}

class datagramPacketIO final : public PacketIO {
 public:
  explicit datagramPacketIO(net::ConnPtr c) : c_(std::move(c)) {
    // A server's burst (a TCP window through the tunnel) outruns the system's default receive
    // buffer, and each datagram dropped there costs the inner TCP a retransmission and its rate.
    // Privileged processes get the large buffers, others the most the system allows.
    if (int fd = socketOf(c_.get()); fd >= 0) {
      constexpr int kSize = 7 << 20;
      for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}})
        if (::setsockopt(fd, SOL_SOCKET, force, &kSize, sizeof kSize) != 0)
          (void)::setsockopt(fd, SOL_SOCKET, plain, &kSize, sizeof kSize);
    }
  }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  asio::any_io_executor Executor() const override { return c_->Executor(); }
  Task<Result<std::vector<uint8_t>>> ReadPacket(const Context& ctx) override {
    if (auto r = d_.apply(*c_, ctx, true); !r) co_return Fail(r.error());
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
  Task<Result<size_t>> ReadPacketBatch(const Context& ctx, std::span<const std::span<uint8_t>> bufs,
                                       std::span<size_t> sizes) override {
    size_t want = std::min({bufs.size(), sizes.size(), kMaxBatch});
    if (want == 0) co_return Fail(Error::New("short buffer"));
    if (auto r = d_.apply(*c_, ctx, true); !r) co_return Fail(r.error());
    size_t n = 0;
    while (n == 0) {
      auto op = c_->Read(std::as_writable_bytes(bufs[0]));
      auto got = co_await std::move(op);
      if (!got) co_return Fail(mapErr(ctx, got.error()));
      sizes[0] = *got;
      n = *got > 0 ? 1 : 0;  // an empty datagram is no packet
    }
    net::UdpConn* u = want > 1 ? plainUdp() : nullptr;
    if (!u) co_return n;
    // What else already waits in the socket, without waiting for more.
    std::array<mmsghdr, kMaxBatch> msgs{};
    std::array<iovec, kMaxBatch> iov{};
    size_t more = want - 1;
    for (size_t i = 0; i < more; ++i) {
      iov[i] = {bufs[i + 1].data(), bufs[i + 1].size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got = ::recvmmsg(u->NativeHandle(), msgs.data(), static_cast<unsigned>(more), MSG_DONTWAIT, nullptr);
    for (int i = 0; i < got; ++i) {
      // Longer than its buffer (dropped, as a read into too small a buffer is) or empty.
      if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) || msgs[i].msg_len == 0) continue;
      if (n != static_cast<size_t>(i) + 1) std::memmove(bufs[n].data(), bufs[i + 1].data(), msgs[i].msg_len);
      sizes[n++] = msgs[i].msg_len;
    }
    co_return n;
  }
  Task<Result<void>> WritePacketBatch(const Context& ctx, std::span<const std::span<const uint8_t>> packets) override {
    size_t done = 0;
    if (net::UdpConn* u = packets.size() > 1 ? udpOf() : nullptr) {
      if (auto r = d_.apply(*c_, ctx, false); !r) co_return Fail(r.error());
      std::vector<net::UdpConn::OutDatagram> batch;
      batch.reserve(packets.size());
      for (auto& p : packets) batch.push_back({std::as_bytes(p)});
      // What does not go at once goes out one by one below, which waits for room or reports.
      done = u->TrySendBatch(batch);
    }
    for (; done < packets.size(); ++done) {
      auto w = WritePacket(ctx, packets[done]);
      if (auto r = co_await std::move(w); !r) co_return r;
    }
    co_return Result<void>{};
  }
  bool TrySendPacket(std::span<const uint8_t> packet) override {
    auto* u = udpOf();
    if (!u) return false;
    auto r = u->TrySend(std::as_bytes(packet));
    return r && *r;
  }

 private:
  static constexpr size_t kMaxBatch = 64;  // datagrams per system call
  // The system socket when the connection is a plain UDP socket; else null.
  net::UdpConn* udpOf() const {
    auto* b = dynamic_cast<net::BindPacketConn*>(c_.get());
    return dynamic_cast<net::UdpConn*>(b ? b->Inner() : dynamic_cast<net::PacketConn*>(c_.get()));
  }
  // The same when this thread is its executor's (so it may be read and written directly).
  net::UdpConn* plainUdp() const {
    auto* u = udpOf();
    if (!u || u->NativeHandle() < 0 || !net::InThread(u->Executor())) return nullptr;
    return u;
  }
  net::ConnPtr c_;
  deadlines d_;
};

class streamPacketIO final : public PacketIO {
 public:
  explicit streamPacketIO(net::ConnPtr c) : c_(std::move(c)), rbuf_(kReadBuffer) {}
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  asio::any_io_executor Executor() const override { return c_->Executor(); }
  Task<Result<std::vector<uint8_t>>> ReadPacket(const Context& ctx) override {
    auto f = nextFrame(ctx);
    auto r = co_await std::move(f);
    if (!r) co_return Fail(r.error());
    std::vector<uint8_t> b(rbuf_.begin() + static_cast<ptrdiff_t>(*r), rbuf_.begin() + static_cast<ptrdiff_t>(rpos_));
    co_return b;
  }
  // The frames already whole in the read buffer after the first (the stream is read in large
  // pieces, so one read usually brings many).
  Task<Result<size_t>> ReadPacketBatch(const Context& ctx, std::span<const std::span<uint8_t>> bufs,
                                       std::span<size_t> sizes) override {
    size_t want = std::min(bufs.size(), sizes.size());
    if (want == 0) co_return Fail(Error::New("short buffer"));
    size_t n = 0;
    while (n == 0) {
      auto f = nextFrame(ctx);
      auto r = co_await std::move(f);
      if (!r) co_return Fail(r.error());
      n = take(*r, bufs[0], sizes[0]);
    }
    while (n < want) {
      auto at = wholeFrame();
      if (!at) break;
      n += take(*at, bufs[n], sizes[n]);
    }
    co_return n;
  }
  Task<Result<void>> WritePacket(const Context& ctx, std::span<const uint8_t> p) override {
    std::span<const uint8_t> one[1] = {p};
    auto w = WritePacketBatch(ctx, one);
    co_return co_await std::move(w);
  }
  // Every frame of the batch in one write.
  Task<Result<void>> WritePacketBatch(const Context& ctx, std::span<const std::span<const uint8_t>> packets) override {
    for (auto& p : packets)
      if (p.size() > 65535) co_return Fail(Errorf("openvpn tcp packet too large: %d", static_cast<int>(p.size())));
    if (auto r = d_.apply(*c_, ctx, false); !r) co_return Fail(r.error());
    // Two frames must never interleave on the stream.
    co_await wmu_.Lock();
    wbuf_.clear();
    for (auto& p : packets) {
      wbuf_.push_back(static_cast<uint8_t>(p.size() >> 8));
      wbuf_.push_back(static_cast<uint8_t>(p.size()));
      wbuf_.insert(wbuf_.end(), p.begin(), p.end());
    }
    auto op = c_->Write(std::as_bytes(std::span(wbuf_)));
    auto n = co_await std::move(op);
    if (wbuf_.capacity() > kReadBuffer) std::vector<uint8_t>().swap(wbuf_);  // no large buffer kept
    wmu_.Unlock();
    if (!n) co_return Fail(mapErr(ctx, n.error()));
    co_return Result<void>{};
  }

 private:
  // Room for the largest frame and the next read's bytes behind it.
  static constexpr size_t kReadBuffer = 2 * (65535 + 2);
  // Copies the frame at `at` (ending at rpos_) into b: 1, or 0 when it is longer than b (dropped).
  size_t take(size_t at, std::span<uint8_t> b, size_t& size) const {
    size_t len = rpos_ - at;
    if (len > b.size()) return 0;
    std::memcpy(b.data(), rbuf_.data() + at, len);
    size = len;
    return 1;
  }
  // The payload offset of the next frame when it is whole in the buffer (consumed then), else none.
  // "empty openvpn tcp packet" is reported by nextFrame.
  std::optional<size_t> wholeFrame() {
    if (rend_ - rpos_ < 2) return std::nullopt;
    size_t len = size_t(rbuf_[rpos_]) << 8 | rbuf_[rpos_ + 1];
    if (len == 0 || rend_ - rpos_ - 2 < len) return std::nullopt;
    size_t at = rpos_ + 2;
    rpos_ = at + len;
    return at;
  }
  // Reads until the next frame is whole: its payload offset (valid until the next read).
  Task<Result<size_t>> nextFrame(const Context& ctx) {
    if (auto r = d_.apply(*c_, ctx, true); !r) co_return Fail(r.error());
    for (;;) {
      if (rend_ - rpos_ >= 2 && rbuf_[rpos_] == 0 && rbuf_[rpos_ + 1] == 0)
        co_return Fail(Error::New("empty openvpn tcp packet"));
      if (auto at = wholeFrame()) co_return *at;
      // Too little: the rest is moved to the front when a whole frame might not fit behind it.
      if (rpos_ > 0 && rbuf_.size() - rpos_ < 65535 + 2) {
        std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
        rend_ -= rpos_;
        rpos_ = 0;
      }
      auto op = c_->Read(std::as_writable_bytes(std::span(rbuf_).subspan(rend_)));
      auto n = co_await std::move(op);
      if (!n) co_return Fail(mapErr(ctx, n.error()));
      rend_ += *n;
    }
  }
  net::ConnPtr c_;
  deadlines d_;
  net::AsyncMutex wmu_;
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0, rend_ = 0;  // unread bytes: [rpos_, rend_)
  std::vector<uint8_t> wbuf_;
};

}  // namespace

Task<Result<size_t>> PacketIO::ReadPacketBatch(const Context& ctx, std::span<const std::span<uint8_t>> bufs,
                                               std::span<size_t> sizes) {
  if (bufs.empty() || sizes.empty()) co_return Fail(Error::New("short buffer"));
  for (;;) {
    auto op = ReadPacket(ctx);
    auto p = co_await std::move(op);
    if (!p) co_return Fail(p.error());
    if (p->empty() || p->size() > bufs[0].size()) continue;
    std::memcpy(bufs[0].data(), p->data(), p->size());
    sizes[0] = p->size();
    co_return size_t{1};
  }
}

Task<Result<void>> PacketIO::WritePacketBatch(const Context& ctx, std::span<const std::span<const uint8_t>> packets) {
  for (auto& p : packets) {
    auto w = WritePacket(ctx, p);
    if (auto r = co_await std::move(w); !r) co_return r;
  }
  co_return Result<void>{};
}

PacketIOPtr NewDatagramPacketIO(net::ConnPtr conn) { return std::make_shared<datagramPacketIO>(std::move(conn)); }
PacketIOPtr NewStreamPacketIO(net::ConnPtr conn) { return std::make_shared<streamPacketIO>(std::move(conn)); }

PacketMux::PacketMux(PacketIOPtr link, size_t c, size_t d)
    : link_(std::move(link)), control_(link_->Executor(), c), data_(link_->Executor(), d) {}

PacketMux::~PacketMux() { (void)Close(); }

std::shared_ptr<PacketMux> PacketMux::New(PacketIOPtr link, size_t controlQueue, size_t dataQueue) {
  return std::shared_ptr<PacketMux>(new PacketMux(std::move(link), controlQueue, dataQueue));
}

Task<void> PacketMux::Run(std::shared_ptr<PacketMux> self, Context ctx) {
  // The first buffer takes a packet of any size, the others one of any tunnel MTU in use (jumbo
  // ones included; a longer packet is dropped there, as a datagram too long for its buffer is).
  constexpr size_t kBatch = 64, kFirst = 65536, kOther = 16384;
  std::vector<uint8_t> storage(kFirst + (kBatch - 1) * kOther);
  std::array<std::span<uint8_t>, kBatch> bufs;
  bufs[0] = {storage.data(), kFirst};
  for (size_t i = 1; i < kBatch; ++i) bufs[i] = {storage.data() + kFirst + (i - 1) * kOther, kOther};
  std::array<size_t, kBatch> sizes{};
  std::vector<std::span<const uint8_t>> data;
  data.reserve(kBatch);
  auto flush = [&] {
    if (!data.empty() && self->sink_) self->sink_(data);
    data.clear();
  };
  while (!ctx.Done() && !self->done_.load()) {
    auto op = self->link_->ReadPacketBatch(ctx, bufs, sizes);
    auto n = co_await std::move(op);
    if (!n) break;
    bool failed = false;
    for (size_t i = 0; i < *n && !failed; ++i) {
      std::span<const uint8_t> p(bufs[i].data(), sizes[i]);
      if (p.empty()) continue;
      bool control = IsControlHead(p[0]);
      if (!control && self->sink_) {
        data.push_back(p);
        continue;
      }
      flush();  // in their order with the packet queued now
      Queue& q = control ? self->control_ : self->data_;
      // A full queue holds up every later packet: the reader waits for room.
      auto [ec] = co_await Await(
          ctx, [&](auto tok) { return q.async_send(error_code{}, std::vector<uint8_t>(p.begin(), p.end()), tok); });
      failed = static_cast<bool>(ec);
    }
    if (failed) break;
    flush();
    // A socket that keeps having datagrams would keep this loop from ever suspending: the tasks
    // of the same thread (the pump that sends the stack's acknowledgements, the relays that empty
    // the stack's sockets) get their turn after each batch.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  (void)self->Close();
}

std::optional<std::vector<uint8_t>> PacketMux::TryReadDataPacket() {
  std::optional<std::vector<uint8_t>> v;
  data_.try_receive([&](error_code ec, std::vector<uint8_t> b) {
    if (!ec) v = std::move(b);
  });
  return v;
}

Task<Result<std::vector<uint8_t>>> PacketMux::read(Queue& q, const Context& ctx) {
  auto self = shared_from_this();
  if (done_.load()) {
    // Packets still queued may be taken first.
    std::optional<std::vector<uint8_t>> v;
    q.try_receive([&](error_code ec, std::vector<uint8_t> b) {
      if (!ec) v = std::move(b);
    });
    if (v) co_return std::move(*v);
    co_return Fail(net::ErrClosed());
  }
  auto [ec, v] = co_await Await(ctx, [&](auto tok) { return q.async_receive(tok); });
  if (ec) {
    if (ctx.Done()) co_return Fail(*ctx.Err());
    co_return Fail(net::ErrClosed());
  }
  co_return std::move(v);
}

Task<Result<std::vector<uint8_t>>> PacketMux::ReadPacket(const Context& ctx) { return read(control_, ctx); }
Task<Result<std::vector<uint8_t>>> PacketMux::ReadDataPacket(const Context& ctx) { return read(data_, ctx); }

Task<Result<void>> PacketMux::WritePacket(const Context& ctx, std::span<const uint8_t> packet) {
  if (done_.load()) co_return Fail(net::ErrClosed());
  auto link = link_;
  auto op = link->WritePacket(ctx, packet);
  co_return co_await std::move(op);
}

Task<Result<void>> PacketMux::WritePacketBatch(const Context& ctx, std::span<const std::span<const uint8_t>> packets) {
  if (done_.load()) co_return Fail(net::ErrClosed());
  auto link = link_;
  auto op = link->WritePacketBatch(ctx, packets);
  co_return co_await std::move(op);
}

Result<void> PacketMux::Close() {
  if (done_.exchange(true)) return {};
  control_.close();
  data_.close();
  (void)link_->Close();
  return {};
}

}  // namespace vantorel::openvpn
