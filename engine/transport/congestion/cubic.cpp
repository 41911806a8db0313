/*
 * Computes the next congestion window from a loss or an acknowledgement, leaving the caller to
 * store and bound it. A loss records the window to climb back to and clears the epoch; the next
 * acknowledgement starts a new epoch and fixes the curve's origin and the time to reach it. Later
 * acknowledgements read the curve at the elapsed time and return the larger of it and a Reno-like
 * estimate.
 */
#include "transport/congestion/cubic.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantorel::congestion {

namespace {
constexpr int kCubeScale = 40;
constexpr int64_t kCubeCongestionWindowScale = 410;
constexpr int64_t kSegment = 1280;  // the fixed segment of the fixed-point form, not the datagram size
// 2^40 / 410 / 1,280, in integer division.
constexpr int64_t kCubeFactor = (int64_t{1} << kCubeScale) / kCubeCongestionWindowScale / kSegment;
constexpr float kBeta = 0.7f;
constexpr float kBetaLastMax = 0.85f;
}  // namespace

// The cut is averaged as if one of n connections backed off: n = 1 gives 0.7, n = 2 would give
// 0.85.
float Cubic::Beta() const { return (float(numConnections_) - 1 + kBeta) / float(numConnections_); }

float Cubic::BetaLastMax() const { return (float(numConnections_) - 1 + kBetaLastMax) / float(numConnections_); }

float Cubic::Alpha() const {
  const float b = Beta();
  const float n = float(numConnections_);
  return 3 * n * n * (1 - b) / (1 + b);
}

quic::ByteCount Cubic::CongestionWindowAfterPacketLoss(quic::ByteCount current) {
  // One segment of slack counts as regained. With a maximum of 100,000, a loss at 80,000 remembers
  // 68,000 and returns 56,000.
  if (current + kSegment < lastMaxCongestionWindow_) {
    // A loss before the window regained its last maximum: give the other flows more room.
    lastMaxCongestionWindow_ = quic::ByteCount(BetaLastMax() * float(current));
  } else {
    lastMaxCongestionWindow_ = current;
  }
  epoch_ = 0;
  return quic::ByteCount(float(current) * Beta());
}

quic::ByteCount Cubic::CongestionWindowAfterAck(quic::ByteCount acked, quic::ByteCount current, quic::Duration delayMin,
                                                quic::MonoTime eventTime) {
  ackedBytesCount_ += acked;
  if (epoch_ == 0) {
    epoch_ = eventTime;
    ackedBytesCount_ = acked;
    estimatedTCPcongestionWindow_ = current;
    // With no higher maximum to regain, the curve starts at its origin and grows at once.
    if (lastMaxCongestionWindow_ <= current) {
      timeToOriginPoint_ = 0;
      originPointCongestionWindow_ = current;
    } else {
      // A gap of 384,000 bytes gives 9,300 ticks of 1/1024 s, about 9.1 s.
      timeToOriginPoint_ = uint32_t(std::cbrt(double(kCubeFactor * (lastMaxCongestionWindow_ - current))));
      originPointCongestionWindow_ = lastMaxCongestionWindow_;
    }
  }
  // Microseconds, then 1/1024 s.
  const int64_t elapsed = ((eventTime + delayMin - epoch_) / 1000) * 1024 / 1'000'000;
  // The sign is dropped for the cube and restored below by comparing elapsed with the time to the
  // origin.
  int64_t offset = int64_t(timeToOriginPoint_) - elapsed;
  if (offset < 0) offset = -offset;
  // The cube grows past 64 bits after some 25 s without a loss: computed wide, then saturated.
  const __int128 cube = (__int128)kCubeCongestionWindowScale * offset * offset * offset * kSegment;
  const __int128 wide = cube >> kCubeScale;
  const int64_t delta =
      wide > std::numeric_limits<int64_t>::max() / 4 ? std::numeric_limits<int64_t>::max() / 4 : int64_t(wide);
  quic::ByteCount target = elapsed > int64_t(timeToOriginPoint_) ? originPointCongestionWindow_ + delta
                                                                 : originPointCongestionWindow_ - delta;
  // Growth is held to half the acknowledged bytes: 1,280 acknowledged add at most 640.
  target = std::min(target, current + ackedBytesCount_ / 2);

  // Divides by the estimate, which the epoch start set to the current window, so that window must
  // not be zero. At 28,672 bytes, 1,280 acknowledged add 30.
  estimatedTCPcongestionWindow_ +=
      quic::ByteCount(float(ackedBytesCount_) * Alpha() * float(kSegment) / float(estimatedTCPcongestionWindow_));
  ackedBytesCount_ = 0;
  return std::max(target, estimatedTCPcongestionWindow_);
}

}  // namespace vantorel::congestion
