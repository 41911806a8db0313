/*
 * Declares a congestion controller that learns from whole events: OnCongestionEventEx receives the
 * acknowledged and lost packets together, while the per-packet acknowledgement, loss and timeout
 * callbacks have empty bodies, so a caller using only those would teach it nothing. OnPacketSent
 * supplies the other half, the send records that later acknowledgements are matched against. Mode
 * and recovery state are tracked separately, so a loss episode can overlap any mode. Senders ask
 * two independent questions, CanSend for the window and HasPacingBudget for the pacer.
 */
#pragma once
// The first BBR ("bbr_kelm_v1"): STARTUP at gain 2.77, DRAIN, PROBE_BW with the eight-phase gain
// cycle, PROBE_RTT every 10 s, packet conservation then growth in recovery. Its bandwidth
// estimate, which also feeds the pacer, is the window over the smoothed RTT; the sampled maximum
// bandwidth drives the ack-aggregation allowance. It uses the aggregated call of the contract.

#include <cstdint>

#include "transport/congestion/bandwidth_sampler.h"
#include "transport/congestion/pacer.h"
#include "transport/congestion/windowed_filter.h"
#include "transport/quic/congestion.h"

namespace vantorel::congestion {

class BBRSender final : public quic::CongestionControl {
 public:
  enum class Mode : int8_t { Startup = 0, Drain = 1, ProbeBW = 2, ProbeRTT = 3 };
  enum class RecoveryState : int8_t { NotInRecovery = 0, Conservation = 1, Growth = 2 };

  // `initialRecoveryWindow` only seeds the recovery window, which is recomputed before any use.
  // `seed` picks the PROBE_BW phases (a generator of this connection's own).
  BBRSender(quic::ByteCount maxDatagramSize, quic::ByteCount initialCongestionWindow,
            quic::ByteCount initialRecoveryWindow, uint64_t seed);
  BBRSender(const BBRSender&) = delete;
  BBRSender& operator=(const BBRSender&) = delete;

  bool CanSend(quic::ByteCount bytesInFlight) override;
  quic::ByteCount GetCongestionWindow() override;
  // Needs room for a full datagram: at a size of 1,280, a budget of 1,279 bytes still answers
  // false, even if the next packet is smaller.
  bool HasPacingBudget(quic::MonoTime now) override { return pacer_.Budget(now) >= maxDatagramSize_; }
  bool InRecovery() override { return recoveryState_ != RecoveryState::NotInRecovery; }
  bool InSlowStart() override { return mode_ == Mode::Startup; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(quic::PacketNumber, quic::ByteCount, quic::ByteCount) override {}
  void OnCongestionEventEx(quic::ByteCount priorInFlight, quic::MonoTime eventTime,
                           std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;
  void OnPacketAcked(quic::PacketNumber, quic::ByteCount, quic::ByteCount, quic::MonoTime) override {}
  void OnPacketSent(quic::MonoTime sentTime, quic::ByteCount bytesInFlight, quic::PacketNumber number,
                    quic::ByteCount bytes, bool isRetransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  // Sizes may only grow; a smaller one leaves window and minimum as they were. A window resting on
  // the minimum has to move with it: going from 1,280 to 1,452 lifts it from 5,120 to 5,808 bytes.
  void SetMaxDatagramSize(quic::ByteCount size) override;
  // The pointer is borrowed, so the provider must outlive this sender or be replaced first.
  void SetRTTStatsProvider(const quic::RTTStatsProvider* provider) override { rttStats_ = provider; }
  quic::MonoTime TimeUntilSend(quic::ByteCount bytesInFlight) override;

  // Bits per second: the window over the smoothed RTT; infinite before the first sample.
  quic::Bandwidth BandwidthEstimate();
  quic::ByteCount MinCongestionWindow() const { return kMinWindowPackets * maxDatagramSize_; }

  Mode CurrentMode() const { return mode_; }
  RecoveryState CurrentRecoveryState() const { return recoveryState_; }
  double PacingGain() const { return pacingGain_; }
  int CycleOffset() const { return cycleCurrentOffset_; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
  int64_t RoundTripCount() const { return roundTripCount_; }
  quic::Bandwidth MaxBandwidth() const { return maxBandwidth_.GetBest(); }
  const Pacer& PacerState() const { return pacer_; }
  const BandwidthSampler& Sampler() const { return sampler_; }

 private:
  static constexpr quic::ByteCount kMinWindowPackets = 4;

  quic::Duration minRttOrDefault() const;
  quic::ByteCount targetCongestionWindow(double gain);
  bool updateBandwidthAndMinRtt(quic::MonoTime now, std::span<const quic::AckedPacketInfo> acked);
  // An episode ends only when an acknowledgement passes endRecoveryAt_ in an event without losses.
  // With packets 0 to 9 sent and 5 lost, acknowledging 9 is not enough; acknowledging 10 while 11
  // is lost moves the end to 12, and a clean 13 finishes it.
  void updateRecoveryState(quic::PacketNumber lastAcked, bool hasLosses, bool isRoundStart);
  quic::ByteCount updateAckAggregationBytes(quic::MonoTime now, quic::ByteCount newlyAcked);
  void updateGainCyclePhase(quic::MonoTime now, quic::ByteCount priorInFlight, bool hasLosses);
  void checkIfFullBandwidthReached();
  void maybeExitStartupOrDrain(quic::MonoTime now);
  void enterProbeBandwidthMode(quic::MonoTime now);
  void maybeEnterOrExitProbeRtt(quic::MonoTime now, bool isRoundStart, bool minRttExpired);
  void calculateCongestionWindow(quic::ByteCount acked);
  void calculateRecoveryWindow(quic::ByteCount acked, quic::ByteCount lost);
  uint64_t nextRandom();

  Mode mode_ = Mode::Startup;
  const quic::RTTStatsProvider* rttStats_ = nullptr;
  quic::ByteCount bytesInFlight_ = 0;
  BandwidthSampler sampler_;
  int64_t roundTripCount_ = 0;
  quic::PacketNumber lastSendPacket_ = quic::kInvalidPacketNumber;
  quic::PacketNumber currentRoundTripEnd_ = quic::kInvalidPacketNumber;  // none: no round yet
  WindowedFilter<quic::Bandwidth> maxBandwidth_;
  WindowedFilter<quic::ByteCount> maxAckHeight_;
  quic::MonoTime aggregationEpochStartTime_ = 0;
  quic::ByteCount aggregationEpochBytes_ = 0;
  quic::Duration minRtt_ = 0;
  quic::MonoTime minRttTimestamp_ = 0;
  // In recovery GetCongestionWindow can report less than the 32-datagram start: with ten datagrams
  // in flight, five acknowledged and one lost, it gives 15.
  quic::ByteCount congestionWindow_;
  quic::ByteCount initialCongestionWindow_;
  double pacingGain_;
  double congestionWindowGain_;
  int cycleCurrentOffset_ = 0;
  quic::MonoTime lastCycleStart_ = 0;
  bool isAtFullBandwidth_ = false;
  int roundsWithoutBandwidthGain_ = 0;
  // The baseline for the growth test, moved only by a round that beats it by 25 %. At 10 % per
  // round the factors are 1.1, 1.21 and 1.331, so the third round resets the count just before
  // STARTUP would end.
  quic::Bandwidth bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  quic::MonoTime exitProbeRttAt_ = 0;
  bool probeRttRoundPassed_ = false;
  bool lastSampleIsAppLimited_ = false;
  bool hasNoAppLimitedSample_ = false;
  RecoveryState recoveryState_ = RecoveryState::NotInRecovery;
  quic::PacketNumber endRecoveryAt_ = quic::kInvalidPacketNumber;
  quic::ByteCount recoveryWindow_;
  Pacer pacer_;
  // Members initialise in declaration order, so this is not yet set while the windows and pacer_
  // above are built; their initialisers have to take the size from the constructor's parameter.
  quic::ByteCount maxDatagramSize_;
  uint64_t random_;
};

}  // namespace vantorel::congestion
