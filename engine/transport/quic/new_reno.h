#pragma once
// The transport's built-in congestion controller: NewReno as RFC 9002 section 7 and appendix B
// describe it (slow start, congestion avoidance, one reduction per recovery period, the minimum
// window after persistent congestion), paced by Pacer. It uses the per-packet calls of the
// contract; the aggregated OnCongestionEventEx is empty.
//
// A recovery period is tracked by packet number: it ends with the first acknowledgement of a
// packet sent after it began (numbers above the largest sent when it began).

#include "transport/quic/congestion.h"
#include "transport/quic/pacer.h"

namespace vantorel::quic {

class NewReno final : public CongestionControl {
 public:
  explicit NewReno(ByteCount maxDatagramSize);

  // min(10 x size, max(14,720, 2 x size)) and 2 x size.
  static ByteCount InitialWindow(ByteCount maxDatagramSize);
  static ByteCount MinimumWindow(ByteCount maxDatagramSize) { return 2 * maxDatagramSize; }

  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < cwnd_; }
  ByteCount GetCongestionWindow() override { return cwnd_; }
  bool HasPacingBudget(MonoTime now) override;
  bool InRecovery() override { return recoveryEnd_ != kInvalidPacketNumber && largestAcked_ <= recoveryEnd_; }
  bool InSlowStart() override { return cwnd_ < ssthresh_; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber number, ByteCount lostBytes, ByteCount priorInFlight) override;
  void OnCongestionEventEx(ByteCount, MonoTime, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}
  void OnPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight, MonoTime eventTime) override;
  void OnPacketSent(MonoTime sentTime, ByteCount bytesInFlight, PacketNumber number, ByteCount bytes,
                    bool isRetransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const RTTStatsProvider* provider) override { rtt_ = provider; }
  MonoTime TimeUntilSend(ByteCount bytesInFlight) override;

  // Not in the contract: the transport calls it on its own controller when two ack-eliciting
  // losses span the persistent-congestion duration.
  void OnPersistentCongestion();

  ByteCount SlowStartThreshold() const { return ssthresh_; }
  ByteCount MaxDatagramSize() const { return maxDatagramSize_; }

 private:
  Duration srtt() const { return rtt_ ? rtt_->SmoothedRTT() : 0; }

  ByteCount maxDatagramSize_;
  ByteCount cwnd_;
  ByteCount ssthresh_;
  ByteCount ackedInAvoidance_ = 0;  // bytes acknowledged towards the next window increase
  PacketNumber largestSent_ = kInvalidPacketNumber;
  PacketNumber largestAcked_ = kInvalidPacketNumber;
  PacketNumber recoveryEnd_ = kInvalidPacketNumber;  // the largest sent when recovery began
  const RTTStatsProvider* rtt_ = nullptr;
  Pacer pacer_;
};

}  // namespace vantorel::quic
