#pragma once
// The CUBIC window function (RFC 8312) in fixed point: time in 1/1024 s, the cube scaled by
// 410 / 2^40 per 1,280-byte segment, with a Reno-friendly estimate kept beside it. One emulated
// connection: the cut factor is 0.7, W_max is remembered at 0.85 of the window after a loss in a
// shrinking episode.

#include <cstdint>

#include "transport/quic/congestion.h"

namespace vantorel::congestion {

class Cubic {
 public:
  // The window after a loss, which also starts a new epoch.
  quic::ByteCount CongestionWindowAfterPacketLoss(quic::ByteCount current);
  // The window after `acked` bytes were acknowledged at `eventTime` with minimum RTT `delayMin`.
  quic::ByteCount CongestionWindowAfterAck(quic::ByteCount acked, quic::ByteCount current, quic::Duration delayMin,
                                           quic::MonoTime eventTime);
  // The sender was not using its window: growth restarts from a new epoch.
  void OnApplicationLimited() { epoch_ = 0; }

  float Beta() const;         // the cut factor
  float BetaLastMax() const;  // W_max after a loss below the previous W_max
  float Alpha() const;        // the Reno-friendly growth per RTT, in segments

  quic::MonoTime Epoch() const { return epoch_; }
  quic::ByteCount LastMaxCongestionWindow() const { return lastMaxCongestionWindow_; }

 private:
  int numConnections_ = 1;
  quic::MonoTime epoch_ = 0;  // first acknowledgement after the last cut; 0: none
  quic::ByteCount lastMaxCongestionWindow_ = 0;
  quic::ByteCount ackedBytesCount_ = 0;
  quic::ByteCount estimatedTCPcongestionWindow_ = 0;
  quic::ByteCount originPointCongestionWindow_ = 0;
  uint32_t timeToOriginPoint_ = 0;  // 1/1024 s
};

}  // namespace vantorel::congestion
