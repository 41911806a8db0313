#include "protocol/trusttunnel/conn.h"

#include <atomic>

#include "common/asio.h"

namespace vantorel::trusttunnel {

HttpConn::~HttpConn() {
  // A tunnel dropped without Close is still counted down and its request ended.
  (void)Close();
  std::function<bool()> stop;
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    stop = std::move(deadlineStop_);
    cancel = std::move(deadlineCancel_);
  }
  if (stop) stop();
  if (cancel) cancel();
}

void HttpConn::SetWriter(net::ConnPtr w) {
  std::unique_lock lk(mu_);
  // The tunnel was closed while the request was under way, so the late stream is closed here
  // instead of being kept.
  if (closed_) {
    lk.unlock();
    (void)w->Close();
    return;
  }
  writer_ = std::move(w);
  waiters_.NotifyAll();
  // Carries out a CloseWrite that was called before there was a writer.
  if (closeWrite_) {
    auto ended = writer_;
    lk.unlock();
    (void)ended->CloseWrite();
  }
}

void HttpConn::Setup(net::ConnPtr body, std::optional<Error> err) {
  std::unique_lock lk(mu_);
  // Close also marks the setup as done, so an answer that arrives after it only gets its body
  // closed.
  if (setUp_) {
    lk.unlock();
    if (body) (void)body->Close();
    return;
  }
  setUp_ = true;
  body_ = std::move(body);
  if (err) err_ = std::move(*err);
  waiters_.NotifyAll();
}

void HttpConn::SetAddrs(NetAddr local, NetAddr remote) {
  std::lock_guard lk(mu_);
  local_ = std::move(local);
  remote_ = std::move(remote);
}

void HttpConn::SetCloseActions(CancelFunc cancel, std::function<void()> closeFn) {
  std::lock_guard lk(mu_);
  cancel_ = std::move(cancel);
  closeFn_ = std::move(closeFn);
}

bool HttpConn::IsSetUp() const {
  std::lock_guard lk(mu_);
  return setUp_;
}

// The pointer stays valid as long as this object lives, which is why Read holds a shared_ptr to
// it.
Task<Result<net::Conn*>> HttpConn::Body() {
  std::unique_lock lk(mu_);
  while (!setUp_) co_await waiters_.Wait(lk);
  if (!body_) co_return Fail(err_ ? *err_ : net::ErrClosed());
  co_return body_.get();
}

Task<Result<net::Conn*>> HttpConn::writer() {
  std::unique_lock lk(mu_);
  while (!writer_ && !setUp_ && !closed_) co_await waiters_.Wait(lk);
  if (closed_) co_return Fail(net::ErrClosed());
  // A tunnel whose request failed reports why, also where its writer was there before the answer.
  if (!writer_ || (setUp_ && !body_)) co_return Fail(err_ ? *err_ : net::ErrClosed());
  co_return writer_.get();
}

Task<Result<size_t>> HttpConn::Read(std::span<std::byte> b) {
  // Keeps the body alive across the read even when Close runs meanwhile.
  auto self = shared_from_this();
  auto body = co_await Body();
  if (!body) co_return Fail(body.error());
  co_return co_await (*body)->Read(b);
}

Task<Result<size_t>> HttpConn::Write(std::span<const std::byte> b) {
  auto self = shared_from_this();
  auto w = co_await writer();
  if (!w) co_return Fail(w.error());
  co_return co_await (*w)->Write(b);
}

Result<void> HttpConn::Close() {
  net::ConnPtr writer, body;
  CancelFunc cancel;
  std::function<void()> closeFn;
  std::function<bool()> stop;
  CancelFunc deadlineCancel;
  {
    std::lock_guard lk(mu_);
    // Wakes reads that still wait for an answer and gives them the closed error.
    if (!setUp_) {
      setUp_ = true;
      err_ = net::ErrClosed();
    }
    if (closed_) return {};
    closed_ = true;
    // Copied, not moved: a Read or Write in progress may still be using the raw pointer behind
    // these members.
    writer = writer_;
    body = body_;
    cancel = std::move(cancel_);
    closeFn = std::move(closeFn_);
    stop = std::move(deadlineStop_);
    deadlineCancel = std::move(deadlineCancel_);
    waiters_.NotifyAll();
  }
  if (stop) stop();
  if (deadlineCancel) deadlineCancel();
  Result<void> r1, r2;
  if (writer) r1 = writer->Close();
  // Both directions may be the same stream object, which must then be closed just once.
  if (body && body != writer) r2 = body->Close();
  // Ends a request that is still being dialled or answered.
  if (cancel) cancel();
  if (closeFn) closeFn();
  if (!r1 && !r2) return Fail(Error::Join({r1.error(), r2.error()}));
  if (!r1) return r1;
  return r2;
}

Result<void> HttpConn::CloseWrite() {
  net::ConnPtr w;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(net::ErrClosed());
    // Before the writer exists the half-close is only noted and reported as success; once setup is
    // over without a writer, it fails.
    if (!writer_) {
      if (setUp_) return Fail(err_ ? *err_ : net::ErrClosed());
      closeWrite_ = true;
      return {};
    }
    w = writer_;
  }
  return w->CloseWrite();
}

NetAddr HttpConn::LocalAddr() const {
  std::lock_guard lk(mu_);
  return local_;
}

NetAddr HttpConn::RemoteAddr() const {
  std::lock_guard lk(mu_);
  return remote_;
}

// Replaces any earlier deadline. Reaching the deadline closes the whole tunnel, not just a pending
// read or write; kNoDeadline only removes the old one.
Result<void> HttpConn::SetDeadline(net::TimePoint t) {
  std::function<bool()> stop;
  CancelFunc cancel;
  bool now = false;
  {
    std::lock_guard lk(mu_);
    stop = std::move(deadlineStop_);
    cancel = std::move(deadlineCancel_);
    if (t != net::kNoDeadline && !closed_) {
      if (t <= Clock::now()) {
        // Only noted here, because Close locks mu_ itself and would deadlock under this lock.
        now = true;
      } else {
        auto [ctx, c] = WithDeadline(Context::Background(), t);
        // A weak pointer, so a pending deadline does not keep a dropped tunnel alive.
        std::weak_ptr<HttpConn> weak = weak_from_this();
        // Set before the context is cancelled: a moved or dropped deadline closes nothing.
        auto dropped = std::make_shared<std::atomic<bool>>(false);
        deadlineCtx_ = ctx;
        deadlineCancel_ = [c, dropped] {
          dropped->store(true);
          c();
        };
        deadlineStop_ = AfterFunc(ctx, [weak, dropped] {
          if (dropped->load()) return;
          // Closed on the connection's executor: Close stops this very action, which must not
          // happen from inside it.
          if (auto self = weak.lock()) asio::post(self->ex_, [self] { (void)self->Close(); });
        });
      }
    }
  }
  // The old deadline is dismantled after the lock is released. Moving it from second 10 to second
  // 20 marks the first one dropped, so its action returns without closing.
  if (stop) stop();
  if (cancel) cancel();
  if (now) (void)Close();
  return {};
}

}  // namespace vantorel::trusttunnel
