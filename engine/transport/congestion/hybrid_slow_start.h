#pragma once
// Hybrid slow start: leaves slow start early when the RTT of a round grows past the minimum RTT
// by an eighth of it (clamped to 4-16 ms), judged at the eighth RTT sample of the round and only
// once the window holds 16 packets.

#include <cstdint>

#include "transport/quic/congestion.h"

namespace vantorel::congestion {

class HybridSlowStart {
 public:
  void OnPacketSent(quic::PacketNumber number) { lastSentPacketNumber_ = number; }
  // An acknowledgement in slow start: the round ends with a packet sent after it began.
  void OnPacketAcked(quic::PacketNumber number) {
    if (number > endPacketNumber_) started_ = false;
  }
  bool ShouldExitSlowStart(quic::Duration latestRTT, quic::Duration minRTT, quic::ByteCount windowInPackets);
  bool Started() const { return started_; }

 private:
  quic::PacketNumber endPacketNumber_ = 0;  // the last packet of the round being measured
  quic::PacketNumber lastSentPacketNumber_ = 0;
  bool started_ = false;
  quic::Duration currentMinRTT_ = 0;  // 0: no sample in this round
  uint32_t rttSampleCount_ = 0;
  bool hystartFound_ = false;
};

}  // namespace vantorel::congestion
