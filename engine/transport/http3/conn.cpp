/*
 * Runs one HTTP/3 connection over QUIC and the request streams on it. H3Conn::Start spawns tasks
 * that send our SETTINGS, sort the peer's unidirectional streams by their leading type and route
 * datagrams to requests. What they learn (SETTINGS, handshake, GOAWAY) is stored in the
 * connection, and callers suspended on waiters_ are woken to look again. FrameReader turns stream
 * bytes into frame headers and payloads; ReadHead uses it for the first HEADERS frame, and
 * StreamImpl then carries on with the same reader, so bytes read ahead are not lost. Protocol
 * errors that concern the whole connection end in Abort.
 */
#include "transport/http3/conn.h"

#include <nghttp3/nghttp3.h>

#include "common/asio.h"
#include "common/log/log.h"
#include "transport/http3/qpack.h"

namespace vantorel::http3 {

// The error is allocated on first use and not freed, so the reference stays valid even while other
// statics are being destroyed at exit. The two functions below work the same way.
const Error& ErrClientClosed() {
  static const Error* e = new Error(Error::New("http3: client closed"));
  return *e;
}
const Error& ErrServerClosed() {
  static const Error* e = new Error(Error::New("http3: server closed"));
  return *e;
}
const Error& ErrNoCachedConn() {
  static const Error* e = new Error(Error::New("http3: no cached connection was available"));
  return *e;
}

namespace {
// What the frame reader asks of the stream at a time. More than a relay's read (32 KiB) and than
// the DATA frames our senders write: the next frame header and most of the payload after it come
// in one stream read, and the reads that follow are served from the buffer, where each stream read
// from another thread is a round trip through the connection's executor.
constexpr size_t kReadChunk = 64 * 1024;
// A stream's first read; control, QPACK and small request streams never need more.
constexpr size_t kFirstReadChunk = 4 * 1024;
// DATA payloads up to this size are copied behind their frame header and written together.
constexpr size_t kOneWriteData = 16 * 1024;
// HTTP datagrams queued per request before newer ones are dropped.
constexpr size_t kMaxQueuedDatagrams = 1024;

std::span<const std::byte> asBytes(std::span<const uint8_t> b) { return std::as_bytes(b); }
}  // namespace

// ---- FrameReader ----------------------------------------------------------------------------------

Task<Result<void>> FrameReader::more() {
  // With nothing unread the buffer is simply rewound. Otherwise the unread tail moves to the front
  // only once at least half has been consumed: with off_ 3000 and len_ 5000, 2000 bytes move. That
  // keeps the copying small against what was consumed. Both cases shift the data, so a span from
  // buffered() must not be kept across this call.
  if (off_ == len_) {
    off_ = len_ = 0;
  } else if (off_ > 0 && off_ >= len_ / 2) {
    std::memmove(buf_.get(), buf_.get() + off_, len_ - off_);
    len_ -= off_;
    off_ = 0;
  }
  if (chunk_ == 0) chunk_ = kFirstReadChunk;
  if (len_ + chunk_ > cap_) {
    // At least doubling the capacity keeps repeated growth cheap when a large payload is
    // collected. Only the len_ bytes in use are copied over.
    size_t cap = std::max(len_ + chunk_, cap_ * 2);
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(cap);
    if (len_ > 0) std::memcpy(grown.get(), buf_.get(), len_);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  auto n = co_await s_->Read(std::as_writable_bytes(std::span(buf_.get() + len_, chunk_)));
  if (!n) co_return Fail(n.error());
  len_ += *n;
  // Only a read that filled its whole chunk doubles the next one. Four full reads in a row take it
  // from 4 KiB through 8, 16 and 32 to 64 KiB, where it stays; it does not shrink again.
  if (*n == chunk_ && chunk_ < kReadChunk) chunk_ *= 2;
  co_return Result<void>{};
}

Task<Result<std::optional<FrameHeader>>> FrameReader::NextHeader() {
  for (;;) {
    if (auto h = ParseFrameHeader(buffered())) {
      off_ += h->Size;
      co_return h;
    }
    // Leftover bytes that do not yet form a header decide what an end of stream means. After 00 44
    // the length varint still lacks a byte, so an end there is a frame error; with nothing left
    // over the stream ended between frames.
    bool partial = off_ < len_;
    auto r = co_await more();
    if (!r) {
      if (r.error().Is(net::ErrEOF())) {
        if (!partial) co_return std::nullopt;
        co_return Fail(H3Error(H3_FRAME_ERROR, "stream ended inside a frame header"));
      }
      co_return Fail(r.error());
    }
  }
}

Task<Result<std::optional<uint64_t>>> FrameReader::NextVarint() {
  for (;;) {
    if (auto v = ReadVarint(buffered())) {
      off_ += v->second;
      co_return v->first;
    }
    bool partial = off_ < len_;
    auto r = co_await more();
    if (!r) {
      // Unlike NextHeader, an end in the middle of the varint comes back as plain ErrEOF and not
      // as a protocol error, so handleUni just lets such a stream go.
      if (r.error().Is(net::ErrEOF()) && !partial) co_return std::nullopt;
      co_return Fail(r.error());
    }
  }
}

// The whole payload is collected in the buffer before it is copied out, so memory grows with n.
// Callers must bound a length sent by the peer first, as ReadHead does with CheckFrameLength. Zero
// returns an empty payload without touching the stream.
Task<Result<Bytes>> FrameReader::ReadPayload(size_t n) {
  while (len_ - off_ < n) {
    auto r = co_await more();
    if (!r) {
      if (r.error().Is(net::ErrEOF())) co_return Fail(H3Error(H3_FRAME_ERROR, "stream ended inside a frame"));
      co_return Fail(r.error());
    }
  }
  Bytes out(buf_.get() + off_, buf_.get() + off_ + n);
  off_ += n;
  co_return out;
}

// The buffer is refilled only when it is empty, so a huge frame passes through without piling up
// in memory. With 4096 bytes buffered and n at 10000, the first round drops 4096 and leaves 5904
// to go.
Task<Result<void>> FrameReader::Skip(uint64_t n) {
  while (n > 0) {
    if (off_ == len_) {
      auto r = co_await more();
      if (!r) {
        if (r.error().Is(net::ErrEOF())) co_return Fail(H3Error(H3_FRAME_ERROR, "stream ended inside a frame"));
        co_return Fail(r.error());
      }
    }
    size_t k = std::min<uint64_t>(n, len_ - off_);
    off_ += k;
    n -= k;
  }
  co_return Result<void>{};
}

// Serves either the buffer or the stream in one call, never both, so a short result is normal:
// with 100 bytes buffered and max 1000 it returns 100. Once the buffer is empty the stream writes
// straight into out, which saves a copy, and max keeps that read from running into the next frame
// header.
Task<Result<size_t>> FrameReader::ReadSome(std::span<std::byte> out, size_t max) {
  max = std::min(max, out.size());
  if (off_ < len_) {
    size_t k = std::min(max, len_ - off_);
    std::memcpy(out.data(), buf_.get() + off_, k);
    off_ += k;
    co_return k;
  }
  co_return co_await s_->Read(out.first(max));
}

Task<Result<Bytes>> FrameReader::ReadRaw() {
  if (off_ == len_) {
    auto r = co_await more();
    if (!r) co_return Fail(r.error());
  }
  Bytes out(buf_.get() + off_, buf_.get() + len_);
  off_ = len_;
  co_return out;
}

// ---- H3Conn ---------------------------------------------------------------------------------------

H3Conn::H3Conn(quic::ConnectionPtr c, bool server, bool datagrams, std::vector<SettingEntry> settings)
    : c_(std::move(c)), server_(server), datagrams_(datagrams), ours_(std::move(settings)) {}

H3Conn::~H3Conn() = default;

// The object must already be owned by a shared_ptr, so this cannot be called from the constructor.
// Each completion handler holds self, which keeps the connection object alive until its task ends;
// an exception that leaves a task is dropped there.
void H3Conn::Start() {
  auto self = shared_from_this();
  auto ex = c_->Executor();
  asio::co_spawn(ex, runControl(), [self](std::exception_ptr) {});
  asio::co_spawn(ex, acceptUni(), [self](std::exception_ptr) {});
  asio::co_spawn(ex, watchHandshake(), [self](std::exception_ptr) {});
  if (datagrams_) asio::co_spawn(ex, readDatagrams(), [self](std::exception_ptr) {});
  if (!server_) asio::co_spawn(ex, refuseBidi(), [self](std::exception_ptr) {});
}

Task<> H3Conn::refuseBidi() {
  auto self = shared_from_this();
  // Servers open no bidirectional streams in HTTP/3.
  auto s = co_await c_->AcceptStream(c_->Ctx());
  if (s) Abort(H3_STREAM_CREATION_ERROR, "bidirectional stream from a server");
}

void H3Conn::Abort(uint64_t code, std::string_view reason) {
  log::Debugln("[HTTP3] closing connection to %s: %s (0x%x)", c_->RemoteAddr().String(), reason, code);
  (void)c_->CloseWithError(code, reason);
}

void H3Conn::AbortWith(const Error& e) {
  auto* d = e.As<ProtocolError>();
  Abort(d ? d->Code : H3_INTERNAL_ERROR, e.Message());
}

std::optional<Error> H3Conn::Ended() const { return c_->Ctx().Err(); }

Task<> H3Conn::runControl() {
  auto self = shared_from_this();
  auto ctx = c_->Ctx();
  // Our control stream with SETTINGS first, then the QPACK streams (which stay empty: no
  // dynamic table).
  auto cs = co_await c_->OpenUniStreamSync(ctx);
  if (!cs) co_return;
  Bytes out;
  AppendVarint(out, kStreamControl);
  auto settings = EncodeSettingsFrame(ours_);
  out.insert(out.end(), settings.begin(), settings.end());
  auto w = co_await (*cs)->Write(asBytes(out));
  if (!w) co_return;
  {
    // The stream is published only after SETTINGS has been written, so Shutdown cannot put a
    // GOAWAY in front of it. The inner scope releases the mutex before the next co_await, since a
    // std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lk(mu_);
    control_ = *cs;
  }
  for (uint64_t t : {uint64_t(kStreamQpackEncoder), uint64_t(kStreamQpackDecoder)}) {
    auto s = co_await c_->OpenUniStreamSync(ctx);
    if (!s) co_return;
    Bytes b;
    AppendVarint(b, t);
    auto wr = co_await (*s)->Write(asBytes(b));
    if (!wr) co_return;
    // Kept open for the connection's life; closing it would be H3_CLOSED_CRITICAL_STREAM.
    std::lock_guard lk(mu_);
    (t == kStreamQpackEncoder ? encoderOut_ : decoderOut_) = *s;
  }
}

Task<> H3Conn::acceptUni() {
  auto self = shared_from_this();
  auto ctx = c_->Ctx();
  for (;;) {
    auto s = co_await c_->AcceptUniStream(ctx);
    if (!s) co_return;
    // Every stream gets its own task, so one whose type is slow to arrive does not hold up the
    // others.
    asio::co_spawn(c_->Executor(), handleUni(*s), [self](std::exception_ptr) {});
  }
}

Task<> H3Conn::handleUni(quic::ReceiveStreamPtr s) {
  auto self = shared_from_this();
  auto r = std::make_shared<FrameReader>(s);
  auto t = co_await r->NextVarint();
  if (!t || !*t) co_return;  // the peer gave up on it, or the connection ended
  switch (**t) {
    case kStreamControl: {
      {
        std::lock_guard lk(mu_);
        if (haveControl_) {
          Abort(H3_STREAM_CREATION_ERROR, "second control stream");
          co_return;
        }
        // Set before the first frame is read, so that another control stream arriving meanwhile is
        // recognised as the second.
        haveControl_ = true;
      }
      co_await readControl(r);
      co_return;
    }
    case kStreamQpackEncoder:
    case kStreamQpackDecoder: {
      bool enc = **t == kStreamQpackEncoder;
      {
        std::lock_guard lk(mu_);
        // The two directions are counted apart: one encoder and one decoder stream are expected,
        // and only a repeat of the same kind is an error.
        bool& have = enc ? haveEncoder_ : haveDecoder_;
        if (have) {
          Abort(H3_STREAM_CREATION_ERROR, "second QPACK stream");
          co_return;
        }
        have = true;
      }
      co_await readQpack(r, enc);
      co_return;
    }
    case kStreamPush:
      // We never send MAX_PUSH_ID, so no push is allowed; clients cannot push at all.
      if (server_) {
        Abort(H3_STREAM_CREATION_ERROR, "push stream from a client");
      } else {
        Abort(H3_ID_ERROR, "push stream without MAX_PUSH_ID");
      }
      co_return;
    // An unknown type costs only this stream; the connection goes on.
    default: s->CancelRead(H3_STREAM_CREATION_ERROR); co_return;
  }
}

Task<> H3Conn::readControl(std::shared_ptr<FrameReader> r) {
  ControlParser parser(server_);
  for (;;) {
    auto h = co_await r->NextHeader();
    if (!h) {
      // Three cases: a malformed frame closes with its own code, a read that failed because the
      // connection is over needs no further close, and a control stream that failed while the
      // connection lives is fatal by itself.
      if (h.error().As<ProtocolError>())
        AbortWith(h.error());
      else if (!Ended())
        Abort(H3_CLOSED_CRITICAL_STREAM, "control stream failed");
      co_return;
    }
    if (!*h) {
      Abort(H3_CLOSED_CRITICAL_STREAM, "control stream closed");
      co_return;
    }
    auto [type, length, size] = **h;
    // The parser sees the type and length before any payload is read, so it can refuse a frame or
    // have it skipped without buffering it.
    auto step = parser.Header(type, length);
    if (!step) {
      AbortWith(step.error());
      co_return;
    }
    if (*step == ControlParser::Step::Skip) {
      if (auto sk = co_await r->Skip(length); !sk) {
        AbortWith(sk.error());
        co_return;
      }
      continue;
    }
    auto p = co_await r->ReadPayload(length);
    if (!p) {
      AbortWith(p.error());
      co_return;
    }
    auto ev = parser.Payload(type, *p);
    if (!ev) {
      AbortWith(ev.error());
      co_return;
    }
    if (ev->PeerSettings) {
      // The peer's HTTP-level setting contradicts its QUIC transport here. It is checked before
      // peer_ is set, so waiters in PeerSettings do not receive settings that are being refused.
      if (datagrams_ && ev->PeerSettings->Datagrams() && !c_->State().SupportsDatagrams) {
        Abort(H3_SETTINGS_ERROR, "H3_DATAGRAM without QUIC datagrams");
        co_return;
      }
      std::lock_guard lk(mu_);
      peer_ = std::move(ev->PeerSettings);
      waiters_.NotifyAll();
    }
    if (ev->Goaway) {
      // Only the fact is kept, not the stream ID in the frame. The flag is atomic because
      // GoingAway reads it without the mutex.
      goaway_ = true;
      std::lock_guard lk(mu_);
      waiters_.NotifyAll();
    }
  }
}

namespace {
struct ConnDecoderDel {
  void operator()(nghttp3_qpack_decoder* d) const { nghttp3_qpack_decoder_del(d); }
};
struct ConnEncoderDel {
  void operator()(nghttp3_qpack_encoder* e) const { nghttp3_qpack_encoder_del(e); }
};
}  // namespace

Task<> H3Conn::readQpack(std::shared_ptr<FrameReader> r, bool encoderStream) {
  // The peer's encoder stream may only set the table capacity to 0 (our limit); its decoder stream
  // has nothing to acknowledge. nghttp3's decoder and encoder check the instructions.
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_decoder* d = nullptr;
  nghttp3_qpack_encoder* e = nullptr;
  if (encoderStream) {
    if (nghttp3_qpack_decoder_new(&d, 0, 0, mem) != 0) co_return;
  } else {
    if (nghttp3_qpack_encoder_new(&e, 0, mem) != 0) co_return;
  }
  // One of the two pointers is null, and unique_ptr does not call its deleter for null. Ownership
  // sits in the coroutine frame, so whichever object was made is freed on every way out.
  std::unique_ptr<nghttp3_qpack_decoder, ConnDecoderDel> dec(d);
  std::unique_ptr<nghttp3_qpack_encoder, ConnEncoderDel> enc(e);
  for (;;) {
    auto b = co_await r->ReadRaw();
    if (!b) {
      if (b.error().Is(net::ErrEOF())) Abort(H3_CLOSED_CRITICAL_STREAM, "QPACK stream closed");
      co_return;
    }
    nghttp3_ssize n = encoderStream ? nghttp3_qpack_decoder_read_encoder(dec.get(), b->data(), b->size())
                                    : nghttp3_qpack_encoder_read_decoder(enc.get(), b->data(), b->size());
    // A negative count is nghttp3's error; a count below the chunk size is treated as one too,
    // since the rest of the chunk is not kept for another try.
    if (n < 0 || size_t(n) != b->size()) {
      Abort(encoderStream ? QPACK_ENCODER_STREAM_ERROR : QPACK_DECODER_STREAM_ERROR, "bad QPACK instruction");
      co_return;
    }
  }
}

Task<> H3Conn::readDatagrams() {
  auto self = shared_from_this();
  auto ctx = c_->Ctx();
  for (;;) {
    auto d = co_await c_->ReceiveDatagram(ctx);
    if (!d) co_return;
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d->Bytes().data()), d->Len());
    auto q = ReadVarint(bytes);
    if (!q || q->first >= (uint64_t{1} << 60) / 4) {
      Abort(H3_DATAGRAM_ERROR, "malformed HTTP datagram");
      co_return;
    }
    // The datagram starts with the stream ID divided by four, so a prefix of 3 means stream 12.
    // SendDatagram does the reverse.
    quic::StreamID id = quic::StreamID(q->first * 4);
    // Declared outside the locked block on purpose. If this turns out to be the last reference,
    // the StreamImpl destructor runs Close, which calls Unregister and takes mu_ again; dropping
    // it under the lock would deadlock.
    std::shared_ptr<StreamImpl> s;
    {
      std::lock_guard lk(mu_);
      if (auto it = streams_.find(id); it != streams_.end()) s = it->second.lock();
    }
    if (!s) continue;  // no such request (any more): dropped
    // Removes the stream prefix, so the request gets the payload alone.
    d->Advance(q->second);
    s->DeliverDatagram(std::move(*d));
  }
}

Task<> H3Conn::watchHandshake() {
  auto self = shared_from_this();
  auto r = co_await c_->HandshakeComplete(c_->Ctx());
  std::lock_guard lk(mu_);
  // A failed handshake leaves this false. The waiters are woken all the same and then look at the
  // errors of their contexts.
  handshakeDone_ = r.has_value();
  waiters_.NotifyAll();
}

namespace {
// Wakes the waiters of mu/w when either context ends.
struct WakeOn {
  CancelRegistration a, b;
  WakeOn(const Context& x, const Context& y, std::mutex& mu, net::Waiters& w) {
    // The callback takes the mutex before notifying, so a cancellation cannot slip in between a
    // waiter's check and its wait. It holds mu and w by reference, so both must outlive the
    // registrations.
    auto wake = [&mu, &w](const Error&) {
      std::lock_guard lk(mu);
      w.NotifyAll();
    };
    a = x.OnCancel(wake);
    b = y.OnCancel(wake);
  }
};
}  // namespace

Task<Result<Settings>> H3Conn::PeerSettings(const Context& ctx) {
  auto self = shared_from_this();
  auto cctx = c_->Ctx();
  // Registered before the lock is taken because the callback locks the same mutex. A context that
  // ends in between is still noticed, as the loop checks both errors under the lock before it
  // waits.
  WakeOn wake(ctx, cctx, mu_, waiters_);
  std::unique_lock lk(mu_);
  for (;;) {
    // Tested before the contexts, so settings that have arrived are returned even to a caller
    // whose context has ended. The loop is needed because waiters_ is shared: handshake, settings,
    // GOAWAY and cancellations all wake it.
    if (peer_) co_return *peer_;
    if (auto e = ctx.Err()) co_return Fail(*e);
    if (auto e = cctx.Err()) co_return Fail(*e);
    co_await waiters_.Wait(lk);
  }
}

Task<Result<void>> H3Conn::WaitHandshake(const Context& ctx) {
  auto self = shared_from_this();
  auto cctx = c_->Ctx();
  WakeOn wake(ctx, cctx, mu_, waiters_);
  std::unique_lock lk(mu_);
  for (;;) {
    if (handshakeDone_) co_return Result<void>{};
    if (auto e = ctx.Err()) co_return Fail(*e);
    if (auto e = cctx.Err()) co_return Fail(*e);
    co_await waiters_.Wait(lk);
  }
}

size_t H3Conn::PeerFieldSectionLimit() const {
  std::lock_guard lk(mu_);
  if (!peer_) return kMaxFieldSectionSize;
  // The minimum is taken in 64 bits before the cast, so a very large advertised limit becomes ours
  // and is not truncated where size_t is narrower.
  return size_t(
      std::min<uint64_t>(peer_->Get(kSettingMaxFieldSectionSize).value_or(kMaxFieldSectionSize), kMaxFieldSectionSize));
}

void H3Conn::SawStream(quic::StreamID id) {
  std::lock_guard lk(mu_);
  maxSeen_ = std::max(maxSeen_, id);
}

Task<> H3Conn::Shutdown() {
  auto self = shared_from_this();
  quic::SendStreamPtr cs;
  quic::StreamID next;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock so that the write below can suspend without holding it. It is null
    // until runControl has sent SETTINGS, and then no GOAWAY is sent.
    cs = control_;
    // Client request streams are numbered in steps of four: after stream 8 the next is 12, and
    // with none seen (-1) it is 0.
    next = maxSeen_ < 0 ? 0 : maxSeen_ + 4;
  }
  if (cs && !Ended()) {
    auto frame = EncodeSingleVarintFrame(kFrameGoaway, uint64_t(next));
    co_await cs->Write(asBytes(frame));
  }
  (void)c_->CloseWithError(H3_NO_ERROR, "");
}

// Does not wait: until the peer's SETTINGS arrive this fails just as if datagrams were off. A
// caller that must know for certain awaits PeerSettings first.
Result<void> H3Conn::CanSendDatagrams() const {
  if (!datagrams_) return Fail(Error::New("http3: HTTP datagrams are not enabled"));
  std::lock_guard lk(mu_);
  if (!peer_ || !peer_->Datagrams()) return Fail(Error::New("http3: the peer did not enable HTTP datagrams"));
  return {};
}

// The map holds weak references, so registering a stream does not keep it alive.
void H3Conn::Register(quic::StreamID id, std::weak_ptr<StreamImpl> s) {
  std::lock_guard lk(mu_);
  streams_[id] = std::move(s);
}

void H3Conn::Unregister(quic::StreamID id) {
  std::lock_guard lk(mu_);
  streams_.erase(id);
}

// ---- Request streams ------------------------------------------------------------------------------

Task<Result<std::optional<Headers>>> ReadHead(bool server, FrameReader& r) {
  for (;;) {
    auto h = co_await r.NextHeader();
    if (!h) co_return Fail(h.error());
    if (!*h) co_return std::nullopt;
    auto [type, length, size] = **h;
    // Comes before the type is looked at, so a bad length is refused before ReadPayload would
    // buffer it.
    if (auto c = CheckFrameLength(type, length); !c) co_return Fail(c.error());
    if (type == kFrameHeaders) {
      auto p = co_await r.ReadPayload(length);
      if (!p) co_return Fail(p.error());
      auto f = DecodeFieldSection(*p);
      if (!f) co_return Fail(f.error());
      co_return std::move(*f);
    }
    if (type == kFrameData || type == kFrameSettings || type == kFrameGoaway || type == kFrameMaxPushID ||
        type == kFrameCancelPush || IsHTTP2FrameType(type) || (type == kFramePushPromise && server))
      co_return Fail(H3Error(H3_FRAME_UNEXPECTED, "unexpected frame before the head"));
    // Only a client gets here, because the condition above has already refused PUSH_PROMISE on a
    // server.
    if (type == kFramePushPromise) co_return Fail(H3Error(H3_ID_ERROR, "PUSH_PROMISE without MAX_PUSH_ID"));
    if (auto sk = co_await r.Skip(length); !sk) co_return Fail(sk.error());
  }
}

StreamImpl::StreamImpl(H3ConnPtr conn, quic::StreamPtr s, std::shared_ptr<FrameReader> r)
    : conn_(std::move(conn)), s_(std::move(s)), r_(std::move(r)) {
  // Counts this stream as active; finish() takes it off again.
  conn_->active++;
}

StreamImpl::~StreamImpl() { (void)Close(); }

void StreamImpl::finish() {
  // The end of reading, Close and the destructor can all get here, and the exchange lets only the
  // first of them lower the count.
  if (!finished_.exchange(true)) conn_->active--;
}

NetAddr StreamImpl::LocalAddr() const { return conn_->QUIC()->LocalAddr(); }
NetAddr StreamImpl::RemoteAddr() const { return conn_->QUIC()->RemoteAddr(); }

// dataLeft_ carries the position inside a DATA frame from call to call. For a frame of 1000 bytes
// and a 600-byte buffer, the calls return 600 and then 400, and the next one reads a frame header.
// An empty DATA frame just goes round the loop, so it is not mistaken for a zero-byte read.
Task<Result<size_t>> StreamImpl::Read(std::span<std::byte> b) {
  if (b.empty()) co_return size_t{0};
  for (;;) {
    if (dataLeft_ > 0) {
      auto n = co_await r_->ReadSome(b, std::min<uint64_t>(dataLeft_, b.size()));
      if (!n) {
        if (n.error().Is(net::ErrEOF())) co_return Fail(H3Error(H3_FRAME_ERROR, "stream ended inside a DATA frame"));
        co_return Fail(n.error());
      }
      dataLeft_ -= *n;
      co_return *n;
    }
    auto h = co_await r_->NextHeader();
    if (!h) {
      if (h.error().As<ProtocolError>()) conn_->AbortWith(h.error());
      co_return Fail(h.error());
    }
    if (!*h) {
      // Tells Close that there is nothing left to cancel on the receiving side.
      readEOF_ = true;
      finish();
      co_return Fail(net::ErrEOF());
    }
    auto [type, length, size] = **h;
    // Starts out as success; the branches store a failure that must end the whole connection,
    // which is what !bad tests after them.
    Result<void> bad;
    if (type == kFrameData) {
      if (trailersSeen_)
        bad = Fail(H3Error(H3_FRAME_UNEXPECTED, "DATA after trailers"));
      else
        dataLeft_ = length;
    } else if (type == kFrameHeaders) {
      if (trailersSeen_) {
        bad = Fail(H3Error(H3_FRAME_UNEXPECTED, "second trailer section"));
      } else if (auto c = CheckFrameLength(type, length); !c) {
        bad = Fail(c.error());
      } else {
        // Trailers are checked and dropped.
        trailersSeen_ = true;
        auto p = co_await r_->ReadPayload(length);
        if (!p) co_return Fail(p.error());
        auto f = DecodeFieldSection(*p);
        if (!f)
          bad = Fail(f.error());
        else if (auto t = CheckTrailerFields(*f); !t) {
          // Trailers that decode but carry unacceptable fields spoil only this message, so just
          // the stream is cancelled. A section that fails to decode goes through bad and closes
          // the connection.
          s_->CancelRead(H3_MESSAGE_ERROR);
          co_return Fail(t.error());
        }
      }
    } else if (type == kFrameSettings || type == kFrameGoaway || type == kFrameMaxPushID || type == kFrameCancelPush ||
               type == kFramePushPromise || IsHTTP2FrameType(type)) {
      bad = Fail(H3Error(H3_FRAME_UNEXPECTED, "unexpected frame on a request stream"));
    } else if (auto sk = co_await r_->Skip(length); !sk) {
      co_return Fail(sk.error());
    }
    if (!bad) {
      conn_->AbortWith(bad.error());
      co_return Fail(bad.error());
    }
  }
}

// A payload of 16384 bytes is copied and sent in one write; from 16385 on the header goes first
// and the payload follows uncopied. Calls on one stream must not overlap, or another frame could
// land between those two writes.
Task<Result<void>> StreamImpl::writeData(std::span<const std::byte> b) {
  Bytes head;
  AppendFrameHeader(head, kFrameData, b.size());
  if (b.size() <= kOneWriteData) {
    // One write: the frame header and a small payload go out in one STREAM frame.
    head.insert(head.end(), reinterpret_cast<const uint8_t*>(b.data()),
                reinterpret_cast<const uint8_t*>(b.data()) + b.size());
    auto w = co_await s_->Write(asBytes(head));
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  auto w = co_await s_->Write(asBytes(head));
  if (!w) co_return Fail(w.error());
  auto w2 = co_await s_->Write(b);
  if (!w2) co_return Fail(w2.error());
  co_return Result<void>{};
}

Task<Result<size_t>> StreamImpl::Write(std::span<const std::byte> b) {
  // A handler that writes without a head gets a 200 with no headers of its own. Client streams
  // must call MarkHeadSent first, or they would send a response head here.
  if (!headSent_) {
    const Headers none;
    auto h = co_await WriteHead(200, none);
    if (!h) co_return Fail(h.error());
  }
  // An empty write still sends the head above but produces no empty DATA frame.
  if (b.empty()) co_return size_t{0};
  auto r = co_await writeData(b);
  if (!r) co_return Fail(r.error());
  co_return b.size();
}

Task<Result<void>> StreamImpl::WriteHeaders(const quic::StreamPtr& s, std::span<const uint8_t> block) {
  Bytes frame;
  // The 16 extra bytes hold the frame header: two varints of at most 8 bytes each.
  frame.reserve(block.size() + 16);
  AppendFrameHeader(frame, kFrameHeaders, block.size());
  frame.insert(frame.end(), block.begin(), block.end());
  auto w = co_await s->Write(asBytes(frame));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Task<Result<void>> StreamImpl::WriteHead(int status, const Headers& h) {
  if (headSent_) co_return Fail(Error::New("http3: response head already sent"));
  auto fields = ResponseFields(status, h);
  if (!fields) co_return Fail(fields.error());
  auto block = EncodeFieldSection(*fields, conn_->PeerFieldSectionLimit());
  if (!block) co_return Fail(block.error());
  // Set after encoding, so a head that could not be encoded may be replaced by another, such as an
  // error response. Set before the write, so a failed write does not lead to a second head.
  headSent_ = true;
  co_return co_await WriteHeaders(s_, *block);
}

Result<void> StreamImpl::CloseWrite() { return s_->CloseWrite(); }

Result<void> StreamImpl::Close() {
  if (conn_->DatagramsEnabled()) conn_->Unregister(s_->ID());
  // What the peer still sends is not wanted: a server has answered, a client gives up.
  if (!readEOF_) s_->CancelRead(conn_->IsServer() ? H3_NO_ERROR : H3_REQUEST_CANCELLED);
  // Comes before the notification, so that a woken ReceiveDatagram finds finished_ set.
  finish();
  {
    std::lock_guard lk(dmu_);
    dwaiters_.NotifyAll();
  }
  return s_->Close();
}

void StreamImpl::DeliverDatagram(buf::Buffer b) {
  std::lock_guard lk(dmu_);
  if (dgrams_.size() >= kMaxQueuedDatagrams) return;
  dgrams_.push_back(std::move(b));
  dwaiters_.NotifyAll();
}

Task<Result<void>> StreamImpl::SendDatagram(std::span<const std::byte> payload) {
  if (auto ok = conn_->CanSendDatagrams(); !ok) co_return Fail(ok.error());
  auto q = uint64_t(s_->ID()) / 4;
  auto b = buf::Buffer::New(VarintLen(q) + payload.size());
  Bytes prefix;
  AppendVarint(prefix, q);
  b.Write(asBytes(prefix));
  b.Write(payload);
  // Keeps this stream, and through it the connection, alive while the send is suspended; the bytes
  // themselves live in b in the coroutine frame.
  auto self = shared_from_this();
  co_return co_await conn_->QUIC()->SendDatagram(b.Bytes());
}

// Does not wait, and an empty result does not tell an open stream from a finished one;
// ReceiveDatagram reports that.
std::optional<buf::Buffer> StreamImpl::TryReceiveDatagram() {
  std::lock_guard lk(dmu_);
  if (dgrams_.empty()) return std::nullopt;
  auto b = std::move(dgrams_.front());
  dgrams_.pop_front();
  return b;
}

Task<Result<buf::Buffer>> StreamImpl::ReceiveDatagram(const Context& ctx) {
  if (!conn_->DatagramsEnabled()) co_return Fail(Error::New("http3: HTTP datagrams are not enabled"));
  auto self = shared_from_this();
  auto cctx = conn_->QUIC()->Ctx();
  WakeOn wake(ctx, cctx, dmu_, dwaiters_);
  std::unique_lock lk(dmu_);
  for (;;) {
    // The queue is looked at first, so datagrams that came before the stream finished or a context
    // ended are still handed out, in order of arrival, before an error is.
    if (!dgrams_.empty()) {
      auto b = std::move(dgrams_.front());
      dgrams_.pop_front();
      co_return b;
    }
    if (finished_) co_return Fail(net::ErrClosed());
    if (auto e = ctx.Err()) co_return Fail(*e);
    if (auto e = cctx.Err()) co_return Fail(*e);
    co_await dwaiters_.Wait(lk);
  }
}

}  // namespace vantorel::http3
