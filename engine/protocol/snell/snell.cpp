#include "protocol/snell/snell.h"

#include <cstring>
#include <mutex>
#include <optional>

#include "protocol/shadowsocks/shadowaead/chunk.h"
#include "protocol/shadowsocks/shadowaead/conn.h"
#include "protocol/snell/cipher.h"

namespace vantorel::snell {

// The error is allocated once and never destroyed, so the reference stays valid even while other
// statics are being torn down at exit.
const Error& ErrUDPVersion() {
  static const Error& e = *new Error(Error::New("unsupport UDP version"));
  return e;
}

// The bytes are 1, command, an empty client id, host length, host and the port high byte first, so
// an 11-byte host gives 17 bytes. The length has one byte to live in: 256 would be written as 0,
// hence the limit. Version 2 gets the reusable connect command whatever `reuse` says.
Result<std::vector<std::byte>> RequestHeader(std::string_view host, uint16_t port, int version, bool reuse) {
  if (host.size() > 255) return Fail(Errorf("snell host name longer than 255 bytes: %d", host.size()));
  std::vector<std::byte> h;
  h.reserve(6 + host.size());
  h.push_back(std::byte{1});
  h.push_back(std::byte(version == 2 || reuse ? kCommandConnectV2 : kCommandConnect));
  h.push_back(std::byte{0});
  h.push_back(std::byte(host.size()));
  for (char c : host) h.push_back(std::byte(c));
  h.push_back(std::byte(port >> 8));
  h.push_back(std::byte(port & 0xFF));
  return h;
}

Task<Result<void>> WriteHeaderWithReuse(net::Conn& c, std::string_view host, uint16_t port, int version, bool reuse) {
  auto h = RequestHeader(host, port, version, reuse);
  if (!h) co_return Fail(h.error());
  auto w = co_await c.Write(*h);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Task<Result<void>> WriteUDPHeader(net::Conn& c, int version) {
  // Refusing before the write leaves the stream untouched for the caller.
  if (version < 3) co_return Fail(ErrUDPVersion());
  std::byte h[3] = {std::byte{1}, std::byte{kCommandUDP}, std::byte{0}};
  auto w = co_await c.Write(h);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

net::ConnPtr StreamLayer(net::ConnPtr c, std::vector<std::byte> psk, int version) {
  if (version > 3) return std::make_shared<V4Conn>(std::move(c), std::move(psk));
  // A zero chunk ends one request, not the stream: a reused stream reads on after it.
  return std::make_shared<shadowsocks::shadowaead::Conn>(std::move(c), NewCipher(std::move(psk), version),
                                                         std::vector<std::byte>{}, true);
}

// Takes the server's status off the stream once per request; Read calls it first every time.
// Status 0 means ready, and 2 brings a code and a length-prefixed message: 02 65 0A "Remote EOF"
// becomes "server reported code: 101, message: Remote EOF".
Task<Result<void>> Snell::ReadReply() {
  if (reply_) co_return Result<void>{};
  auto b = co_await socks5::ReadByte(*conn_);
  if (!b) co_return Fail(b.error());
  // Set before the status is judged, so a later call cannot mistake the bytes that follow for
  // another status.
  reply_ = true;
  if (*b == std::byte{0}) co_return Result<void>{};
  if (*b != std::byte{2}) co_return Fail(Error::New("command not support"));
  std::byte cm[2];
  if (auto r = co_await socks5::ReadFull(*conn_, cm); !r) co_return Fail(r.error());
  std::string msg(uint8_t(cm[1]), '\0');
  if (auto r = co_await socks5::ReadFull(*conn_, std::as_writable_bytes(std::span(msg))); !r) co_return Fail(r.error());
  co_return Fail(Errorf("server reported code: %d, message: %s", int(uint8_t(cm[0])), msg));
}

Task<Result<size_t>> Snell::Read(std::span<std::byte> b) {
  if (ended_) co_return Fail(net::ErrEOF());
  if (auto r = co_await ReadReply(); !r) co_return Fail(r.error());
  auto r = co_await conn_->Read(b);
  if (!r && endAtEmptyChunk_ && r.error().Is(shadowsocks::shadowaead::ErrZeroChunk())) {
    ended_ = true;
    co_return Fail(net::ErrEOF());
  }
  co_return r;
}

Task<Result<size_t>> Snell::WritePacketFrame(std::span<const std::byte> b) {
  if (auto* v4 = dynamic_cast<V4Conn*>(conn_.get())) co_return co_await v4->WritePacketFrame(b);
  co_return co_await conn_->Write(b);
}

Task<Result<size_t>> WritePacket(Snell& w, const socks5::Addr& target, std::span<const std::byte> payload) {
  auto a = target.Bytes();
  // h is the expected header size, worked out before anything is built: 1 + 1 + 1 + 4 + 2 = 9 for
  // IPv4, 21 for IPv6, and name length + 4 for a domain, so 15 for an 11-byte name. The value
  // 16384 marks an address that cannot be used.
  size_t h = 16384;
  switch (target.Type()) {
    case 1: h = 9; break;
    case 4: h = 21; break;
    case 3: h = a.size() >= 2 ? uint8_t(a[1]) + 4 : 16384; break;
    default: break;
  }
  // This test must come first: it keeps the unsigned subtraction in the next check from wrapping.
  if (h >= kMaxPacket) co_return Fail(Error::New("snell UDP address too large"));
  if (payload.size() > kMaxPacket - h) co_return Fail(Error::New("snell UDP payload too large"));
  std::vector<std::byte> p;
  p.reserve(h + payload.size());
  p.push_back(std::byte{1});
  // Past its type byte, a SOCKS domain already starts with the length Snell wants, so it is copied
  // as it is. An IP needs a zero length and a family byte instead, and the numbers differ: SOCKS
  // type 4 is IPv6, while family 4 here is IPv4.
  if (target.Type() == 3) {
    p.insert(p.end(), a.begin() + 1, a.end());
  } else {
    p.push_back(std::byte{0});
    p.push_back(std::byte(target.Type() == 1 ? 4 : 6));
    p.insert(p.end(), a.begin() + 1, a.end());
  }
  // Catches an address whose bytes do not fit its type, before a malformed header reaches the
  // stream.
  if (p.size() != h) co_return Fail(Error::New("snell UDP address invalid"));
  p.insert(p.end(), payload.begin(), payload.end());
  auto r = co_await w.WritePacketFrame(p);
  if (!r) co_return Fail(r.error());
  co_return payload.size();
}

// Reads the response form: family, address, port, payload. An IPv4 packet needs at least 7 bytes,
// and exactly 7 means an empty payload. The returned span points into `p`, so that buffer must
// outlive it.
Result<std::pair<NetAddr, std::span<const std::byte>>> ParsePacket(std::span<const std::byte> p) {
  static const Error& insufficient = *new Error(Error::New("insufficient UDP length"));
  if (p.empty()) return Fail(insufficient);
  size_t alen;
  if (p[0] == std::byte{4}) {
    alen = 4;
  } else if (p[0] == std::byte{6}) {
    alen = 16;
  } else {
    return Fail(Error::New("ip version invalid"));
  }
  if (p.size() < 1 + alen + 2) return Fail(insufficient);
  // Rebuilds a SOCKS address so its converter can be used; 19 bytes hold the type, 16 address
  // bytes and the port.
  std::byte a[19] = {std::byte(alen == 4 ? 1 : 4)};
  std::memcpy(a + 1, p.data() + 1, alen + 2);
  NetAddr from = socks5::Addr({a, alen + 3}).ToNetAddr("udp");
  return std::pair{std::move(from), p.subspan(1 + alen + 2)};
}

// Relies on one read returning one whole datagram. A payload longer than `b` is cut to fit and the
// rest is dropped, as with a UDP socket.
Task<Result<std::pair<NetAddr, size_t>>> ReadPacket(net::Conn& r, std::span<std::byte> b) {
  std::vector<std::byte> buf(kMaxPacket + 1);
  auto n = co_await r.Read(buf);
  if (!n) co_return Fail(n.error());
  auto p = ParsePacket(std::span(buf).first(*n));
  if (!p) co_return Fail(p.error());
  size_t k = std::min(b.size(), p->second.size());
  std::memcpy(b.data(), p->second.data(), k);
  co_return std::pair{std::move(p->first), k};
}

namespace {

// Reads and writes have separate locks, so one of each can run at the same time. Two readers must
// not overlap, because the first read also consumes the status reply, and that can take several
// reads of its own.
class PacketConn final : public net::PacketConn {
 public:
  explicit PacketConn(SnellPtr s) : s_(std::move(s)) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    co_await rmu_.Lock();
    auto r = co_await snell::ReadPacket(*s_, b);
    rmu_.Unlock();
    if (!r) co_return Fail(r.error());
    co_return std::pair<size_t, NetAddr>{r->second, std::move(r->first)};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    auto a = socks5::ParseAddrToSocksAddr(to);
    co_await wmu_.Lock();
    auto r = co_await snell::WritePacket(*s_, a, b);
    wmu_.Unlock();
    co_return r;
  }
  Result<void> Close() override { return s_->Close(); }
  NetAddr LocalAddr() const override { return s_->LocalAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return s_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return s_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return s_->Executor(); }

 private:
  SnellPtr s_;
  net::AsyncMutex rmu_, wmu_;
};

}  // namespace

net::PacketConnPtr NewPacketConn(SnellPtr s) { return std::make_shared<PacketConn>(std::move(s)); }

// A stream taken from the pool for one request.
class PoolConn final : public net::ForwardConn<> {
 public:
  PoolConn(SnellPtr s, pool::Pool<SnellPtr> pool, std::vector<std::byte> header)
      : ForwardConn(s),
        s_(std::move(s)),
        pool_(std::move(pool)),
        end_(std::make_shared<endState>()),
        header_(std::move(header)) {}
  ~PoolConn() override { (void)Close(); }

  // The request header still held goes out with the first write (an empty one sends it alone).
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (header_.empty()) co_return co_await s_->Write(b);
    std::vector<std::byte> out = header_;
    out.insert(out.end(), b.begin(), b.end());
    auto w = co_await s_->Write(out);
    if (!w) co_return Fail(w.error());
    header_.clear();
    co_return b.size();
  }
  bool NeedHandshake() const override { return !header_.empty() || ForwardConn::NeedHandshake(); }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto r = co_await s_->Read(b);
    if (!r && r.error().Is(shadowsocks::shadowaead::ErrZeroChunk())) {
      answered_ = true;  // the server ended this request: the stream is in step for the next one
      co_return Fail(net::ErrEOF());
    }
    co_return r;
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

  // The end-of-request signal (an empty chunk or frame) goes out once, from a task of its own:
  // a half-close does not wait for it. Once it failed, every later call returns its error.
  Result<void> CloseWrite() override {
    {
      std::lock_guard lk(end_->mu);
      if (end_->started) {
        if (end_->err) return Fail(*end_->err);
        return {};
      }
      end_->started = true;
    }
    startEnd();
    return {};
  }

  // A reset closes the stream as a close does: it decides whether the stream may go back to the pool.
  Result<void> Abort() override { return Close(); }
  // A stream goes back to the pool only once its end signal is out: the next request on it must
  // not write while that signal is still being written (streams of versions 1 to 3 have no write
  // lock of their own). A failed end signal closes the stream instead.
  Result<void> Close() override {
    if (closed_) return {};
    closed_ = true;
    std::unique_lock lk(end_->mu);
    // Only a stream whose server answer was read to its end can carry the next request; any
    // other is closed, so no leftover is ever read as the next reply.
    if (!answered_) {
      end_->started = true;
      lk.unlock();
      return s_->Close();
    }
    end_->closing = true;
    if (!end_->started) {
      end_->started = true;
      lk.unlock();
      startEnd();
      return {};
    }
    if (!end_->done) return {};  // the end signal's task finishes the close
    if (end_->err) {
      Error e = *end_->err;
      lk.unlock();
      (void)s_->Close();
      return Fail(std::move(e));
    }
    lk.unlock();
    repool(s_, pool_);
    return {};
  }

 private:
  struct endState {
    std::mutex mu;
    bool started = false;  // the end signal was (or must no longer be) written
    bool done = false;     // its write has finished
    bool closing = false;  // Close came: when the write finishes, pool or close the stream
    std::optional<Error> err;
  };

  // Not under end_->mu: the task may run at once, on this thread. A header never written goes
  // first: the server reads the end signal as the end of that request.
  void startEnd() {
    asio::co_spawn(s_->Executor(), sendEnd(s_, pool_, end_, std::exchange(header_, {})), asio::detached);
  }

  static Task<> sendEnd(SnellPtr s, pool::Pool<SnellPtr> p, std::shared_ptr<endState> st,
                        std::vector<std::byte> header) {
    Result<size_t> w = size_t{0};
    if (!header.empty()) w = co_await s->Write(header);
    if (w) w = co_await s->Write({});
    bool closing = false;
    {
      std::lock_guard lk(st->mu);
      st->done = true;
      if (!w) st->err = w.error();
      closing = st->closing;
    }
    if (!closing) co_return;  // Close does the rest when it comes
    if (!w) {
      (void)s->Close();
      co_return;
    }
    repool(s, p);
  }
  static void repool(SnellPtr s, pool::Pool<SnellPtr>& p) {
    (void)s->SetReadDeadline(net::kNoDeadline);
    s->ResetReply();
    p.Put(std::move(s));
  }

  SnellPtr s_;
  pool::Pool<SnellPtr> pool_;
  std::shared_ptr<endState> end_;
  std::vector<std::byte> header_;
  bool answered_ = false, closed_ = false;
};

Pool::Pool(Factory f, std::function<Clock::time_point()> now)
    : pool_(std::move(f), pool::WithAge(15000), pool::WithSize(10),
            pool::WithEvict([](SnellPtr s) { (void)s->Close(); }), [now](auto& c) { c.now = now; }) {}

Task<Result<net::ConnPtr>> Pool::GetContext(Context ctx, std::vector<std::byte> header) {
  auto s = co_await pool_.GetContext(std::move(ctx));
  if (!s) co_return Fail(s.error());
  // A stream last used on another context moves to this one: left there, each of its reads and
  // writes would hop to that context's thread and back.
  if (const auto& sock = (*s)->Socket()) {
    auto ex = co_await asio::this_coro::executor;
    if (sock->Executor() != ex && net::IoContextOf(ex)) {
      if (auto m = co_await sock->MoveTo(ex); !m) {
        (void)(*s)->Close();
        co_return Fail(m.error());
      }
    }
  }
  co_return net::ConnPtr(std::make_shared<PoolConn>(std::move(*s), pool_, std::move(header)));
}

SnellPtr ServerStreamConn(net::ConnPtr c, std::vector<std::byte> psk, int version) {
  return std::make_shared<Snell>(StreamLayer(std::move(c), std::move(psk), version), true);
}

// After the leading 1, a non-zero length announces a name and a zero one an IP family. An 11-byte
// name fills offsets 2 to 12, the port 13 and 14, and the payload starts at 15. As in ParsePacket,
// the payload is a view into `p`.
Result<UDPRequest> ParseUDPRequest(std::span<const std::byte> p) {
  if (p.size() < 2 || p[0] != std::byte{1}) return Fail(Error::New("snell invalid UDP request"));
  UDPRequest r;
  size_t n = uint8_t(p[1]);
  if (n > 0) {
    if (p.size() <= n + 4) return Fail(Error::New("snell invalid UDP domain request"));
    r.host.assign(reinterpret_cast<const char*>(p.data() + 2), n);
    r.port = uint16_t((uint8_t(p[2 + n]) << 8) | uint8_t(p[3 + n]));
    r.payload = p.subspan(n + 4);
    return r;
  }
  if (p.size() < 3) return Fail(Error::New("snell invalid UDP IP request"));
  size_t alen;
  if (p[2] == std::byte{4}) {
    if (p.size() < 9) return Fail(Error::New("snell invalid UDP IPv4 request"));
    alen = 4;
  } else if (p[2] == std::byte{6}) {
    if (p.size() < 21) return Fail(Error::New("snell invalid UDP IPv6 request"));
    alen = 16;
  } else {
    return Fail(Error::New("snell invalid UDP address type"));
  }
  // The address starts at offset 3 here, one past the family byte, so an IPv4 payload begins at 9
  // and an IPv6 one at 21.
  std::byte a[19] = {std::byte(alen == 4 ? 1 : 4)};
  std::memcpy(a + 1, p.data() + 3, alen + 2);
  socks5::Addr addr({a, alen + 3});
  r.ip = addr.IP();
  r.port = addr.Port();
  r.payload = p.subspan(3 + alen + 2);
  return r;
}

// Writes the form ParsePacket reads. That form has no place for a name, so a source that is not an
// IP is refused. The result counts payload bytes alone, without the address in front.
Task<Result<size_t>> WritePacketResponse(net::Conn& w, const NetAddr& source, std::span<const std::byte> payload) {
  auto a = socks5::ParseAddrToSocksAddr(source);
  if (a.Type() != 1 && a.Type() != 4) co_return Fail(Error::New("snell UDP response address invalid"));
  std::vector<std::byte> p;
  p.push_back(std::byte(a.Type() == 1 ? 4 : 6));
  p.insert(p.end(), a.Bytes().begin() + 1, a.Bytes().end());
  p.insert(p.end(), payload.begin(), payload.end());
  Result<size_t> r;
  if (auto* s = dynamic_cast<Snell*>(&w)) {
    r = co_await s->WritePacketFrame(p);
  } else {
    r = co_await w.Write(p);
  }
  if (!r) co_return Fail(r.error());
  co_return payload.size();
}

}  // namespace vantorel::snell
