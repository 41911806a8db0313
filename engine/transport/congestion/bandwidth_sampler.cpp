#include "transport/congestion/bandwidth_sampler.h"

#include <algorithm>
#include <utility>

#include "transport/congestion/arith.h"

namespace vantorel::congestion {

namespace {
constexpr size_t kInitialSlots = 256;
constexpr int kInitialShift = 64 - 8;
// Returned for an unknown packet, so a caller that keeps the smallest round trip is not affected
// by it.
constexpr quic::Duration kInfiniteRTT = std::numeric_limits<quic::Duration>::max();
}  // namespace

// ---- ConnectionStates: linear probing, at most half full, backward-shift deletion ----------------

ConnectionStates::ConnectionStates() : slots_(kInitialSlots), shift_(kInitialShift) {}

bool ConnectionStates::Insert(const ConnectionStateOnSentPacket& state) {
  // 128 records fit in 256 slots; the 129th doubles the table. The free slots this guarantees are
  // what ends the probe loops here and in Take.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  for (size_t i = slotOf(state.packetNumber);; i = (i + 1) & (slots_.size() - 1)) {
    ConnectionStateOnSentPacket& s = slots_[i];
    if (s.packetNumber == state.packetNumber) return false;
    if (s.packetNumber == quic::kInvalidPacketNumber) {
      s = state;
      ++size_;
      return true;
    }
  }
}

bool ConnectionStates::Take(quic::PacketNumber number, ConnectionStateOnSentPacket* out) {
  // Free slots hold -1, so a search for that number would match one of them.
  if (number < 0) return false;
  const size_t mask = slots_.size() - 1;
  size_t i = slotOf(number);
  while (slots_[i].packetNumber != number) {
    if (slots_[i].packetNumber == quic::kInvalidPacketNumber) return false;
    i = (i + 1) & mask;
  }
  *out = slots_[i];
  --size_;
  // Close the gap: move back every later entry of the run that may sit at or before it.
  for (size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
    if (slots_[j].packetNumber == quic::kInvalidPacketNumber) break;
    // With the gap at 3 and an entry at 5, home 4 stays, since its probe never crosses the gap;
    // home 3 moves, or its probe would stop at the gap.
    const size_t home = slotOf(slots_[j].packetNumber);
    // j may move to i when its home is not in the cyclic range (i, j].
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = ConnectionStateOnSentPacket{};
  return true;
}

void ConnectionStates::grow() {
  std::vector<ConnectionStateOnSentPacket> old(slots_.size() * 2);
  old.swap(slots_);
  // The shift drops before reinsertion because Insert must hash for the doubled table; the count
  // restarts because Insert counts each record again.
  --shift_;
  size_ = 0;
  for (const ConnectionStateOnSentPacket& s : old) {
    if (s.packetNumber != quic::kInvalidPacketNumber) Insert(s);
  }
}

// ---- BandwidthSampler -----------------------------------------------------------------------

void BandwidthSampler::OnPacketSent(quic::MonoTime sendTime, quic::PacketNumber number, quic::ByteCount size,
                                    quic::ByteCount bytesInFlight, bool isRetransmittable) {
  // Kept for non-retransmittable packets too, since OnAppLimited ends its phase at this number.
  lastSendPacket_ = number;
  if (!isRetransmittable) return;
  totalBytesSent_ += size;
  // Nothing else in flight: the flight starts here, so the rates measure from this packet on.
  if (bytesInFlight - size <= 0) {
    lastAckedPacketAckTime_ = sendTime;
    lastAckedPacketSentTime_ = sendTime;
    totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
  }
  ConnectionStateOnSentPacket state;
  state.packetNumber = number;
  state.sendTime = sendTime;
  state.size = size;
  state.totalBytesSentAtLastAckedPacket = totalBytesSentAtLastAckedPacket_;
  state.lastAckedPacketSentTime = lastAckedPacketSentTime_;
  state.lastAckedPacketAckTime = lastAckedPacketAckTime_;
  state.sendTimeState = {true, isAppLimited_, totalBytesSent_, totalBytesAcked_, totalBytesLost_};
  connectionStats_.Insert(state);
}

BandwidthSample BandwidthSampler::OnPacketAcked(quic::MonoTime ackTime, quic::PacketNumber number) {
  ConnectionStateOnSentPacket s;
  if (!connectionStats_.Take(number, &s)) return {0, kInfiniteRTT, {}};
  totalBytesAcked_ += s.size;
  totalBytesSentAtLastAckedPacket_ = s.sendTimeState.totalBytesSent;
  lastAckedPacketSentTime_ = s.sendTime;
  lastAckedPacketAckTime_ = ackTime;
  if (isAppLimited_ && number > endOfAppLimitedPhase_) isAppLimited_ = false;
  // Nothing was acknowledged yet when the packet left, or no time passed since: no rate.
  if (s.lastAckedPacketSentTime == 0 || ackTime <= s.lastAckedPacketAckTime) return {};

  // Packets that left at the same instant have no send interval; the infinite rate lets the
  // acknowledgement rate decide.
  quic::Bandwidth sendRate = quic::kInfiniteBandwidth;
  if (s.sendTime > s.lastAckedPacketSentTime) {
    sendRate = RateOf(s.sendTimeState.totalBytesSent - s.totalBytesSentAtLastAckedPacket,
                      s.sendTime - s.lastAckedPacketSentTime);
  }
  const quic::Bandwidth ackRate =
      RateOf(totalBytesAcked_ - s.sendTimeState.totalBytesAcked, ackTime - s.lastAckedPacketAckTime);
  // For 30,000 bytes sent over 10 ms but acknowledged over 20 ms, the rates are 24 and 12 Mbit/s
  // and the sample is 12.
  return {std::min(sendRate, ackRate), ackTime - s.sendTime, s.sendTimeState};
}

void BandwidthSampler::OnCongestionEvent(quic::PacketNumber number) {
  ConnectionStateOnSentPacket s;
  if (connectionStats_.Take(number, &s)) totalBytesLost_ += s.size;
}

}  // namespace vantorel::congestion
