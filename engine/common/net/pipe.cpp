/*
 * Joins two connection ends in memory without a buffer between them: a write lends its span to the
 * other end and waits until reads have copied all of it. Both ends share one state object, whose
 * lock guards the offers, close flags and deadlines. Every change to that state wakes all waiting
 * tasks, and each rechecks its own conditions in a loop. The deadline type in front follows the
 * same pattern with a lock of its own.
 */
#include "common/net/pipe.h"

#include <cstring>

namespace vantorel::net {

// Allocated once and never freed, so the reference stays valid even while static objects are
// destroyed at exit.
const Error& ErrClosedPipe() {
  static const Error& e = *new Error(Error::New("io: read/write on closed pipe"));
  return e;
}
const Error& ErrShortBuffer() {
  static const Error& e = *new Error(Error::New("short buffer"));
  return e;
}

namespace {
bool deadlinePassed(TimePoint t) { return t != kNoDeadline && t <= Clock::now(); }
Error opError(const char* op, const Error& e) { return Errorf("%s pipe: %w", op, e); }
Error connectionReset() { return Error::FromCode(std::make_error_code(std::errc::connection_reset)); }
}  // namespace

// Waiters went to sleep with the old time; waking them makes Wait sleep again with the new one,
// whether it is earlier or later.
void PipeDeadline::Set(TimePoint t) {
  std::lock_guard lk(mu_);
  t_ = t;
  waiters_.NotifyAll();
}

TimePoint PipeDeadline::Get() const {
  std::lock_guard lk(mu_);
  return t_;
}

bool PipeDeadline::Passed() const { return deadlinePassed(Get()); }

Task<> PipeDeadline::Wait() {
  std::unique_lock lk(mu_);
  while (!deadlinePassed(t_)) co_await waiters_.Wait(lk, t_);
}

namespace detail {
// Both directions of a pipe under one lock. dir[i] carries what end i writes to end 1 - i: the
// writer offers a span of its own memory and waits until the reader has taken some of it.
struct PipeState {
  std::mutex mu;
  struct Dir {
    // Points into the writer's memory, valid only while its Write is waiting.
    const std::byte* data = nullptr;
    size_t len = 0;
    bool offered = false;
    // The reader's answer to an offer: taken says it has looked, count how many bytes it used.
    bool taken = false;
    size_t count = 0;
  };
  std::array<Dir, 2> dir;
  std::array<bool, 2> closed{false, false};
  std::array<bool, 2> reset{false, false};    // end i was aborted: end 1 - i reads a reset, not the end
  std::array<bool, 2> writing{false, false};  // one Write at a time per end
  std::array<TimePoint, 2> rd{kNoDeadline, kNoDeadline}, wr{kNoDeadline, kNoDeadline};
  Waiters waiters;  // every waiting task of both ends; there are few
};
}  // namespace detail

std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> Pipe(asio::any_io_executor ex1,
                                                                     asio::any_io_executor ex2) {
  auto s = std::make_shared<detail::PipeState>();
  if (!ex2) ex2 = ex1;
  return {std::make_shared<PipeConn>(s, 0, std::move(ex1)), std::make_shared<PipeConn>(s, 1, std::move(ex2))};
}

// Shared by both read forms; take copies out of the writer's span under the lock, so the offer
// cannot be withdrawn during the copy. Closed ends and a passed deadline are checked before the
// offer, so they win over bytes still on offer.
template <class Take>
Task<Result<size_t>> PipeConn::read(Take take) {
  auto& s = *s_;
  std::unique_lock lk(s.mu);
  auto& d = s.dir[1 - side_];
  for (;;) {
    if (s.closed[side_]) co_return Fail(ErrClosedPipe());
    if (s.closed[1 - side_]) co_return Fail(s.reset[1 - side_] ? connectionReset() : ErrEOF());
    if (deadlinePassed(s.rd[side_])) co_return Fail(opError("read", ErrDeadlineExceeded()));
    if (d.offered && !d.taken) {
      auto r = take(std::span<const std::byte>(d.data, d.len));
      // Set even when take fails: count is then 0, and the writer offers the same bytes again.
      d.taken = true;
      d.count = r ? *r : 0;
      s.waiters.NotifyAll();
      // An empty write is acknowledged but is not a read: readers get at least one byte.
      if (!r || *r > 0 || d.len > 0) co_return r;
      continue;
    }
    co_await s.waiters.Wait(lk, s.rd[side_]);
  }
}

Task<Result<size_t>> PipeConn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  co_return co_await read([&](std::span<const std::byte> src) -> Result<size_t> {
    size_t n = std::min(b.size(), src.size());
    if (n) std::memcpy(b.data(), src.data(), n);
    return n;
  });
}

// Also returns success on a close or a passed deadline; the read that follows reports which it
// was.
Task<Result<void>> PipeConn::WaitReadable() {
  auto& s = *s_;
  std::unique_lock lk(s.mu);
  auto& d = s.dir[1 - side_];
  while (!s.closed[side_] && !s.closed[1 - side_] && !deadlinePassed(s.rd[side_]) && !(d.offered && !d.taken)) {
    co_await s.waiters.Wait(lk, s.rd[side_]);
  }
  co_return Result<void>{};
}

bool PipeConn::InitializeReadWaiter(size_t frontHeadroom, size_t rearHeadroom, size_t mtu) {
  front_ = frontHeadroom;
  rear_ = rearHeadroom;
  mtu_ = mtu;
  return false;
}

Task<Result<buf::Buffer>> PipeConn::WaitReadBuffer() {
  buf::Buffer out;
  auto r = co_await read([&](std::span<const std::byte> src) -> Result<size_t> {
    // With front 10, mtu 1500 and rear 20 the buffer is 1530 bytes; an mtu of 0 means the default
    // size.
    size_t size = mtu_ > 0 ? front_ + mtu_ + rear_ : buf::kBufferSize;
    buf::Buffer b = buf::Buffer::WithHeadroom(front_, size);
    size_t room = b.FreeLen() > rear_ ? b.FreeLen() - rear_ : 0;  // the rear headroom is held back
    if (room == 0) return Fail(opError("read", ErrShortBuffer()));
    size_t n = std::min(room, src.size());
    b.Write(src.first(n));
    out = std::move(b);
    return n;
  });
  if (!r) co_return Fail(r.error());
  co_return std::move(out);
}

// Offers what is left until all is taken: 10 bytes against reads of 4 go out as offers of 10, 6
// and 2. The loop body runs at least once, so an empty write also waits for a reader to
// acknowledge it.
Task<Result<size_t>> PipeConn::Write(std::span<const std::byte> b) {
  auto& s = *s_;
  std::unique_lock lk(s.mu);
  auto fail = [&](const Error& e) -> Error { return e.Is(ErrClosedPipe()) ? e : opError("write", e); };
  for (;;) {
    if (s.closed[0] || s.closed[1]) co_return Fail(ErrClosedPipe());
    if (deadlinePassed(s.wr[side_])) co_return Fail(fail(ErrDeadlineExceeded()));
    if (!s.writing[side_]) break;
    co_await s.waiters.Wait(lk, s.wr[side_]);
  }
  // The lock is let go during waits, so this flag is what keeps a second Write on this end from
  // overwriting the offer.
  s.writing[side_] = true;
  auto& d = s.dir[side_];
  size_t total = 0;
  std::optional<Error> err;
  do {
    d = {b.data() + total, b.size() - total, true, false, 0};
    s.waiters.NotifyAll();
    for (;;) {
      // Checked before the close and the deadline, so bytes a reader already took are counted; a
      // write whose last byte was taken succeeds even if the pipe closed right after.
      if (d.taken) {
        total += d.count;
        break;
      }
      if (s.closed[0] || s.closed[1]) {
        err = ErrClosedPipe();
        break;
      }
      if (deadlinePassed(s.wr[side_])) {
        err = fail(ErrDeadlineExceeded());
        break;
      }
      co_await s.waiters.Wait(lk, s.wr[side_]);
    }
    d = {};  // withdraw: the reader never touches this memory again
  } while (!err && total < b.size());
  // Cleared on failure too, and the wake-up lets a Write queued on this end go ahead.
  s.writing[side_] = false;
  s.waiters.NotifyAll();
  if (err) co_return Fail(*err);
  co_return total;
}

Result<void> PipeConn::Close() {
  std::lock_guard lk(s_->mu);
  if (!s_->closed[side_]) {
    s_->closed[side_] = true;
    s_->waiters.NotifyAll();
  }
  return {};
}

// The first of Close and Abort decides what the peer reads: an Abort after a Close changes
// nothing, and the peer still sees a plain end of stream.
Result<void> PipeConn::Abort() {
  std::lock_guard lk(s_->mu);
  if (!s_->closed[side_]) {
    s_->closed[side_] = true;
    s_->reset[side_] = true;
    s_->waiters.NotifyAll();
  }
  return {};
}

NetAddr PipeConn::LocalAddr() const { return NetAddr{"pipe", {}, "pipe", 0}; }

// Fails once either end is closed. The wake-up makes waiting reads and writes measure themselves
// against the new time.
Result<void> PipeConn::SetDeadline(TimePoint t) {
  std::lock_guard lk(s_->mu);
  if (s_->closed[0] || s_->closed[1]) return Fail(ErrClosedPipe());
  s_->rd[side_] = t;
  s_->wr[side_] = t;
  s_->waiters.NotifyAll();
  return {};
}

Result<void> PipeConn::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(s_->mu);
  if (s_->closed[0] || s_->closed[1]) return Fail(ErrClosedPipe());
  s_->rd[side_] = t;
  s_->waiters.NotifyAll();
  return {};
}

Result<void> PipeConn::SetWriteDeadline(TimePoint t) {
  std::lock_guard lk(s_->mu);
  if (s_->closed[0] || s_->closed[1]) return Fail(ErrClosedPipe());
  s_->wr[side_] = t;
  s_->waiters.NotifyAll();
  return {};
}

}  // namespace vantorel::net
