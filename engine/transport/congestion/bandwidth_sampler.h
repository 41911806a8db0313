#pragma once
// The delivery-rate sampler of the first BBR: every packet records the sender's totals when it
// left; its acknowledgement measures the send rate and the acknowledgement rate since the packet
// last acknowledged before it was sent, and the sample is the smaller of the two.
//
// The records sit in an open-addressing table keyed by packet number, which grows by doubling to
// the largest flight and is then reused: sending and acknowledging allocate nothing.

#include <cstdint>
#include <vector>

#include "transport/quic/congestion.h"

namespace vantorel::congestion {

struct SendTimeState {
  bool isValid = false;
  bool isAppLimited = false;
  quic::ByteCount totalBytesSent = 0;  // this packet included
  quic::ByteCount totalBytesAcked = 0;
  quic::ByteCount totalBytesLost = 0;
};

struct ConnectionStateOnSentPacket {
  quic::PacketNumber packetNumber = quic::kInvalidPacketNumber;
  quic::MonoTime sendTime = 0;
  quic::ByteCount size = 0;
  quic::ByteCount totalBytesSentAtLastAckedPacket = 0;
  quic::MonoTime lastAckedPacketSentTime = 0;
  quic::MonoTime lastAckedPacketAckTime = 0;
  SendTimeState sendTimeState;
};

struct BandwidthSample {
  quic::Bandwidth bandwidth = 0;
  quic::Duration rtt = 0;
  SendTimeState stateAtSend;
};

// Packet records by number; constant time, no allocation once grown.
class ConnectionStates {
 public:
  ConnectionStates();
  // False (and nothing stored) when the number is already present.
  bool Insert(const ConnectionStateOnSentPacket& state);
  // Takes the record of `number` out; false when there is none.
  bool Take(quic::PacketNumber number, ConnectionStateOnSentPacket* out);
  size_t Size() const { return size_; }
  size_t Capacity() const { return slots_.size(); }

 private:
  // Fibonacci hashing: consecutive numbers spread out, so probe runs stay short.
  size_t slotOf(quic::PacketNumber number) const {
    return size_t((uint64_t(number) * 0x9e3779b97f4a7c15ULL) >> shift_);
  }
  void grow();

  std::vector<ConnectionStateOnSentPacket> slots_;  // packetNumber -1: free
  size_t size_ = 0;
  int shift_;  // 64 - log2(slots)
};

class BandwidthSampler {
 public:
  // `bytesInFlight` is the transport's value, this packet included when it counts.
  void OnPacketSent(quic::MonoTime sendTime, quic::PacketNumber number, quic::ByteCount size,
                    quic::ByteCount bytesInFlight, bool isRetransmittable);
  BandwidthSample OnPacketAcked(quic::MonoTime ackTime, quic::PacketNumber number);
  // A lost packet.
  void OnCongestionEvent(quic::PacketNumber number);
  // Samples up to the last packet sent so far are application-limited.
  void OnAppLimited() {
    isAppLimited_ = true;
    endOfAppLimitedPhase_ = lastSendPacket_;
  }

  bool IsAppLimited() const { return isAppLimited_; }
  quic::ByteCount TotalBytesAcked() const { return totalBytesAcked_; }
  quic::ByteCount TotalBytesLost() const { return totalBytesLost_; }
  size_t TrackedPackets() const { return connectionStats_.Size(); }

 private:
  quic::ByteCount totalBytesSent_ = 0;
  quic::ByteCount totalBytesAcked_ = 0;
  quic::ByteCount totalBytesLost_ = 0;
  quic::ByteCount totalBytesSentAtLastAckedPacket_ = 0;
  quic::MonoTime lastAckedPacketSentTime_ = 0;
  quic::MonoTime lastAckedPacketAckTime_ = 0;
  quic::PacketNumber lastSendPacket_ = quic::kInvalidPacketNumber;
  bool isAppLimited_ = false;
  quic::PacketNumber endOfAppLimitedPhase_ = 0;
  ConnectionStates connectionStats_;
};

}  // namespace vantorel::congestion
