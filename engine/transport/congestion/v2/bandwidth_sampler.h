#pragma once
// The delivery-rate sampler of the BBR sender: for every acknowledged packet it measures the send
// rate and the acknowledgement rate since the packet that was last acknowledged when it was sent,
// and per congestion event it reports the largest sample, the smallest RTT, the send state of the
// newest packet and the bytes acknowledged beyond what the bandwidth explains (ack aggregation).
//
// With overestimate avoidance the reference acknowledgement point (A0) of a sample is picked from
// recent ack points, so that a burst of acknowledgements after a quiet spell does not inflate the
// acknowledgement rate.
//
// Per-packet records live in a queue indexed by packet number; they leave only when the owner
// forgets old packets (RemoveUpTo). Nothing allocates per packet once the rings have grown to the
// flight.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "transport/congestion/arith.h"
#include "transport/congestion/v2/packet_number_indexed_queue.h"
#include "transport/congestion/v2/ringbuffer.h"
#include "transport/congestion/v2/windowed_filter.h"
#include "transport/quic/congestion.h"

namespace vantorel::congestion::v2 {

using congestion::BytesIn;
using congestion::MulDiv;
using congestion::RateOf;
using quic::Bandwidth;
using quic::ByteCount;
using quic::Duration;
using quic::MonoTime;
using quic::PacketNumber;

inline constexpr uint64_t kNanosPerSecond = 1'000'000'000;
inline constexpr Duration kInfiniteRTT = std::numeric_limits<Duration>::max();

// The sampler's totals and application-limited flag when a packet was sent.
struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  ByteCount totalBytesSent = 0;  // including the packet
  ByteCount totalBytesAcked = 0;
  ByteCount totalBytesLost = 0;
  ByteCount bytesInFlight = 0;  // including the packet
};

struct ExtraAckedEvent {
  ByteCount extraAcked = 0;
  ByteCount bytesAcked = 0;
  Duration timeDelta = 0;
  int64_t round = 0;
};

// Tracks how far acknowledgements run ahead of the bandwidth: an epoch starts whenever they fall
// back to the bandwidth's pace, and the largest excess of the last 10 rounds is kept.
class MaxAckHeightTracker {
 public:
  explicit MaxAckHeightTracker(int64_t windowLength) : filter_(windowLength) {}

  // Feeds `newlyAcked` bytes acknowledged at `ackTime`; the excess over `bandwidth` in this epoch.
  ByteCount Update(Bandwidth bandwidth, bool isNewMaxBandwidth, int64_t round, MonoTime ackTime, ByteCount newlyAcked);
  ByteCount Get() const { return filter_.GetBest().extraAcked; }
  // Every estimate becomes an empty event at `round`.
  void Reset(int64_t round) { filter_.Reset({}, round); }

  void SetAckAggregationBandwidthThreshold(double threshold) { ackAggregationBandwidthThreshold_ = threshold; }
  void SetReduceExtraAckedOnBandwidthIncrease(bool on) { reduceExtraAckedOnBandwidthIncrease_ = on; }

 private:
  struct ExtraAckedTraits {
    static bool Better(const ExtraAckedEvent& a, const ExtraAckedEvent& b) { return a.extraAcked >= b.extraAcked; }
    static bool Equal(const ExtraAckedEvent& a, const ExtraAckedEvent& b) { return a.extraAcked == b.extraAcked; }
    static bool IsZero(const ExtraAckedEvent& a) { return a.extraAcked == 0; }
  };

  WindowedFilter<ExtraAckedEvent, ExtraAckedTraits> filter_;
  MonoTime aggregationEpochStartTime_ = 0;  // 0: no epoch
  ByteCount aggregationEpochBytes_ = 0;
  double ackAggregationBandwidthThreshold_ = 1.0;
  bool reduceExtraAckedOnBandwidthIncrease_ = false;
};

struct AckPoint {
  MonoTime ackTime = 0;
  ByteCount totalBytesAcked = 0;
};

// The reference point for a packet sent when `totalBytesAcked` bytes were acknowledged: the last
// candidate not beyond it (the first one when all are), dropping the candidates before the choice.
// None when there are no candidates.
std::optional<AckPoint> ChooseA0Point(RingBuffer<AckPoint>& candidates, ByteCount totalBytesAcked);

struct BandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = 0;
  Bandwidth sendRate = quic::kInfiniteBandwidth;
  SendTimeState stateAtSend;
};

// What one congestion event tells the sender.
struct CongestionEventSample {
  Bandwidth sampleMaxBandwidth = 0;
  bool sampleIsAppLimited = false;
  Duration sampleRtt = kInfiniteRTT;  // the smallest RTT of the event; infinite when none
  SendTimeState lastPacketSendState;
  ByteCount extraAcked = 0;
};

class BandwidthSampler {
 public:
  explicit BandwidthSampler(int64_t maxAckHeightTrackerWindowLength = 10);

  // `bytesInFlight` is what was in flight before this packet.
  void OnPacketSent(MonoTime sentTime, PacketNumber number, ByteCount bytes, ByteCount bytesInFlight,
                    bool isRetransmittable);
  CongestionEventSample OnCongestionEvent(MonoTime ackTime, std::span<const quic::AckedPacketInfo> acked,
                                          std::span<const quic::LostPacketInfo> lost, Bandwidth maxBandwidth,
                                          Bandwidth estBandwidthUpperBound, int64_t roundTripCount);

  // The application ran out of data: samples up to the last packet sent are application-limited.
  void OnAppLimited() {
    isAppLimited_ = true;
    endOfAppLimitedPhase_ = lastSentPacket_;
  }
  void RemoveUpTo(PacketNumber number) { connectionStateMap_.RemoveUpTo(number); }
  // Only the first switch-on raises the ack-aggregation threshold.
  void EnableOverestimateAvoidance();
  void SetReduceExtraAckedOnBandwidthIncrease(bool on) {
    maxAckHeightTracker_.SetReduceExtraAckedOnBandwidthIncrease(on);
  }

  ByteCount MaxAckHeight() const { return maxAckHeightTracker_.Get(); }
  void ResetMaxAckHeight(int64_t round) { maxAckHeightTracker_.Reset(round); }

  ByteCount TotalBytesSent() const { return totalBytesSent_; }
  ByteCount TotalBytesAcked() const { return totalBytesAcked_; }
  ByteCount TotalBytesLost() const { return totalBytesLost_; }
  bool IsAppLimited() const { return isAppLimited_; }
  PacketNumber EndOfAppLimitedPhase() const { return endOfAppLimitedPhase_; }
  PacketNumber LastSentPacket() const { return lastSentPacket_; }
  PacketNumber LastAckedPacket() const { return lastAckedPacket_; }
  size_t TrackedPackets() const { return connectionStateMap_.NumberOfPresentEntries(); }
  size_t A0Candidates() const { return a0Candidates_.Len(); }

  // One acknowledged packet; exposed for tests.
  BandwidthSample OnPacketAcknowledged(MonoTime ackTime, PacketNumber number);
  // One lost packet: its send state, invalid when unknown; the record stays.
  SendTimeState OnPacketLost(PacketNumber number, ByteCount bytesLost);

 private:
  struct ConnectionStateOnSentPacket {
    MonoTime sentTime = 0;
    ByteCount size = 0;
    ByteCount totalBytesSentAtLastAckedPacket = 0;
    MonoTime lastAckedPacketSentTime = 0;
    MonoTime lastAckedPacketAckTime = 0;
    SendTimeState sendTimeState;
  };

  // The two latest ack points, less recent first.
  struct RecentAckPoints {
    AckPoint points[2];
    void Update(MonoTime ackTime, ByteCount totalBytesAcked);
    void Clear() { points[0] = points[1] = {}; }
    const AckPoint& MostRecent() const { return points[1]; }
    const AckPoint& LessRecentOrMostRecent() const { return points[0].totalBytesAcked != 0 ? points[0] : points[1]; }
  };

  ByteCount totalBytesSent_ = 0;
  ByteCount totalBytesAcked_ = 0;
  ByteCount totalBytesLost_ = 0;
  ByteCount totalBytesSentAtLastAckedPacket_ = 0;
  MonoTime lastAckedPacketSentTime_ = 0;
  MonoTime lastAckedPacketAckTime_ = 0;
  PacketNumber lastSentPacket_ = quic::kInvalidPacketNumber;
  PacketNumber lastAckedPacket_ = quic::kInvalidPacketNumber;
  bool isAppLimited_ = false;
  PacketNumber endOfAppLimitedPhase_ = quic::kInvalidPacketNumber;
  PacketNumberIndexedQueue<ConnectionStateOnSentPacket> connectionStateMap_{256};
  RecentAckPoints recentAckPoints_;
  RingBuffer<AckPoint> a0Candidates_{256};
  MaxAckHeightTracker maxAckHeightTracker_;
  ByteCount totalBytesAckedAfterLastAckEvent_ = 0;
  bool overestimateAvoidance_ = false;
};

}  // namespace vantorel::congestion::v2
