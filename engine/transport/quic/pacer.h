#pragma once
// A token-bucket pacer (RFC 9002, section 7.7): the budget refills at 1.25 x cwnd / smoothed RTT
// and holds at most a burst of 10 datagrams. Without an RTT sample it does not pace.

#include "transport/quic/congestion.h"

namespace vantorel::quic {

class Pacer {
 public:
  static constexpr ByteCount kBurstPackets = 10;

  explicit Pacer(ByteCount maxDatagramSize);

  // A packet of `bytes` left at `now` with this window and smoothed RTT.
  void OnPacketSent(MonoTime now, ByteCount bytes, ByteCount cwnd, Duration srtt);
  // The bytes that may leave at `now` without waiting.
  ByteCount Budget(MonoTime now, ByteCount cwnd, Duration srtt) const;
  // True when a full datagram may leave at `now`.
  bool HasBudget(MonoTime now, ByteCount cwnd, Duration srtt) const {
    return Budget(now, cwnd, srtt) >= maxDatagramSize_;
  }
  // When the budget holds a full datagram again; 0 when it does already.
  MonoTime TimeUntilSend(ByteCount cwnd, Duration srtt) const;

  // Path-MTU discovery raised the datagram size (the burst grows with it).
  void SetMaxDatagramSize(ByteCount size);
  ByteCount MaxBurst() const { return kBurstPackets * maxDatagramSize_; }

 private:
  ByteCount maxDatagramSize_;
  ByteCount budget_;       // as of lastSent_
  MonoTime lastSent_ = 0;  // 0: nothing sent yet
};

}  // namespace vantorel::quic
