#pragma once
// The parts of a multiplexed session (smux, yamux) that do not depend on the frame format: a
// stream's buffered input, deadlines and end states, and the session's table of streams, its
// queues and how it ends.
//
// A stream's state is guarded by its own mutex, the session's by the session's; neither is held
// across a suspension (the waiters release the stream's while they wait).

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/net/conn.h"
#include "common/net/pipe.h"
#include "common/net/relay.h"
#include "common/net/waiters.h"
#include "common/sync.h"
#include "transport/session/frame_io.h"

namespace vantorel::session {

template <class Derived, class StreamT>
class SessionCore;

class StreamCore : public net::Conn {
 public:
  Result<void> SetReadDeadline(net::TimePoint t) override {
    std::lock_guard lk(mu_);
    rdl_ = t;
    readers_.NotifyAll();
    return {};
  }
  Result<void> SetWriteDeadline(net::TimePoint t) override {
    std::lock_guard lk(mu_);
    wdl_ = t;
    writers_.NotifyAll();
    return {};
  }
  // Bytes received and not yet read.
  size_t Buffered() {
    std::lock_guard lk(mu_);
    return rq_.Buffered();
  }

 protected:
  template <class, class>
  friend class SessionCore;

  // With lk holding mu_: waits until input is buffered, and fails once the stream is closed
  // here, has failed, has read the peer's FIN or its read deadline has passed.
  Task<Result<void>> waitReadable(std::unique_lock<std::mutex>& lk) {
    for (;;) {
      if (closed_) co_return Fail(net::ErrClosedPipe());
      if (!rq_.Empty()) co_return Result<void>{};
      // A stream whose FIN came ended whole, whatever ended its session afterwards.
      if (fin_) co_return Fail(net::ErrEOF());
      if (err_) co_return Fail(*err_);
      if (rdl_ != net::kNoDeadline && Clock::now() >= rdl_) co_return Fail(net::ErrDeadlineExceeded());
      co_await readers_.Wait(lk, rdl_);
    }
  }
  // With mu_ held: why a write cannot go on now, if it cannot.
  std::optional<Error> writeBlocked() const {
    if (closed_ || finSent_) return net::ErrClosedPipe();
    if (err_) return err_;
    if (wdl_ != net::kNoDeadline && Clock::now() >= wdl_) return net::ErrDeadlineExceeded();
    return std::nullopt;
  }
  // Fails the stream with e unless it failed already, and wakes everyone waiting on it.
  void failWith(const Error& e) {
    std::lock_guard lk(mu_);
    if (!err_) err_ = e;
    readers_.NotifyAll();
    writers_.NotifyAll();
  }

  std::mutex mu_;
  RecvQueue rq_;
  bool fin_ = false;      // the peer sent FIN
  bool finSent_ = false;  // this end sent FIN
  bool closed_ = false;   // Close was called
  std::optional<Error> err_;
  net::TimePoint rdl_ = net::kNoDeadline, wdl_ = net::kNoDeadline;
  net::Waiters readers_, writers_;
};

// Derived is the session class (it derives from std::enable_shared_from_this<Derived>), StreamT
// its stream class (a StreamCore).
template <class Derived, class StreamT>
class SessionCore {
 public:
  using StreamPtr = std::shared_ptr<StreamT>;

  bool IsClosed() const {
    std::lock_guard lk(mu_);
    return err_.has_value();
  }
  // Why the session ended (none while open).
  std::optional<Error> Err() const {
    std::lock_guard lk(mu_);
    return err_;
  }
  int NumStreams() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(streams_.size());
  }
  // Closes the connection; every stream fails with the session's "closed" error.
  Result<void> Close() {
    fail(closed_);
    return {};
  }
  const net::ConnPtr& Conn() const { return conn_; }
  asio::any_io_executor Executor() const { return conn_->Executor(); }

 protected:
  // closed: the layer's "session closed" error, the cause of stream errors once the session ended.
  SessionCore(net::ConnPtr conn, const Error& closed, size_t sendQueue, size_t backlog)
      : conn_(std::move(conn)),
        closed_(closed),
        out_(conn_->Executor(), sendQueue),
        accept_(conn_->Executor(), backlog) {}
  ~SessionCore() { (void)conn_->Close(); }

  // Ends the session once: records why, fails every live stream, ends both queues and closes
  // the connection.
  void fail(const Error& e) {
    std::vector<StreamPtr> streams, unaccepted;
    {
      std::lock_guard lk(mu_);
      if (err_) return;
      // The connection's end under a stream that had no FIN cuts it short: that is no end of
      // stream to its reader (a server that refuses the session just hangs up).
      // A reset or a broken pipe under it is told, not wrapped: it cut the streams short, where
      // a wrapped socket code would read as a stream's normal end and go unlogged.
      if (e.Is(closed_))
        err_ = e;
      else if (e.Is(net::ErrEOF()))
        err_ = Errorf("%w: the connection ended", closed_);
      else if (net::ClosedHere(e))
        err_ = Errorf("%w: %w", closed_, e);
      else
        err_ = Errorf("%w: %s", closed_, e.Message());
      for (auto& [id, w] : streams_) {
        if (auto s = w.lock()) streams.push_back(std::move(s));
      }
      streams_.clear();
      unaccepted = CloseAcceptQueue(accept_);
    }
    for (auto& s : streams) s->failWith(*err_);
    CloseSendQueue(out_);
    (void)conn_->Close();
  }
  void removeStream(uint32_t id) {
    std::lock_guard lk(mu_);
    streams_.erase(id);
  }
  // Queues a stream the peer opened; false when the backlog is full or the session has ended.
  // Under the lock, so a concurrent Close either finds the stream queued or refuses it.
  bool queueAccept(const StreamPtr& s) {
    std::lock_guard lk(mu_);
    return !err_ && accept_.TrySend(s);
  }
  // The next stream the peer opened; the session's error once it has ended.
  Task<Result<StreamPtr>> nextAccepted() {
    auto s = co_await accept_.Receive();
    if (!s) co_return Fail(Err().value_or(closed_));
    co_return std::move(*s);
  }
  // The session's send task: writes the queued frames until the queue ends or a write fails.
  Task<> sendLoop() {
    auto self = static_cast<Derived*>(this)->shared_from_this();
    if (auto r = co_await SendFrames(out_, *conn_); !r) fail(r.error());
    out_.Close();
    (void)conn_->Close();
  }

  net::ConnPtr conn_;
  const Error& closed_;
  Channel<buf::Buffer> out_;
  Channel<StreamPtr> accept_;

  mutable std::mutex mu_;
  std::unordered_map<uint32_t, std::weak_ptr<StreamT>> streams_;
  std::optional<Error> err_;
};

}  // namespace vantorel::session
