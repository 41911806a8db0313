#pragma once
// The CUBIC sender ("cubic") and its Reno mode ("new_reno"): slow start with hybrid slow start,
// one window cut per loss episode (NewReno: the episode lasts until a packet sent after the cut
// is acknowledged), CUBIC or Reno congestion avoidance, and the token-bucket pacer. It uses the
// per-packet calls of the contract.

#include "transport/congestion/cubic.h"
#include "transport/congestion/hybrid_slow_start.h"
#include "transport/congestion/pacer.h"
#include "transport/quic/congestion.h"

namespace vantorel::congestion {

class CubicSender final : public quic::CongestionControl {
 public:
  // The window never grows past 20,000 datagrams of the current size.
  CubicSender(bool reno, quic::ByteCount maxDatagramSize, quic::ByteCount initialWindow);
  CubicSender(const CubicSender&) = delete;
  CubicSender& operator=(const CubicSender&) = delete;

  bool CanSend(quic::ByteCount bytesInFlight) override { return bytesInFlight < congestionWindow_; }
  quic::ByteCount GetCongestionWindow() override { return congestionWindow_; }
  bool HasPacingBudget(quic::MonoTime now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  bool InRecovery() override;
  bool InSlowStart() override { return congestionWindow_ < slowStartThreshold_; }
  void MaybeExitSlowStart() override;
  void OnCongestionEvent(quic::PacketNumber number, quic::ByteCount lostBytes, quic::ByteCount priorInFlight) override;
  void OnCongestionEventEx(quic::ByteCount, quic::MonoTime, std::span<const quic::AckedPacketInfo>,
                           std::span<const quic::LostPacketInfo>) override {}
  void OnPacketAcked(quic::PacketNumber number, quic::ByteCount ackedBytes, quic::ByteCount priorInFlight,
                     quic::MonoTime eventTime) override;
  void OnPacketSent(quic::MonoTime sentTime, quic::ByteCount bytesInFlight, quic::PacketNumber number,
                    quic::ByteCount bytes, bool isRetransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(quic::ByteCount size) override;
  void SetRTTStatsProvider(const quic::RTTStatsProvider* provider) override { rttStats_ = provider; }
  quic::MonoTime TimeUntilSend(quic::ByteCount) override { return pacer_.TimeUntilSend(); }

  // Bits per second: the window over the smoothed RTT; infinite before the first sample.
  quic::Bandwidth BandwidthEstimate() const;
  quic::ByteCount SlowStartThreshold() const { return slowStartThreshold_; }
  const Pacer& PacerState() const { return pacer_; }
  const Cubic& CubicState() const { return cubic_; }

 private:
  bool isCwndLimited(quic::ByteCount priorInFlight) const;
  void maybeIncreaseCwnd(quic::ByteCount ackedBytes, quic::ByteCount priorInFlight, quic::MonoTime eventTime);
  quic::ByteCount maxWindow() const { return kMaxWindowPackets * maxDatagramSize_; }

  static constexpr quic::ByteCount kMaxWindowPackets = 20000;

  HybridSlowStart hybridSlowStart_;
  const quic::RTTStatsProvider* rttStats_ = nullptr;
  Cubic cubic_;
  Pacer pacer_;
  bool reno_;
  quic::PacketNumber largestSentPacketNumber_ = quic::kInvalidPacketNumber;
  quic::PacketNumber largestAckedPacketNumber_ = quic::kInvalidPacketNumber;
  quic::PacketNumber largestSentAtLastCutback_ = quic::kInvalidPacketNumber;
  quic::ByteCount congestionWindow_;
  quic::ByteCount slowStartThreshold_;
  int64_t numAckedPackets_ = 0;
  quic::ByteCount maxDatagramSize_;
};

}  // namespace vantorel::congestion
