#include "protocol/sudoku/multiplex.h"

#include <cstring>

#include "common/net/pipe.h"
#include "common/runtime.h"

namespace vantorel::sudoku::mux {

namespace {

// Input that is empty or all whitespace gives an empty string, which the reset handling in
// readLoop replaces with a default text. For " ok\n", b is 1 and the last kept index is 2, so two
// characters are copied.
std::string trimASCII(std::string_view s) {
  constexpr std::string_view ws = "\t\n\r ";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Id and length are written big-endian, matching the shifts in readLoop: id 258 becomes the bytes
// 0, 0, 1, 2.
buf::Buffer makeFrame(uint8_t type, uint32_t id, std::span<const std::byte> payload) {
  auto b = buf::Buffer::New(kHeaderSize + payload.size());
  auto h = b.Free();
  h[0] = std::byte(type);
  for (int i = 0; i < 4; ++i) h[1 + size_t(i)] = std::byte(uint8_t(id >> (24 - 8 * i)));
  for (int i = 0; i < 4; ++i) h[5 + size_t(i)] = std::byte(uint8_t(payload.size() >> (24 - 8 * i)));
  b.Extend(kHeaderSize);
  b.Write(payload);
  return b;
}

}  // namespace

// ---- Stream ----

asio::any_io_executor Stream::Executor() const { return s_->Executor(); }

void Stream::enqueue(std::vector<std::byte> chunk) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  // Counted before the chunk becomes visible to Read, which needs mu_ to take it, so consumed
  // never subtracts bytes that were not yet added.
  s_->buffered_ += chunk.size();
  queue_.push_back(std::move(chunk));
  readers_.NotifyAll();
}

// The first close decides the error readers see. Queued chunks stay in place, so Read hands them
// out before it reports closeErr_.
void Stream::closeLocal(const Error& e) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  if (!closeErr_) closeErr_ = e;
  readers_.NotifyAll();
}

Task<Result<size_t>> Stream::Read(std::span<std::byte> b) {
  if (b.empty()) co_return size_t(0);
  // Keeps the stream alive while the coroutine is suspended, even if the caller drops its last
  // reference.
  auto self = shared_from_this();
  std::unique_lock lk(mu_);
  while (head_ == queue_.size() && !closed_) co_await readers_.Wait(lk);
  if (head_ == queue_.size()) co_return Fail(closeErr_ ? *closeErr_ : net::ErrClosedPipe());
  auto& c = queue_[head_];
  // Serves at most one chunk per call, so short reads are normal: a 10-byte chunk read with a
  // 4-byte buffer yields 4, 4 and then 2 bytes, with headOff_ holding the position in between.
  size_t n = std::min(b.size(), c.size() - headOff_);
  std::memcpy(b.data(), c.data() + headOff_, n);
  headOff_ += n;
  if (headOff_ == c.size()) {
    // Frees the chunk's memory at once; the empty slot stays until head_ reaches the end and the
    // whole queue is cleared.
    std::vector<std::byte>().swap(c);
    ++head_;
    headOff_ = 0;
    if (head_ == queue_.size()) {
      queue_.clear();
      head_ = 0;
    }
  }
  // Released first because consumed may take flowMu_, which then never nests inside a stream's
  // lock.
  lk.unlock();
  s_->consumed(n);
  co_return n;
}

// Splits the data into frames of at most kMaxDataChunk bytes. Success means the frames were
// accepted by the send queue, not that the peer has them. On failure the caller gets just the
// error, without a count of chunks already queued.
Task<Result<size_t>> Stream::Write(std::span<const std::byte> b) {
  if (b.empty()) co_return size_t(0);
  auto self = shared_from_this();
  if (s_->IsClosed()) co_return Fail(s_->closeError());
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(closeErr_ ? *closeErr_ : net::ErrClosedPipe());
  }
  size_t sent = 0;
  while (sent < b.size()) {
    size_t n = std::min(kMaxDataChunk, b.size() - sent);
    auto r = co_await s_->sendFrame(kData, id_, b.subspan(sent, n));
    if (!r) co_return Fail(r.error());
    sent += n;
  }
  co_return b.size();
}

Result<void> Stream::Close() {
  {
    std::lock_guard lk(mu_);
    // A repeated Close, or one after the peer or the session has closed the stream, succeeds
    // without sending another kClose.
    if (closed_) return {};
    closed_ = true;
    if (!closeErr_) closeErr_ = net::ErrClosedPipe();
    readers_.NotifyAll();
  }
  s_->postFrame(kClose, id_, {});
  s_->removeStream(id_);
  return {};
}

// ---- Session ----

Session::Session(net::ConnPtr conn, bool server)
    : conn_(std::move(conn)),
      server_(server),
      out_(conn_->Executor(), 64),
      accept_(conn_->Executor(), kAcceptBacklog) {}

Session::~Session() { (void)conn_->Close(); }

Result<std::shared_ptr<Session>> Session::NewClient(net::ConnPtr conn) {
  if (!conn) return Fail(Error::New("nil conn"));
  std::shared_ptr<Session> s(new Session(std::move(conn), false));
  s->start();
  return s;
}

Result<std::shared_ptr<Session>> Session::NewServer(net::ConnPtr conn) {
  if (!conn) return Fail(Error::New("nil conn"));
  std::shared_ptr<Session> s(new Session(std::move(conn), true));
  s->start();
  return s;
}

// Kept out of the constructor because shared_from_this needs an owning shared_ptr to exist. Both
// coroutines hold a reference, so the session is not destroyed while either is running.
void Session::start() {
  auto self = shared_from_this();
  Spawn(Executor(), [self]() { return self->readLoop(); });
  Spawn(Executor(), [self]() { return self->sendLoop(); });
}

bool Session::IsClosed() const {
  std::lock_guard lk(mu_);
  return err_.has_value();
}

Error Session::closeError() const {
  std::lock_guard lk(mu_);
  return err_ ? *err_ : net::ErrClosedPipe();
}

// Ends the session once; later calls return at the err_ check. The accept queue is closed under
// the same lock that sets err_, so the kOpen branch, which checks err_ under mu_, cannot add a
// stream afterwards. A stream found in both streams_ and the accept queue is closed twice, which
// closeLocal tolerates.
void Session::fail(const Error& e) {
  std::map<uint32_t, StreamPtr> streams;
  std::vector<Accepted> left;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = e;
    streams.swap(streams_);
    left = session::CloseAcceptQueue(accept_);
  }
  for (auto& [id, s] : streams) s->closeLocal(e);
  for (auto& a : left) a.stream->closeLocal(e);
  left.clear();
  session::CloseSendQueue(out_);
  {
    // Taken after mu_ is released, since readLoop calls IsClosed, and so locks mu_, while holding
    // flowMu_; the reverse nesting could deadlock. Holding flowMu_ here also keeps the wakeup from
    // falling between that check and the wait.
    std::lock_guard lk(flowMu_);
    flow_.NotifyAll();
  }
  (void)conn_->Close();
}

Task<Result<void>> Session::sendFrame(uint8_t type, uint32_t id, std::span<const std::byte> payload) {
  if (IsClosed()) co_return Fail(closeError());
  if (payload.size() > kMaxPayload) co_return Fail(Errorf("mux payload too large: %d", payload.size()));
  auto frame = makeFrame(type, id, payload);
  if (!co_await out_.Send(std::move(frame))) co_return Fail(closeError());
  co_return Result<void>{};
}

// Queues a frame without suspending, for callers that are not coroutines or must not block. If the
// queue is full, a spawned coroutine waits for room instead.
void Session::postFrame(uint8_t type, uint32_t id, std::span<const std::byte> payload) {
  if (IsClosed()) return;
  auto f = makeFrame(type, id, payload);
  if (out_.TrySend(std::move(f))) return;
  auto self = shared_from_this();
  // Built again because f was already moved from. This happens before returning, while the
  // borrowed payload is still valid.
  auto frame = std::make_shared<buf::Buffer>(makeFrame(type, id, payload));
  Spawn(Executor(), [self, frame]() -> Task<> { (void)co_await self->out_.Send(std::move(*frame)); });
}

void Session::sendReset(uint32_t id, std::string_view reason) {
  std::string r = reason.empty() ? "reset" : std::string(reason);
  postFrame(kReset, id, std::as_bytes(std::span(r.data(), r.size())));
  postFrame(kClose, id, {});
}

void Session::removeStream(uint32_t id) {
  std::lock_guard lk(mu_);
  streams_.erase(id);
}

void Session::consumed(size_t n) {
  // fetch_sub returns the old total, so n is subtracted again to get the new one: 100 buffered and
  // 30 consumed compares 70 with the mark.
  if (buffered_.fetch_sub(n) - n < kHighWater) {
    std::lock_guard lk(flowMu_);
    flow_.NotifyAll();
  }
}

Task<Result<StreamPtr>> Session::OpenStream(std::vector<std::byte> payload) {
  StreamPtr s;
  {
    std::lock_guard lk(mu_);
    if (err_) co_return Fail(*err_);
    // Id 0 is skipped when the counter wraps from 4294967295, because the server side refuses it.
    if (++nextID_ == 0) nextID_ = 1;
    s = std::make_shared<Stream>(shared_from_this(), nextID_);
    // Registered before kOpen goes out, so a quick reply from the peer already finds the stream.
    streams_[nextID_] = s;
  }
  if (auto r = co_await sendFrame(kOpen, s->ID(), payload); !r) {
    s->closeLocal(r.error());
    removeStream(s->ID());
    co_return Fail(Errorf("mux open failed: %w", r.error()));
  }
  co_return s;
}

Task<Result<Accepted>> Session::AcceptStream() {
  if (!server_) co_return Fail(Error::New("accept is not supported on client sessions"));
  auto self = shared_from_this();
  auto a = co_await accept_.Receive();
  if (!a) co_return Fail(closeError());
  co_return std::move(*a);
}

Task<> Session::sendLoop() {
  auto self = shared_from_this();
  auto r = co_await session::SendFrames(out_, *conn_);
  if (!r) fail(r.error());
}

Task<> Session::readLoop() {
  auto self = shared_from_this();
  session::FrameReader fr(*conn_);
  std::array<std::byte, kHeaderSize> h;
  for (;;) {
    if (buffered_.load() >= kHighWater) {
      std::unique_lock lk(flowMu_);
      while (buffered_.load() >= kHighWater && !IsClosed()) co_await flow_.Wait(lk);
    }
    if (auto r = co_await fr.ReadFull(h); !r) {
      fail(r.error());
      co_return;
    }
    uint8_t type = uint8_t(h[0]);
    uint32_t id = 0, len = 0;
    for (int i = 0; i < 4; ++i) id = id << 8 | uint8_t(h[1 + size_t(i)]);
    for (int i = 0; i < 4; ++i) len = len << 8 | uint8_t(h[5 + size_t(i)]);
    if (len > kMaxPayload) {
      fail(Errorf("invalid mux frame length: %d", len));
      co_return;
    }
    std::vector<std::byte> payload(len);
    if (len) {
      if (auto r = co_await fr.ReadFull(payload); !r) {
        fail(r.error());
        co_return;
      }
    }
    switch (type) {
      case kOpen: {
        if (!server_) {
          sendReset(id, "unexpected open");
          break;
        }
        if (id == 0) {
          sendReset(0, "invalid stream id");
          break;
        }
        const char* refuse = nullptr;
        {
          std::lock_guard lk(mu_);
          if (err_) co_return;
          if (streams_.count(id)) {
            refuse = "stream already exists";
          } else {
            auto st = std::make_shared<Stream>(shared_from_this(), id);
            if (accept_.TrySend(Accepted{st, std::move(payload)})) {
              streams_[id] = st;
            } else {
              st->closed_ = true;  // never handed out
              refuse = "accept backlog full";
            }
          }
        }
        if (refuse) sendReset(id, refuse);
        break;
      }
      case kData: {
        if (payload.empty()) break;
        StreamPtr s;
        {
          std::lock_guard lk(mu_);
          auto it = streams_.find(id);
          if (it != streams_.end()) s = it->second;
        }
        if (s) s->enqueue(std::move(payload));
        break;
      }
      case kClose:
      case kReset: {
        StreamPtr s;
        {
          std::lock_guard lk(mu_);
          auto it = streams_.find(id);
          if (it != streams_.end()) {
            s = it->second;
            streams_.erase(it);
          }
        }
        if (!s) break;
        if (type == kClose) {
          s->closeLocal(net::ErrEOF());
        } else {
          auto reason = trimASCII(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
          s->closeLocal(Error::New(reason.empty() ? "reset" : reason));
        }
        break;
      }
      default: fail(Errorf("unknown mux frame type: %d", int(type))); co_return;
    }
  }
}

}  // namespace vantorel::sudoku::mux
