#pragma once
// One direction's deadline of a socket connection. The time is set from any thread; everything
// else lives on the socket's executor: while an operation of that direction runs, a timer waits
// for the deadline and then cancels just that operation through its own cancellation signal
// (the other direction keeps running). A deadline moved earlier re-arms the timer of a pending
// one; one moved later is found by the timer when it fires, which then waits on.

#include <atomic>
#include <memory>

#include "common/asio.h"
#include "common/net/conn.h"

namespace vantorel::net::detail {

class SocketDeadline {
 public:
  // The timer is made when a deadline is first armed: most directions of most connections never
  // have one, and a timer costs its service's look-up and 120 bytes (an idle connection keeps its
  // four directions' deadlines).
  explicit SocketDeadline(const asio::any_io_executor& ex) : ex_(ex) {}

  void Store(TimePoint t) { at_.store(t.time_since_epoch().count(), std::memory_order_release); }
  TimePoint Get() const { return TimePoint(Clock::duration(at_.load(std::memory_order_acquire))); }
  bool Passed() const {
    auto t = Get();
    return t != kNoDeadline && t <= Clock::now();
  }

  // Executor thread only. `owner` keeps the connection alive for a timer that fires.
  void Begin(const std::weak_ptr<void>& owner) {
    pending_ = true;
    arm(owner, false);
  }
  // The timer stays armed for the next operation: reads under one deadline (a protocol header
  // taken in several reads) share one timer instead of arming and cancelling one each. A timer
  // that fires with nothing pending does nothing.
  void End() { pending_ = false; }
  // Follows a moved deadline: a pending operation's timer is re-armed for an earlier time, or, when
  // the deadline has passed, the operation is cancelled at once (a deadline set to now is how a
  // wait is cut short, and a timer due at once would cost the reactor two re-arms and a wake-up).
  void Arm(const std::weak_ptr<void>& owner) {
    if (!pending_) {
      if (Get() == kNoDeadline) Cancel();
      return;
    }
    arm(owner, true);
  }
  // Whether a timer waits for the deadline (executor thread).
  bool Armed() const { return armed_; }
  asio::cancellation_slot Slot() { return sig_.slot(); }
  void Emit(asio::cancellation_type t) { sig_.emit(t); }
  void Cancel() {
    if (!armed_) return;
    armed_ = false;
    ++gen_;
    timer_->cancel();
  }
  // Moves the timer to another executor, with no operation of this direction pending (old
  // executor thread).
  void Rebind(const asio::any_io_executor& ex) {
    Cancel();
    ++gen_;
    ex_ = ex;
    timer_.reset();
  }

 private:
  // `emitPassed`: the operation is already waiting on the signal (not so inside Begin, which runs
  // before the operation starts), so a passed deadline may cancel it directly.
  void arm(const std::weak_ptr<void>& owner, bool emitPassed) {
    auto t = Get();
    if (t == kNoDeadline) return Cancel();
    if (emitPassed && t <= Clock::now()) {
      Cancel();
      sig_.emit(asio::cancellation_type::terminal);
      return;
    }
    // A deadline moved later keeps the timer that is armed: when it fires it finds the later time
    // and waits again. A deadline pushed on with every datagram or read then costs no re-arm (each
    // would cancel a wait, whose handler runs a turn later, and may reprogram the reactor's timer).
    if (armed_ && armedAt_ <= t) return;
    start(owner, t);
  }
  void start(const std::weak_ptr<void>& owner, TimePoint t) {
    uint64_t g = ++gen_;
    armed_ = true;
    armedAt_ = t;
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(ex_);
    timer_->expires_at(t);
    timer_->async_wait([this, owner, g](error_code ec) {
      if (ec) return;
      auto keep = owner.lock();
      if (!keep || g != gen_) return;
      armed_ = false;
      if (!pending_) return;
      auto at = Get();
      if (at == kNoDeadline) return;
      if (at > Clock::now()) return start(owner, at);
      sig_.emit(asio::cancellation_type::terminal);
    });
  }

  std::atomic<Clock::rep> at_{kNoDeadline.time_since_epoch().count()};
  asio::any_io_executor ex_;
  std::unique_ptr<asio::steady_timer> timer_;
  asio::cancellation_signal sig_;
  TimePoint armedAt_{};
  bool pending_ = false;
  bool armed_ = false;
  uint64_t gen_ = 0;
};
// Forwards the awaiting coroutine's own cancellation to a deadline's signal while one operation
// runs (the operation is bound to the deadline's signal instead of the coroutine's slot).
class ForwardCancel {
 public:
  ForwardCancel(asio::cancellation_slot outer, SocketDeadline& d) : outer_(outer) {
    if (outer_.is_connected()) outer_.assign([&d](asio::cancellation_type t) { d.Emit(t); });
  }
  ~ForwardCancel() {
    if (outer_.is_connected()) outer_.clear();
  }
  ForwardCancel(const ForwardCancel&) = delete;
  ForwardCancel& operator=(const ForwardCancel&) = delete;

 private:
  asio::cancellation_slot outer_;
};

}  // namespace vantorel::net::detail
