#pragma once
// One direction's deadline of a socket connection. The time is set from any thread; everything
// else lives on the socket's executor: while an operation of that direction runs, a timer waits
// for the deadline and then cancels just that operation through its own cancellation signal
// (the other direction keeps running). Moving the deadline re-arms the timer of a pending one.

#include <atomic>
#include <memory>

#include "common/asio.h"
#include "common/net/conn.h"

namespace vantorel::net::detail {

class SocketDeadline {
 public:
  explicit SocketDeadline(const asio::any_io_executor& ex) : timer_(ex) {}

  void Store(TimePoint t) { at_.store(t.time_since_epoch().count(), std::memory_order_release); }
  TimePoint Get() const { return TimePoint(Clock::duration(at_.load(std::memory_order_acquire))); }
  bool Passed() const {
    auto t = Get();
    return t != kNoDeadline && t <= Clock::now();
  }

  // Executor thread only. `owner` keeps the connection alive for a timer that fires.
  void Begin(const std::weak_ptr<void>& owner) {
    pending_ = true;
    Arm(owner);
  }
  void End() {
    pending_ = false;
    ++gen_;
    if (armed_) {
      armed_ = false;
      timer_.cancel();
    }
  }
  // (Re)starts the timer for the current deadline while an operation is pending.
  void Arm(const std::weak_ptr<void>& owner) {
    if (!pending_) return;
    uint64_t g = ++gen_;
    auto t = Get();
    if (t == kNoDeadline) {
      if (armed_) {
        armed_ = false;
        timer_.cancel();
      }
      return;
    }
    armed_ = true;
    timer_.expires_at(t);
    timer_.async_wait([this, owner, g](error_code ec) {
      if (ec) return;
      auto keep = owner.lock();
      if (!keep || g != gen_ || !pending_) return;
      sig_.emit(asio::cancellation_type::terminal);
    });
  }
  asio::cancellation_slot Slot() { return sig_.slot(); }
  void Emit(asio::cancellation_type t) { sig_.emit(t); }
  void Cancel() {
    armed_ = false;
    timer_.cancel();
  }
  // Moves the timer to another executor, with no operation of this direction pending (old
  // executor thread).
  void Rebind(const asio::any_io_executor& ex) {
    Cancel();
    ++gen_;
    timer_ = asio::steady_timer(ex);
  }

 private:
  std::atomic<Clock::rep> at_{kNoDeadline.time_since_epoch().count()};
  asio::steady_timer timer_;
  asio::cancellation_signal sig_;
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
