/*
 * Keeps integer moving averages of RTT samples: Update feeds them, and PTOPeriod reads them
 * through accessors that substitute the initial RTT while no sample exists.
 */
#include "transport/quic/rtt.h"

#include <algorithm>

namespace vantorel::quic {

void RTTStats::Update(Duration latest, Duration ackDelay, bool handshakeConfirmed) {
  if (latest <= 0) return;
  latest_ = latest;
  if (!hasSample_) {
    hasSample_ = true;
    min_ = latest;
    smoothed_ = latest;
    rttvar_ = latest / 2;
    return;
  }
  // The minimum ignores the peer's delay: it bounds what may be subtracted below.
  min_ = std::min(min_, latest);
  if (ackDelay < 0) ackDelay = 0;
  if (handshakeConfirmed) ackDelay = std::min(ackDelay, maxAckDelay_);
  Duration adjusted = latest;
  if (latest >= min_ + ackDelay) adjusted = latest - ackDelay;
  // The deviation is measured against the previous average, so it has to be computed before
  // smoothed_ moves.
  Duration diff = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
  rttvar_ = (3 * rttvar_ + diff) / 4;
  smoothed_ = (7 * smoothed_ + adjusted) / 8;
}

Duration RTTStats::PTOPeriod(bool withMaxAckDelay) const {
  Duration d = SmoothedOrInitial() + std::max(4 * RTTVar(), kGranularity);
  if (withMaxAckDelay) d += maxAckDelay_;
  return d;
}

void RTTStats::Reset() {
  // The assignment below puts every field back to its default, so the peer's limit is carried
  // across it.
  Duration mad = maxAckDelay_;
  *this = RTTStats{};
  maxAckDelay_ = mad;
}

}  // namespace vantorel::quic
