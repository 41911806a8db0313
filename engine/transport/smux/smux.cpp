/*
 * Runs smux on top of one connection: a receive task parses frames and hands them to streams
 * looked up by id, while writers put finished frames on a shared send queue. Stream data crosses
 * from the receive task to readers through rq_ under the stream's mutex, and readers_ and writers_
 * wake whoever waits on it. Reading feeds back to the sender, as a window update on version 2 and
 * by letting the receive task go on reading on version 1. Session::mu_ covers the stream table, id
 * allocation and session error, and frames are queued after the locks are released.
 */
#include "transport/smux/smux.h"

#include <cstring>

#include "common/net/pipe.h"
#include "common/runtime.h"

namespace vantorel::smux {

namespace {
constexpr size_t kSendQueue = 64;
constexpr size_t kAcceptBacklog = 1024;

// Widening through uint8_t to uint32_t keeps the top byte's shift out of signed arithmetic. Bytes
// 00 00 04 00 give 0x00040000, which is 262144.
uint32_t le32(const std::byte* p) {
  return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16 |
         uint32_t(uint8_t(p[3])) << 24;
}
void putLe32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (8 * i));
}
}  // namespace

const Error& ErrSessionClosed() {
  // The heap object is deliberately not destroyed, so the reference stays valid for tasks still
  // running during static destruction.
  static const Error& e = *new Error(Error::New("smux: session closed"));
  return e;
}
const Error& ErrStreamOverflow() {
  static const Error& e = *new Error(Error::New("smux: stream receive buffer overflow"));
  return e;
}

// Decodes without judging; CheckHeader must accept the result before it is acted on. Bytes 1 2 40
// 0 1 0 0 0 give version 1, kPSH, length 40, stream 1.
FrameHeader ParseHeader(std::span<const std::byte, kHeaderSize> b) {
  FrameHeader h;
  h.version = uint8_t(b[0]);
  h.cmd = uint8_t(b[1]);
  h.length = uint16_t(uint8_t(b[2]) | uint8_t(b[3]) << 8);
  h.sid = le32(b.data() + 4);
  return h;
}

void PutHeader(std::span<std::byte> out, const FrameHeader& h) {
  out[0] = std::byte(h.version);
  out[1] = std::byte(h.cmd);
  out[2] = std::byte(h.length & 0xFF);
  out[3] = std::byte(h.length >> 8);
  putLe32(out.data() + 4, h.sid);
}

Result<void> CheckHeader(const FrameHeader& h, int version) {
  if (h.version != version) return Fail(Errorf("smux: invalid protocol version %d", int(h.version)));
  // Relies on the order of Cmd: kUPD (4) is the highest value and kNOP (3) the one below, so
  // version 1 refuses window updates.
  if (h.cmd > (version >= 2 ? kUPD : kNOP)) return Fail(Errorf("smux: invalid command %d", int(h.cmd)));
  if (h.cmd == kUPD && h.length != 8) return Fail(Error::New("smux: invalid window update"));
  return {};
}

// ---- Session ----

Session::Session(net::ConnPtr conn, Config cfg, bool client)
    : SessionCore(std::move(conn), ErrSessionClosed(), kSendQueue, kAcceptBacklog),
      cfg_(cfg),
      client_(client),
      version_(cfg.Version),
      nextID_(client ? 1 : 0) {
  // The length field has 16 bits, so a larger payload could not be described. Zero would leave
  // Write looping without progress.
  if (cfg_.MaxFrameSize == 0 || cfg_.MaxFrameSize > 65535) cfg_.MaxFrameSize = 65535;
}

std::shared_ptr<Session> Session::Client(net::ConnPtr conn, Config cfg) {
  // A client sends the first frame and so must settle on a version; it cannot wait to learn it as
  // a server with 0 does.
  if (cfg.Version != 2) cfg.Version = 1;
  std::shared_ptr<Session> s(new Session(std::move(conn), cfg, true));
  s->start();
  return s;
}

std::shared_ptr<Session> Session::Server(net::ConnPtr conn, Config cfg) {
  std::shared_ptr<Session> s(new Session(std::move(conn), cfg, false));
  s->start();
  return s;
}

// Needs an owning shared_ptr, so the factories call it after construction, not the constructor.
// Both loops hold the session strongly and keep it alive while they run.
void Session::start() {
  auto self = shared_from_this();
  Spawn(Executor(), [self]() { return self->recvLoop(); });
  Spawn(Executor(), [self]() { return self->sendLoop(); });
  std::weak_ptr<Session> w = self;
  if (cfg_.KeepAliveInterval.count() > 0) {
    Spawn(Executor(), [w, ex = Executor(), d = cfg_.KeepAliveInterval]() { return keepAlive(w, ex, d); });
  }
  if (cfg_.KeepAliveTimeout.count() > 0) {
    Spawn(Executor(), [w, ex = Executor(), d = cfg_.KeepAliveTimeout]() { return keepAliveCheck(w, ex, d); });
  }
}

// Both hold the session weakly: a session nobody uses any more goes, and its timers with it.
Task<> Session::keepAlive(std::weak_ptr<Session> w, asio::any_io_executor ex, std::chrono::milliseconds interval) {
  asio::steady_timer t(ex);
  for (;;) {
    t.expires_after(interval);
    co_await t.async_wait(kUseTuple);
    // The strong reference lasts for one pass of the loop and is gone before the next wait, so a
    // sleeping timer does not keep the session alive.
    auto s = w.lock();
    if (!s || s->IsClosed()) co_return;
    s->sendControl(kNOP, 0);
  }
}

Task<> Session::keepAliveCheck(std::weak_ptr<Session> w, asio::any_io_executor ex, std::chrono::milliseconds timeout) {
  asio::steady_timer t(ex);
  for (;;) {
    t.expires_after(timeout);
    co_await t.async_wait(kUseTuple);
    auto s = w.lock();
    if (!s || s->IsClosed()) co_return;
    // Reads and clears the flag in one step. With a 30 s timeout, a last frame at 1 s passes the
    // check at 30 s and fails the one at 60 s, so silence is noticed after between one and two
    // timeouts.
    if (!s->received_.exchange(false)) {
      s->fail(Error::New("smux: keep-alive timeout"));
      co_return;
    }
  }
}

void Session::putHeader(std::span<std::byte> out, uint8_t cmd, uint32_t sid, size_t payload) const {
  // A server still waiting to learn its version writes 1. The length is narrowed to 16 bits, so
  // callers must keep the payload within 65535 bytes.
  PutHeader(out, {uint8_t(version_ == 0 ? 1 : version_), cmd, uint16_t(payload), sid});
}

// The header already states the payload length, but the buffer holds just the header on return:
// the caller must append exactly that many bytes.
buf::Buffer Session::frame(uint8_t cmd, uint32_t sid, size_t payload) {
  auto b = buf::Buffer::New(kHeaderSize + payload);
  putHeader(b.Free(), cmd, sid, payload);
  b.Extend(kHeaderSize);
  return b;
}

Task<bool> Session::send(buf::Buffer f) { co_return co_await out_.Send(std::move(f)); }

void Session::sendControl(uint8_t cmd, uint32_t sid, std::span<const std::byte> payload) {
  auto f = frame(cmd, sid, payload.size());
  f.Write(payload);
  if (out_.TrySend(std::move(f))) return;
  if (IsClosed()) return;
  // The queue is full: the frame waits in a task of its own rather than in the caller.
  auto self = shared_from_this();
  // The first buffer was moved into TrySend, so the frame is built again. This happens before the
  // task starts because payload may point into the caller's stack, as the window update in
  // consumed does.
  auto again = frame(cmd, sid, payload.size());
  again.Write(payload);
  Spawn(Executor(), [self, f = std::make_shared<buf::Buffer>(std::move(again))]() -> Task<> {
    co_await self->out_.Send(std::move(*f));
  });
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
    FrameHeader h = ParseHeader(std::span<const std::byte, kHeaderSize>(hb));
    received_.store(true, std::memory_order_relaxed);
    // The first valid version is latched: after a first frame of version 2, a later frame of
    // version 1 fails CheckHeader and ends the session.
    if (version_ == 0 && (h.version == 1 || h.version == 2)) version_ = h.version;
    if (auto r = CheckHeader(h, version_); !r) {
      fail(r.error());
      co_return;
    }
    StreamPtr st;
    {
      // The table holds streams weakly, so st is null both for an unknown id and for a stream
      // already dropped. Once locked, st keeps the stream alive while this frame is handled.
      std::lock_guard lk(mu_);
      if (auto it = streams_.find(h.sid); it != streams_.end()) st = it->second.lock();
    }
    switch (h.cmd) {
      case kNOP: break;
      case kSYN:
        if (!st && !client_) {
          auto s = std::make_shared<Stream>(self, h.sid);
          bool queued;
          {
            // Under the lock, so a concurrent Close either sees the stream queued or refuses it.
            std::lock_guard lk(mu_);
            streams_[h.sid] = s;
            queued = !err_ && accept_.TrySend(s);
          }
          if (!queued) {
            // Backlog full (or the session ended): refuse the stream rather than wait behind it.
            removeStream(h.sid);
            sendControl(kFIN, h.sid);
          }
        }
        break;
      case kFIN:
        if (st) {
          std::lock_guard lk(st->mu_);
          st->fin_ = true;
          st->readers_.NotifyAll();
        }
        break;
      case kUPD: {
        std::byte p[8];
        // Read even when the stream is gone, or the next header would be parsed from the middle of
        // this payload. CheckHeader has already ensured the length is 8.
        if (auto r = co_await reader.ReadFull(p); !r) {
          fail(r.error());
          co_return;
        }
        if (st) {
          std::lock_guard lk(st->mu_);
          // The peer sends a running total, not an increment, so it replaces the old value.
          st->peerConsumed_ = le32(p);
          st->peerWindow_ = le32(p + 4);
          st->writers_.NotifyAll();
        }
        break;
      }
      case kPSH: {
        if (h.length == 0) break;
        auto data = buf::Buffer::New(h.length);
        if (auto r = co_await reader.ReadFull(data.Free().first(h.length)); !r) {
          fail(r.error());
          co_return;
        }
        data.Extend(h.length);
        if (!st) break;  // closed here: the peer's late data is dropped
        bool overflow = false;
        {
          // With the default configuration the version 2 limit is 262144 + 32768 = 294912 bytes.
          std::unique_lock lk(st->mu_);
          // Version 2: the peer may be ahead by the window it was last given (the initial window
          // is the larger one) plus a frame in flight; more is a broken peer. Version 1: the
          // session's receive budget is the most one stream may hold.
          size_t limit = version_ >= 2 ? std::max<size_t>(cfg_.MaxStreamBuffer, 262144) + cfg_.MaxFrameSize
                                       : cfg_.MaxReceiveBuffer;
          // Version 1 has no window: a stream at its budget holds the connection's reading (so
          // its sender waits, as with a window) until its reader has taken half of it, for as
          // long as the reader keeps taking data. A reader that takes nothing for StallTimeout
          // is ended instead, so that it does not hold every other stream of the session for
          // good.
          if (version_ < 2 && !st->rq_.Empty() && st->rq_.Buffered() + h.length > limit) {
            // While this task waits it pushes nothing, so a smaller count means the reader took
            // data. Reads that leave more than half the budget do not notify writers_; the task
            // then wakes at the deadline, sees the count below last and grants another
            // StallTimeout.
            size_t last = st->rq_.Buffered();
            auto until = Clock::now() + cfg_.StallTimeout;
            while (!st->closed_ && !st->err_ && st->rq_.Buffered() > limit / 2) {
              if (st->rq_.Buffered() < last) {
                last = st->rq_.Buffered();
                until = Clock::now() + cfg_.StallTimeout;
              } else if (Clock::now() >= until) {
                break;
              }
              // On version 1 no writer waits on writers_: a read wakes this task there.
              co_await st->writers_.Wait(lk, until);
            }
          }
          // Checked after the wait, during which the lock was released and the stream may have
          // been closed or failed.
          if (st->closed_ || st->err_) {
            st->readers_.NotifyAll();
            break;
          }
          // A stall ends the stream only if the frame still does not fit. With a budget of 65536,
          // 61440 bytes held and a frame of 8192 make 69632, an overflow; had the reader taken
          // 4096 first, the frame would be queued.
          if (st->rq_.Buffered() + h.length > limit) {
            st->err_ = ErrStreamOverflow();
            overflow = true;
          } else {
            st->rq_.Push(std::move(data));
          }
          st->readers_.NotifyAll();
          st->writers_.NotifyAll();
        }
        // Ends this stream alone, once its mutex is released. Since err_ is set, a later Close
        // sends no second FIN.
        if (overflow) {
          removeStream(h.sid);
          sendControl(kFIN, h.sid);
        }
        break;
      }
    }
  }
}

Task<Result<StreamPtr>> Session::OpenStream() {
  uint32_t id;
  {
    std::lock_guard lk(mu_);
    if (err_) co_return Fail(*err_);
    // Stepping by two keeps the sides apart: a client starts from 1 and opens 3, 5, 7, a server
    // starts from 0 and opens 2, 4, 6.
    nextID_ += 2;
    id = nextID_;
  }
  auto s = std::make_shared<Stream>(shared_from_this(), id);
  {
    std::lock_guard lk(mu_);
    // The session may have ended since the first check. Testing err_ under the same lock as the
    // insertion keeps a stream out of the table of an ended session.
    if (err_) co_return Fail(*err_);
    streams_[id] = s;
  }
  // The stream is registered before its SYN is queued, so that a quick answer finds it; recvLoop
  // drops data for ids it does not know.
  if (!co_await send(frame(kSYN, id, 0))) {
    removeStream(id);
    co_return Fail(Err().value_or(ErrSessionClosed()));
  }
  co_return s;
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<Session> s, uint32_t id) : s_(std::move(s)), id_(id) {}

// A stream dropped without Close still sends its FIN and leaves the table. Close must therefore
// never call the stream's own shared_from_this.
Stream::~Stream() { (void)Close(); }

asio::any_io_executor Stream::Executor() const { return s_->Executor(); }
NetAddr Stream::LocalAddr() const { return s_->conn_->LocalAddr(); }
NetAddr Stream::RemoteAddr() const { return s_->conn_->RemoteAddr(); }

Task<Result<size_t>> Stream::Read(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  // Keeps the stream alive across the suspension even if the caller drops its last reference
  // meanwhile.
  auto self = shared_from_this();
  std::unique_lock lk(mu_);
  if (auto r = co_await waitReadable(lk); !r) co_return Fail(r.error());
  size_t n = rq_.Take(b);
  consumed(n, lk);
  co_return n;
}

Task<Result<void>> Stream::ReadBuffer(buf::Buffer& b) {
  auto self = shared_from_this();
  std::unique_lock lk(mu_);
  if (b.FreeLen() == 0) co_return Result<void>{};
  if (auto r = co_await waitReadable(lk); !r) co_return Fail(r.error());
  size_t n = 0;
  // The frame's buffer may replace b only when b has no content and no reserved headroom to lose.
  // If nothing was taken whole, the bytes are copied into the free room.
  if (b.Empty() && b.Start() == 0) n = rq_.TakeWhole(b);
  if (n == 0) {
    n = rq_.Take(b.Free());
    b.Extend(n);
  }
  consumed(n, lk);
  co_return Result<void>{};
}

void Stream::consumed(size_t n, std::unique_lock<std::mutex>& lk) {
  // The half-budget threshold must match the one recvLoop waits for, or its wake-up would come
  // late.
  if (s_->version_ < 2) {
    // The receive task may wait for this stream to take half its budget.
    if (n > 0 && rq_.Buffered() <= s_->cfg_.MaxReceiveBuffer / 2) writers_.NotifyAll();
    return;
  }
  numRead_ += uint32_t(n);
  incr_ += uint32_t(n);
  // The first read reports at once, because until then the peer assumes a window of 262144. With
  // MaxStreamBuffer at 65536, a first read of 100 bytes sends an update, and the next follows
  // after another 32768 bytes.
  if (incr_ >= s_->cfg_.MaxStreamBuffer / 2 || numRead_ == n) {
    incr_ = 0;
    std::byte p[8];
    putLe32(p, numRead_);
    putLe32(p + 4, uint32_t(s_->cfg_.MaxStreamBuffer));
    // The lock is not taken again, so callers must not touch guarded state after this returns.
    lk.unlock();
    s_->sendControl(kUPD, id_, p);
  }
}

size_t Stream::FrontHeadroom() const { return kHeaderSize; }

Task<Result<void>> Stream::WriteBuffer(buf::Buffer b) {
  auto self = shared_from_this();
  const size_t n = b.Len();
  bool whole = n > 0 && n <= s_->cfg_.MaxFrameSize && b.Start() >= kHeaderSize;
  if (whole) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (auto e = writeBlocked()) co_return Fail(*e);
      if (s_->version_ < 2) break;
      // The unsigned difference survives wrap-around: 10 written against 4294967290 consumed is 16
      // bytes in flight. The result is signed because a window can shrink: 200000 in flight when
      // the window drops from 262144 to 65536 gives -134464, and the writer waits.
      int64_t win = int64_t(peerWindow_) - int64_t(uint32_t(numWritten_ - peerConsumed_));
      if (win >= int64_t(n)) break;
      if (win > 0) {
        // Only part of it may go now: Write splits it.
        whole = false;
        break;
      }
      co_await writers_.Wait(lk, wdl_);
    }
    // Claimed under the same lock as the check, so two writers cannot spend the same window.
    if (whole) numWritten_ += uint32_t(n);
  }
  if (!whole) {
    auto r = co_await Write(b.Bytes());
    if (!r) co_return Fail(r.error());
    co_return Result<void>{};
  }
  s_->putHeader(b.ExtendHeader(kHeaderSize), kPSH, id_, n);
  if (!co_await s_->send(std::move(b))) co_return Fail(s_->Err().value_or(ErrSessionClosed()));
  co_return Result<void>{};
}

// Splits b by MaxFrameSize and, on version 2, by the open window: 6 bytes with a maximum of 4 go
// as 4 and 2. A failure part way returns the error, not the count already queued. The lock is
// dropped between frames, so concurrent writes may interleave.
Task<Result<size_t>> Stream::Write(std::span<const std::byte> b) {
  auto self = shared_from_this();
  size_t done = 0;
  while (done < b.size()) {
    size_t n = std::min(b.size() - done, s_->cfg_.MaxFrameSize);
    {
      std::unique_lock lk(mu_);
      for (;;) {
        if (auto e = writeBlocked()) co_return Fail(*e);
        if (s_->version_ < 2) break;
        int64_t win = int64_t(peerWindow_) - int64_t(uint32_t(numWritten_ - peerConsumed_));
        if (win > 0) {
          n = std::min<size_t>(n, size_t(win));
          break;
        }
        co_await writers_.Wait(lk, wdl_);
      }
      numWritten_ += uint32_t(n);
    }
    auto f = s_->frame(kPSH, id_, n);
    f.Write(b.subspan(done, n));
    if (!co_await s_->send(std::move(f))) co_return Fail(s_->Err().value_or(ErrSessionClosed()));
    done += n;
  }
  co_return done;
}

Result<void> Stream::CloseWrite() {
  {
    std::lock_guard lk(mu_);
    if (finSent_ || closed_) return {};
    // Set before the FIN is queued, so a second CloseWrite or a later Close does not send another.
    finSent_ = true;
    writers_.NotifyAll();
  }
  s_->sendControl(kFIN, id_);
  return {};
}

Result<void> Stream::Close() {
  bool fin;
  {
    std::lock_guard lk(mu_);
    // Makes the destructor's call harmless after an explicit Close.
    if (closed_) return {};
    closed_ = true;
    fin = !finSent_ && !err_;
    finSent_ = true;
    rq_.Clear();
    readers_.NotifyAll();
    // On version 1 this also wakes a receive task held up by this stream's full budget, letting
    // the other streams go on.
    writers_.NotifyAll();
  }
  if (fin) s_->sendControl(kFIN, id_);
  s_->removeStream(id_);
  return {};
}

}  // namespace vantorel::smux
