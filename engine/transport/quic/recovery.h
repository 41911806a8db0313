#pragma once
// Loss detection and congestion-control driving (RFC 9002), sans-I/O: the connection reports each
// packet it sends and each ACK frame it receives, asks when the loss-detection timer fires and
// calls back when it does. Recovery keeps the sent-packet records of each packet-number space,
// the RTT estimator and the congestion controller, and calls the controller in the contract's
// order (see congestion.h).
//
// Per ACK frame: the newly acknowledged packets are found; when the frame newly acknowledges its
// largest packet number the RTT is updated (if any newly acknowledged packet was ack-eliciting
// and the largest is not a path probe) and MaybeExitSlowStart is called; an increased ECN-CE
// count gives OnCongestionEvent(largest, 0); packet- and time-threshold losses give
// OnCongestionEvent per lost in-flight packet (path-MTU probes excepted) and are reported to the
// connection; then OnPacketAcked per newly acknowledged in-flight packet (reported to the
// connection too); then OnCongestionEventEx once when any in-flight packet was acknowledged or
// lost.
//
// Path probes are recorded (the connection learns their fate) but never count in flight, never
// reach the controller and give no RTT sample. Path-MTU probes count in flight, yet their loss is
// no congestion signal.
//
// Packets that are not ack-eliciting (ACK-only ones) are recorded too when the connection reports
// them, and leave only when a later packet is acknowledged: a connection that sends nothing else
// for long makes one ack-eliciting now and then (a PING), as RFC 9000 section 13.2.4 suggests.
//
// Records live in one ring buffer per space that grows to the largest window seen and is then
// reused, so steady-state sending and acknowledging allocate nothing.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "transport/quic/congestion.h"
#include "transport/quic/rtt.h"

namespace vantorel::quic {

class NewReno;

enum class PacketSpace : uint8_t { Initial = 0, Handshake = 1, AppData = 2 };
inline constexpr int kPacketSpaces = 3;

// RFC 9002 constants.
inline constexpr PacketNumber kPacketThreshold = 3;
inline constexpr int kPersistentCongestionThreshold = 3;
// The PTO backoff stops doubling after this many expiries (the idle time-out ends it anyway).
inline constexpr int kMaxPTOBackoffShift = 16;

// What the connection records about each packet it sends.
struct SentPacket {
  PacketNumber Number = kInvalidPacketNumber;
  MonoTime TimeSent = 0;
  // Opaque to recovery: the connection's own key to the frames the packet carried (an index into
  // its retransmission record, say), handed back when the packet is acknowledged, lost or dropped.
  uint64_t Handle = 0;
  uint32_t Size = 0;  // bytes on the wire
  bool AckEliciting = false;
  bool InFlight = false;  // ack-eliciting or padded; ignored (false) for path probes
  bool IsPMTUProbe = false;
  bool IsPathProbe = false;
};

// One range of an ACK frame, both ends included.
struct AckedRange {
  PacketNumber Smallest = 0;
  PacketNumber Largest = 0;
};

struct AckECNCounts {
  uint64_t ECT0 = 0;
  uint64_t ECT1 = 0;
  uint64_t CE = 0;
};

// An ACK frame as decoded: ranges in descending order, the first one ending at Largest.
struct AckFrameInfo {
  PacketNumber Largest = kInvalidPacketNumber;
  Duration AckDelay = 0;  // already scaled by the peer's ack_delay_exponent
  std::span<const AckedRange> Ranges;
  const AckECNCounts* ECN = nullptr;  // present for ACK_ECN
};

// What an ACK frame did; anything but Ok is a connection error with that transport error code.
enum class AckStatus : uint8_t {
  Ok,
  UnsentPacket,  // PROTOCOL_VIOLATION (0x0a): acknowledges a packet number never sent
  Malformed,     // FRAME_ENCODING_ERROR (0x07): ranges out of order or negative
};

// The connection's side: where each record ends. Called during OnAckReceived,
// OnLossDetectionTimeout and DiscardSpace; the callee must not call back into Recovery.
class RecoveryEvents {
 public:
  virtual ~RecoveryEvents() = default;
  virtual void OnPacketAcked(PacketSpace space, const SentPacket& packet) = 0;
  // Requeue what the packet carried that still needs sending.
  virtual void OnPacketLost(PacketSpace space, const SentPacket& packet) = 0;
  // The space's keys were discarded: the packet will never be acknowledged nor resent.
  virtual void OnPacketDiscarded(PacketSpace space, const SentPacket& packet) = 0;
};

// What a loss-detection timer expiry asks of the connection.
struct TimeoutAction {
  enum class Kind : uint8_t {
    None,          // the timer was not due
    LossDetected,  // time-threshold losses were declared (already reported)
    Probe,         // PTO: send `Probes` ack-eliciting packets in `Space`, past the congestion window
  };
  Kind What = Kind::None;
  PacketSpace Space = PacketSpace::Initial;
  int Probes = 0;
};

class Recovery {
 public:
  // `events` outlives the Recovery. The built-in controller (NewReno) starts with this size.
  Recovery(bool isServer, ByteCount maxDatagramSize, RecoveryEvents* events);
  ~Recovery();
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  // Replaces the controller for the rest of the connection and hands it the RTT statistics.
  void SetCongestionControl(CongestionControlPtr controller);
  CongestionControl& Controller() { return *cc_; }
  RTTStats& RTT() { return rtt_; }
  const RTTStats& RTT() const { return rtt_; }

  ByteCount BytesInFlight() const { return bytesInFlight_; }
  // The controller's verdicts for the next non-probe packet.
  bool CanSend() { return cc_->CanSend(bytesInFlight_); }
  MonoTime TimeUntilSend() { return cc_->TimeUntilSend(bytesInFlight_); }
  bool HasPacingBudget(MonoTime now) { return cc_->HasPacingBudget(now); }

  // Every packet the connection sends, in packet-number order within its space.
  void OnPacketSent(PacketSpace space, const SentPacket& packet);
  AckStatus OnAckReceived(PacketSpace space, const AckFrameInfo& ack, MonoTime now);

  // When OnLossDetectionTimeout is due; 0: no timer.
  MonoTime LossDetectionTimeout() const { return timer_; }
  TimeoutAction OnLossDetectionTimeout(MonoTime now);

  // The space's keys are gone: its records are dropped (reported as discarded) and the timers
  // and PTO backoff reset.
  void DiscardSpace(PacketSpace space, MonoTime now);
  // Client: Handshake keys exist (the anti-deadlock probe goes in Handshake packets from now on).
  void SetHandshakeKeysAvailable(MonoTime now);
  void SetHandshakeConfirmed(MonoTime now);
  // Server: the anti-amplification limit leaves nothing to send (no PTO is armed meanwhile).
  void SetAmplificationBlocked(bool blocked, MonoTime now);
  // Path-MTU discovery raised the datagram size; smaller sizes are ignored.
  void SetMaxDatagramSize(ByteCount size);
  // The peer's new address was validated (not a mere port change): the RTT estimate starts over,
  // and so does the built-in controller, at this datagram size. An installed controller keeps its
  // state (the contract has no reset) but reads the fresh RTT statistics.
  void ResetForNewPath(ByteCount maxDatagramSize);

  PacketNumber LargestAcked(PacketSpace space) const { return spaces_[idx(space)].largestAcked; }
  PacketNumber LargestSent(PacketSpace space) const { return spaces_[idx(space)].largestSent; }
  bool HasAckElicitingInFlight(PacketSpace space) const { return spaces_[idx(space)].ackElicitingInFlight > 0; }
  int PTOCount() const { return ptoCount_; }
  // The un-backed-off PTO period with max_ack_delay (closing and path-validation timers use it).
  Duration PTOPeriod() const { return rtt_.PTOPeriod(true); }

  // The records still awaiting acknowledgement in a space, oldest first (PTO probes may resend
  // what they carried).
  template <class F>
  void ForEachUnacked(PacketSpace space, F&& f) const {
    const Space& s = spaces_[idx(space)];
    for (size_t i = 0; i < s.ring.size(); ++i) {
      const Record& r = s.ring.at(i);
      if (r.state == State::Unacked) f(r.packet);
    }
  }

 private:
  enum class State : uint8_t { Unacked, Acked, Lost };
  struct Record {
    SentPacket packet;
    State state = State::Unacked;
  };
  // A growable ring of records in packet-number order; grows by doubling, never shrinks.
  class Ring {
   public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Record& at(size_t i) { return buf_[(head_ + i) & mask_]; }
    const Record& at(size_t i) const { return buf_[(head_ + i) & mask_]; }
    Record& front() { return at(0); }
    void push_back(const Record& r);
    void pop_front();
    void clear() { head_ = size_ = 0; }
    // The first position whose number is >= pn.
    size_t lowerBound(PacketNumber pn) const;

   private:
    std::vector<Record> buf_;
    size_t mask_ = 0;
    size_t head_ = 0;
    size_t size_ = 0;
  };
  struct Space {
    Ring ring;
    PacketNumber largestAcked = kInvalidPacketNumber;
    PacketNumber largestSent = kInvalidPacketNumber;
    MonoTime lossTime = 0;
    MonoTime lastAckElicitingSent = 0;
    int64_t ackElicitingInFlight = 0;
    uint64_t ecnCE = 0;
    bool discarded = false;
  };
  static int idx(PacketSpace s) { return static_cast<int>(s); }

  bool peerCompletedAddressValidation() const;
  bool anyAckElicitingInFlight() const;
  // Declares the space's lost packets; true when they show persistent congestion.
  bool detectLost(Space& s, PacketSpace space, MonoTime now, ByteCount priorInFlight);
  void removeFromFlight(Space& s, const SentPacket& p);
  static void prune(Space& s);
  void setTimer(MonoTime now);
  // The PTO deadline and its space; 0 when no PTO applies.
  MonoTime ptoTime(MonoTime now, PacketSpace* space) const;
  MonoTime earliestLossTime(PacketSpace* space) const;
  Duration backoff(Duration d) const;

  bool isServer_;
  RecoveryEvents* events_;
  RTTStats rtt_;
  CongestionControlPtr cc_;
  NewReno* builtin_ = nullptr;  // cc_ while it is the built-in controller
  ByteCount maxDatagramSize_;
  ByteCount bytesInFlight_ = 0;
  Space spaces_[kPacketSpaces];
  MonoTime timer_ = 0;
  MonoTime firstRTTSampleTime_ = 0;
  int ptoCount_ = 0;
  bool handshakeConfirmed_ = false;
  bool hasHandshakeKeys_ = false;
  bool handshakeAckReceived_ = false;
  bool amplificationBlocked_ = false;
  // Reused per event: what the controller's aggregated call receives.
  std::vector<AckedPacketInfo> acked_;
  std::vector<LostPacketInfo> lost_;
};

}  // namespace vantorel::quic
