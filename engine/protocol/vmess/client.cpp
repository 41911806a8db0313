#include "protocol/vmess/client.h"

#include <algorithm>
#include <cstring>

#include "common/log/log.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "ntp/clock.h"
#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/vmess/user.h"

namespace vantorel::vmess {

namespace crypto = shadowsocks::crypto;

namespace {
// The payload of one downstream write (its chunks' framing comes on top).
constexpr size_t kWriteBatch = 32768;

// A connection with nothing more to read for now: the body reader given it opens only the chunks
// it already holds, and stays where it was otherwise (a deadline's failure is not final).
class NothingMoreNow final : public net::Conn {
 public:
  explicit NothingMoreNow(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  // The deadline error matters: BodyReader remembers other failures apart from EOF as final, and
  // an EOF would look like the end of the stream.
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(net::ErrDeadlineExceeded()); }
  Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(net::ErrNotSupported()); }
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
};
}  // namespace

class WriteLock {
 public:
  explicit WriteLock(asio::any_io_executor ex) : ch_(std::move(ex), 1) { ch_.TrySend(true); }
  Task<bool> Lock() {
    // Uncontended (the common case) the token is taken at once: awaiting the channel would post
    // its completion and cost the writer a round through the executor's queue on every write.
    if (ch_.TryReceive()) co_return true;
    auto v = co_await ch_.Receive();
    co_return v.has_value();
  }
  void Unlock() { ch_.TrySend(true); }
  void Close() { ch_.Close(); }

 private:
  Channel<bool> ch_;
};

Result<std::shared_ptr<const VmessClient>> VmessClient::New(std::string_view uuid, std::string_view security,
                                                            int alterId, ClientOptions options) {
  // An unknown security name fails here, before any key is derived.
  auto sec = ParseSecurity(security);
  if (!sec) return Fail(sec.error());
  // Still built because servers still speak them; said once per outbound (one client each).
  if (alterId > 0) log::Warnln("[VMess] alterId %d: the legacy request header has no replay protection", alterId);
  if (*sec == Security::Aes128Cfb || *sec == Security::None) {
    log::Warnln("[VMess] security %s: the body has no integrity protection", security);
  }
  std::shared_ptr<VmessClient> c(new VmessClient());
  auto id = UserId(uuid);
  c->cmdKey_ = CmdKey(id);
  c->alterId_ = alterId;
  // The extra key is needed only for legacy headers, which OpenRequest selects by the same alterId
  // test.
  if (alterId > 0) c->alterKey_ = AlterKey(id);
  c->security_ = *sec;
  c->globalPadding_ = options.globalPadding;
  c->authLen_ = options.authenticatedLength;
  // Clock and random source can be replaced through the options; otherwise they are the
  // NTP-adjusted clock and the crypto library's random bytes.
  c->now_ = options.now ? std::move(options.now) : ClockFunc(ntp::Now);
  c->random_ = options.random ? std::move(options.random) : RandomFunc(crypto::RandomBytes);
  return std::shared_ptr<const VmessClient>(std::move(c));
}

// Global padding and the authenticated length apply to the AEAD kinds only; the other kinds ignore
// both settings.
uint8_t VmessClient::OptionFor(Command cmd) const {
  switch (security_) {
    case Security::Aes128Cfb: return kOptChunkStream;
    case Security::Aes128Gcm:
    case Security::ChaCha20Poly1305:
      return kOptChunkStream | kOptChunkMasking | (globalPadding_ ? kOptGlobalPadding : 0) |
             (authLen_ ? kOptAuthenticatedLength : 0);
    // UDP needs chunks to keep datagram boundaries, while a bare TCP body can run as a plain
    // stream that ends with the connection.
    case Security::None: return cmd == Command::Udp ? kOptChunkStream : 0;
  }
  return 0;
}

Task<Result<net::ConnPtr>> VmessClient::OpenTcpRequest(net::ConnPtr conn, NetAddr dest, bool early) const {
  auto r = co_await OpenRequest(std::move(conn), Command::Tcp, std::move(dest), early);
  if (!r) co_return Fail(r.error());
  co_return net::ConnPtr(std::move(*r));
}

Task<Result<std::shared_ptr<RequestConn>>> VmessClient::OpenRequest(net::ConnPtr conn, Command cmd, NetAddr dest,
                                                                    bool early, size_t readLimit) const {
  using Out = Result<std::shared_ptr<RequestConn>>;
  // Everything the request needs is built before the first suspension: the client is only read.
  RequestParams p;
  random_(p.key);
  random_(p.iv);
  std::byte b;
  random_({&b, 1});
  p.check = std::to_integer<uint8_t>(b);
  random_({&b, 1});
  p.padding.resize(std::to_integer<size_t>(b) % 16);
  random_(p.padding);
  p.option = OptionFor(cmd);
  p.security = security_;
  p.command = cmd;
  p.dest = std::move(dest);
  auto plain = PlainHeader(p);
  if (!plain) co_return Out(Fail(plain.error()));
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();

  RequestConn::Setup s;
  s.legacy = alterId_ > 0;
  if (s.legacy) {
    s.header = SealLegacyHeader(cmdKey_, alterKey_, *plain, now);
  } else {
    std::byte rand[4], nonce[8];
    random_(rand);
    random_(nonce);
    s.header = SealAeadHeader(cmdKey_, *plain, AuthId(cmdKey_, now, rand), nonce);
  }
  s.early = early;
  s.check = p.check;
  s.request = BodyKeys{p.security, p.option, p.key, p.iv, p.key, p.iv};
  s.response = ResponseKeysFor(p.key, p.iv, s.legacy);
  s.readLimit = readLimit;
  auto rc = RequestConn::New(conn, std::move(s), random_);
  if (!rc) co_return Out(Fail(rc.error()));
  if (!early) {
    // The immediate form: the header alone, now; its failure is the open's.
    auto w = co_await (*rc)->WritePayload({});
    if (!w) co_return Out(Fail(w.error()));
  }
  co_return std::move(*rc);
}

Result<std::shared_ptr<RequestConn>> RequestConn::New(net::ConnPtr conn, Setup s, RandomFunc fill) {
  // The sealer reads s.request and takes s.cfb before the rest of s is moved into the connection.
  auto sealer = ChunkSealer::New(s.request, std::move(fill), std::move(s.cfb));
  if (!sealer) return Fail(sealer.error());
  return std::shared_ptr<RequestConn>(new RequestConn(std::move(conn), std::move(s), std::move(*sealer)));
}

// A reader supplied in the setup is taken over with whatever it has buffered, so bytes already
// read are not lost; otherwise a new one is made with the read limit.
RequestConn::RequestConn(net::ConnPtr conn, Setup s, ChunkSealer sealer)
    : ForwardConn(std::move(conn)),
      s_(std::move(s)),
      headerPending_(true),
      sealer_(std::move(sealer)),
      reader_(s_.reader ? std::move(*s_.reader) : BodyReader(s_.readLimit)),
      lock_(std::make_unique<WriteLock>(conn_->Executor())) {
  s_.reader.reset();
}

RequestConn::~RequestConn() = default;

// Closing the lock first makes writers that fail to get the token return a closed error instead of
// sealing more data.
Result<void> RequestConn::Close() {
  lock_->Close();
  return conn_->Close();
}

Result<void> RequestConn::Abort() {
  lock_->Close();
  return conn_->Abort();
}

Result<void> RequestConn::CloseWrite() {
  if (!sealer_.Framed()) return conn_->CloseWrite();  // an unframed body ends with the stream
  if (ended_) return {};
  ended_ = true;
  Spawn(conn_->Executor(), [self = shared_from_this()]() -> Task<> {
    if (auto l = co_await self->lock(); !l) co_return;
    auto out =
        buf::Buffer::WithHeadroom(self->conn_->FrontHeadroom(), self->conn_->FrontHeadroom() + self->FrontHeadroom() +
                                                                    self->sealer_.Rear() + self->conn_->RearHeadroom());
    if (self->headerPending_) {
      std::memcpy(out.Free().data(), self->s_.header.data(), self->s_.header.size());
      out.Extend(self->s_.header.size());
    }
    out.Extend(self->sealer_.Seal(out.Free().data(), 0));
    auto w = co_await self->conn_->WriteBuffer(std::move(out));
    if (w) {
      self->headerPending_ = false;
      (void)self->conn_->CloseWrite();
    }
    self->unlock();
  });
  return {};
}

// Shrinks once the header has been sent, so a value read earlier can be too large but not too
// small on this account.
size_t RequestConn::FrontHeadroom() const {
  return sealer_.Front() + (headerPending_ ? s_.header.size() : 0) + conn_->FrontHeadroom();
}

size_t RequestConn::RearHeadroom() const { return sealer_.Rear() + conn_->RearHeadroom(); }

Task<Result<void>> RequestConn::lock() {
  bool ok = co_await lock_->Lock();
  if (!ok) co_return Fail(net::ErrClosed());
  co_return Result<void>{};
}

void RequestConn::unlock() { lock_->Unlock(); }

Task<Result<void>> RequestConn::WritePayload(std::span<const std::byte> b) {
  if (auto l = co_await lock(); !l) co_return l;
  auto r = co_await writeLocked(b);
  unlock();
  co_return r;
}

Task<Result<void>> RequestConn::writeLocked(std::span<const std::byte> b) {
  size_t up = conn_->FrontHeadroom(), upRear = conn_->RearHeadroom();
  size_t max = sealer_.MaxPayload();
  // An empty write sends only a pending header: an empty chunk would end the body.
  while (headerPending_ || !b.empty()) {
    size_t hdr = headerPending_ ? s_.header.size() : 0;
    // Chunks for this write, at least one, while they fit the batch.
    size_t total = hdr, take = 0;
    std::span<const std::byte> rest = b;
    // A relay's 32 KiB read leaves in one write.
    do {
      if (rest.empty()) break;
      size_t n = std::min({rest.size(), max, kWriteBatch});
      if (take > 0 && take + n > kWriteBatch) break;
      total += sealer_.Front() + n + sealer_.Rear();
      take += n;
      rest = rest.subspan(n);
    } while (take < kWriteBatch);
    auto out = buf::Buffer::WithHeadroom(up, up + total + upRear);
    if (hdr > 0) {
      std::memcpy(out.Free().data(), s_.header.data(), hdr);
      out.Extend(hdr);
    }
    auto piece = b.first(take);
    while (!piece.empty()) {
      size_t n = std::min(piece.size(), max);
      std::byte* chunk = out.Free().data();
      std::memcpy(chunk + sealer_.Front(), piece.data(), n);
      out.Extend(sealer_.Seal(chunk, n));
      piece = piece.subspan(n);
    }
    auto r = co_await conn_->WriteBuffer(std::move(out));
    if (!r && headerPending_ && s_.server) co_return Fail(Errorf("write response: %w", r.error()));
    if (!r) co_return r;
    if (headerPending_) {
      headerPending_ = false;
      s_.header = {};
    }
    b = b.subspan(take);
  }
  co_return Result<void>{};
}

Task<Result<size_t>> RequestConn::Write(std::span<const std::byte> b) {
  auto r = co_await WritePayload(b);
  if (!r) co_return Fail(r.error());
  co_return b.size();
}

Task<Result<void>> RequestConn::WriteBuffer(buf::Buffer b) {
  // Measured before the lock is held. Another writer may send the header meanwhile, but that only
  // lowers the need, so the check still holds afterwards.
  size_t front = sealer_.Front() + (headerPending_ ? s_.header.size() : 0) + conn_->FrontHeadroom();
  size_t rear = sealer_.Rear() + conn_->RearHeadroom();
  // An empty buffer, too little room or a payload beyond one chunk goes through the copying path.
  // b lives in this coroutine's frame, so its bytes stay valid while that path runs.
  if (b.Empty() || b.Start() < front || b.FreeLen() < rear || b.Len() > sealer_.MaxPayload()) {
    co_return co_await WritePayload(b.Bytes());
  }
  if (auto l = co_await lock(); !l) co_return l;
  // Seal in place: the chunk starts Front() bytes before the payload, the header before it.
  size_t start = b.Start() - sealer_.Front();
  size_t n = sealer_.Seal(b.Raw() + start, b.Len());
  b.Resize(start, start + n);
  // Read again under the lock, since the header may have gone out while this writer waited.
  bool header = headerPending_;
  if (header) std::memcpy(b.ExtendHeader(s_.header.size()).data(), s_.header.data(), s_.header.size());
  auto r = co_await conn_->WriteBuffer(std::move(b));
  if (r && header) {
    headerPending_ = false;
    s_.header = {};
  }
  if (!r && header && s_.server) r = Fail(Errorf("write response: %w", r.error()));
  unlock();
  co_return r;
}

namespace {
// A server that refuses a request (an unknown id, a clock too far off) or cannot reach its
// destination closes the connection without a response: a failure to tell, not a stream's end.
Result<void> headerRead(Result<void> r) {
  if (!r && r.error().Is(net::ErrEOF())) {
    return Fail(Error::New(
        "vmess: the server closed the connection without a response (it refused the request, or could not reach "
        "the destination)"));
  }
  return r;
}
}  // namespace

Task<Result<void>> RequestConn::readResponse() {
  // Resumable: a read cut short by a deadline returns here with what was read kept in the reader.
  const auto& k = s_.response;
  if (s_.legacy) {
    if (!responseStream_) {
      auto ks = crypto::NewKeystream(crypto::StreamKind::AesCfb, k.key, k.iv, true);
      if (!ks) co_return Fail(ks.error());
      reader_.SetKeystream(std::move(*ks));
      responseStream_ = true;
    }
    if (auto r = headerRead(co_await reader_.Need(*conn_, 4)); !r) co_return r;
    auto h = reader_.Buffered();
    if (std::to_integer<uint8_t>(h[0]) != s_.check) co_return Fail(ErrBadResponseHeader());
    size_t n = 4 + std::to_integer<size_t>(h[3]);
    if (auto r = headerRead(co_await reader_.Need(*conn_, n)); !r) co_return r;
    reader_.Consume(n);
  } else {
    if (!responseLength_) {
      if (auto r = headerRead(co_await reader_.Need(*conn_, 18)); !r) co_return r;
      auto n = OpenAeadResponseLength(k, reader_.Buffered().first<18>());
      if (!n) co_return Fail(n.error());
      reader_.Consume(18);
      responseLength_ = size_t(*n) + 16;
    }
    if (auto r = headerRead(co_await reader_.Need(*conn_, *responseLength_)); !r) co_return r;
    if (auto o = OpenAeadResponseHeader(k, reader_.Buffered().first(*responseLength_)); !o) co_return o;
    reader_.Consume(*responseLength_);
  }
  BodyKeys body = s_.request;
  body.key = k.key;
  body.iv = k.iv;
  co_return reader_.Start(body, s_.legacy);
}

Task<Result<std::span<std::byte>>> RequestConn::NextPayload() {
  if (responseErr_) co_return Fail(*responseErr_);
  if (!reader_.Started()) {
    if (auto r = co_await readResponse(); !r) {
      // A deadline leaves the header resumable, while any other failure, EOF included, is kept and
      // returned by every later call.
      if (!r.error().Is(net::ErrDeadlineExceeded())) responseErr_ = r.error();
      co_return Fail(r.error());
    }
  }
  co_return co_await reader_.Next(*conn_);
}

Task<Result<size_t>> RequestConn::Read(std::span<std::byte> b) {
  // Returns before touching the reader, so an empty target neither waits nor reports an error.
  if (b.empty()) co_return 0;
  // rest_ points into the reader's buffer and is valid only until its next call, so it must be
  // used up before more is requested.
  if (rest_.empty()) {
    auto p = co_await NextPayload();
    if (!p) co_return Fail(p.error());
    rest_ = *p;
  }
  size_t n = 0;
  auto take = [&] {
    size_t k = std::min(b.size() - n, rest_.size());
    std::memcpy(b.data() + n, rest_.data(), k);
    rest_ = rest_.subspan(k);
    n += k;
  };
  // If room is left after this, rest_ is empty, which is what allows the loop below to call the
  // reader again. With room for 4096 and buffered chunks of 1400, the read takes 1400, 1400 and
  // 1296, and 104 bytes stay in rest_.
  take();
  // Chunks already buffered join this read: peers often send chunks of a few kilobytes, and a
  // relay would otherwise make a write of each.
  if (n < b.size()) {
    NothingMoreNow now(conn_->Executor());
    while (n < b.size()) {
      auto p = co_await reader_.Next(now);
      // Dropping the error here loses nothing: the reader keeps an end marker or a failure and
      // returns it again, and the bytes already copied must be delivered first.
      if (!p) break;  // nothing complete buffered, or the end or a failure, which the next read reports
      rest_ = *p;
      take();
    }
  }
  co_return n;
}

Task<Result<void>> RequestConn::WaitReadable() {
  if (!reader_.Started() || responseErr_ || !rest_.empty() || !reader_.ReleaseIfIdle()) co_return Result<void>{};
  co_return co_await conn_->WaitReadable();
}

Task<Result<void>> RequestConn::ReadBuffer(buf::Buffer& b) {
  auto r = co_await Read(b.Free());
  if (!r) co_return Fail(r.error());
  b.Extend(*r);
  co_return Result<void>{};
}

}  // namespace vantorel::vmess
