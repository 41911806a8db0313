/*
 * Ends, half-closes and times out a connection built from a separate writer and reader. Close and
 * Abort both go through end, where closed_ lets the teardown run once. The deadline timer and the
 * linger watch also finish with Close but hold the connection weakly, so neither keeps it alive.
 * mu_ guards the closed flag, the addresses and the timer handles, and is released before the
 * halves or callbacks are called.
 */
#include "transport/xhttp/conn.h"

#include "common/asio.h"

namespace vantorel::xhttp {

Conn::Conn(asio::any_io_executor ex, WriteCloserPtr writer, ReadCloserPtr reader, std::function<void()> onClose)
    : ex_(std::move(ex)), writer_(std::move(writer)), reader_(std::move(reader)), onClose_(std::move(onClose)) {}

Conn::~Conn() {
  // Closing leaves an armed deadline in place, so it is dropped here; one that fires after a Close
  // finds closed_ set and does nothing.
  stopTimer();
  (void)Close();
}

Result<void> Conn::end(bool reset) {
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    // A second caller gets success at once, even while the first is still closing the halves.
    if (closed_) return {};
    closed_ = true;
    cb = std::move(onClose_);
  }
  std::vector<Error> errs;
  if (auto r = reset ? writer_->Abort() : writer_->Close(); !r) errs.push_back(r.error());
  // Runs even when the writer failed, so one half's error cannot leave the other open.
  if (auto r = reset ? reader_->Abort() : reader_->Close(); !r) errs.push_back(r.error());
  if (cb) cb();
  if (errs.empty()) return {};
  if (errs.size() == 1) return Fail(errs.front());
  return Fail(Error::Join(std::move(errs)));
}

Result<void> Conn::CloseWrite() {
  if (Closed()) return Fail(net::ErrClosed());
  auto r = writer_->CloseWrite();
  if (r && !writer_->EndReachesPeer() && !lingering_.exchange(true, std::memory_order_acq_rel)) {
    // Set before the watch starts, which would otherwise count from the clock's epoch and could
    // close at once.
    lastAnswer_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    asio::co_spawn(ex_, lingerWatch(weak_from_this(), ex_), asio::detached);
  }
  return r;
}

Task<Result<size_t>> Conn::readLingering(std::span<std::byte> b) {
  // A read asked for follows one that brought an answer (the read already waiting when the end
  // came marks nothing itself).
  lastAnswer_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  auto r = co_await reader_->Read(b);
  if (r) lastAnswer_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  co_return r;
}

// Closes the connection once no answer has come for kLingerAfterEnd; holds it only weakly.
Task<void> Conn::lingerWatch(std::weak_ptr<Conn> weak, asio::any_io_executor ex) {
  asio::steady_timer timer(ex);
  for (;;) {
    Clock::time_point due;
    {
      auto c = weak.lock();
      if (!c || c->Closed()) co_return;
      // Reads never touch the timer. With the last answer at 12 s it sleeps until 17 s; if another
      // came at 15 s, it wakes, finds 20 s due and sleeps again.
      due = Clock::time_point(Clock::duration(c->lastAnswer_.load(std::memory_order_acquire))) + kLingerAfterEnd;
      if (Clock::now() >= due) {
        (void)c->Close();
        co_return;
      }
    }
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(kUseTuple);
    if (ec) co_return;
  }
}

bool Conn::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

NetAddr Conn::LocalAddr() const {
  std::lock_guard lk(mu_);
  return local_;
}

NetAddr Conn::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return remote_;
}

void Conn::SetAddrs(NetAddr local, NetAddr remote) {
  std::lock_guard lk(mu_);
  local_ = std::move(local);
  remote_ = std::move(remote);
}

void Conn::stopTimer() {
  std::function<bool()> stop;
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    stop = std::move(stopTimer_);
    cancel = std::move(cancelTimer_);
    timerCtx_.reset();
  }
  if (stop) stop();
  if (cancel) cancel();
}

Result<void> Conn::SetDeadline(net::TimePoint t) {
  // Dropping the old timer first means every call replaces the earlier deadline, whichever setter
  // armed it.
  stopTimer();
  if (t == net::kNoDeadline) return {};
  if (t <= Clock::now()) {
    (void)Close();
    return {};
  }
  auto [ctx, cancel] = WithDeadline(Context::Background(), t);
  // The timer thread only posts: closing runs on the connection's executor.
  auto stop = AfterFunc(ctx, [weak = weak_from_this(), ex = ex_] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock()) (void)c->Close();
    });
  });
  std::lock_guard lk(mu_);
  timerCtx_ = ctx;
  stopTimer_ = std::move(stop);
  cancelTimer_ = std::move(cancel);
  return {};
}

}  // namespace vantorel::xhttp
