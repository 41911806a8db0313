/*
 * Turns acknowledgements and losses into a pacing rate and a congestion window built on the
 * highest recent bandwidth and the lowest recent round-trip time. Each sent packet goes to the
 * pacer and the sampler; each congestion event then updates round and recovery state, the two path
 * estimates, the mode with its gains, and finally the rate and windows. That order matters,
 * because every step reads what the earlier ones stored. Modes run from Startup through Drain to
 * ProbeBW, with ProbeRTT cutting in when the minimum RTT grows old.
 */
#include "transport/congestion/v2/bbr_sender.h"

#include <algorithm>
#include <array>

#include "common/log/log.h"

namespace vantorel::congestion::v2 {

namespace {

// The gains average 1 (1.25 + 0.75 + six times 1, over 8), so a full cycle paces at the estimate
// overall: one phase probes, the next drains what it queued, the rest cruise.
constexpr std::array<double, 8> kPacingGainCycle = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr int kGainCycleLength = static_cast<int>(kPacingGainCycle.size());
constexpr int64_t kBandwidthWindowRounds = kGainCycleLength + 2;
// Durations are in nanoseconds: this is 10 s, the ProbeRTT time 200 ms and the initial RTT 100 ms.
constexpr Duration kMinRttExpiry = 10'000'000'000;
constexpr Duration kProbeRttTime = 200'000'000;
// Slack over the minimum window when ProbeRTT checks that the flight has come down: with
// 1,200-byte datagrams the check passes below 4,800 + 1,452 = 6,252 bytes.
constexpr ByteCount kProbeRttMargin = 1452;
constexpr Duration kInitialRtt = 100'000'000;
constexpr double kStartupGrowthTarget = 1.25;
constexpr int64_t kStartupLossEvents = 8;
constexpr double kStartupLossRate = 0.02;
constexpr ByteCount kMinWindowPackets = 4;

// The tables below fill this by position, so a field added or moved here must be moved in every
// row as well.
struct ProfileValues {
  std::string_view name;
  double highGain;
  double highCwndGain;
  double congestionWindowGainConstant;
  int64_t numStartupRtts;
  bool drainToTarget;
  bool detectOvershooting;
  uint8_t bytesLostMultiplier;
  bool enableAckAggregationDuringStartup;
  bool expireAckAggregationInStartup;
  bool overestimateAvoidance;
  bool reduceExtraAckedOnBandwidthIncrease;
};
constexpr ProfileValues kStandard = {"standard", 2.885, 2.0, 2.0, 3, false, false, 2, false, false, false, false};
constexpr std::array kProfiles = {
    kStandard,
    ProfileValues{"aggressive", 3.0, 2.25, 2.5, 4, false, false, 2, true, true, false, false},
    ProfileValues{"conservative", 2.25, 1.75, 1.75, 2, true, true, 1, false, false, true, true},
};

// An unknown name yields the standard values rather than an error. The tables are static, so the
// reference stays valid.
const ProfileValues& profileValues(std::string_view name) {
  for (const ProfileValues& p : kProfiles) {
    if (p.name == name) return p;
  }
  return kStandard;
}

// value x num / den for packet-sized values, in unsigned arithmetic.
ByteCount rescale(ByteCount value, ByteCount num, ByteCount den) {
  // Multiplying before dividing keeps the precision: 12,000 x 1,400 / 1,200 = 14,000. The
  // denominator must not be zero.
  return static_cast<ByteCount>(static_cast<uint64_t>(value) * static_cast<uint64_t>(num) / static_cast<uint64_t>(den));
}

// truncate(value x gain), saturated.
ByteCount scaled(ByteCount value, double gain) { return congestion::TruncateBytes(static_cast<double>(value) * gain); }
// value kept within [lo, hi]; lo wins should the bounds cross.
ByteCount bounded(ByteCount value, ByteCount lo, ByteCount hi) { return std::max(lo, std::min(value, hi)); }

Bandwidth scaled(Bandwidth value, double gain) {
  const double r = static_cast<double>(value) * gain;
  return r >= 1.8e19 ? quic::kInfiniteBandwidth : static_cast<Bandwidth>(r);
}

}  // namespace

// The recovery window starts at the maximum so that it does not bind before a recovery sets it.
// The seed is made odd because a xorshift state of zero would stay zero forever.
BbrSender::BbrSender(ByteCount initialMaxDatagramSize, ByteCount initialCongestionWindow, ByteCount maxCongestionWindow,
                     std::string_view profile, uint64_t seed)
    : maxBandwidth_(kBandwidthWindowRounds),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      maxCongestionWindow_(maxCongestionWindow),
      minCongestionWindow_(kMinWindowPackets * initialMaxDatagramSize),
      profile_(profile),
      recoveryWindow_(maxCongestionWindow),
      cwndToCalculateMinPacingRate_(initialCongestionWindow),
      maxDatagramSize_(initialMaxDatagramSize),
      random_(seed | 1) {
  const ProfileValues& p = profileValues(profile);
  highGain_ = p.highGain;
  highCwndGain_ = p.highCwndGain;
  // Drain paces at the reciprocal of startup's gain, about 0.35 for 2.885, to empty the queue that
  // startup built.
  drainGain_ = 1 / p.highGain;
  congestionWindowGainConstant_ = p.congestionWindowGainConstant;
  numStartupRtts_ = p.numStartupRtts;
  drainToTarget_ = p.drainToTarget;
  detectOvershooting_ = p.detectOvershooting;
  bytesLostMultiplierWhileDetectingOvershooting_ = p.bytesLostMultiplier;
  enableAckAggregationDuringStartup_ = p.enableAckAggregationDuringStartup;
  expireAckAggregationInStartup_ = p.expireAckAggregationInStartup;
  if (p.overestimateAvoidance) sampler_.EnableOverestimateAvoidance();
  sampler_.SetReduceExtraAckedOnBandwidthIncrease(p.reduceExtraAckedOnBandwidthIncrease);
  // Must follow the copying of the profile, since it reads both high gains.
  enterStartupMode();
}

uint64_t BbrSender::nextRandom() {
  // xorshift64*: a generator of the connection's own.
  random_ ^= random_ >> 12;
  random_ ^= random_ << 25;
  random_ ^= random_ >> 27;
  return random_ * 2685821657736338717ULL;
}

// Zero stands for no measurement: the sender's own minimum comes first, then the transport's, then
// 100 ms.
Duration BbrSender::getMinRtt() const {
  if (minRtt_ != 0) return minRtt_;
  if (rttStats_ && rttStats_->MinRTT() > 0) return rttStats_->MinRTT();
  return kInitialRtt;
}

// Until a rate has been calculated, the initial window per minimum RTT is used with the startup
// gain: 12,000 bytes in 100 ms is 960,000 bit/s, times 2.885 about 2.77 Mbit/s.
Bandwidth BbrSender::PacingRate() const {
  if (pacingRate_ != 0) return pacingRate_;
  return scaled(RateOf(initialCongestionWindow_, getMinRtt()), highGain_);
}

// The factor 0.125 converts bits per second into the bytes per second the pacer takes.
uint64_t BbrSender::bandwidthForPacer() const {
  return std::max(static_cast<uint64_t>(static_cast<double>(PacingRate()) * 0.125), kMinPacerBandwidth);
}

// ProbeRTT and recovery only override the answer; congestionWindow_ itself is kept, so the old
// window is back as soon as they end. ProbeRTT takes precedence over recovery.
ByteCount BbrSender::GetCongestionWindow() {
  if (mode_ == BbrMode::ProbeRTT) return minCongestionWindow_;
  if (recoveryState_ != BbrRecoveryState::NotInRecovery) return std::min(congestionWindow_, recoveryWindow_);
  return congestionWindow_;
}

// Bandwidth times minimum RTT times gain: 8 Mbit/s over 50 ms is 50,000 bytes, so a gain of 2
// gives 100,000. Without a bandwidth estimate the product is zero and the initial window takes its
// place.
ByteCount BbrSender::getTargetCongestionWindow(double gain) const {
  const ByteCount bdp = BytesIn(BandwidthEstimate(), getMinRtt());
  ByteCount window = scaled(bdp, gain);
  if (window == 0) window = scaled(initialCongestionWindow_, gain);
  return std::max(window, minCongestionWindow_);
}

void BbrSender::enterStartupMode() {
  mode_ = BbrMode::Startup;
  pacingGain_ = highGain_;
  congestionWindowGain_ = highCwndGain_;
}

void BbrSender::enterProbeBandwidthMode(MonoTime now) {
  mode_ = BbrMode::ProbeBW;
  congestionWindowGain_ = congestionWindowGainConstant_;
  // Any phase but the draining one (offset 1) to begin with.
  cycleCurrentOffset_ = static_cast<int>(nextRandom() % 10000 % (kGainCycleLength - 1));
  // The draw is 0 to 6. Zero stays, and 1 to 6 become 2 to 7, which skips offset 1.
  if (cycleCurrentOffset_ != 0) ++cycleCurrentOffset_;
  lastCycleStart_ = now;
  pacingGain_ = kPacingGainCycle[cycleCurrentOffset_];
}

void BbrSender::OnPacketSent(MonoTime sentTime, ByteCount bytesInFlight, PacketNumber number, ByteCount bytes,
                             bool isRetransmittable) {
  pacer_.SentPacket(sentTime, bytes, bandwidthForPacer());
  lastSentPacket_ = number;
  bytesInFlight_ = bytesInFlight;
  // The transport's count includes a packet that counts in flight; the sampler and the quiescence
  // test want what was in flight before it.
  const ByteCount before = isRetransmittable ? std::max<ByteCount>(0, bytesInFlight - bytes) : bytesInFlight;
  // Sending into an empty pipe marks the end of an idle spell. The next congestion event then does
  // not enter ProbeRTT merely because the minimum RTT aged meanwhile.
  if (before == 0) exitingQuiescence_ = true;
  sampler_.OnPacketSent(sentTime, number, bytes, before, isRetransmittable);
}

void BbrSender::OnCongestionEventEx(ByteCount priorInFlight, MonoTime eventTime,
                                    std::span<const quic::AckedPacketInfo> acked,
                                    std::span<const quic::LostPacketInfo> lost) {
  // Differences of the sampler's totals give the bytes this event really added, since a packet
  // unknown to the sampler is not counted.
  const ByteCount totalAckedBefore = sampler_.TotalBytesAcked();
  const ByteCount totalLostBefore = sampler_.TotalBytesLost();
  // A flight below one bandwidth-delay product did not fill the path, so its rates may show the
  // supply of data rather than the capacity.
  if (priorInFlight < getTargetCongestionWindow(1)) sampler_.OnAppLimited();

  ByteCount inFlight = priorInFlight;
  for (const quic::AckedPacketInfo& p : acked) inFlight -= p.BytesAcked;
  for (const quic::LostPacketInfo& p : lost) inFlight -= p.BytesLost;
  bytesInFlight_ = std::max<ByteCount>(0, inFlight);

  bool isRoundStart = false;
  PacketNumber lastAcked = quic::kInvalidPacketNumber;
  if (!acked.empty()) {
    lastAcked = acked.back().Number;
    // A round ends when a packet sent after the round began is acknowledged: if 20 was the last
    // one sent then, acknowledging 21 starts the next round. The last element is taken as the
    // newest, so the caller must pass packets in ascending order.
    if (currentRoundTripEnd_ == quic::kInvalidPacketNumber || lastAcked > currentRoundTripEnd_) {
      isRoundStart = true;
      ++roundTripCount_;
      currentRoundTripEnd_ = lastSentPacket_;
    }
    // Losses before full bandwidth are startup's business, not recovery's.
    if (isAtFullBandwidth_) {
      // Every further loss moves the end of recovery out to the newest packet sent so far.
      if (!lost.empty()) endRecoveryAt_ = lastSentPacket_;
      switch (recoveryState_) {
        case BbrRecoveryState::NotInRecovery:
          if (!lost.empty()) {
            recoveryState_ = BbrRecoveryState::Conservation;
            // Zero tells calculateRecoveryWindow, later in this same event, to seed the window
            // from the current flight.
            recoveryWindow_ = 0;
            // Restarting the round here makes Conservation last until a packet sent after the loss
            // is acknowledged.
            currentRoundTripEnd_ = lastSentPacket_;
          }
          break;
        case BbrRecoveryState::Conservation:
          if (isRoundStart) recoveryState_ = BbrRecoveryState::Growth;
          // Conservation may also end recovery outright, so it shares the exit test.
          [[fallthrough]];
        case BbrRecoveryState::Growth:
          if (lost.empty() && lastAcked > endRecoveryAt_) recoveryState_ = BbrRecoveryState::NotInRecovery;
          break;
      }
    }
  }

  const CongestionEventSample sample = sampler_.OnCongestionEvent(
      eventTime, acked, lost, maxBandwidth_.GetBest(), quic::kInfiniteBandwidth, static_cast<int64_t>(roundTripCount_));
  if (sample.lastPacketSendState.isValid) {
    lastSampleIsAppLimited_ = sample.lastPacketSendState.isAppLimited;
    if (!lastSampleIsAppLimited_) hasNoAppLimitedSample_ = true;
  }
  if (totalAckedBefore != sampler_.TotalBytesAcked()) {
    // An application-limited sample may understate the path, so it counts only when it exceeds the
    // current maximum.
    if (!sample.sampleIsAppLimited || sample.sampleMaxBandwidth > maxBandwidth_.GetBest()) {
      maxBandwidth_.Update(sample.sampleMaxBandwidth, static_cast<int64_t>(roundTripCount_));
    }
  }

  bool minRttExpired = false;
  if (sample.sampleRtt != kInfiniteRTT) {
    minRttExpired = minRtt_ != 0 && eventTime > minRttTimestamp_ + kMinRttExpiry;
    // After expiry the new sample replaces the minimum even if it is larger, say 55 ms over 40 ms,
    // which lets the estimate follow a longer path. A sample equal to the minimum does not renew
    // the timestamp.
    if (minRttExpired || sample.sampleRtt < minRtt_ || minRtt_ == 0) {
      minRtt_ = sample.sampleRtt;
      minRttTimestamp_ = eventTime;
    }
  }

  const ByteCount bytesAcked = sampler_.TotalBytesAcked() - totalAckedBefore;
  const ByteCount bytesLost = sampler_.TotalBytesLost() - totalLostBefore;
  if (!lost.empty()) {
    ++numLossEventsInRound_;
    bytesLostInRound_ += bytesLost;
  }

  if (mode_ == BbrMode::ProbeBW) updateGainCyclePhase(eventTime, priorInFlight, !lost.empty());
  // Must run before the round's loss counters are cleared below, as it judges the losses of the
  // round just ended.
  if (isRoundStart && !isAtFullBandwidth_) checkIfFullBandwidthReached(sample.lastPacketSendState);
  maybeExitStartupOrDrain(eventTime);
  maybeEnterOrExitProbeRtt(eventTime, isRoundStart, minRttExpired);

  // The mode and gains are final by now; calculated earlier, the rate and windows would lag one
  // event behind a mode change.
  calculatePacingRate(bytesLost);
  calculateCongestionWindow(bytesAcked, sample.extraAcked);
  calculateRecoveryWindow(bytesAcked, bytesLost);

  if (!acked.empty()) {
    // Records below the given number go: with 100 acknowledged last, 98 and later stay.
    sampler_.RemoveUpTo(lastAcked - 2);
  } else if (!lost.empty()) {
    sampler_.RemoveUpTo(lost.back().Number + 1);
  }
  if (isRoundStart) {
    numLossEventsInRound_ = 0;
    bytesLostInRound_ = 0;
  }
}

void BbrSender::updateGainCyclePhase(MonoTime now, ByteCount priorInFlight, bool hasLosses) {
  bool shouldAdvance = now > lastCycleStart_ + getMinRtt();
  // Probing up lasts until the pipe holds the larger target, unless losses say it cannot.
  if (pacingGain_ > 1 && !hasLosses && priorInFlight < getTargetCongestionWindow(pacingGain_)) {
    shouldAdvance = false;
  }
  // Draining ends early once the queue is gone.
  if (pacingGain_ < 1 && bytesInFlight_ <= getTargetCongestionWindow(1)) shouldAdvance = true;
  if (!shouldAdvance) return;

  cycleCurrentOffset_ = (cycleCurrentOffset_ + 1) % kGainCycleLength;
  lastCycleStart_ = now;
  // With draining to target, the offset moves on from 1 to 2 but the pacing gain stays at 0.75
  // while too much is in flight. Once the flight reaches the target, the early-end test above
  // advances the cycle and the gain returns to 1.
  if (drainToTarget_ && pacingGain_ < 1 && kPacingGainCycle[cycleCurrentOffset_] == 1 &&
      bytesInFlight_ > getTargetCongestionWindow(1)) {
    return;
  }
  pacingGain_ = kPacingGainCycle[cycleCurrentOffset_];
}

// Startup is over when the estimate stops growing by a quarter per round. The reference moves only
// on success: from 8 Mbit/s, 9 counts as a round without gain, and the next round must still reach
// 10. Rounds ending in an application-limited sample are not judged.
void BbrSender::checkIfFullBandwidthReached(const SendTimeState& lastPacketSendState) {
  if (lastSampleIsAppLimited_) return;
  const Bandwidth target = scaled(bandwidthAtLastRound_, kStartupGrowthTarget);
  if (BandwidthEstimate() >= target) {
    bandwidthAtLastRound_ = BandwidthEstimate();
    roundsWithoutBandwidthGain_ = 0;
    if (expireAckAggregationInStartup_) sampler_.ResetMaxAckHeight(static_cast<int64_t>(roundTripCount_));
    return;
  }
  ++roundsWithoutBandwidthGain_;
  if (roundsWithoutBandwidthGain_ >= numStartupRtts_) {
    isAtFullBandwidth_ = true;
    return;
  }
  const SendTimeState& s = lastPacketSendState;
  // Heavy loss ends startup early: at least 8 loss events in the round and over 2% of the flight
  // lost, so more than 2,000 bytes with 100,000 in flight.
  if (numLossEventsInRound_ >= kStartupLossEvents && s.isValid && s.bytesInFlight > 0 && bytesLostInRound_ > 0 &&
      bytesLostInRound_ > scaled(s.bytesInFlight, kStartupLossRate)) {
    isAtFullBandwidth_ = true;
  }
}

void BbrSender::maybeExitStartupOrDrain(MonoTime now) {
  if (mode_ == BbrMode::Startup && isAtFullBandwidth_) {
    mode_ = BbrMode::Drain;
    pacingGain_ = drainGain_;
    congestionWindowGain_ = highCwndGain_;
  }
  // Not an else branch: if the flight already fits the target, one event passes from Startup
  // through Drain into ProbeBW.
  if (mode_ == BbrMode::Drain && getTargetCongestionWindow(1) >= bytesInFlight_) enterProbeBandwidthMode(now);
}

void BbrSender::maybeEnterOrExitProbeRtt(MonoTime now, bool isRoundStart, bool minRttExpired) {
  if (minRttExpired && !exitingQuiescence_ && mode_ != BbrMode::ProbeRTT) {
    mode_ = BbrMode::ProbeRTT;
    pacingGain_ = 1;
    exitProbeRttAt_ = 0;
  }
  if (mode_ == BbrMode::ProbeRTT) {
    // The flight is kept small on purpose here, so low bandwidth samples must not be taken for the
    // path's capacity.
    sampler_.OnAppLimited();
    if (exitProbeRttAt_ == 0) {
      // The timer starts once the flight has come down to the small window.
      if (bytesInFlight_ < minCongestionWindow_ + kProbeRttMargin) {
        exitProbeRttAt_ = now + kProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      // Leaving needs both the 200 ms and a round start in an event after the one that set the
      // timer.
      if (isRoundStart) probeRttRoundPassed_ = true;
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        // Without renewing the timestamp, the old minimum would still count as expired and could
        // bring ProbeRTT straight back.
        minRttTimestamp_ = now;
        if (isAtFullBandwidth_) {
          enterProbeBandwidthMode(now);
        } else {
          enterStartupMode();
        }
      }
    }
  }
  // The idle exemption covers a single congestion event.
  exitingQuiescence_ = false;
}

void BbrSender::calculatePacingRate(ByteCount bytesLost) {
  if (BandwidthEstimate() == 0) return;
  const Bandwidth target = scaled(BandwidthEstimate(), pacingGain_);
  if (isAtFullBandwidth_) {
    pacingRate_ = target;
    return;
  }
  // Before the first estimate is trusted, pace at the initial window per minimum RTT.
  const Duration transportMinRtt = rttStats_ ? rttStats_->MinRTT() : 0;
  if (pacingRate_ == 0 && transportMinRtt > 0) {
    pacingRate_ = RateOf(initialCongestionWindow_, transportMinRtt);
    return;
  }
  // This check works once, then turns itself off. If all samples so far were application-limited,
  // the loss must be larger: with a multiplier of 1 and an initial window of 12,000, more than
  // 12,000 bytes.
  if (detectOvershooting_) {
    bytesLostWhileDetectingOvershooting_ += bytesLost;
    // Losses while pacing above the estimate: startup has overshot, come down to it.
    if (pacingRate_ > target && bytesLostWhileDetectingOvershooting_ > 0 &&
        (hasNoAppLimitedSample_ ||
         bytesLostWhileDetectingOvershooting_ * bytesLostMultiplierWhileDetectingOvershooting_ >
             initialCongestionWindow_)) {
      const Bandwidth floor = transportMinRtt > 0 ? RateOf(cwndToCalculateMinPacingRate_, transportMinRtt) : 0;
      pacingRate_ = std::max(target, floor);
      bytesLostWhileDetectingOvershooting_ = 0;
      detectOvershooting_ = false;
    }
  }
  // Before full bandwidth the rate only rises, apart from the overshoot correction above.
  pacingRate_ = std::max(pacingRate_, target);
}

void BbrSender::calculateCongestionWindow(ByteCount bytesAcked, ByteCount extraAcked) {
  if (mode_ == BbrMode::ProbeRTT) return;
  ByteCount target = getTargetCongestionWindow(congestionWindowGain_);
  if (isAtFullBandwidth_) {
    target += sampler_.MaxAckHeight();
  } else if (enableAckAggregationDuringStartup_) {
    target += extraAcked;
  }
  // At full bandwidth the window grows by the bytes acknowledged but drops to the target at once:
  // from 60,000 with 3,000 acknowledged, a target of 100,000 gives 63,000 and a target of 50,000
  // gives 50,000. Before that it is not cut to the target; it just stops growing.
  if (isAtFullBandwidth_) {
    congestionWindow_ = std::min(target, congestionWindow_ + bytesAcked);
  } else if (congestionWindow_ < target || sampler_.TotalBytesAcked() < initialCongestionWindow_) {
    congestionWindow_ += bytesAcked;
  }
  congestionWindow_ = bounded(congestionWindow_, minCongestionWindow_, maxCongestionWindow_);
}

void BbrSender::calculateRecoveryWindow(ByteCount bytesAcked, ByteCount bytesLost) {
  if (recoveryState_ == BbrRecoveryState::NotInRecovery) return;
  if (recoveryWindow_ == 0) {
    // Just entered: packet conservation from what is in flight now.
    recoveryWindow_ = std::max(minCongestionWindow_, bytesInFlight_ + bytesAcked);
    return;
  }
  // Losses shrink the window, and only Growth adds the acknowledged bytes: 40,000 with 3,000 lost
  // and 2,000 acknowledged gives 39,000 in Growth and 37,000 in Conservation. The floor below
  // always leaves room to replace what was just acknowledged.
  recoveryWindow_ = recoveryWindow_ >= bytesLost ? recoveryWindow_ - bytesLost : maxDatagramSize_;
  if (recoveryState_ == BbrRecoveryState::Growth) recoveryWindow_ += bytesAcked;
  recoveryWindow_ = std::max({recoveryWindow_, bytesInFlight_ + bytesAcked, minCongestionWindow_});
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  if (size < maxDatagramSize_) {
    log::Errorln("congestion BUG: decreased max datagram size from %d to %d", maxDatagramSize_, size);
    return;
  }
  const ByteCount old = maxDatagramSize_;
  const ByteCount oldMin = minCongestionWindow_;
  const ByteCount oldInitial = initialCongestionWindow_;
  initialCongestionWindow_ = rescale(initialCongestionWindow_, size, old);
  maxCongestionWindow_ = rescale(maxCongestionWindow_, size, old);
  cwndToCalculateMinPacingRate_ = rescale(cwndToCalculateMinPacingRate_, size, old);
  minCongestionWindow_ = kMinWindowPackets * size;
  // A window resting exactly on the old minimum or initial value follows that value to its new
  // size; other windows keep their bytes and are only clamped. The old values are therefore saved
  // before they are overwritten.
  if (congestionWindow_ == oldMin) {
    congestionWindow_ = minCongestionWindow_;
  } else if (congestionWindow_ == oldInitial) {
    congestionWindow_ = initialCongestionWindow_;
  } else {
    congestionWindow_ = bounded(congestionWindow_, minCongestionWindow_, maxCongestionWindow_);
  }
  recoveryWindow_ = bounded(recoveryWindow_, minCongestionWindow_, maxCongestionWindow_);
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace vantorel::congestion::v2
