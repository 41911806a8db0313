/*
 * Judges a round by its lowest RTT sample, so a single delayed packet cannot end slow start. An
 * acknowledgement past endPacketNumber_ clears started_, and the next check opens a round that
 * ends at the packet last sent by then; hystartFound_ outlasts the rounds.
 */
#include "transport/congestion/hybrid_slow_start.h"

#include <algorithm>

namespace vantorel::congestion {

namespace {
constexpr uint32_t kSamplesPerRound = 8;
constexpr quic::ByteCount kLowWindow = 16;  // packets
constexpr int64_t kMinDelayUs = 4000;
constexpr int64_t kMaxDelayUs = 16000;
constexpr int kDelayShift = 3;  // an eighth of the minimum RTT
}  // namespace

bool HybridSlowStart::ShouldExitSlowStart(quic::Duration latestRTT, quic::Duration minRTT,
                                          quic::ByteCount windowInPackets) {
  if (!started_) {
    endPacketNumber_ = lastSentPacketNumber_;
    currentMinRTT_ = 0;
    rttSampleCount_ = 0;
    started_ = true;
  }
  if (hystartFound_) return true;
  ++rttSampleCount_;
  if (rttSampleCount_ <= kSamplesPerRound && (currentMinRTT_ == 0 || latestRTT < currentMinRTT_)) {
    currentMinRTT_ = latestRTT;
  }
  if (rttSampleCount_ == kSamplesPerRound) {
    const int64_t minUs = minRTT / 1000;
    // A minimum RTT of 50 ms gives 50000 >> 3 = 6250 us, so the round's lowest sample must exceed
    // 56.25 ms.
    const int64_t thresholdUs = std::clamp<int64_t>(minUs >> kDelayShift, kMinDelayUs, kMaxDelayUs);
    if (currentMinRTT_ > minRTT + thresholdUs * 1000) hystartFound_ = true;
  }
  return windowInPackets >= kLowWindow && hystartFound_;
}

}  // namespace vantorel::congestion
