#include "transport/congestion/bbr_sender.h"

#include <algorithm>
#include <array>
#include <limits>

#include "common/log/log.h"
#include "transport/congestion/arith.h"

namespace vantorel::congestion {

namespace {
constexpr double kHighGain = 2.77;
constexpr double kDrainGain = 1.0 / kHighGain;
constexpr double kProbeBWWindowGain = 2.0;
constexpr int kRoundTripsWithoutGrowthBeforeExitingStartup = 3;
constexpr double kStartupGrowthTarget = 1.25;
constexpr int kGainCycleLength = 8;
// The eight gains average 1: the 0.75 phase drains what the 1.25 phase queued.
constexpr std::array<double, kGainCycleLength> kPacingGain = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
// 8 + 2 = 10, measured against roundTripCount_, not against time.
constexpr int64_t kBandwidthWindowSize = kGainCycleLength + 2;  // round trips
constexpr quic::Duration kMinRttExpiry = 10'000'000'000;
constexpr quic::Duration kProbeRttTime = 200'000'000;
constexpr quic::Duration kDefaultMinRtt = 100'000'000;
constexpr quic::ByteCount kMaxWindowPackets = 10000;
}  // namespace

// The pacer's callback captures `this`, so the sender has to stay at one address for its whole
// life.
BBRSender::BBRSender(quic::ByteCount maxDatagramSize, quic::ByteCount initialCongestionWindow,
                     quic::ByteCount initialRecoveryWindow, uint64_t seed)
    : maxBandwidth_(kBandwidthWindowSize, true),
      maxAckHeight_(kBandwidthWindowSize, true),
      congestionWindow_(initialCongestionWindow),
      initialCongestionWindow_(initialCongestionWindow),
      pacingGain_(kHighGain),
      congestionWindowGain_(kHighGain),
      recoveryWindow_(initialRecoveryWindow),
      pacer_([this] { return BandwidthEstimate(); }),
      maxDatagramSize_(maxDatagramSize),
      random_(seed) {}

// splitmix64: cheap, and this connection's own.
uint64_t BBRSender::nextRandom() {
  uint64_t z = (random_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

bool BBRSender::CanSend(quic::ByteCount bytesInFlight) {
  // Remembered because OnCongestionEventEx does not refresh it: the drain, PROBE_RTT and recovery
  // decisions use the flight last reported by a sending call.
  bytesInFlight_ = bytesInFlight;
  return bytesInFlight < GetCongestionWindow();
}

quic::MonoTime BBRSender::TimeUntilSend(quic::ByteCount bytesInFlight) {
  bytesInFlight_ = bytesInFlight;
  return pacer_.TimeUntilSend();
}

quic::ByteCount BBRSender::GetCongestionWindow() {
  // PROBE_RTT outranks recovery. congestionWindow_ itself is left alone in that mode, so the
  // earlier window is back as soon as the mode ends.
  if (mode_ == Mode::ProbeRTT) return MinCongestionWindow();
  if (InRecovery()) return std::min(congestionWindow_, recoveryWindow_);
  return congestionWindow_;
}

quic::Bandwidth BBRSender::BandwidthEstimate() {
  const quic::Duration srtt = rttStats_ ? rttStats_->SmoothedRTT() : 0;
  // Without a provider or a first RTT sample there is nothing to divide by. Otherwise a window of
  // 40,960 bytes over 50 ms gives 6,553,600 bits per second.
  if (srtt <= 0) return quic::kInfiniteBandwidth;
  return RateOf(GetCongestionWindow(), srtt);
}

quic::Duration BBRSender::minRttOrDefault() const { return minRtt_ != 0 ? minRtt_ : kDefaultMinRtt; }

// The bytes in flight that fill the path, times `gain`. At 6,553,600 bits per second and a minimum
// RTT of 40 ms the product is 32,768 bytes, so gain 2 asks for 65,536. A product that truncates to
// zero falls back to the initial window, and the result is never below four datagrams.
quic::ByteCount BBRSender::targetCongestionWindow(double gain) {
  const quic::ByteCount bdp = BytesIn(BandwidthEstimate(), minRttOrDefault());
  quic::ByteCount window = TruncateBytes(double(bdp) * gain);
  if (window == 0) window = TruncateBytes(double(initialCongestionWindow_) * gain);
  return std::max(window, MinCongestionWindow());
}

void BBRSender::OnPacketSent(quic::MonoTime sentTime, quic::ByteCount bytesInFlight, quic::PacketNumber number,
                             quic::ByteCount bytes, bool isRetransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  lastSendPacket_ = number;
  bytesInFlight_ = bytesInFlight;
  // The first packet after a quiet, application-limited spell (the transport's count includes it).
  if (bytesInFlight - (isRetransmittable ? bytes : 0) <= 0 && sampler_.IsAppLimited()) exitingQuiescence_ = true;
  // Zero means no epoch yet; the first packet sent starts it, so the expected bytes are not
  // measured from time zero.
  if (aggregationEpochStartTime_ == 0) aggregationEpochStartTime_ = sentTime;
  sampler_.OnPacketSent(sentTime, number, bytes, bytesInFlight, isRetransmittable);
}

void BBRSender::SetMaxDatagramSize(quic::ByteCount size) {
  if (size < maxDatagramSize_) {
    log::Errorln("congestion BUG: decreased max datagram size from %d to %d", maxDatagramSize_, size);
    return;
  }
  // Compares with the minimum for the old size, so it has to come before the size changes: a
  // window of 4 x 1280 = 5,120 becomes 4 x 1452 = 5,808.
  if (congestionWindow_ == MinCongestionWindow()) congestionWindow_ = kMinWindowPackets * size;
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

void BBRSender::OnCongestionEventEx(quic::ByteCount priorInFlight, quic::MonoTime eventTime,
                                    std::span<const quic::AckedPacketInfo> acked,
                                    std::span<const quic::LostPacketInfo> lost) {
  // The later difference from this total counts just the packets the sampler still tracked,
  // whatever sizes the caller's spans carry.
  const quic::ByteCount totalAckedBefore = sampler_.TotalBytesAcked();
  quic::ByteCount lostBytes = 0;
  for (const quic::LostPacketInfo& p : lost) {
    sampler_.OnCongestionEvent(p.Number);
    lostBytes += p.BytesLost;
  }
  const bool hasLosses = !lost.empty();
  bool isRoundStart = false, minRttExpired = false;
  if (!acked.empty()) {
    // The last entry stands for the highest number, so `acked` has to be in ascending order.
    const quic::PacketNumber lastAcked = acked.back().Number;
    // A round ends when a packet sent after it began is acknowledged. If the end is 9,
    // acknowledging 9 changes nothing, while 10 starts a round that ends at the last packet sent
    // by now.
    if (currentRoundTripEnd_ == quic::kInvalidPacketNumber || lastAcked > currentRoundTripEnd_) {
      isRoundStart = true;
      currentRoundTripEnd_ = lastSendPacket_;
      ++roundTripCount_;
    }
    minRttExpired = updateBandwidthAndMinRtt(eventTime, acked);
    updateRecoveryState(lastAcked, hasLosses, isRoundStart);
    updateAckAggregationBytes(eventTime, sampler_.TotalBytesAcked() - totalAckedBefore);
  }
  if (mode_ == Mode::ProbeBW) updateGainCyclePhase(eventTime, priorInFlight, hasLosses);
  // Runs before the mode change so that the round that proves full bandwidth also leaves STARTUP.
  if (isRoundStart && !isAtFullBandwidth_) checkIfFullBandwidthReached();
  maybeExitStartupOrDrain(eventTime);
  maybeEnterOrExitProbeRtt(eventTime, isRoundStart, minRttExpired);
  const quic::ByteCount newlyAcked = sampler_.TotalBytesAcked() - totalAckedBefore;
  calculateCongestionWindow(newlyAcked);
  calculateRecoveryWindow(newlyAcked, lostBytes);
}

// Feeds each acknowledged packet to the sampler and returns whether the minimum RTT had expired,
// which is what triggers PROBE_RTT.
bool BBRSender::updateBandwidthAndMinRtt(quic::MonoTime now, std::span<const quic::AckedPacketInfo> acked) {
  quic::Duration sampleMinRtt = std::numeric_limits<quic::Duration>::max();
  for (const quic::AckedPacketInfo& a : acked) {
    const BandwidthSample sample = sampler_.OnPacketAcked(now, a.Number);
    lastSampleIsAppLimited_ = sample.stateAtSend.isAppLimited;
    if (!sample.stateAtSend.isAppLimited) hasNoAppLimitedSample_ = true;
    if (sample.rtt > 0) sampleMinRtt = std::min(sampleMinRtt, sample.rtt);
    // An application-limited sample shows how little was offered, not what the path carries, so it
    // counts only when it beats the estimate.
    if (!sample.stateAtSend.isAppLimited || sample.bandwidth > BandwidthEstimate()) {
      maxBandwidth_.Update(sample.bandwidth, roundTripCount_);
    }
  }
  if (sampleMinRtt == std::numeric_limits<quic::Duration>::max()) return false;
  const bool expired = minRtt_ > 0 && now > minRttTimestamp_ + kMinRttExpiry;
  // An expired minimum is replaced even by a larger value: 40 ms older than ten seconds gives way
  // to a sample of 55 ms.
  if (expired || sampleMinRtt < minRtt_ || minRtt_ == 0) {
    minRtt_ = sampleMinRtt;
    minRttTimestamp_ = now;
  }
  return expired;
}

void BBRSender::updateRecoveryState(quic::PacketNumber lastAcked, bool hasLosses, bool isRoundStart) {
  // Every further loss moves the end of the episode to the newest packet sent.
  if (hasLosses) endRecoveryAt_ = lastSendPacket_;
  switch (recoveryState_) {
    case RecoveryState::NotInRecovery:
      if (hasLosses) {
        recoveryState_ = RecoveryState::Conservation;
        recoveryWindow_ = 0;  // set from the flight by calculateRecoveryWindow
        // The round restarts so that conservation lasts a whole round.
        currentRoundTripEnd_ = lastSendPacket_;
      }
      break;
    case RecoveryState::Conservation:
      // Falls through so that an event that completes the conservation round can also end
      // recovery, if it has no losses and passes the episode's end.
      if (isRoundStart) recoveryState_ = RecoveryState::Growth;
      [[fallthrough]];
    case RecoveryState::Growth:
      if (!hasLosses && lastAcked > endRecoveryAt_) recoveryState_ = RecoveryState::NotInRecovery;
      break;
  }
}

// Measures how far acknowledgements run ahead of the maximum bandwidth. At 8 Mbit/s an epoch of 10
// ms expects 10,000 bytes; with 15,000 already counted and 3,000 new, the excess recorded is
// 8,000.
quic::ByteCount BBRSender::updateAckAggregationBytes(quic::MonoTime now, quic::ByteCount newlyAcked) {
  const quic::ByteCount expected = BytesIn(maxBandwidth_.GetBest(), now - aggregationEpochStartTime_);
  if (aggregationEpochBytes_ <= expected) {
    // Acknowledgements keep pace with the bandwidth: a new epoch.
    aggregationEpochBytes_ = newlyAcked;
    aggregationEpochStartTime_ = now;
    return 0;
  }
  aggregationEpochBytes_ += newlyAcked;
  maxAckHeight_.Update(aggregationEpochBytes_ - expected, roundTripCount_);
  return aggregationEpochBytes_ - expected;
}

void BBRSender::updateGainCyclePhase(quic::MonoTime now, quic::ByteCount priorInFlight, bool hasLosses) {
  // A phase normally lasts one minimum RTT; the two rules below lengthen the probing phase or
  // shorten the draining one.
  bool shouldAdvance = now - lastCycleStart_ > minRttOrDefault();
  // Probing up lasts until the flight reached the probe's target, unless losses say it cannot.
  if (pacingGain_ > 1 && !hasLosses && priorInFlight < targetCongestionWindow(pacingGain_)) shouldAdvance = false;
  // Draining ends early once the flight is down to the target.
  if (pacingGain_ < 1 && bytesInFlight_ <= targetCongestionWindow(1)) shouldAdvance = true;
  if (!shouldAdvance) return;
  cycleCurrentOffset_ = (cycleCurrentOffset_ + 1) % kGainCycleLength;
  lastCycleStart_ = now;
  pacingGain_ = kPacingGain[size_t(cycleCurrentOffset_)];
}

void BBRSender::checkIfFullBandwidthReached() {
  // Such a round neither counts towards the exit nor resets the count.
  if (lastSampleIsAppLimited_) return;
  const quic::Bandwidth estimate = BandwidthEstimate();
  // The baseline moves only on sufficient growth, so small gains add up: from 10 Mbit/s, rounds at
  // 11 and 12.1 count as flat, but 13.3 passes 12.5 and resets the count.
  if (double(estimate) >= kStartupGrowthTarget * double(bandwidthAtLastRound_)) {
    bandwidthAtLastRound_ = estimate;
    roundsWithoutBandwidthGain_ = 0;
    return;
  }
  if (++roundsWithoutBandwidthGain_ >= kRoundTripsWithoutGrowthBeforeExitingStartup) isAtFullBandwidth_ = true;
}

void BBRSender::maybeExitStartupOrDrain(quic::MonoTime now) {
  if (mode_ == Mode::Startup && isAtFullBandwidth_) {
    mode_ = Mode::Drain;
    pacingGain_ = kDrainGain;
    congestionWindowGain_ = kHighGain;
  }
  // Not an else branch: a flight already at or below the target passes from STARTUP through DRAIN
  // to PROBE_BW in one event.
  if (mode_ == Mode::Drain && bytesInFlight_ <= targetCongestionWindow(1)) enterProbeBandwidthMode(now);
}

void BBRSender::enterProbeBandwidthMode(quic::MonoTime now) {
  mode_ = Mode::ProbeBW;
  congestionWindowGain_ = kProbeBWWindowGain;
  // Any phase but the draining one (offset 1).
  cycleCurrentOffset_ = int((nextRandom() & ~(uint64_t{1} << 63)) % (kGainCycleLength - 1));
  // The draw is 0 to 6; 0 stays and 1 to 6 become 2 to 7, which skips offset 1 with equal odds for
  // the rest.
  if (cycleCurrentOffset_ != 0) ++cycleCurrentOffset_;
  lastCycleStart_ = now;
  pacingGain_ = kPacingGain[size_t(cycleCurrentOffset_)];
}

void BBRSender::maybeEnterOrExitProbeRtt(quic::MonoTime now, bool isRoundStart, bool minRttExpired) {
  // After a quiet spell the minimum expired for want of traffic, so no probe is started.
  if (minRttExpired && !exitingQuiescence_ && mode_ != Mode::ProbeRTT) {
    mode_ = Mode::ProbeRTT;
    pacingGain_ = 1;
    exitProbeRttAt_ = 0;
  }
  if (mode_ == Mode::ProbeRTT) {
    // Repeated on each event in this mode, so that samples held down by the small window are
    // marked as application-limited.
    sampler_.OnAppLimited();
    if (exitProbeRttAt_ == 0) {
      // The timer starts once the flight is down to the small window.
      if (bytesInFlight_ < MinCongestionWindow() + maxDatagramSize_) {
        exitProbeRttAt_ = now + kProbeRttTime;
        probeRttRoundPassed_ = false;
      }
    } else {
      if (isRoundStart) probeRttRoundPassed_ = true;
      if (now >= exitProbeRttAt_ && probeRttRoundPassed_) {
        // Restarts the ten-second expiry; otherwise the next event could enter PROBE_RTT again.
        minRttTimestamp_ = now;
        if (isAtFullBandwidth_) {
          enterProbeBandwidthMode(now);
        } else {
          mode_ = Mode::Startup;
          pacingGain_ = kHighGain;
          congestionWindowGain_ = kHighGain;
        }
      }
    }
  }
  exitingQuiescence_ = false;
}

void BBRSender::calculateCongestionWindow(quic::ByteCount acked) {
  if (mode_ == Mode::ProbeRTT) return;
  quic::ByteCount target = targetCongestionWindow(congestionWindowGain_);
  if (isAtFullBandwidth_) {
    // Room for acknowledgements that arrive in bursts.
    target = std::min(target + maxAckHeight_.GetBest(), kMaxByteCount);
    // Growth is limited to the bytes acknowledged, but a cut is immediate: from 60,000 with 5,000
    // acknowledged, a target of 80,000 gives 65,000 and a target of 50,000 gives 50,000.
    congestionWindow_ = std::min(target, congestionWindow_ + acked);
  } else if (congestionWindow_ < target || sampler_.TotalBytesAcked() < initialCongestionWindow_) {
    // Before full bandwidth the window only grows, and it does so regardless of the target until
    // an initial window's worth has been acknowledged.
    congestionWindow_ += acked;
  }
  congestionWindow_ = std::clamp(congestionWindow_, MinCongestionWindow(), kMaxWindowPackets * maxDatagramSize_);
}

void BBRSender::calculateRecoveryWindow(quic::ByteCount acked, quic::ByteCount lost) {
  if (!InRecovery()) return;
  // Zero marks a recovery that has just begun.
  if (recoveryWindow_ == 0) {
    recoveryWindow_ = std::max(bytesInFlight_ + acked, MinCongestionWindow());
    return;
  }
  recoveryWindow_ = recoveryWindow_ > lost ? recoveryWindow_ - lost : maxDatagramSize_;
  if (recoveryState_ == RecoveryState::Growth) recoveryWindow_ += acked;
  // Keeps room to replace what was just acknowledged. From 20,000 with 2,560 lost, 3,840
  // acknowledged and 12,000 in flight, conservation gives 17,440 and growth 21,280.
  recoveryWindow_ = std::max({recoveryWindow_, bytesInFlight_ + acked, MinCongestionWindow()});
}

}  // namespace vantorel::congestion
