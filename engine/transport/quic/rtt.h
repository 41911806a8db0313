#pragma once
// The connection's round-trip-time estimator (RFC 9002, section 5): latest, minimum and smoothed
// RTT with their variation, the peer's max_ack_delay, and the PTO period built from them.
// Sans-I/O: every sample is a duration the caller measured on its monotonic clock.

#include "transport/quic/congestion.h"

namespace vantorel::quic {

inline constexpr Duration kMillisecond = 1'000'000;
// The RTT assumed before the first sample.
inline constexpr Duration kInitialRTT = 333 * kMillisecond;
// The timer granularity: the floor of loss delays and of the PTO's variance term.
inline constexpr Duration kGranularity = 1 * kMillisecond;
// The peer's max_ack_delay when its transport parameters leave it unset.
inline constexpr Duration kDefaultMaxAckDelay = 25 * kMillisecond;

class RTTStats final : public RTTStatsProvider {
 public:
  // 0 before the first sample (the contract's view).
  Duration LatestRTT() const override { return latest_; }
  Duration MinRTT() const override { return min_; }
  Duration SmoothedRTT() const override { return hasSample_ ? smoothed_ : 0; }

  bool HasSample() const { return hasSample_; }
  // What loss detection and the PTO use: kInitialRTT and half of it before the first sample.
  Duration SmoothedOrInitial() const { return hasSample_ ? smoothed_ : kInitialRTT; }
  Duration RTTVar() const { return hasSample_ ? rttvar_ : kInitialRTT / 2; }

  // The peer's max_ack_delay transport parameter.
  void SetMaxAckDelay(Duration d) { maxAckDelay_ = d < 0 ? 0 : d; }
  Duration MaxAckDelay() const { return maxAckDelay_; }

  // One sample: `latest` from sending the largest newly acknowledged packet to its ACK, `ackDelay`
  // as the ACK frame reported it (already scaled to nanoseconds). Once the handshake is confirmed
  // the delay is capped at max_ack_delay; it is never subtracted below the minimum RTT. A sample
  // that is not positive is ignored.
  void Update(Duration latest, Duration ackDelay, bool handshakeConfirmed);

  // smoothed + max(4 x rttvar, granularity), plus max_ack_delay when asked (application data).
  Duration PTOPeriod(bool withMaxAckDelay) const;

  // Back to the state before the first sample (a new path), keeping max_ack_delay.
  void Reset();

 private:
  Duration latest_ = 0;
  Duration min_ = 0;
  Duration smoothed_ = kInitialRTT;
  Duration rttvar_ = kInitialRTT / 2;
  Duration maxAckDelay_ = kDefaultMaxAckDelay;
  bool hasSample_ = false;
};

}  // namespace vantorel::quic
