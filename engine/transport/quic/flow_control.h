#pragma once
// Flow control of one stream or of the whole connection (RFC 9000, section 4).
//
// Sending: the peer's limit and what we used of it; a DATA_BLOCKED-style frame is due once per
// limit we hit. Receiving: the limit we advertised, the highest offset the peer reached and what the
// reader consumed. The window starts at the initial size and doubles (up to the maximum) when the
// reader drains a window in less than two round trips (at least the timer granularity each), so
// fast readers are not held to the initial window.

#include <cstdint>

#include "transport/quic/congestion.h"

namespace vantorel::quic {

class SendFlow {
 public:
  explicit SendFlow(uint64_t limit = 0) : limit_(limit) {}
  uint64_t Limit() const { return limit_; }
  uint64_t Used() const { return used_; }
  uint64_t Credit() const { return limit_ > used_ ? limit_ - used_ : 0; }
  // A MAX_DATA / MAX_STREAM_DATA from the peer; smaller values are ignored. True when it raised.
  bool Raise(uint64_t limit);
  void Use(uint64_t n) { used_ += n; }
  // True once per limit when credit ran out: send a *_BLOCKED frame naming Limit().
  bool TakeBlocked();
  // Marks the limit as blocked again (the frame carrying it was lost).
  void BlockedLost(uint64_t limit);

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
  uint64_t blockedAt_ = UINT64_MAX;  // the limit a blocked frame was queued for
};

class ReceiveFlow {
 public:
  ReceiveFlow(uint64_t window, uint64_t maxWindow) : window_(window), maxWindow_(maxWindow), limit_(window) {}

  uint64_t Limit() const { return limit_; }
  uint64_t Window() const { return window_; }
  uint64_t Highest() const { return highest_; }
  uint64_t Consumed() const { return consumed_; }

  // The peer reached `end`; false when that passes the limit (FLOW_CONTROL_ERROR). Returns the
  // growth of the highest offset through `grew`.
  bool OnReceived(uint64_t end, uint64_t& grew);
  // The reader consumed n more bytes.
  void Consume(uint64_t n) { consumed_ += n; }
  // True when the advertised limit should move (less than half a window left).
  bool ShouldUpdate() const { return (limit_ - consumed_) * 2 <= window_; }
  // Moves the limit to consumed + window, first growing the window when the last window was
  // drained within two smoothed RTTs (each taken as at least kGranularity); returns the new
  // limit. `maxAllowed` caps the growth (the connection window keeps ahead of a stream's).
  uint64_t Update(MonoTime now, Duration srtt);
  // Grows the window to at least `w` (within the maximum).
  void EnsureWindow(uint64_t w);

 private:
  uint64_t window_;
  uint64_t maxWindow_;
  uint64_t limit_;
  uint64_t highest_ = 0;
  uint64_t consumed_ = 0;
  MonoTime epochStart_ = 0;
  uint64_t epochOffset_ = 0;
};

}  // namespace vantorel::quic
