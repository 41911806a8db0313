#include "transport/quic/new_reno.h"

#include <algorithm>
#include <limits>

namespace vantorel::quic {

NewReno::NewReno(ByteCount maxDatagramSize)
    : maxDatagramSize_(maxDatagramSize),
      cwnd_(InitialWindow(maxDatagramSize)),
      ssthresh_(std::numeric_limits<ByteCount>::max()),
      pacer_(maxDatagramSize) {}

ByteCount NewReno::InitialWindow(ByteCount maxDatagramSize) {
  return std::min(10 * maxDatagramSize, std::max<ByteCount>(14720, 2 * maxDatagramSize));
}

bool NewReno::HasPacingBudget(MonoTime now) { return pacer_.HasBudget(now, cwnd_, srtt()); }

MonoTime NewReno::TimeUntilSend(ByteCount) { return pacer_.TimeUntilSend(cwnd_, srtt()); }

void NewReno::OnPacketSent(MonoTime sentTime, ByteCount, PacketNumber number, ByteCount bytes, bool) {
  largestSent_ = std::max(largestSent_, number);
  pacer_.OnPacketSent(sentTime, bytes, cwnd_, srtt());
}

void NewReno::OnPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight, MonoTime) {
  largestAcked_ = std::max(largestAcked_, number);
  // Packets sent before the current recovery period began do not grow the window.
  if (recoveryEnd_ != kInvalidPacketNumber && number <= recoveryEnd_) return;
  if (cwnd_ < ssthresh_) {
    // Slow start; an application that leaves most of the window unused does not grow it.
    if (2 * priorInFlight < cwnd_) return;
    cwnd_ += ackedBytes;
    return;
  }
  if (priorInFlight + 3 * maxDatagramSize_ < cwnd_) return;
  // Congestion avoidance: one datagram per window acknowledged.
  ackedInAvoidance_ += ackedBytes;
  if (ackedInAvoidance_ >= cwnd_) {
    ackedInAvoidance_ -= cwnd_;
    cwnd_ += maxDatagramSize_;
  }
}

void NewReno::OnCongestionEvent(PacketNumber number, ByteCount, ByteCount) {
  // One reduction per recovery period: a loss (or ECN mark) of a packet sent before it began is
  // part of the same event.
  if (recoveryEnd_ != kInvalidPacketNumber && number <= recoveryEnd_) return;
  recoveryEnd_ = std::max(largestSent_, number);
  ssthresh_ = std::max(cwnd_ / 2, MinimumWindow(maxDatagramSize_));
  cwnd_ = ssthresh_;
  ackedInAvoidance_ = 0;
}

void NewReno::OnPersistentCongestion() {
  cwnd_ = MinimumWindow(maxDatagramSize_);
  ackedInAvoidance_ = 0;
  recoveryEnd_ = kInvalidPacketNumber;
}

void NewReno::SetMaxDatagramSize(ByteCount size) {
  // The transport never shrinks the size; a smaller one is ignored rather than trusted.
  if (size <= maxDatagramSize_) return;
  maxDatagramSize_ = size;
  cwnd_ = std::max(cwnd_, MinimumWindow(size));
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace vantorel::quic
