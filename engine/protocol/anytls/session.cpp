#include "protocol/anytls/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/buffered_conn.h"
#include "common/runtime.h"
#include "constant/version.h"
#include "transport/socks5/socks5.h"

namespace vantorel::anytls::session {

namespace {

// A control frame that cannot be written within this time closes the whole session.
constexpr auto kControlWriteTimeout = std::chrono::seconds(5);
constexpr auto kOpenResultTimeout = std::chrono::seconds(3);

std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string_view textOf(std::span<const std::byte> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Accepts the text only if all of it is one number that fits: "2" passes, while an empty text and
// "2x" fail. For "2x" out has already been set to 2, so callers must look at the result first.
bool parseDecimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string ClientName() { return "kestrovan/" + std::string(constant::EngineVersion); }

namespace {

// Numbers go high byte first: id 258 and length 300 give 00 00 01 02 and 01 2c. Only the low 16
// bits of the length are kept, so callers must cut longer data into several frames beforehand.
void putHeader(std::byte* h, uint8_t cmd, uint32_t sid, size_t length) {
  h[0] = std::byte(cmd);
  h[1] = std::byte(sid >> 24);
  h[2] = std::byte(sid >> 16);
  h[3] = std::byte(sid >> 8);
  h[4] = std::byte(sid);
  h[5] = std::byte(length >> 8);
  h[6] = std::byte(length);
}

}  // namespace

// Appends behind what out already holds, so several frames can share one write. The data must not
// lie inside out, because the resize may move its storage.
void PutFrame(std::vector<std::byte>& out, uint8_t cmd, uint32_t sid, std::span<const std::byte> data) {
  size_t at = out.size();
  out.resize(at + kHeaderSize + data.size());
  putHeader(out.data() + at, cmd, sid, data.size());
  if (!data.empty()) std::memcpy(out.data() + at + kHeaderSize, data.data(), data.size());
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<Session> s, uint32_t id, asio::any_io_executor readerEx)
    : sess_(std::move(s)), id_(id), ex_(std::move(readerEx)) {}

Stream::~Stream() = default;

std::optional<Error> Stream::dieErr() const {
  std::lock_guard lk(mu_);
  return dieErr_;
}

// Queued data is handed out before the end is reported, so a reader still gets everything that
// came before the peer's close. An empty span returns 0 at once, even on a dead stream.
Task<Result<size_t>> Stream::Read(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  std::unique_lock lk(mu_);
  for (;;) {
    if (!inbox_.empty()) {
      // As many queued payloads as fit: small frames do not cost a read each.
      size_t n = 0;
      // With room for 10 bytes and payloads of 4, 4 and 8, this takes 4, 4 and 2; the last buffer
      // stays at the front with 6 bytes left.
      while (n < b.size() && !inbox_.empty()) {
        auto& front = inbox_.front();
        size_t k = std::min(b.size() - n, front.Len());
        std::memcpy(b.data() + n, front.Bytes().data(), k);
        front.Advance(k);
        n += k;
        if (front.Empty()) inbox_.pop_front();
      }
      buffered_ -= n;
      if (buffered_ <= kStreamBufferLimit) room_.NotifyAll();
      co_return n;
    }
    if (died_) co_return Fail(*dieErr_);
    if (readDeadline_ != net::kNoDeadline && readDeadline_ <= Clock::now()) {
      co_return Fail(net::ErrDeadlineExceeded());
    }
    // Each wake-up goes back through the checks above, whether it came from data, the end of the
    // stream or a changed deadline.
    co_await readers_.Wait(lk, readDeadline_);
  }
}

Task<Result<void>> Stream::WaitReadable() {
  std::unique_lock lk(mu_);
  while (inbox_.empty() && !died_) {
    if (readDeadline_ != net::kNoDeadline && readDeadline_ <= Clock::now()) break;
    co_await readers_.Wait(lk, readDeadline_);
  }
  co_return Result<void>{};
}

// Queues the payload first and waits afterwards, so the inbox may pass the limit by one frame. The
// receive loop awaits this call: a slow reader of one stream holds up reading for the whole
// session, until Read makes room or the stream ends.
Task<> Stream::deliver(buf::Buffer b) {
  std::unique_lock lk(mu_);
  if (died_) co_return;
  buffered_ += b.Len();
  inbox_.push_back(std::move(b));
  readers_.NotifyAll();
  while (buffered_ > kStreamBufferLimit && !died_) co_await room_.Wait(lk);
}

Task<Result<size_t>> Stream::Write(std::span<const std::byte> b) {
  if (writeDeadline_.Passed()) co_return Fail(net::ErrDeadlineExceeded());
  if (auto e = dieErr()) co_return Fail(*e);
  if (b.empty()) co_return 0;
  co_return co_await sess_->writeDataFrame(id_, b, writeDeadline_.Get(), weak_from_this());
}

// The first caller decides the error, later ones get false and change nothing. The hook is moved
// out under the lock but run after it, so it may call back into the stream; dropped buffers are
// also freed outside. Both condition lists are woken, so neither a reader nor a waiting deliver
// stays behind.
bool Stream::end(const Error& e, bool keepData) {
  std::function<void()> hook;
  std::deque<buf::Buffer> dropped;
  {
    std::lock_guard lk(mu_);
    if (died_) return false;
    died_ = true;
    dieErr_ = e;
    hook = std::move(dieHook_);
    dieHook_ = nullptr;
    if (!keepData) {
      dropped.swap(inbox_);
      buffered_ = 0;
    }
    readers_.NotifyAll();
    room_.NotifyAll();
  }
  if (hook) hook();
  return true;
}

// A close from this side drops unread data. A second call returns the error the stream first died
// with and sends no second close frame.
Result<void> Stream::CloseWithError(const Error& e) {
  if (!end(e, false)) return Fail(*dieErr());
  if (sess_->IsClosed()) return Fail(net::ErrClosedPipe());
  // The close frame leaves from the session's executor; Close itself cannot wait for it.
  auto s = sess_;
  uint32_t id = id_;
  std::weak_ptr<Stream> me = weak_from_this();
  Spawn(s->Executor(), [s, id, me]() -> Task<> { (void)co_await s->streamClosed(id, me); });
  return {};
}

// Used when the peer or the session ends the stream: what has arrived stays readable, and no close
// frame is sent.
void Stream::closeLocally() { (void)end(net::ErrClosed(), true); }

Result<void> Stream::Close() { return CloseWithError(net::ErrClosedPipe()); }

NetAddr Stream::LocalAddr() const { return sess_->Conn()->LocalAddr(); }
NetAddr Stream::RemoteAddr() const { return sess_->Conn()->RemoteAddr(); }

Result<void> Stream::SetReadDeadline(net::TimePoint t) {
  std::lock_guard lk(mu_);
  readDeadline_ = t;
  readers_.NotifyAll();
  return {};
}

Result<void> Stream::SetWriteDeadline(net::TimePoint t) {
  writeDeadline_.Set(t);
  return {};
}

// Has to be set before the stream ends, since end() takes the hook only once.
void Stream::SetDieHook(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  dieHook_ = std::move(hook);
}

// Only the first report, success or failure, is sent. An empty result frame means success; peers
// below version 2 get none.
Task<Result<void>> Stream::HandshakeSuccess() {
  if (reported_.exchange(true)) co_return Result<void>{};
  if (sess_->PeerVersion() < 2) co_return Result<void>{};
  auto r = co_await sess_->writeControlFrame(cmdOpenResult, id_, {});
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

// The text is what marks a failure to the peer, and it is cut to what one frame can carry.
Task<Result<void>> Stream::HandshakeFailure(const Error& e) {
  if (reported_.exchange(true)) co_return Result<void>{};
  if (sess_->PeerVersion() < 2) co_return Result<void>{};
  std::string text = e.Message();
  if (text.size() > kMaxFrameData) text.resize(kMaxFrameData);
  auto r = co_await sess_->writeControlFrame(cmdOpenResult, id_, bytesOf(text));
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

// ---- Session ----

Session::Session(net::ConnPtr conn, padding::HolderPtr padding, bool client)
    : conn_(std::move(conn)), padding_(std::move(padding)), isClient_(client) {}

Session::~Session() { (void)conn_->Close(); }

// Only prepares the session; nothing is read or written until Run. Padding is switched on here
// because the client is the side that shapes its first packets.
SessionPtr Session::NewClient(net::ConnPtr conn, padding::HolderPtr padding, uint64_t seq,
                              std::function<void()> dieHook) {
  auto s = SessionPtr(new Session(std::move(conn), std::move(padding), true));
  s->seq_ = seq;
  s->dieHook_ = std::move(dieHook);
  s->sendPadding_ = true;
  return s;
}

SessionPtr Session::NewServer(net::ConnPtr conn, OnNewStream onNewStream, padding::HolderPtr padding) {
  auto s = SessionPtr(new Session(std::move(conn), std::move(padding), false));
  s->onNewStream_ = std::move(onNewStream);
  return s;
}

// Holds the settings frame back so that it does not leave as a packet of its own. The first
// OpenStream adds its open frame to the held bytes, and the first write after that sends settings,
// open and data together as one packet for the padding scheme.
void Session::Run() {
  StringMap settings;
  settings.Set("v", "2");
  settings.Set("client", ClientName());
  auto f = padding_->Load();
  settings.Set("padding-md5", f ? f->Md5 : std::string());
  buffering_ = true;
  // Nothing has been written yet: the frame goes straight into the held-back bytes.
  std::string text = settings.ToBytes();
  PutFrame(buffer_, cmdSettings, 0, bytesOf(text));
  auto self = shared_from_this();
  Spawn(Executor(), [self]() -> Task<> { co_await self->recvLoop(); });
}

// Returns when the session is over; self keeps it alive while the loop runs on the connection's
// executor.
Task<> Session::Serve() {
  auto self = shared_from_this();
  auto op = net::RunOn(Executor(), self, recvLoop());
  co_await std::move(op);
}

// Setting die_ first makes every later call return an error and lets OpenStream notice the close.
// The streams are swapped out under the lock and closed without it, because their hooks may come
// back into the session. Failing the queue releases writers that wait for room or for a result,
// and closing the connection ends the receive loop's read.
Result<void> Session::Close() {
  if (die_.exchange(true)) return Fail(net::ErrClosedPipe());
  std::function<void()> hook;
  {
    std::lock_guard lk(hookMu_);
    hook = std::move(dieHook_);
    dieHook_ = nullptr;
  }
  if (hook) hook();
  std::map<uint32_t, StreamPtr> streams;
  {
    std::lock_guard lk(streamLock_);
    streams.swap(streams_);
  }
  for (auto& [id, s] : streams) s->closeLocally();
  failQueue(net::ErrClosedPipe());
  cancelWatchdog();
  return conn_->Close();
}

void Session::cancelWatchdog() {
  std::function<void()> cancel;
  {
    std::lock_guard lk(synDoneLock_);
    cancel = std::move(synDone_);
    synDone_ = nullptr;
  }
  if (cancel) cancel();
}

Task<Result<StreamPtr>> Session::OpenStream() {
  if (IsClosed()) co_return Fail(net::ErrClosedPipe());
  uint32_t id = ++streamId_;
  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_shared<Stream>(shared_from_this(), id, ex);
  // The first stream has no watchdog: the settings leave only after it is opened, so the peer's
  // version cannot be known yet. From the second on, a silent peer costs the session after the
  // timeout. A newer open replaces the older watchdog, and the weak pointer keeps the timer from
  // holding the session alive.
  if (id >= 2 && PeerVersion() >= 2) {
    std::weak_ptr<Session> weak = weak_from_this();
    auto cancel = NewDeadlineWatcher(Executor(), kOpenResultTimeout, [weak] {
      if (auto s = weak.lock()) (void)s->Close();
    });
    std::function<void()> old;
    {
      std::lock_guard lk(synDoneLock_);
      old = std::move(synDone_);
      synDone_ = std::move(cancel);
    }
    if (old) old();
  }
  auto w = co_await writeControlFrame(cmdOpen, id, {});
  if (!w) co_return Fail(w.error());
  // Comes after the open frame has been written, so the first one joins the held bytes instead of
  // leaving alone.
  buffering_ = false;
  {
    std::lock_guard lk(streamLock_);
    // Checked again under the lock: Close sets die_ before it takes the map, so a stream is either
    // refused here or found by Close.
    if (IsClosed()) co_return Fail(net::ErrClosedPipe());
    streams_[id] = stream;
  }
  co_return stream;
}

Task<Result<size_t>> Session::writeDataFrame(uint32_t sid, std::span<const std::byte> data, net::TimePoint deadline,
                                             std::weak_ptr<Stream> from) {
  // Longer writes than one frame can describe go as several frames, in one connection write.
  auto b = buf::Buffer::New(data.size() + kHeaderSize * (data.size() / kMaxFrameData + 1));
  for (size_t at = 0; at < data.size(); at += kMaxFrameData) {
    auto piece = data.subspan(at, std::min(kMaxFrameData, data.size() - at));
    putHeader(b.Free().data(), cmdData, sid, piece.size());
    b.Extend(kHeaderSize);
    b.Write(piece);
  }
  auto r = co_await writeConn(std::move(b), deadline, std::move(from));
  if (!r) co_return Fail(r.error());
  co_return data.size();
}

Task<Result<size_t>> Session::writeControlFrame(uint8_t cmd, uint32_t sid, std::span<const std::byte> data) {
  data = data.first(std::min(data.size(), kMaxFrameData));
  auto b = buf::Buffer::New(kHeaderSize + data.size());
  putHeader(b.Free().data(), cmd, sid, data.size());
  b.Extend(kHeaderSize);
  b.Write(data);
  auto self = shared_from_this();
  auto body = [](SessionPtr s, buf::Buffer frame) -> Task<Result<size_t>> {
    std::shared_ptr<Done> done;
    {
      std::unique_lock lk(s->sendMu_);
      if (s->draining_) {
        // Behind the queued frames, which may include data of the stream this frame is about.
        done = std::make_shared<Done>();
        s->queuedBytes_ += frame.Len();
        s->sendQueue_.push_back(Queued{std::move(frame), done, {}});
        while (!done->r) co_await s->sendWaiters_.Wait(lk);
        co_return *done->r;
      }
    }
    co_return co_await s->writeControlNow(frame.Bytes());
  };
  auto op = net::RunOn(Executor(), self, body(self, std::move(b)));
  auto r = co_await std::move(op);
  if (!r) co_return Fail(r.error());
  co_return data.size();
}

// A failed or late write closes the session, because part of the frame may already be out and the
// peer could no longer find the next header. The deadline is removed afterwards so that it does
// not strike later data writes.
Task<Result<size_t>> Session::writeControlNow(std::span<const std::byte> frame) {
  (void)conn_->SetWriteDeadline(Clock::now() + kControlWriteTimeout);
  auto r = co_await writeConnLocked(frame);
  if (!r) {
    (void)Close();
    co_return Fail(r.error());
  }
  (void)conn_->SetWriteDeadline(net::kNoDeadline);
  co_return *r;
}

Task<Result<size_t>> Session::writeConn(buf::Buffer b, net::TimePoint deadline, std::weak_ptr<Stream> from) {
  const size_t n = b.Len();
  std::unique_lock lk(sendMu_);
  if (!draining_ && net::InThread(Executor())) {
    // On the connection's thread with nothing queued (the server relaying towards its client):
    // written at once; a failure is the writer's, the session goes on.
    lk.unlock();
    if (IsClosed()) co_return Fail(net::ErrClosedPipe());
    co_return co_await writeConnLocked(b.Bytes());
  }
  for (;;) {
    if (IsClosed()) co_return Fail(net::ErrClosedPipe());
    if (queuedBytes_ < kSendQueueLimit) break;
    if (deadline != net::kNoDeadline && deadline <= Clock::now()) co_return Fail(net::ErrDeadlineExceeded());
    co_await sendWaiters_.Wait(lk, deadline);
  }
  queuedBytes_ += n;
  sendQueue_.push_back(Queued{std::move(b), nullptr, std::move(from)});
  if (!draining_) {
    draining_ = true;
    auto self = shared_from_this();
    Spawn(Executor(), [self]() -> Task<> { co_await self->drainQueue(); });
  }
  co_return n;
}

Task<> Session::drainQueue() {
  for (;;) {
    Queued q;
    {
      std::lock_guard lk(sendMu_);
      if (sendQueue_.empty()) {
        draining_ = false;
        co_return;
      }
      q = std::move(sendQueue_.front());
      sendQueue_.pop_front();
    }
    Result<size_t> r = 0;
    if (q.done) {
      // A failed control frame has closed the session.
      r = co_await writeControlNow(q.frames.Bytes());
      if (!r) failQueue(r.error());
    } else {
      r = co_await writeConnLocked(q.frames.Bytes());
      // Its writer has gone on: the stream ends with the error, the other streams go on.
      if (!r) {
        if (auto st = q.from.lock()) (void)st->CloseWithError(r.error());
      }
    }
    std::lock_guard lk(sendMu_);
    queuedBytes_ -= q.frames.Len();
    if (q.done) q.done->r = std::move(r);
    sendWaiters_.NotifyAll();
  }
}

void Session::failQueue(const Error& e) {
  std::lock_guard lk(sendMu_);
  for (auto& q : sendQueue_) {
    queuedBytes_ -= q.frames.Len();
    if (q.done) q.done->r = Fail(e);
  }
  sendQueue_.clear();
  sendWaiters_.NotifyAll();
}

// Holds the connection lock for the whole packet, since shaping may turn it into several writes
// and no other frame may fall between them.
Task<Result<size_t>> Session::writeConnLocked(std::span<const std::byte> b) {
  co_await connLock_.Lock();
  struct Unlock {
    net::AsyncMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{connLock_};
  if (buffering_) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    co_return b.size();
  }
  // The caller's own byte count, taken before b is widened to include the held bytes.
  size_t n = b.size();
  std::vector<std::byte> held;
  if (!buffer_.empty()) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    held.swap(buffer_);
    b = held;
  }
  if (sendPadding_) {
    // The count is per packet, not per record. With a Stop of 2, packet 1 is shaped and packet 2
    // turns padding off for the rest of the session. The scheme is loaded anew each time, so an
    // update from the server applies to the next packet.
    uint32_t pkt = ++pktCounter_;
    auto f = padding_->Load();
    if (f && pkt < f->Stop) {
      auto r = co_await writeShaped(b, pkt, *f);
      if (!r) co_return Fail(r.error());
      co_return n;
    }
    sendPadding_ = false;
  }
  auto r = co_await conn_->Write(b);
  if (!r) co_return Fail(r.error());
  co_return n;
}

// Cuts the packet into records of the given sizes and fills up with padding frames. For sizes 100
// and 300 and 220 bytes, the first record takes 100; the second holds the other 120, a 7-byte
// header and 300 - 120 - 7 = 173 zeros, 300 in all. Sizes other than the check mark must not be
// negative, as they are converted to size_t.
Task<Result<size_t>> Session::writeShaped(std::span<const std::byte> b, uint32_t n, const padding::PaddingFactory& f) {
  auto sizes = f.GenerateRecordPayloadSizes(n);
  std::span<const std::byte> rest = b;
  std::vector<std::byte> out;
  for (int l : sizes) {
    if (l == padding::CheckMark) {
      // A check mark ends the packet once the data is out, so the padding-only records listed
      // after it are sent only when data is still left.
      if (rest.empty()) break;
      continue;
    }
    const size_t sz = static_cast<size_t>(l);
    if (rest.size() > sz) {
      auto r = co_await conn_->Write(rest.first(sz));
      if (!r) co_return Fail(r.error());
      rest = rest.subspan(sz);
    } else if (!rest.empty()) {
      out.assign(rest.begin(), rest.end());
      // If the gap is too small for a header and at least one zero, the record goes out short: 295
      // bytes for a size of 300 give -2 and no padding frame.
      int64_t p = int64_t(sz) - int64_t(rest.size()) - int64_t(kHeaderSize);
      if (p > 0) {
        std::vector<std::byte> zeros(static_cast<size_t>(p));
        PutFrame(out, cmdPadding, 0, zeros);
      }
      auto r = co_await conn_->Write(out);
      if (!r) co_return Fail(r.error());
      rest = {};
    } else {
      out.clear();
      std::vector<std::byte> zeros(sz);
      PutFrame(out, cmdPadding, 0, zeros);
      auto r = co_await conn_->Write(out);
      if (!r) co_return Fail(r.error());
    }
  }
  // Data beyond the listed sizes leaves unshaped in one write.
  if (!rest.empty()) {
    auto r = co_await conn_->Write(rest);
    if (!r) co_return Fail(r.error());
  }
  co_return b.size();
}

Task<Result<void>> Session::streamClosed(uint32_t sid, std::weak_ptr<Stream> which) {
  if (IsClosed()) co_return Fail(net::ErrClosedPipe());
  auto w = co_await writeControlFrame(cmdClose, sid, {});
  {
    // Only that stream: a peer may have reused its id (a server opening a stream on a client,
    // which is closed at once, with the id of the client's next own stream), and the session's
    // close must still find the stream that holds the id now.
    std::lock_guard lk(streamLock_);
    auto it = streams_.find(sid);
    // Comparing owners works even when the closed stream is already gone and its weak pointer has
    // expired. The entry is removed whether or not the close frame could be written.
    if (it != streams_.end() && !it->second.owner_before(which) && !which.owner_before(it->second)) streams_.erase(it);
  }
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

// Whatever ends the loop, an error, a return or an exception, leads to Close, so streams and
// writers are not left waiting.
Task<> Session::recvLoop() {
  auto self = shared_from_this();
  net::BufferedConn in(conn_);
  try {
    auto r = co_await recvLoopBody(in);
    (void)r;
  } catch (const std::exception& e) {
    LogBug(e.what());
  } catch (...) {
    LogBug("unknown fault");
  }
  (void)Close();
}

Task<Result<void>> Session::recvLoopBody(net::BufferedConn& in) {
  std::array<std::byte, kHeaderSize> h;
  std::vector<std::byte> data;
  auto readData = [&](size_t n) -> Task<Result<void>> {
    data.resize(n);
    return socks5::ReadFull(in, data);
  };
  for (;;) {
    if (IsClosed()) co_return Fail(net::ErrClosedPipe());
    // Between frames an idle session holds no input buffer, here or in the layers below. What
    // the wait fails with the read reports.
    if (in.Buffered() == 0) (void)co_await in.WaitReadable();
    if (auto r = co_await socks5::ReadFull(in, h); !r) co_return Fail(r.error());
    const uint8_t cmd = uint8_t(h[0]);
    const uint32_t sid = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | uint32_t(h[4]);
    const size_t length = size_t(h[5]) << 8 | size_t(h[6]);
    switch (cmd) {
      case cmdPadding:
        if (length > 0) {
          if (auto r = co_await readData(length); !r) co_return Fail(r.error());
        }
        break;
      case cmdOpen: {
        if (!isClient_ && !settingsReceived_) {
          std::string_view text = "client did not send its settings";
          (void)co_await writeControlFrame(cmdAlert, 0, bytesOf(text));
          co_return Result<void>{};
        }
        StreamPtr s;
        {
          std::lock_guard lk(streamLock_);
          if (streams_.find(sid) == streams_.end()) {
            s = std::make_shared<Stream>(shared_from_this(), sid, Executor());
            streams_[sid] = s;
          }
        }
        if (s) {
          if (onNewStream_) {
            auto cb = onNewStream_;
            Spawn(Executor(), [cb, s]() -> Task<> { co_await cb(s); });
          } else {
            Spawn(Executor(), [s]() -> Task<> {
              (void)s->CloseWithError(net::ErrClosedPipe());
              co_return;
            });
          }
        }
        break;
      }
      case cmdData: {
        if (length == 0) break;
        StreamPtr s;
        {
          std::lock_guard lk(streamLock_);
          if (auto it = streams_.find(sid); it != streams_.end()) s = it->second;
        }
        if (!s) {
          if (auto r = co_await readData(length); !r) co_return Fail(r.error());
          break;
        }
        // Read straight into the buffer the stream keeps.
        auto payload = buf::Buffer::New(length);
        if (auto r = co_await socks5::ReadFull(in, payload.Free().first(length)); !r) co_return Fail(r.error());
        payload.Extend(length);
        co_await s->deliver(std::move(payload));
        break;
      }
      case cmdClose: {
        StreamPtr s;
        {
          std::lock_guard lk(streamLock_);
          if (auto it = streams_.find(sid); it != streams_.end()) {
            s = std::move(it->second);
            streams_.erase(it);
          }
        }
        if (s) s->closeLocally();
        break;
      }
      case cmdSettings: {
        if (length == 0) break;
        if (auto r = co_await readData(length); !r) co_return Fail(r.error());
        if (isClient_) break;
        auto m = StringMapFromBytes(std::span<const std::byte>(data));
        auto f = padding_->Load();
        if (f && m.Get("padding-md5") != f->Md5) {
          auto w = co_await writeControlFrame(cmdUpdatePaddingScheme, 0, f->RawScheme);
          if (!w) co_return Fail(w.error());
        }
        int64_t v = 0;
        if (parseDecimal(m.Get("v"), v) && v >= 2) {
          peerVersion_ = uint8_t(v);
          StringMap reply;
          reply.Set("v", "2");
          std::string text = reply.ToBytes();
          auto w = co_await writeControlFrame(cmdServerSettings, 0, bytesOf(text));
          if (!w) co_return Fail(w.error());
        }
        settingsReceived_ = true;
        break;
      }
      case cmdAlert:
        if (length == 0) break;
        if (auto r = co_await readData(length); !r) co_return Fail(r.error());
        if (isClient_) log::Errorln("[Alert from server] %s", textOf(data));
        co_return Result<void>{};
      case cmdUpdatePaddingScheme: {
        if (length == 0) break;
        if (auto r = co_await readData(length); !r) co_return Fail(r.error());
        if (!isClient_) break;
        auto digest = padding::Md5Hex(data);
        if (padding::UpdatePaddingScheme(std::span<const std::byte>(data), *padding_)) {
          log::Debugln("[Update padding succeed] %s\n", digest);
        } else {
          log::Warnln("[Update padding failed] %s\n", digest);
        }
        break;
      }
      case cmdOpenResult: {
        cancelWatchdog();
        if (length == 0) break;
        if (auto r = co_await readData(length); !r) co_return Fail(r.error());
        StreamPtr s;
        {
          std::lock_guard lk(streamLock_);
          if (auto it = streams_.find(sid); it != streams_.end()) s = it->second;
        }
        if (s) (void)s->CloseWithError(Errorf("remote: %s", textOf(data)));
        break;
      }
      case cmdHeartbeatRequest: {
        auto w = co_await writeControlFrame(cmdHeartbeatResponse, sid, {});
        if (!w) co_return Fail(w.error());
        break;
      }
      case cmdHeartbeatResponse: break;
      case cmdServerSettings: {
        if (length == 0) break;
        if (auto r = co_await readData(length); !r) co_return Fail(r.error());
        if (!isClient_) break;
        auto m = StringMapFromBytes(std::span<const std::byte>(data));
        int64_t v = 0;
        if (parseDecimal(m.Get("v"), v)) peerVersion_ = uint8_t(v);
        break;
      }
      default:
        // Unknown commands carry no data.
        break;
    }
  }
}

// ---- preface ----

PasswordDigest DigestPassword(std::string_view password) {
  // SHA-256 fills 32 bytes, so the digest type must hold at least that many.
  PasswordDigest d{};
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), reinterpret_cast<unsigned char*>(d.data()), &n, EVP_sha256(), nullptr);
  return d;
}

namespace {

// The index of the digest among users, users.size() when none matches. Every digest is compared,
// whatever matched, so timing shows nothing of which one did.
size_t findUser(std::span<const std::byte> got, std::span<const PasswordDigest> users) {
  // The size of the list stands for "none". When two users share a password, the lower index wins.
  size_t found = users.size();
  for (size_t i = 0; i < users.size(); ++i) {
    bool eq = CRYPTO_memcmp(got.data(), users[i].data(), users[i].size()) == 0;
    if (eq && found == users.size()) found = i;
  }
  return found;
}

}  // namespace

// The digest is judged before the length is read, so an unknown user fails after the digest alone.
// Reads are exact, which leaves the first frame behind the padding for the session. No deadline is
// set here; the caller has to bound the wait.
Task<Result<size_t>> ReadPreface(net::Conn& conn, std::span<const PasswordDigest> users) {
  PasswordDigest got{};
  if (auto r = co_await socks5::ReadFull(conn, got); !r) co_return Fail(r.error());
  size_t found = findUser(got, users);
  if (found == users.size()) co_return Fail(Error::New("unknown user"));
  std::array<std::byte, 2> len{};
  if (auto r = co_await socks5::ReadFull(conn, len); !r) co_return Fail(r.error());
  size_t p = size_t(len[0]) << 8 | size_t(len[1]);
  // The padding is only skipped: read in pieces, nothing kept.
  std::array<std::byte, 512> skip;
  while (p > 0) {
    // A padding of 1300 bytes is skipped as 512, 512 and 276.
    auto piece = std::span(skip).first(std::min(p, skip.size()));
    if (auto r = co_await socks5::ReadFull(conn, piece); !r) co_return Fail(r.error());
    p -= piece.size();
  }
  co_return found;
}

}  // namespace vantorel::anytls::session
