#pragma once
// BBR (bottleneck bandwidth and round-trip propagation time) with three named profiles that trade
// startup aggressiveness against loss: STARTUP, DRAIN, PROBE_BW with an eight-phase pacing-gain
// cycle and PROBE_RTT, packet conservation and growth during recovery, and an allowance for ack
// aggregation. Driven through the aggregated OnCongestionEventEx; the per-packet ack and loss
// calls are empty. Paced by its own Pacer, never below 65,536 bytes per second.
//
// One sender per connection, called only on the connection's executor.

#include <cstdint>
#include <string>
#include <string_view>

#include "transport/congestion/v2/bandwidth_sampler.h"
#include "transport/congestion/v2/pacer.h"
#include "transport/congestion/v2/windowed_filter.h"
#include "transport/quic/congestion.h"

namespace vantorel::congestion::v2 {

enum class BbrMode : uint8_t { Startup = 0, Drain = 1, ProbeBW = 2, ProbeRTT = 3 };
enum class BbrRecoveryState : uint8_t { NotInRecovery = 0, Conservation = 1, Growth = 2 };

class BbrSender final : public quic::CongestionControl {
 public:
  static constexpr uint64_t kMinPacerBandwidth = 65536;  // bytes per second

  // `profile` is "standard", "aggressive" or "conservative"; any other text behaves as
  // "standard" and is kept as given. `seed` feeds the choice of the first PROBE_BW phase.
  BbrSender(ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow, ByteCount maxCongestionWindow,
            std::string_view profile, uint64_t seed);

  bool CanSend(ByteCount bytesInFlight) override { return bytesInFlight < GetCongestionWindow(); }
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(MonoTime now) override { return pacer_.Budget(now, bandwidthForPacer()) >= maxDatagramSize_; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnCongestionEventEx(ByteCount priorInFlight, MonoTime eventTime, std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, MonoTime) override {}
  void OnPacketSent(MonoTime sentTime, ByteCount bytesInFlight, PacketNumber number, ByteCount bytes,
                    bool isRetransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const quic::RTTStatsProvider* provider) override { rttStats_ = provider; }
  MonoTime TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(bandwidthForPacer()); }

  // The pacing rate in bits per second (before the pacer's floor).
  Bandwidth PacingRate() const;
  Bandwidth BandwidthEstimate() const { return maxBandwidth_.GetBest(); }

  // Read-outs for tests and statistics.
  BbrMode Mode() const { return mode_; }
  BbrRecoveryState RecoveryState() const { return recoveryState_; }
  const std::string& Profile() const { return profile_; }
  bool IsAtFullBandwidth() const { return isAtFullBandwidth_; }
  double PacingGain() const { return pacingGain_; }
  double CongestionWindowGain() const { return congestionWindowGain_; }
  int CycleOffset() const { return cycleCurrentOffset_; }
  uint64_t RoundTripCount() const { return roundTripCount_; }
  Duration MinRtt() const { return minRtt_; }
  ByteCount InitialCongestionWindow() const { return initialCongestionWindow_; }
  ByteCount MinCongestionWindow() const { return minCongestionWindow_; }
  ByteCount MaxCongestionWindow() const { return maxCongestionWindow_; }
  ByteCount MaxDatagramSize() const { return maxDatagramSize_; }
  ByteCount RecoveryWindow() const { return recoveryWindow_; }
  // Bytes per second handed to the pacer.
  uint64_t PacerBandwidth() const { return bandwidthForPacer(); }
  const Pacer& GetPacer() const { return pacer_; }
  const BandwidthSampler& Sampler() const { return sampler_; }

 private:
  struct BandwidthTraits {
    static bool Better(Bandwidth a, Bandwidth b) { return a >= b; }
    static bool Equal(Bandwidth a, Bandwidth b) { return a == b; }
    static bool IsZero(Bandwidth a) { return a == 0; }
  };

  uint64_t bandwidthForPacer() const;
  // minRtt, else the transport's minimum RTT, else 100 ms.
  Duration getMinRtt() const;
  ByteCount getTargetCongestionWindow(double gain) const;
  void enterStartupMode();
  void enterProbeBandwidthMode(MonoTime now);
  void updateGainCyclePhase(MonoTime now, ByteCount priorInFlight, bool hasLosses);
  void checkIfFullBandwidthReached(const SendTimeState& lastPacketSendState);
  void maybeExitStartupOrDrain(MonoTime now);
  void maybeEnterOrExitProbeRtt(MonoTime now, bool isRoundStart, bool minRttExpired);
  void calculatePacingRate(ByteCount bytesLost);
  void calculateCongestionWindow(ByteCount bytesAcked, ByteCount extraAcked);
  void calculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost);
  uint64_t nextRandom();

  const quic::RTTStatsProvider* rttStats_ = nullptr;
  Pacer pacer_;
  BbrMode mode_ = BbrMode::Startup;
  BandwidthSampler sampler_;
  uint64_t roundTripCount_ = 0;
  PacketNumber lastSentPacket_ = quic::kInvalidPacketNumber;
  PacketNumber currentRoundTripEnd_ = quic::kInvalidPacketNumber;
  int64_t numLossEventsInRound_ = 0;
  ByteCount bytesLostInRound_ = 0;
  WindowedFilter<Bandwidth, BandwidthTraits> maxBandwidth_;
  Duration minRtt_ = 0;
  MonoTime minRttTimestamp_ = 0;
  ByteCount congestionWindow_;
  ByteCount initialCongestionWindow_;
  ByteCount maxCongestionWindow_;
  ByteCount minCongestionWindow_;
  std::string profile_;
  double highGain_;
  double highCwndGain_;
  double drainGain_;
  Bandwidth pacingRate_ = 0;  // bits per second; 0: not set yet
  double pacingGain_ = 1;
  double congestionWindowGain_ = 1;
  double congestionWindowGainConstant_;
  int64_t numStartupRtts_;
  int cycleCurrentOffset_ = 0;
  MonoTime lastCycleStart_ = 0;
  bool isAtFullBandwidth_ = false;
  int64_t roundsWithoutBandwidthGain_ = 0;
  Bandwidth bandwidthAtLastRound_ = 0;
  bool exitingQuiescence_ = false;
  MonoTime exitProbeRttAt_ = 0;
  bool probeRttRoundPassed_ = false;
  bool lastSampleIsAppLimited_ = false;
  bool hasNoAppLimitedSample_ = false;
  BbrRecoveryState recoveryState_ = BbrRecoveryState::NotInRecovery;
  PacketNumber endRecoveryAt_ = quic::kInvalidPacketNumber;
  ByteCount recoveryWindow_;
  bool enableAckAggregationDuringStartup_;
  bool expireAckAggregationInStartup_;
  bool drainToTarget_;
  bool detectOvershooting_;
  ByteCount bytesLostWhileDetectingOvershooting_ = 0;
  uint8_t bytesLostMultiplierWhileDetectingOvershooting_;
  ByteCount cwndToCalculateMinPacingRate_;
  ByteCount maxDatagramSize_;
  ByteCount bytesInFlight_ = 0;
  uint64_t random_;
};

}  // namespace vantorel::congestion::v2
