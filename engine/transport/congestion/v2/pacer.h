#pragma once
// The BBR sender's token bucket: it refills at the sender's pacing bandwidth and holds at most
// four milliseconds of it, never less than ten datagrams.

#include "transport/quic/congestion.h"

namespace vantorel::congestion::v2 {

using quic::ByteCount;
using quic::MonoTime;

// Bandwidths here are bytes per second.
class Pacer {
 public:
  static constexpr ByteCount kInitialBudget = 12800;
  static constexpr ByteCount kInitialMaxDatagramSize = 1280;

  // The bytes that may leave at `now` at `bandwidth`.
  ByteCount Budget(MonoTime now, uint64_t bandwidth) const;
  void SentPacket(MonoTime sentTime, ByteCount size, uint64_t bandwidth);
  // When the next datagram may leave: 0 for now.
  MonoTime TimeUntilSend(uint64_t bandwidth) const;
  void SetMaxDatagramSize(ByteCount size) { maxDatagramSize_ = size; }

  ByteCount MaxBurstSize(uint64_t bandwidth) const;
  ByteCount MaxDatagramSize() const { return maxDatagramSize_; }

 private:
  ByteCount budgetAtLastSent_ = kInitialBudget;
  ByteCount maxDatagramSize_ = kInitialMaxDatagramSize;
  MonoTime lastSentTime_ = 0;  // 0: nothing sent yet
};

}  // namespace vantorel::congestion::v2
