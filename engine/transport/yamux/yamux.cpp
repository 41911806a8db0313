#include "transport/yamux/yamux.h"

#include <cstring>

#include "common/net/pipe.h"
#include "common/runtime.h"

namespace vantorel::yamux {

namespace {
constexpr size_t kSendQueue = 64;

// Each byte is widened to 32 bits before the shift; as a plain int, a first byte of 0x80 or more
// would land in the sign bit. The bytes 00 04 00 00 give 262144.
uint32_t be32(const std::byte* p) {
  return uint32_t(uint8_t(p[0])) << 24 | uint32_t(uint8_t(p[1])) << 16 | uint32_t(uint8_t(p[2])) << 8 |
         uint32_t(uint8_t(p[3]));
}
void putBe32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (24 - 8 * i));
}
}  // namespace

const Error& ErrSessionClosed() {
  static const Error& e = *new Error(Error::New("yamux: session closed"));
  return e;
}
const Error& ErrStreamReset() {
  static const Error& e = *new Error(Error::New("yamux: stream reset"));
  return e;
}

Header ParseHeader(std::span<const std::byte, kHeaderSize> b) {
  return {uint8_t(b[0]), uint8_t(b[1]), uint16_t(uint8_t(b[2]) << 8 | uint8_t(b[3])), be32(b.data() + 4),
          be32(b.data() + 8)};
}

void PutHeader(std::span<std::byte> out, const Header& h) {
  out[0] = std::byte(h.version);
  out[1] = std::byte(h.type);
  out[2] = std::byte(h.flags >> 8);
  out[3] = std::byte(h.flags & 0xFF);
  putBe32(out.data() + 4, h.sid);
  putBe32(out.data() + 8, h.length);
}

// With an unknown version or type there is no telling where the next frame starts, so recvLoop
// ends the session on an error. Ping and go-away may use id 0, since they concern the whole
// session.
Result<void> CheckHeader(const Header& h) {
  if (h.version != 0) return Fail(Errorf("yamux: invalid protocol version %d", int(h.version)));
  if (h.type > kGoAway) return Fail(Errorf("yamux: invalid message type %d", int(h.type)));
  if ((h.type == kData || h.type == kWindowUpdate) && h.sid == 0) {
    return Fail(Error::New("yamux: stream frame on the session id"));
  }
  return {};
}

// ---- Session ----

Session::Session(net::ConnPtr conn, Config cfg, bool client)
    : SessionCore(std::move(conn), ErrSessionClosed(), kSendQueue, size_t(std::max(1, cfg.AcceptBacklog))),
      cfg_(cfg),
      nextID_(client ? 1 : 2) {}

// start needs shared_from_this, which works only once a shared_ptr owns the session, so the
// constructor cannot launch the loops itself.
std::shared_ptr<Session> Session::Client(net::ConnPtr conn, Config cfg) {
  std::shared_ptr<Session> s(new Session(std::move(conn), cfg, true));
  s->start();
  return s;
}

std::shared_ptr<Session> Session::Server(net::ConnPtr conn, Config cfg) {
  std::shared_ptr<Session> s(new Session(std::move(conn), cfg, false));
  s->start();
  return s;
}

void Session::start() {
  auto self = shared_from_this();
  Spawn(Executor(), [self]() { return self->recvLoop(); });
  Spawn(Executor(), [self]() { return self->sendLoop(); });
  if (cfg_.EnableKeepAlive) Spawn(Executor(), [self]() { return self->keepAlive(); });
}

// length is passed apart from payload, because in a window update or a ping it is a value and no
// bytes follow. Only the header is filled in; the caller writes the payload into the room left
// behind it.
buf::Buffer Session::frame(uint8_t type, uint16_t flags, uint32_t sid, uint32_t length, size_t payload) {
  auto b = buf::Buffer::New(kHeaderSize + payload);
  PutHeader(b.Free(), {0, type, flags, sid, length});
  b.Extend(kHeaderSize);
  return b;
}

Task<bool> Session::send(buf::Buffer f) {
  if (IsClosed()) co_return false;
  co_return co_await out_.Send(std::move(f));
}

// Does not suspend, so recvLoop can answer a frame without waiting for the send queue, which would
// stall all incoming data. When the queue is full, a spawned task waits for the place instead.
void Session::sendControl(uint8_t type, uint16_t flags, uint32_t sid, uint32_t length) {
  if (IsClosed()) return;
  if (out_.TrySend(frame(type, flags, sid, length, 0))) return;
  auto self = shared_from_this();
  Spawn(Executor(), [self, type, flags, sid, length]() -> Task<> {
    co_await self->out_.Send(self->frame(type, flags, sid, length, 0));
  });
}

// Ends the stream at both ends: the local one fails with ErrStreamReset, the peer gets an RST. For
// a SYN refused at the stream limit there is no local stream, and only the RST goes out.
void Session::reset(uint32_t sid) {
  StreamPtr st;
  {
    std::lock_guard lk(mu_);
    if (auto it = streams_.find(sid); it != streams_.end()) st = it->second.lock();
    streams_.erase(sid);
  }
  if (st) st->failWith(ErrStreamReset());
  sendControl(kWindowUpdate, kRST, sid, 0);
}

Task<> Session::keepAlive() {
  std::weak_ptr<Session> weak = shared_from_this();
  for (uint32_t id = 1;; ++id) {
    co_await Sleep(cfg_.KeepAliveInterval);
    auto self = weak.lock();
    if (!self || self->IsClosed()) co_return;
    self->sendControl(kPing, kSYN, 0, id);
  }
}

Task<> Session::recvLoop() {
  auto self = shared_from_this();
  session::FrameReader reader(*conn_);
  std::byte hb[kHeaderSize];
  for (;;) {
    if (auto r = co_await reader.ReadFull(hb); !r) {
      fail(r.error());
      co_return;
    }
    Header h = ParseHeader(std::span<const std::byte, kHeaderSize>(hb));
    if (auto r = CheckHeader(h); !r) {
      fail(r.error());
      co_return;
    }
    if (h.type == kPing) {
      if (h.flags & kSYN) sendControl(kPing, kACK, 0, h.length);
      continue;
    }
    if (h.type == kGoAway) {
      std::lock_guard lk(mu_);
      remoteGoAway_ = true;
      continue;
    }
    StreamPtr st;
    bool refuse = false;
    {
      std::lock_guard lk(mu_);
      auto it = streams_.find(h.sid);
      if (it != streams_.end()) st = it->second.lock();
      if (h.flags & kSYN) {
        if (it != streams_.end()) {
          refuse = true;  // a second SYN for a live stream: that stream is broken
        } else if (int(streams_.size()) >= cfg_.MaxIncomingStreams) {
          refuse = true;
        } else {
          // The stream keeps the initial window until AcceptStream raises it, so by default one
          // that nobody has accepted yet can buffer at most 262144 bytes.
          st = std::make_shared<Stream>(self, h.sid, cfg_.InitialStreamWindow);
          st->pendingFlags_ = kACK;
          streams_[h.sid] = st;
        }
      }
    }
    if (refuse) {
      reset(h.sid);
      st = nullptr;
    } else if ((h.flags & kSYN) && st && !queueAccept(st)) {
      reset(h.sid);  // backlog full, or the session ended
      st = nullptr;
    }
    if (h.type == kWindowUpdate) {
      if (st) {
        std::lock_guard lk(st->mu_);
        st->sendWindow_ += h.length;
        st->writers_.NotifyAll();
      }
    } else if (h.length > 0) {
      bool over = false;
      if (st) {
        std::lock_guard lk(st->mu_);
        over = h.length > st->recvWindow_;
      }
      // The payload must be taken off the connection even when no stream wants it, or its bytes
      // would be parsed as the next header. Frames for an unknown id are normal after a local
      // Close has removed the stream.
      if (!st || over) {
        if (auto r = co_await reader.Discard(h.length); !r) {
          fail(r.error());
          co_return;
        }
        if (over) reset(h.sid);  // past its window: that stream's peer is broken
        continue;
      }
      auto data = buf::Buffer::New(h.length);
      if (auto r = co_await reader.ReadFull(data.Free().first(h.length)); !r) {
        fail(r.error());
        co_return;
      }
      data.Extend(h.length);
      std::lock_guard lk(st->mu_);
      if (!st->closed_ && !st->err_) {
        // Cannot wrap below zero: only this loop lowers recvWindow_, so it is still at least the
        // h.length tested before the read.
        st->recvWindow_ -= h.length;
        st->rq_.Push(std::move(data));
        st->readers_.NotifyAll();
      }
    }
    if (st && (h.flags & (kFIN | kRST))) {
      std::lock_guard lk(st->mu_);
      if (h.flags & kRST) {
        if (!st->err_) st->err_ = ErrStreamReset();
      } else {
        st->fin_ = true;
      }
      st->readers_.NotifyAll();
      st->writers_.NotifyAll();
    }
    // A FIN ends one direction only, so the stream stays in the table; an RST ends both.
    if (st && (h.flags & kRST)) removeStream(h.sid);
  }
}

Task<Result<StreamPtr>> Session::OpenStream() {
  StreamPtr s;
  {
    std::lock_guard lk(mu_);
    if (err_) co_return Fail(*err_);
    if (remoteGoAway_) co_return Fail(Error::New("yamux: remote end is not accepting connections"));
    uint32_t id = nextID_;
    // Ids go up by two, 1, 3, 5 for a client and 2, 4, 6 for a server, so both ends can open
    // streams without a clash.
    nextID_ += 2;
    s = std::make_shared<Stream>(shared_from_this(), id, cfg_.InitialStreamWindow);
    s->pendingFlags_ = kSYN;
    streams_[id] = s;
  }
  // The SYN rides a window update that opens the full window at once.
  uint32_t delta = cfg_.MaxStreamWindow - cfg_.InitialStreamWindow;
  {
    std::lock_guard lk(s->mu_);
    s->recvWindow_ += delta;
    // The frame sent below carries the SYN itself; left pending, the flag would go out a second
    // time with the first Write. By default delta is 16777216 - 262144 = 16515072.
    s->pendingFlags_ = 0;
  }
  if (!co_await send(frame(kWindowUpdate, kSYN, s->ID(), delta, 0))) {
    removeStream(s->ID());
    co_return Fail(Err().value_or(ErrSessionClosed()));
  }
  co_return s;
}

Task<Result<StreamPtr>> Session::AcceptStream() {
  auto s = co_await nextAccepted();
  if (!s) co_return Fail(s.error());
  StreamPtr st = std::move(*s);
  uint32_t delta = cfg_.MaxStreamWindow - cfg_.InitialStreamWindow;
  uint16_t flags;
  {
    std::lock_guard lk(st->mu_);
    st->recvWindow_ += delta;
    // Normally the ACK that recvLoop left pending; taking it keeps later frames from repeating it.
    flags = st->takeFlags();
  }
  sendControl(kWindowUpdate, flags, st->ID(), delta);
  co_return st;
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<Session> s, uint32_t id, uint32_t window)
    : s_(std::move(s)), id_(id), recvWindow_(window), sendWindow_(window) {}

// Close must not use shared_from_this, which throws once the last owner is gone.
Stream::~Stream() { (void)Close(); }

uint16_t Stream::takeFlags() {
  uint16_t f = pendingFlags_;
  pendingFlags_ = 0;
  return f;
}

asio::any_io_executor Stream::Executor() const { return s_->Executor(); }
NetAddr Stream::LocalAddr() const { return s_->conn_->LocalAddr(); }
NetAddr Stream::RemoteAddr() const { return s_->conn_->RemoteAddr(); }

Task<Result<size_t>> Stream::Read(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  auto self = shared_from_this();
  std::unique_lock lk(mu_);
  if (auto r = co_await waitReadable(lk); !r) co_return Fail(r.error());
  size_t n = rq_.Take(b);
  // Give the window back once half of it has been read.
  uint32_t max = s_->cfg_.MaxStreamWindow;
  // The part of the window the peer has used up and the reader has since freed. With the default
  // 16 MiB, after 9 MiB received and read, recvWindow_ is 7 MiB and delta 16 - 0 - 7 = 9, past the
  // half of 8, so an update goes out; after 4 MiB delta is 4 and none does. This saves sending a
  // frame for every small read.
  uint32_t delta = uint32_t(max - rq_.Buffered()) - recvWindow_;
  if (delta >= max / 2) {
    recvWindow_ += delta;
    uint16_t flags = takeFlags();
    lk.unlock();
    s_->sendControl(kWindowUpdate, flags, id_, delta);
  }
  co_return n;
}

Task<Result<size_t>> Stream::Write(std::span<const std::byte> b) {
  auto self = shared_from_this();
  size_t done = 0;
  while (done < b.size()) {
    size_t n;
    uint16_t flags;
    {
      std::unique_lock lk(mu_);
      for (;;) {
        if (auto e = writeBlocked()) co_return Fail(*e);
        if (sendWindow_ > 0) break;
        co_await writers_.Wait(lk, wdl_);
      }
      // With the full default window open, 200000 bytes leave as three frames of 65536 and one of
      // 3392. The window is charged before the lock is let go, so parallel writers cannot spend
      // the same bytes twice.
      n = std::min<size_t>({b.size() - done, sendWindow_, s_->cfg_.MaxMessageSize});
      sendWindow_ -= uint32_t(n);
      flags = takeFlags();
    }
    auto f = s_->frame(kData, flags, id_, uint32_t(n), n);
    f.Write(b.subspan(done, n));
    if (!co_await s_->send(std::move(f))) co_return Fail(s_->Err().value_or(ErrSessionClosed()));
    done += n;
  }
  co_return done;
}

Result<void> Stream::CloseWrite() {
  uint16_t flags;
  {
    std::lock_guard lk(mu_);
    if (finSent_ || closed_) return {};
    finSent_ = true;
    flags = uint16_t(takeFlags() | kFIN);
    writers_.NotifyAll();
  }
  // The FIN rides a window update of 0, which grants the peer nothing.
  s_->sendControl(kWindowUpdate, flags, id_, 0);
  return {};
}

Result<void> Stream::Close() { return end(kFIN); }
Result<void> Stream::Abort() { return end(kRST); }

// FIN unless ours went out already, or RST even then; neither to a stream that failed (the
// peer's reset, or the session's end).
Result<void> Stream::end(uint16_t flag) {
  uint16_t flags = 0;
  bool send;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    send = (flag == kRST || !finSent_) && !err_;
    if (send) flags = uint16_t(takeFlags() | flag);
    finSent_ = true;
    rq_.Clear();
    readers_.NotifyAll();
    writers_.NotifyAll();
  }
  if (send) s_->sendControl(kWindowUpdate, flags, id_, 0);
  s_->removeStream(id_);
  return {};
}

}  // namespace vantorel::yamux
