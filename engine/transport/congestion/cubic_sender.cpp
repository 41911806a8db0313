/*
 * Moves one congestion window, in bytes, on acknowledgements and losses, while a pacer spaces
 * packets using the window over the smoothed RTT. Sending advances the largest sent number; a cut
 * copies it as a mark, and growth resumes once a packet above the mark is acknowledged. Below the
 * threshold the window grows by a datagram per acknowledgement, above it by a Reno count or the
 * CUBIC function.
 */
#include "transport/congestion/cubic_sender.h"

#include <algorithm>

#include "common/log/log.h"
#include "transport/congestion/arith.h"

namespace vantorel::congestion {

namespace {
constexpr double kRenoBeta = 0.7;
constexpr quic::ByteCount kMinWindowPackets = 2;
constexpr quic::ByteCount kMaxBurstPackets = 3;  // headroom that still counts as using the window
}  // namespace

// The pacer's callback holds this object's address, so the object must not be copied or moved. The
// maximal threshold puts the sender in slow start from the outset.
CubicSender::CubicSender(bool reno, quic::ByteCount maxDatagramSize, quic::ByteCount initialWindow)
    : pacer_([this] { return BandwidthEstimate(); }),
      reno_(reno),
      congestionWindow_(initialWindow),
      slowStartThreshold_(kMaxByteCount),
      maxDatagramSize_(maxDatagramSize) {}

bool CubicSender::InRecovery() {
  // If packet 19 was the last sent before the cut, acknowledging 5 stays in recovery and
  // acknowledging 20 ends it.
  return largestAckedPacketNumber_ != quic::kInvalidPacketNumber &&
         largestAckedPacketNumber_ <= largestSentAtLastCutback_;
}

quic::Bandwidth CubicSender::BandwidthEstimate() const {
  const quic::Duration srtt = rttStats_ ? rttStats_->SmoothedRTT() : 0;
  if (srtt <= 0) return quic::kInfiniteBandwidth;
  return RateOf(congestionWindow_, srtt);
}

void CubicSender::OnPacketSent(quic::MonoTime sentTime, quic::ByteCount, quic::PacketNumber number,
                               quic::ByteCount bytes, bool isRetransmittable) {
  // The pacer is charged for every packet, but only retransmittable ones advance the number that
  // marks a loss episode.
  pacer_.SentPacket(sentTime, bytes);
  if (!isRetransmittable) return;
  largestSentPacketNumber_ = number;
  hybridSlowStart_.OnPacketSent(number);
}

void CubicSender::MaybeExitSlowStart() {
  if (!InSlowStart() || !rttStats_) return;
  if (hybridSlowStart_.ShouldExitSlowStart(rttStats_->LatestRTT(), rttStats_->MinRTT(),
                                           congestionWindow_ / maxDatagramSize_)) {
    // Slow start requires a window strictly below the threshold, so equality ends it without a
    // cut.
    slowStartThreshold_ = congestionWindow_;
  }
}

void CubicSender::OnPacketAcked(quic::PacketNumber number, quic::ByteCount ackedBytes, quic::ByteCount priorInFlight,
                                quic::MonoTime eventTime) {
  // Updated before the recovery check, so the acknowledgement that ends an episode can already
  // grow the window; the maximum tolerates reordering.
  largestAckedPacketNumber_ = std::max(largestAckedPacketNumber_, number);
  if (InRecovery()) return;
  maybeIncreaseCwnd(ackedBytes, priorInFlight, eventTime);
  if (InSlowStart()) hybridSlowStart_.OnPacketAcked(number);
}

bool CubicSender::isCwndLimited(quic::ByteCount priorInFlight) const {
  if (priorInFlight >= congestionWindow_) return true;
  const quic::ByteCount available = congestionWindow_ - priorInFlight;
  // With a 40,960-byte window, slow start needs over 20,480 bytes in flight; otherwise 37,120 are
  // needed at 1,280-byte datagrams.
  const bool slowStartLimited = congestionWindow_ < slowStartThreshold_ && priorInFlight > congestionWindow_ / 2;
  return slowStartLimited || available <= kMaxBurstPackets * maxDatagramSize_;
}

void CubicSender::maybeIncreaseCwnd(quic::ByteCount ackedBytes, quic::ByteCount priorInFlight,
                                    quic::MonoTime eventTime) {
  if (!isCwndLimited(priorInFlight)) {
    // Without a new epoch, the underused time would count as elapsed on the curve and make the
    // window jump.
    cubic_.OnApplicationLimited();
    return;
  }
  if (congestionWindow_ >= maxWindow()) return;
  if (congestionWindow_ < slowStartThreshold_) {
    congestionWindow_ += maxDatagramSize_;
    return;
  }
  if (reno_) {
    ++numAckedPackets_;
    // Integer division: 28,672 / 1,280 asks for 22 acknowledgements per added datagram.
    if (numAckedPackets_ >= congestionWindow_ / maxDatagramSize_) {
      congestionWindow_ += maxDatagramSize_;
      numAckedPackets_ = 0;
    }
    return;
  }
  const quic::Duration minRTT = rttStats_ ? rttStats_->MinRTT() : 0;
  congestionWindow_ =
      std::min(cubic_.CongestionWindowAfterAck(ackedBytes, congestionWindow_, minRTT, eventTime), maxWindow());
}

void CubicSender::OnCongestionEvent(quic::PacketNumber number, quic::ByteCount, quic::ByteCount) {
  // One cut per loss episode: packets sent before the last cut are part of it.
  if (number <= largestSentAtLastCutback_) return;
  if (reno_) {
    congestionWindow_ = quic::ByteCount(double(congestionWindow_) * kRenoBeta);
  } else {
    congestionWindow_ = cubic_.CongestionWindowAfterPacketLoss(congestionWindow_);
  }
  // Repeated losses stop at two datagrams, 2,560 bytes at 1,280, so sending can continue.
  congestionWindow_ = std::max(congestionWindow_, kMinWindowPackets * maxDatagramSize_);
  slowStartThreshold_ = congestionWindow_;
  // Taken from the last packet sent, not the lost one, so everything already sent belongs to this
  // episode.
  largestSentAtLastCutback_ = largestSentPacketNumber_;
  numAckedPackets_ = 0;
}

void CubicSender::SetMaxDatagramSize(quic::ByteCount size) {
  if (size < maxDatagramSize_) {
    log::Errorln("congestion BUG: decreased max datagram size from %d to %d", maxDatagramSize_, size);
    return;
  }
  // Compared with the old size before it is overwritten: a window at the minimum moves from 2,560
  // to 2,904 when 1,280 becomes 1,452.
  if (congestionWindow_ == kMinWindowPackets * maxDatagramSize_) congestionWindow_ = kMinWindowPackets * size;
  maxDatagramSize_ = size;
  // An unchanged size also gets here, which matters because the pacer assumes 1,252 bytes until
  // told.
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace vantorel::congestion
