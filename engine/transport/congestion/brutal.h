#pragma once
// Brutal: the Hysteria congestion controller. It does not probe for bandwidth: it sends at the
// rate the server granted and only makes up for the share of packets that get lost, measured over
// the last five seconds. Its pacer spreads the rate over two-millisecond bursts.
//
// A sender belongs to one QUIC connection and is called from that connection's executor only.

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "transport/quic/congestion.h"

namespace vantorel::congestion::brutal {

inline constexpr quic::ByteCount kInitialMaxDatagramSize = 1252;

// The token bucket of Brutal: all arithmetic on byte counts and nanoseconds; the bandwidth is in
// bytes per second and read at every use.
class Pacer {
 public:
  using BandwidthFn = std::function<quic::ByteCount()>;
  explicit Pacer(BandwidthFn bandwidth);

  quic::ByteCount Budget(quic::MonoTime now) const;
  void SentPacket(quic::MonoTime sendTime, quic::ByteCount size);
  // When the next datagram may leave; 0: now.
  quic::MonoTime TimeUntilSend() const;
  void SetMaxDatagramSize(quic::ByteCount size) { maxDatagramSize_ = size; }
  // Two milliseconds of sending, never less than ten datagrams.
  quic::ByteCount MaxBurstSize() const;

 private:
  quic::ByteCount budgetAtLastSent_ = 10 * kInitialMaxDatagramSize;
  quic::ByteCount maxDatagramSize_ = kInitialMaxDatagramSize;
  quic::MonoTime lastSentTime_ = 0;  // 0: nothing sent yet
  BandwidthFn bandwidth_;
};

class BrutalSender final : public quic::CongestionControl {
 public:
  // `bps`: the target send rate in bytes per second.
  explicit BrutalSender(uint64_t bps);

  bool CanSend(quic::ByteCount bytesInFlight) override;
  quic::ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(quic::MonoTime now) override;
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(quic::PacketNumber, quic::ByteCount, quic::ByteCount) override {}
  void OnCongestionEventEx(quic::ByteCount priorInFlight, quic::MonoTime eventTime,
                           std::span<const quic::AckedPacketInfo> acked,
                           std::span<const quic::LostPacketInfo> lost) override;
  void OnPacketAcked(quic::PacketNumber, quic::ByteCount, quic::ByteCount, quic::MonoTime) override {}
  void OnPacketSent(quic::MonoTime sentTime, quic::ByteCount bytesInFlight, quic::PacketNumber number,
                    quic::ByteCount bytes, bool isRetransmittable) override;
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(quic::ByteCount size) override;
  void SetRTTStatsProvider(const quic::RTTStatsProvider* provider) override { rttStats_ = provider; }
  quic::MonoTime TimeUntilSend(quic::ByteCount bytesInFlight) override;

  // The share of packets acknowledged over the last five seconds, in [0.8, 1].
  double AckRate() const { return ackRate_; }
  // The pacing rate: the target raised by the loss share, bytes per second.
  quic::ByteCount PacingRate() const;

 private:
  struct pktInfo {
    int64_t Timestamp = 0;  // whole seconds
    uint64_t AckCount = 0;
    uint64_t LossCount = 0;
  };

  const quic::RTTStatsProvider* rttStats_ = nullptr;
  int64_t bps_;
  quic::ByteCount maxDatagramSize_ = kInitialMaxDatagramSize;
  Pacer pacer_;
  std::array<pktInfo, 5> pktInfoSlots_{};
  double ackRate_ = 1.0;
};

}  // namespace vantorel::congestion::brutal
