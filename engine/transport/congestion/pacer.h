#pragma once
// The token-bucket pacer of the CUBIC/Reno sender and the first BBR: the budget refills at 1.25 x
// the owner's bandwidth estimate and holds at most two milliseconds of sending (never less than ten
// datagrams). An infinite estimate (no smoothed RTT yet) gives the ten-datagram burst.

#include <functional>

#include "transport/quic/congestion.h"

namespace vantorel::congestion {

class Pacer {
 public:
  // The owner's bandwidth estimate in bits per second; called on every pacing decision.
  using BandwidthFn = std::function<quic::Bandwidth()>;

  explicit Pacer(BandwidthFn bandwidth);

  // A packet of `size` bytes left at `sendTime`.
  void SentPacket(quic::MonoTime sendTime, quic::ByteCount size);
  // The bytes that may leave at `now`, within [0, MaxBurstSize()].
  quic::ByteCount Budget(quic::MonoTime now) const;
  // When the next datagram may leave; 0: now.
  quic::MonoTime TimeUntilSend() const;
  void SetMaxDatagramSize(quic::ByteCount size) { maxDatagramSize_ = size; }

  quic::ByteCount MaxBurstSize() const;
  // 1.25 x the estimate, in bytes per second.
  uint64_t AdjustedBandwidth() const;

 private:
  quic::ByteCount budgetAtLastSent_;
  quic::ByteCount maxDatagramSize_ = 1252;  // until the owner's first SetMaxDatagramSize
  quic::MonoTime lastSentTime_ = 0;         // 0: nothing sent yet
  BandwidthFn bandwidth_;
};

}  // namespace vantorel::congestion
