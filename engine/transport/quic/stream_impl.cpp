/*
 * Carries stream calls onto the connection's executor and turns them into operations on the QUIC
 * core. Read, Peek and Write hand their coroutine to that executor, where it loops: check the
 * stream's state, try the core, and wait on the slot when nothing moved. Close, cancel and
 * deadline calls dispatch a closure that changes the state and notifies the slot, so a suspended
 * loop wakes and sees the change on its next pass. Only closed_ and the two deadlines are atomic,
 * because callers on other threads touch them; the remaining flags belong to the executor.
 */
#include "transport/quic/stream_impl.h"

#include "common/net/waiters.h"

namespace vantorel::quic {

namespace {
// The Error is allocated once and never destroyed, so the reference stays valid even while static
// objects are being torn down.
const Error& errSendOnly() {
  static const Error& e = *new Error(Error::New("quic: read on a send-only stream"));
  return e;
}
const Error& errReceiveOnly() {
  static const Error& e = *new Error(Error::New("quic: write on a receive-only stream"));
  return e;
}
const Error& errWriteClosed() {
  static const Error& e = *new Error(Error::New("quic: write on a stream closed for writing"));
  return e;
}
}  // namespace

// For id 4, code 7 and remote false the text reads "quic: stream 4 canceled by local with error
// code 7", and the same three values travel as a StreamError detail.
Error StreamErr(StreamID id, uint64_t code, bool remote) {
  // One we cancelled ourselves is closed on our side: callers that take closes for the normal end
  // find it so.
  std::vector<Error> causes;
  if (!remote) causes.push_back(net::ErrClosed());
  return Error::WithDetail(
      Errorf("quic: stream %d canceled by %s with error code %d", id, remote ? "remote" : "local", code).Message(),
      StreamError{id, code, remote}, std::move(causes));
}

StreamImpl::StreamImpl(std::shared_ptr<ConnImpl> conn, StreamID id, bool canRead, bool canWrite)
    : conn_(std::move(conn)), id_(id), canRead_(canRead), canWrite_(canWrite), slot_(conn_->Slot(id)) {}

StreamImpl::~StreamImpl() {
  // A stream dropped without Close still ends on the wire, so that the core can forget it.
  auto c = conn_;
  auto id = id_;
  // Each half is ended only if nothing ended it before. Queued closures hold a shared pointer to
  // the stream, so a pending Close or cancel has run by the time these flags are read.
  bool fin = canWrite_ && !closed_.load() && !writeCanceled_ && !finSent_;
  bool stop = canRead_ && !closed_.load() && !eof_ && !readCanceled_;
  // The closure captures copies and not this, since the object may be gone when it runs. The slot
  // is dropped even if the connection has ended.
  c->Dispatch([c, id, fin, stop] {
    if (!c->Ended()) {
      if (fin) (void)c->Core().StreamCloseWrite(id);
      if (stop) c->Core().StreamStopSending(id, 0);
      c->Kick();
    }
    c->DropSlot(id);
  });
}

net::TimePoint StreamImpl::deadline(const std::atomic<Clock::rep>& d) {
  return net::TimePoint(Clock::duration(d.load(std::memory_order_acquire)));
}

// A time point is kept as its raw tick count so that it fits an atomic and can be set from any
// thread.
void StreamImpl::setDeadline(std::atomic<Clock::rep>& d, net::TimePoint t) {
  d.store(t.time_since_epoch().count(), std::memory_order_release);
}

Result<void> StreamImpl::SetDeadline(net::TimePoint t) {
  setDeadline(rd_, t);
  setDeadline(wd_, t);
  // The new times are stored before the wake-up, so a woken loop rereads them and either fails at
  // once or waits again with the new limit.
  auto self = shared_from_this();
  conn_->Dispatch([self] {
    self->slot_->read.Notify();
    self->slot_->write.Notify();
  });
  return {};
}
Result<void> StreamImpl::SetReadDeadline(net::TimePoint t) {
  setDeadline(rd_, t);
  auto self = shared_from_this();
  conn_->Dispatch([self] { self->slot_->read.Notify(); });
  return {};
}
Result<void> StreamImpl::SetWriteDeadline(net::TimePoint t) {
  setDeadline(wd_, t);
  auto self = shared_from_this();
  conn_->Dispatch([self] { self->slot_->write.Notify(); });
  return {};
}

Task<Result<size_t>> StreamImpl::Read(std::span<std::byte> b) {
  // Off the executor, the coroutine goes to RunOn along with self, because read touches
  // executor-only fields and the core.
  if (!net::InThread(conn_->Executor())) {
    auto self = shared_from_this();
    auto ex = conn_->Executor();
    auto t = read(b, false);
    co_return co_await net::RunOn(ex, self, std::move(t));
  }
  co_return co_await read(b, false);
}

Task<Result<size_t>> StreamImpl::Peek(std::span<std::byte> b) {
  if (!net::InThread(conn_->Executor())) {
    auto self = shared_from_this();
    auto ex = conn_->Executor();
    auto t = read(b, true);
    co_return co_await net::RunOn(ex, self, std::move(t));
  }
  co_return co_await read(b, true);
}

Task<Result<size_t>> StreamImpl::read(std::span<std::byte> b, bool peek) {
  // The coroutine keeps its own reference, so the stream outlives each suspension even if the
  // caller lets go of it.
  auto self = shared_from_this();
  if (!canRead_) co_return Fail(errSendOnly());
  for (;;) {
    // Close also records a cancel with code 0, so closed_ is tested first and the reader gets the
    // plain closed error.
    if (closed_.load(std::memory_order_acquire)) co_return Fail(net::ErrClosed());
    if (readCanceled_) co_return Fail(StreamErr(id_, *readCanceled_, false));
    if (eof_) co_return Fail(net::ErrEOF());
    // An empty buffer must return before the core is asked: zero bytes without a FIN is taken
    // below as nothing available and would wait.
    if (b.empty()) co_return size_t{0};
    auto& core = conn_->Core();
    auto r = peek ? core.StreamPeek(id_, b) : core.StreamRead(id_, b);
    if (!r) co_return Fail(r.error());
    if (r->n > 0 || r->fin) {
      if (!peek) {
        // Data that arrives together with the FIN is returned now, and the next call reports EOF.
        // A peek leaves eof_ alone here, because the bytes are still to be read.
        if (r->fin) eof_ = true;
        conn_->Kick();  // the read may have opened the peer's window
      }
      if (r->n == 0) {
        eof_ = true;
        co_return Fail(net::ErrEOF());
      }
      co_return r->n;
    }
    // The deadline counts only when the core had nothing to give, so available data is returned
    // even after it has passed. The result of the wait is not examined; the next pass finds data,
    // a changed state or the expired deadline.
    auto dl = deadline(rd_);
    if (dl != net::kNoDeadline && dl <= Clock::now()) co_return Fail(net::ErrDeadlineExceeded());
    co_await slot_->read.Wait(dl);
  }
}

Task<Result<size_t>> StreamImpl::Write(std::span<const std::byte> b) {
  if (!net::InThread(conn_->Executor())) {
    auto self = shared_from_this();
    auto ex = conn_->Executor();
    auto t = write(b);
    co_return co_await net::RunOn(ex, self, std::move(t));
  }
  co_return co_await write(b);
}

Task<Result<size_t>> StreamImpl::write(std::span<const std::byte> b) {
  auto self = shared_from_this();
  if (!canWrite_) co_return Fail(errReceiveOnly());
  // The core may take less than offered: of 10 bytes it might accept 6, then the loop offers the
  // last 4 and returns 10. An error midway returns no count of the bytes already taken.
  size_t done = 0;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) co_return Fail(net::ErrClosed());
    if (writeCanceled_) co_return Fail(StreamErr(id_, *writeCanceled_, false));
    if (finSent_) co_return Fail(errWriteClosed());
    if (done == b.size()) co_return done;
    auto r = conn_->Core().StreamWrite(id_, b.subspan(done));
    if (!r) co_return Fail(r.error());
    if (*r > 0) {
      done += *r;
      conn_->Kick();
      continue;
    }
    auto dl = deadline(wd_);
    if (dl != net::kNoDeadline && dl <= Clock::now()) co_return Fail(net::ErrDeadlineExceeded());
    co_await slot_->write.Wait(dl);
  }
}

Result<void> StreamImpl::CloseWrite() {
  if (!canWrite_) return Fail(errReceiveOnly());
  auto self = shared_from_this();
  conn_->Dispatch([self] {
    // Runs after CloseWrite has returned, so success there means the request was queued. A second
    // call does nothing, and a writer waiting for room wakes to the closed-for-writing error.
    if (self->finSent_ || self->writeCanceled_ || self->conn_->Ended()) return;
    self->finSent_ = true;
    (void)self->conn_->Core().StreamCloseWrite(self->id_);
    self->conn_->Kick();
    self->slot_->write.Notify();
  });
  return {};
}

void StreamImpl::CancelRead(uint64_t code) {
  if (!canRead_) return;
  auto self = shared_from_this();
  conn_->Dispatch([self, code] {
    // The first code wins, and after the end of the data there is nothing left to stop.
    if (self->readCanceled_ || self->eof_) return;
    self->readCanceled_ = code;
    if (!self->conn_->Ended()) {
      self->conn_->Core().StreamStopSending(self->id_, code);
      self->conn_->Kick();
    }
    self->slot_->read.Notify();
  });
}

void StreamImpl::CancelWrite(uint64_t code) {
  if (!canWrite_) return;
  auto self = shared_from_this();
  conn_->Dispatch([self, code] {
    // Unlike CloseWrite, this does not look at finSent_, so a stream whose FIN was already
    // requested can still be reset.
    if (self->writeCanceled_) return;
    self->writeCanceled_ = code;
    if (!self->conn_->Ended()) {
      self->conn_->Core().StreamReset(self->id_, code);
      self->conn_->Kick();
    }
    self->slot_->write.Notify();
  });
}

Result<void> StreamImpl::Close() {
  // The exchange lets exactly one caller queue closeOn. New reads and writes see the flag at once,
  // before the executor gets to it.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  auto self = shared_from_this();
  conn_->Dispatch([self] { self->closeOn(); });
  return {};
}

void StreamImpl::closeOn() {
  if (!conn_->Ended()) {
    auto& core = conn_->Core();
    if (canWrite_ && !finSent_ && !writeCanceled_) {
      finSent_ = true;
      (void)core.StreamCloseWrite(id_);
    }
    // The peer's data was not read to its end: ask it to stop.
    if (canRead_ && !eof_ && !readCanceled_) {
      // Zero still counts as cancelled, since the optional now holds a value; a later CancelRead
      // therefore sends no second stop.
      readCanceled_ = 0;
      core.StreamStopSending(id_, 0);
    }
    conn_->Kick();
  }
  // Waiters are woken even when the connection has ended, or they would sleep until their
  // deadline.
  slot_->read.Notify();
  slot_->write.Notify();
}

}  // namespace vantorel::quic
