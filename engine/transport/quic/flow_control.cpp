#include "transport/quic/flow_control.h"

#include <algorithm>

#include "transport/quic/rtt.h"

namespace vantorel::quic {

bool SendFlow::Raise(uint64_t limit) {
  if (limit <= limit_) return false;
  limit_ = limit;
  return true;
}

bool SendFlow::TakeBlocked() {
  if (Credit() > 0 || blockedAt_ == limit_) return false;
  blockedAt_ = limit_;
  return true;
}

void SendFlow::BlockedLost(uint64_t limit) {
  if (blockedAt_ == limit && limit == limit_) blockedAt_ = UINT64_MAX;
}

bool ReceiveFlow::OnReceived(uint64_t end, uint64_t& grew) {
  grew = 0;
  if (end > limit_) return false;
  if (end > highest_) {
    grew = end - highest_;
    highest_ = end;
  }
  return true;
}

uint64_t ReceiveFlow::Update(MonoTime now, Duration srtt) {
  // The window in use was drained within two round trips: the reader keeps up, so a bigger one
  // lets the sender fill the path. Below the timer granularity a round trip measures how soon the
  // two ends get to run rather than the path (loopback, a host next door): against it a reader
  // draining at gigabits a second looks slow and would stay at the initial window for good.
  Duration rtt = std::max(srtt, kGranularity);
  if (epochStart_ != 0 && now - epochStart_ < 2 * rtt && consumed_ - epochOffset_ >= window_ / 2) {
    window_ = std::min(window_ * 2, maxWindow_);
  }
  epochStart_ = now;
  epochOffset_ = consumed_;
  limit_ = std::max(limit_, consumed_ + window_);
  return limit_;
}

void ReceiveFlow::EnsureWindow(uint64_t w) { window_ = std::max(window_, std::min(w, maxWindow_)); }

}  // namespace vantorel::quic
