/*
 * Turns acknowledgements into bandwidth samples. A retransmittable packet is recorded at sending
 * with a snapshot of the running byte totals; once it is acknowledged, differences between totals
 * give a send rate and an ack rate, and the lower one is the sample. OnCongestionEvent drives this
 * for a whole batch, losses first, then hands the newly acknowledged bytes to MaxAckHeightTracker.
 * With overestimate avoidance on, the start of a tracker epoch in turn supplies a point from which
 * later ack rates are measured.
 */
#include "transport/congestion/v2/bandwidth_sampler.h"

#include <algorithm>

namespace vantorel::congestion::v2 {

// ---- MaxAckHeightTracker -----------------------------------------------------------------------

ByteCount MaxAckHeightTracker::Update(Bandwidth bandwidth, bool isNewMaxBandwidth, int64_t round, MonoTime ackTime,
                                      ByteCount newlyAcked) {
  if (reduceExtraAckedOnBandwidthIncrease_ && isNewMaxBandwidth) {
    // What was excess at the old bandwidth may be explained by the new one: keep only the rest.
    const ExtraAckedEvent kept[3] = {filter_.GetBest(), filter_.GetSecondBest(), filter_.GetThirdBest()};
    filter_.Clear();
    // The events were copied out because Clear empties the filter. An event of 80,000 bytes in a
    // time for which the new bandwidth explains 50,000 goes back with 30,000 extra; one that is
    // fully explained is dropped. Each keeps its old round, so it does not age more slowly.
    for (const ExtraAckedEvent& e : kept) {
      const ByteCount expected = BytesIn(bandwidth, e.timeDelta);
      if (e.bytesAcked <= expected) continue;
      ExtraAckedEvent reduced = e;
      reduced.extraAcked = e.bytesAcked - expected;
      filter_.Update(reduced, e.round);
    }
  }

  if (aggregationEpochStartTime_ == 0) {
    aggregationEpochBytes_ = newlyAcked;
    aggregationEpochStartTime_ = ackTime;
    return 0;
  }
  const Duration elapsed = ackTime - aggregationEpochStartTime_;
  const ByteCount expected = BytesIn(bandwidth, elapsed);
  // The test uses the bytes gathered before this acknowledgement, which then opens the new epoch
  // or joins the current one. With 10,000 bytes expected and 18,000 gathered, a threshold of 2.0
  // starts a new epoch, while 1.0 would carry on and report an excess.
  if (aggregationEpochBytes_ <=
      static_cast<ByteCount>(static_cast<double>(expected) * ackAggregationBandwidthThreshold_)) {
    // Acknowledgements are back at the bandwidth's pace: a new epoch.
    aggregationEpochBytes_ = newlyAcked;
    aggregationEpochStartTime_ = ackTime;
    return 0;
  }
  aggregationEpochBytes_ += newlyAcked;
  ExtraAckedEvent event;
  event.extraAcked = aggregationEpochBytes_ - expected;
  event.bytesAcked = aggregationEpochBytes_;
  event.timeDelta = elapsed;
  filter_.Update(event, round);
  return event.extraAcked;
}

// ---- BandwidthSampler --------------------------------------------------------------------------

BandwidthSampler::BandwidthSampler(int64_t maxAckHeightTrackerWindowLength)
    : maxAckHeightTracker_(maxAckHeightTrackerWindowLength) {}

void BandwidthSampler::EnableOverestimateAvoidance() {
  if (overestimateAvoidance_) return;
  overestimateAvoidance_ = true;
  maxAckHeightTracker_.SetAckAggregationBandwidthThreshold(2.0);
}

void BandwidthSampler::RecentAckPoints::Update(MonoTime ackTime, ByteCount totalBytesAcked) {
  if (ackTime < points[1].ackTime) {
    points[1].ackTime = ackTime;
  } else if (ackTime > points[1].ackTime) {
    // Only a later time shifts the points, so packets acknowledged at the same instant merge into
    // one point and points[0] stays the state before them.
    points[0] = points[1];
    points[1].ackTime = ackTime;
  }
  points[1].totalBytesAcked = totalBytesAcked;
}

void BandwidthSampler::OnPacketSent(MonoTime sentTime, PacketNumber number, ByteCount bytes, ByteCount bytesInFlight,
                                    bool isRetransmittable) {
  lastSentPacket_ = number;
  if (!isRetransmittable) return;
  totalBytesSent_ += bytes;

  if (bytesInFlight == 0) {
    // Nothing in flight: the first packet after a quiet spell measures from its own send time.
    lastAckedPacketAckTime_ = sentTime;
    if (overestimateAvoidance_) {
      recentAckPoints_.Clear();
      recentAckPoints_.Update(sentTime, totalBytesAcked_);
      a0Candidates_.Clear();
      a0Candidates_.PushBack(recentAckPoints_.MostRecent());
    }
    // The total already includes this packet and the send time below is its own, so its send
    // interval is empty: the send rate stays infinite and the ack rate alone decides its sample.
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
    lastAckedPacketSentTime_ = sentTime;
  }

  ConnectionStateOnSentPacket record;
  record.sentTime = sentTime;
  record.size = bytes;
  record.totalBytesSentAtLastAckedPacket = totalBytesSentAtLastAckedPacket_;
  record.lastAckedPacketSentTime = lastAckedPacketSentTime_;
  record.lastAckedPacketAckTime = lastAckedPacketAckTime_;
  // bytesInFlight does not yet count this packet, so its size is added for the snapshot.
  record.sendTimeState = {
      true, isAppLimited_, totalBytesSent_, totalBytesAcked_, totalBytesLost_, bytesInFlight + bytes};
  connectionStateMap_.Emplace(number, record);
}

SendTimeState BandwidthSampler::OnPacketLost(PacketNumber number, ByteCount bytesLost) {
  totalBytesLost_ += bytesLost;
  const ConnectionStateOnSentPacket* record = connectionStateMap_.Get(number);
  return record ? record->sendTimeState : SendTimeState{};
}

// Picks the newest candidate that had no more bytes acknowledged than the packet saw at sending,
// which needs the candidates in ascending order. With candidates at 1000, 3000 and 6000 and a
// total of 4000 it returns 3000 and drops only 1000: the chosen point stays at the front for later
// packets. The oldest is returned untested if nothing else fits.
std::optional<AckPoint> ChooseA0Point(RingBuffer<AckPoint>& candidates, ByteCount totalBytesAcked) {
  const size_t n = candidates.Len();
  if (n == 0) return std::nullopt;
  if (n == 1) return candidates.Front();
  for (size_t i = 1; i < n; ++i) {
    if (candidates.At(i).totalBytesAcked > totalBytesAcked) {
      const AckPoint chosen = candidates.At(i - 1);
      for (size_t k = 0; k + 1 < i; ++k) candidates.PopFront();
      return chosen;
    }
  }
  const AckPoint chosen = candidates.Back();
  for (size_t k = 0; k + 1 < n; ++k) candidates.PopFront();
  return chosen;
}

BandwidthSample BandwidthSampler::OnPacketAcknowledged(MonoTime ackTime, PacketNumber number) {
  lastAckedPacket_ = number;
  const ConnectionStateOnSentPacket* found = connectionStateMap_.Get(number);
  if (!found) return {};
  const ConnectionStateOnSentPacket& sent = *found;

  // The totals move before the early returns below, so a packet that yields no sample still counts
  // as newly acknowledged in OnCongestionEvent.
  totalBytesAcked_ += sent.size;
  totalBytesSentAtLastAckedPacket_ = sent.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = sent.sentTime;
  lastAckedPacketAckTime_ = ackTime;
  if (overestimateAvoidance_) recentAckPoints_.Update(ackTime, totalBytesAcked_);

  if (isAppLimited_ && (endOfAppLimitedPhase_ == quic::kInvalidPacketNumber || number > endOfAppLimitedPhase_)) {
    isAppLimited_ = false;
  }
  // Sent before anything was acknowledged or in flight: nothing to measure from.
  if (sent.lastAckedPacketSentTime == 0) return {};

  Bandwidth sendRate = quic::kInfiniteBandwidth;
  if (sent.sentTime > sent.lastAckedPacketSentTime) {
    sendRate = RateOf(sent.sendTimeState.totalBytesSent - sent.totalBytesSentAtLastAckedPacket,
                      sent.sentTime - sent.lastAckedPacketSentTime);
  }

  AckPoint a0{sent.lastAckedPacketAckTime, sent.sendTimeState.totalBytesAcked};
  if (overestimateAvoidance_) {
    if (std::optional<AckPoint> candidate = ChooseA0Point(a0Candidates_, sent.sendTimeState.totalBytesAcked))
      a0 = *candidate;
  }
  // An empty or negative interval has no rate, so the packet gives no sample.
  if (ackTime <= a0.ackTime) return {};
  const Bandwidth ackRate = RateOf(totalBytesAcked_ - a0.totalBytesAcked, ackTime - a0.ackTime);

  BandwidthSample sample;
  // Acknowledgements that arrive bunched together inflate the ack rate. 30,000 bytes sent over 10
  // ms but acknowledged within 5 ms give 24 and 48 Mbit/s, and the sample is 24.
  sample.bandwidth = std::min(sendRate, ackRate);
  sample.rtt = ackTime - sent.sentTime;
  sample.sendRate = sendRate;
  sample.stateAtSend = sent.sendTimeState;
  return sample;
}

CongestionEventSample BandwidthSampler::OnCongestionEvent(MonoTime ackTime,
                                                          std::span<const quic::AckedPacketInfo> acked,
                                                          std::span<const quic::LostPacketInfo> lost,
                                                          Bandwidth maxBandwidth, Bandwidth estBandwidthUpperBound,
                                                          int64_t roundTripCount) {
  CongestionEventSample event;
  SendTimeState lastLostState;
  PacketNumber lastLostNumber = quic::kInvalidPacketNumber;
  for (const quic::LostPacketInfo& p : lost) {
    SendTimeState state = OnPacketLost(p.Number, p.BytesLost);
    if (state.isValid) {
      lastLostState = state;
      lastLostNumber = p.Number;
    }
  }
  if (acked.empty()) {
    event.lastPacketSendState = lastLostState;
    return event;
  }

  SendTimeState lastAckedState;
  PacketNumber lastAckedNumber = quic::kInvalidPacketNumber;
  for (const quic::AckedPacketInfo& p : acked) {
    BandwidthSample sample = OnPacketAcknowledged(ackTime, p.Number);
    if (!sample.stateAtSend.isValid) continue;
    lastAckedState = sample.stateAtSend;
    lastAckedNumber = p.Number;
    if (sample.rtt != 0) event.sampleRtt = std::min(event.sampleRtt, sample.rtt);
    if (sample.bandwidth > event.sampleMaxBandwidth) {
      event.sampleMaxBandwidth = sample.bandwidth;
      event.sampleIsAppLimited = sample.stateAtSend.isAppLimited;
    }
  }

  // The event reports the send state of the highest-numbered packet with a valid state, whether
  // lost or acknowledged, relying on both lists being in ascending order.
  if (!lastAckedState.isValid) {
    event.lastPacketSendState = lastLostState;
  } else if (lastLostState.isValid && lastLostNumber > lastAckedNumber) {
    event.lastPacketSendState = lastLostState;
  } else {
    event.lastPacketSendState = lastAckedState;
  }

  const bool isNewMaxBandwidth = event.sampleMaxBandwidth > maxBandwidth;
  const Bandwidth bandwidthForAggregation =
      std::min(estBandwidthUpperBound, std::max(maxBandwidth, event.sampleMaxBandwidth));
  // Without new bytes, as when no acknowledged packet had a record, the tracker is left alone and
  // its epoch does not move.
  if (totalBytesAcked_ == totalBytesAckedAfterLastAckEvent_) return event;
  const ByteCount newlyAcked = totalBytesAcked_ - totalBytesAckedAfterLastAckEvent_;
  totalBytesAckedAfterLastAckEvent_ = totalBytesAcked_;
  event.extraAcked = maxAckHeightTracker_.Update(bandwidthForAggregation, isNewMaxBandwidth, roundTripCount,
                                                 lastAckedPacketAckTime_, newlyAcked);
  // Zero is what Update returns when it starts an epoch. The less recent point is taken because it
  // lies before the acknowledgement that opened the epoch, so ack rates measured from it span the
  // whole burst.
  if (overestimateAvoidance_ && event.extraAcked == 0) {
    a0Candidates_.PushBack(recentAckPoints_.LessRecentOrMostRecent());
  }
  return event;
}

}  // namespace vantorel::congestion::v2
