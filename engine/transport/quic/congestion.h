#pragma once
// What a congestion controller is to the QUIC transport: the calls it gets, when, and in which
// units. Every call comes from the connection's own executor under the transport's congestion
// lock, so a controller needs no locking of its own.
//
// Units: byte counts and packet numbers are signed 64-bit (packet number -1: none); times are the
// transport's monotonic clock in nanoseconds (0: unset); durations are nanoseconds; a bandwidth is
// bits per second, all ones meaning infinite.
//
// Per ACK frame the transport calls, in this order: the RTT update and MaybeExitSlowStart (when the
// ACK newly acknowledges the largest packet number it names), OnCongestionEvent for each lost
// packet, OnPacketAcked for each newly acknowledged packet that counted in flight, then
// OnCongestionEventEx once. A controller uses either the per-packet calls or the aggregated one and
// leaves the other empty. InRecovery, InSlowStart and OnRetransmissionTimeout are never called.

#include <cstdint>
#include <memory>
#include <span>

namespace vantorel::quic {

using ByteCount = int64_t;
using PacketNumber = int64_t;
using MonoTime = int64_t;  // nanoseconds of the transport's monotonic clock; 0: unset
using Duration = int64_t;  // nanoseconds
using Bandwidth = uint64_t;
inline constexpr PacketNumber kInvalidPacketNumber = -1;
inline constexpr Bandwidth kInfiniteBandwidth = ~Bandwidth{0};

// The connection's RTT statistics, handed to the controller once; each value is 0 before the
// first sample.
class RTTStatsProvider {
 public:
  virtual ~RTTStatsProvider() = default;
  virtual Duration LatestRTT() const = 0;
  virtual Duration MinRTT() const = 0;
  virtual Duration SmoothedRTT() const = 0;
};

struct AckedPacketInfo {
  quic::PacketNumber Number;
  ByteCount BytesAcked;
  MonoTime ReceivedTime;  // always 0
};

struct LostPacketInfo {
  quic::PacketNumber Number;
  ByteCount BytesLost;
};

// The controller contract, in the transport's order, with the extended call after
// OnCongestionEvent.
class CongestionControl {
 public:
  virtual ~CongestionControl() = default;
  // True while sending is allowed with this many bytes in flight.
  virtual bool CanSend(ByteCount bytesInFlight) = 0;
  virtual ByteCount GetCongestionWindow() = 0;
  // True when a full datagram may leave now.
  virtual bool HasPacingBudget(MonoTime now) = 0;
  virtual bool InRecovery() = 0;
  virtual bool InSlowStart() = 0;
  virtual void MaybeExitSlowStart() = 0;
  // One lost packet that carried frames (path-MTU probes excepted); lostBytes 0 for an ECN mark.
  virtual void OnCongestionEvent(PacketNumber number, ByteCount lostBytes, ByteCount priorInFlight) = 0;
  // Once per processed ACK frame that acknowledged or lost anything, and once per loss-timer
  // expiry that declared losses.
  virtual void OnCongestionEventEx(ByteCount priorInFlight, MonoTime eventTime, std::span<const AckedPacketInfo> acked,
                                   std::span<const LostPacketInfo> lost) = 0;
  virtual void OnPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight,
                             MonoTime eventTime) = 0;
  // Every packet sent except path probes; bytesInFlight includes this packet when it counts.
  virtual void OnPacketSent(MonoTime sentTime, ByteCount bytesInFlight, PacketNumber number, ByteCount bytes,
                            bool isRetransmittable) = 0;
  virtual void OnRetransmissionTimeout(bool packetsRetransmitted) = 0;
  // Path-MTU discovery raised the datagram size; never smaller than the current one.
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  // Once, at installation.
  virtual void SetRTTStatsProvider(const RTTStatsProvider* provider) = 0;
  // The earliest time the next packet may leave; 0: now.
  virtual MonoTime TimeUntilSend(ByteCount bytesInFlight) = 0;
};
using CongestionControlPtr = std::unique_ptr<CongestionControl>;

}  // namespace vantorel::quic
