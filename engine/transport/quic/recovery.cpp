/*
 * Tracks sent packets per packet-number space until they are acknowledged, declared lost or
 * discarded, and keeps one loss-detection timer for the spaces together. A sent packet enters its
 * space's ring as Unacked; an ACK or the timer moves it to Acked or Lost, reports it through
 * events_ and feeds the congestion controller. Bytes in flight, RTT statistics and the probe count
 * are shared, so a change in one space can move the common deadline, which setTimer recomputes
 * from scratch. In the timer fields 0 means unset.
 */
#include "transport/quic/recovery.h"

#include <algorithm>
#include <limits>

#include "transport/quic/new_reno.h"

namespace vantorel::quic {

// ---- Ring ------------------------------------------------------------------------------------

void Recovery::Ring::push_back(const Record& r) {
  if (size_ == buf_.size()) {
    // Sizes stay powers of two (16, 32, 64), so mask_ can stand in for a modulo: with 16 slots,
    // head_ 14 and size_ 3, the next record goes to (14 + 3) & 15 = 1. The copy unwraps the old
    // order to start at slot 0, hence the reset of head_.
    std::vector<Record> grown(std::max<size_t>(16, 2 * buf_.size()));
    for (size_t i = 0; i < size_; ++i) grown[i] = at(i);
    buf_ = std::move(grown);
    mask_ = buf_.size() - 1;
    head_ = 0;
  }
  buf_[(head_ + size_) & mask_] = r;
  ++size_;
}

void Recovery::Ring::pop_front() {
  head_ = (head_ + 1) & mask_;
  --size_;
}

// Binary search for the first record numbered pn or higher, or size_ when there is none: over 3,
// 5, 8, looking for 6 gives position 2. It relies on OnPacketSent refusing numbers that do not
// ascend; gaps are fine.
size_t Recovery::Ring::lowerBound(PacketNumber pn) const {
  size_t lo = 0, hi = size_;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (at(mid).packet.Number < pn) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// ---- Recovery --------------------------------------------------------------------------------

Recovery::Recovery(bool isServer, ByteCount maxDatagramSize, RecoveryEvents* events)
    : isServer_(isServer), events_(events), maxDatagramSize_(maxDatagramSize) {
  auto builtin = std::make_unique<NewReno>(maxDatagramSize);
  // builtin_ borrows the object cc_ owns and is non-null only while NewReno is installed. Whoever
  // replaces cc_ must update it too.
  builtin_ = builtin.get();
  cc_ = std::move(builtin);
  cc_->SetRTTStatsProvider(&rtt_);
  acked_.reserve(64);
  lost_.reserve(16);
}

Recovery::~Recovery() = default;

void Recovery::SetCongestionControl(CongestionControlPtr controller) {
  if (!controller) return;
  cc_ = std::move(controller);
  builtin_ = nullptr;
  cc_->SetRTTStatsProvider(&rtt_);
}

void Recovery::OnPacketSent(PacketSpace space, const SentPacket& packet) {
  Space& s = spaces_[idx(space)];
  if (s.discarded || packet.Number <= s.largestSent) {
    // Keys already gone, or out of order (a caller fault): the record could never be matched.
    events_->OnPacketDiscarded(space, packet);
    return;
  }
  Record r{packet, State::Unacked};
  // Path probes are recorded, so their ACK or loss is still reported, but they take no congestion
  // window and arm no timer.
  if (r.packet.IsPathProbe) r.packet.InFlight = false;
  s.largestSent = r.packet.Number;
  if (r.packet.InFlight) {
    bytesInFlight_ += r.packet.Size;
    if (r.packet.AckEliciting) {
      ++s.ackElicitingInFlight;
      s.lastAckElicitingSent = r.packet.TimeSent;
    }
  }
  s.ring.push_back(r);
  if (!r.packet.IsPathProbe) {
    cc_->OnPacketSent(r.packet.TimeSent, bytesInFlight_, r.packet.Number, r.packet.Size, r.packet.AckEliciting);
  }
  if (r.packet.InFlight) setTimer(r.packet.TimeSent);
}

AckStatus Recovery::OnAckReceived(PacketSpace space, const AckFrameInfo& ack, MonoTime now) {
  Space& s = spaces_[idx(space)];
  if (s.discarded) return AckStatus::Ok;
  // The whole frame is checked before any state changes. Ranges must run downwards without
  // overlap: 8-10 followed by 4-8 is malformed.
  if (ack.Ranges.empty() || ack.Ranges.front().Largest != ack.Largest) return AckStatus::Malformed;
  for (size_t i = 0; i < ack.Ranges.size(); ++i) {
    const AckedRange& r = ack.Ranges[i];
    if (r.Smallest < 0 || r.Smallest > r.Largest) return AckStatus::Malformed;
    if (i > 0 && r.Largest >= ack.Ranges[i - 1].Smallest) return AckStatus::Malformed;
  }
  if (ack.Largest > s.largestSent) return AckStatus::UnsentPacket;

  if (space == PacketSpace::Handshake) handshakeAckReceived_ = true;
  // Taken before packets leave the flight, so the controller judges this ACK by the window use
  // that led to it.
  const ByteCount priorInFlight = bytesInFlight_;
  s.largestAcked = std::max(s.largestAcked, ack.Largest);
  acked_.clear();
  lost_.clear();

  // Mark the newly acknowledged packets, oldest range first.
  bool anyNewlyAcked = false, ackElicitingAcked = false, largestNewlyAcked = false;
  SentPacket largest;
  for (size_t i = ack.Ranges.size(); i-- > 0;) {
    const AckedRange& range = ack.Ranges[i];
    for (size_t pos = s.ring.lowerBound(range.Smallest); pos < s.ring.size(); ++pos) {
      Record& r = s.ring.at(pos);
      if (r.packet.Number > range.Largest) break;
      // A late ACK for a packet already declared lost changes nothing: its bytes have left the
      // flight.
      if (r.state != State::Unacked) continue;
      r.state = State::Acked;
      anyNewlyAcked = true;
      ackElicitingAcked |= r.packet.AckEliciting;
      if (r.packet.Number == ack.Largest) {
        largestNewlyAcked = true;
        largest = r.packet;
      }
      if (r.packet.InFlight) acked_.push_back({r.packet.Number, r.packet.Size, 0});
      removeFromFlight(s, r.packet);
      events_->OnPacketAcked(space, r.packet);
    }
  }
  if (!anyNewlyAcked) return AckStatus::Ok;

  if (largestNewlyAcked) {
    // The sample is timed on the largest packet, but any newly acknowledged ack-eliciting packet
    // in the frame qualifies it.
    if (ackElicitingAcked && !largest.IsPathProbe) {
      // Initial ACKs are never delayed on purpose: their delay field is ignored.
      rtt_.Update(now - largest.TimeSent, space == PacketSpace::Initial ? 0 : ack.AckDelay, handshakeConfirmed_);
      if (firstRTTSampleTime_ == 0 && rtt_.HasSample()) firstRTTSampleTime_ = now;
    }
    cc_->MaybeExitSlowStart();
    // The CE count is cumulative, so only a rise signals congestion: going from 3 to 5 is one
    // event, and a repeated 5 is none.
    if (ack.ECN && ack.ECN->CE > s.ecnCE) {
      s.ecnCE = ack.ECN->CE;
      if (!largest.IsPathProbe) cc_->OnCongestionEvent(largest.Number, 0, priorInFlight);
    }
  }

  // Runs after the marking above, because the new largestAcked decides what is lost and Acked
  // records break a persistent-congestion run.
  bool persistent = detectLost(s, space, now, priorInFlight);
  if (persistent && builtin_) builtin_->OnPersistentCongestion();
  for (const AckedPacketInfo& a : acked_) cc_->OnPacketAcked(a.Number, a.BytesAcked, priorInFlight, now);
  if (!acked_.empty() || !lost_.empty()) cc_->OnCongestionEventEx(priorInFlight, now, acked_, lost_);

  prune(s);
  // A client keeps backing off until it knows the server validated its address.
  if (peerCompletedAddressValidation()) ptoCount_ = 0;
  setTimer(now);
  return AckStatus::Ok;
}

namespace {

// Deadlines and the spans derived from the RTT saturate rather than wrap, however long the RTT
// and the backoff grow (only a simulated clock gets near).
constexpr Duration kForever = std::numeric_limits<Duration>::max() / 4;

// Compares by subtraction so that t + d is never computed when it could overflow.
MonoTime after(MonoTime t, Duration d) { return d >= kForever - t ? kForever : t + d; }

Duration times(Duration d, Duration k) { return d >= kForever / k ? kForever : d * k; }

}  // namespace

bool Recovery::detectLost(Space& s, PacketSpace space, MonoTime now, ByteCount priorInFlight) {
  s.lossTime = 0;
  // Nine eighths of the larger RTT, with kGranularity as the floor: 80 ms latest and 100 ms
  // smoothed give 112.5 ms.
  const Duration lossDelay = std::max(times(std::max(rtt_.LatestRTT(), rtt_.SmoothedOrInitial()), 9) / 8, kGranularity);
  const MonoTime lostSendTime = now - lossDelay;
  // Persistent congestion: two ack-eliciting losses, sent after the first RTT sample, further
  // apart than this, with no acknowledged packet between them.
  const Duration pcDuration = times(rtt_.PTOPeriod(true), kPersistentCongestionThreshold);
  bool persistent = false, inRun = false;
  MonoTime runStart = 0;

  for (size_t pos = 0; pos < s.ring.size(); ++pos) {
    Record& r = s.ring.at(pos);
    if (r.packet.Number > s.largestAcked) break;
    if (r.state == State::Acked) inRun = false;
    if (r.state != State::Unacked) continue;
    // A packet is lost by age or by distance below the largest acknowledged. With now 1000 and a
    // delay of 90, one sent at 910 is lost at once; one sent at 911 waits until 1001 unless
    // kPacketThreshold catches it first.
    if (r.packet.TimeSent > lostSendTime && s.largestAcked - r.packet.Number < kPacketThreshold) {
      MonoTime t = r.packet.TimeSent + lossDelay;
      s.lossTime = s.lossTime == 0 ? t : std::min(s.lossTime, t);
      continue;
    }
    r.state = State::Lost;
    // A reference into the ring's buffer, read again after OnPacketLost: that handler must not add
    // a packet to this space, as growth would move the records.
    const SentPacket& p = r.packet;
    removeFromFlight(s, p);
    if (p.InFlight) {
      lost_.push_back({p.Number, p.Size});
      // A lost PMTU probe may just have been too big for the path, so it raises no congestion
      // event, though it is listed in lost_.
      if (!p.IsPMTUProbe) cc_->OnCongestionEvent(p.Number, p.Size, priorInFlight);
    }
    events_->OnPacketLost(space, p);
    if (p.InFlight && p.AckEliciting && !p.IsPMTUProbe && firstRTTSampleTime_ != 0 &&
        p.TimeSent > firstRTTSampleTime_) {
      if (!inRun) {
        inRun = true;
        runStart = p.TimeSent;
      } else if (p.TimeSent - runStart > pcDuration) {
        persistent = true;
      }
    }
  }
  return persistent;
}

// Call once per record, as it leaves Unacked; a second call would subtract its bytes twice.
void Recovery::removeFromFlight(Space& s, const SentPacket& p) {
  if (!p.InFlight) return;
  bytesInFlight_ -= p.Size;
  if (p.AckEliciting) --s.ackElicitingInFlight;
}

// Stops at the first Unacked record, so settled ones behind it stay: Acked, Lost, Unacked, Acked
// shrinks to the last two.
void Recovery::prune(Space& s) {
  while (!s.ring.empty() && s.ring.front().state != State::Unacked) s.ring.pop_front();
}

TimeoutAction Recovery::OnLossDetectionTimeout(MonoTime now) {
  if (timer_ == 0 || now < timer_) return {};
  PacketSpace space = PacketSpace::Initial;
  // A pending loss time takes precedence over a probe, as in setTimer, and leaves ptoCount_ alone.
  if (earliestLossTime(&space) != 0) {
    Space& s = spaces_[idx(space)];
    const ByteCount priorInFlight = bytesInFlight_;
    acked_.clear();
    lost_.clear();
    bool persistent = detectLost(s, space, now, priorInFlight);
    if (persistent && builtin_) builtin_->OnPersistentCongestion();
    if (!lost_.empty()) cc_->OnCongestionEventEx(priorInFlight, now, {}, lost_);
    prune(s);
    setTimer(now);
    return {TimeoutAction::Kind::LossDetected, space, 0};
  }
  TimeoutAction action{TimeoutAction::Kind::Probe, PacketSpace::Initial, 2};
  if (!anyAckElicitingInFlight()) {
    // A client's anti-deadlock probe: a padded Initial earns the server more amplification
    // credit, a Handshake packet proves the address.
    action.Space = hasHandshakeKeys_ ? PacketSpace::Handshake : PacketSpace::Initial;
    action.Probes = 1;
  } else {
    // Called for the space it picks; the deadline is dropped. It must precede the ptoCount_
    // increment, after which setTimer arms the longer wait.
    ptoTime(now, &action.Space);
  }
  ptoCount_ = std::min(ptoCount_ + 1, std::numeric_limits<int>::max() - 1);
  setTimer(now);
  return action;
}

// Returns the space's bytes to the flight budget without signalling an ACK or a loss to the
// controller. Later ACKs for the space are ignored, and later sends are reported as discarded.
void Recovery::DiscardSpace(PacketSpace space, MonoTime now) {
  Space& s = spaces_[idx(space)];
  if (s.discarded) return;
  for (size_t pos = 0; pos < s.ring.size(); ++pos) {
    Record& r = s.ring.at(pos);
    if (r.state != State::Unacked) continue;
    removeFromFlight(s, r.packet);
    events_->OnPacketDiscarded(space, r.packet);
  }
  s.ring.clear();
  s.lossTime = 0;
  s.lastAckElicitingSent = 0;
  s.ackElicitingInFlight = 0;
  s.discarded = true;
  ptoCount_ = 0;
  setTimer(now);
}

void Recovery::SetHandshakeKeysAvailable(MonoTime now) {
  hasHandshakeKeys_ = true;
  setTimer(now);
}

void Recovery::SetHandshakeConfirmed(MonoTime now) {
  handshakeConfirmed_ = true;
  setTimer(now);
}

void Recovery::SetAmplificationBlocked(bool blocked, MonoTime now) {
  if (amplificationBlocked_ == blocked) return;
  amplificationBlocked_ = blocked;
  setTimer(now);
}

void Recovery::SetMaxDatagramSize(ByteCount size) {
  // The size only grows here; ResetForNewPath can lower it.
  if (size <= maxDatagramSize_) return;
  maxDatagramSize_ = size;
  cc_->SetMaxDatagramSize(size);
}

void Recovery::ResetForNewPath(ByteCount maxDatagramSize) {
  rtt_.Reset();
  firstRTTSampleTime_ = 0;
  // A controller set by the caller survives the path change; only the RTT state starts over.
  if (!builtin_) return;
  auto fresh = std::make_unique<NewReno>(maxDatagramSize);
  builtin_ = fresh.get();
  cc_ = std::move(fresh);
  cc_->SetRTTStatsProvider(&rtt_);
  maxDatagramSize_ = maxDatagramSize;
}

bool Recovery::peerCompletedAddressValidation() const {
  // Servers take the client's address as validated by the handshake itself; a client knows the
  // server validated it once a Handshake packet of its own was acknowledged.
  return isServer_ || handshakeAckReceived_ || handshakeConfirmed_;
}

bool Recovery::anyAckElicitingInFlight() const {
  for (const Space& s : spaces_) {
    if (s.ackElicitingInFlight > 0) return true;
  }
  return false;
}

MonoTime Recovery::earliestLossTime(PacketSpace* space) const {
  MonoTime best = 0;
  for (int i = 0; i < kPacketSpaces; ++i) {
    MonoTime t = spaces_[i].lossTime;
    if (t != 0 && (best == 0 || t < best)) {
      best = t;
      *space = static_cast<PacketSpace>(i);
    }
  }
  return best;
}

// Doubles per unanswered probe, up to kMaxPTOBackoffShift doublings: 300 becomes 1200 at a
// ptoCount_ of 2. Testing against the shifted cap avoids overflow.
Duration Recovery::backoff(Duration d) const {
  int shift = std::min(ptoCount_, kMaxPTOBackoffShift);
  return d >= (kForever >> shift) ? kForever : d << shift;
}

// With nothing ack-eliciting in flight the wait counts from now, otherwise from each space's last
// ack-eliciting send. Returns 0 when only unconfirmed application data is in flight, which leaves
// the timer off.
MonoTime Recovery::ptoTime(MonoTime now, PacketSpace* space) const {
  const Duration period = backoff(rtt_.PTOPeriod(false));
  if (!anyAckElicitingInFlight()) {
    *space = hasHandshakeKeys_ ? PacketSpace::Handshake : PacketSpace::Initial;
    return after(now, period);
  }
  MonoTime best = 0;
  for (int i = 0; i < kPacketSpaces; ++i) {
    const Space& s = spaces_[i];
    if (s.ackElicitingInFlight == 0) continue;
    Duration d = period;
    if (static_cast<PacketSpace>(i) == PacketSpace::AppData) {
      // Application data has no PTO before the handshake is confirmed.
      if (!handshakeConfirmed_) break;
      // The peer's ACK delay is backed off as well: a period of 300 and a delay of 25 at ptoCount_
      // 1 give 600 + 50 = 650.
      d = after(d, backoff(rtt_.MaxAckDelay()));
    }
    MonoTime t = after(s.lastAckElicitingSent, d);
    if (best == 0 || t < best) {
      best = t;
      *space = static_cast<PacketSpace>(i);
    }
  }
  return best;
}

void Recovery::setTimer(MonoTime now) {
  PacketSpace space = PacketSpace::Initial;
  // Loss times come before the amplification check, since declaring a loss needs no sending
  // credit, whereas a probe does.
  if (MonoTime t = earliestLossTime(&space); t != 0) {
    timer_ = t;
    return;
  }
  if (isServer_ && amplificationBlocked_) {
    timer_ = 0;
    return;
  }
  // A client whose address may not be validated yet goes on to arm the timer even with nothing in
  // flight; otherwise both sides could wait forever.
  if (!anyAckElicitingInFlight() && peerCompletedAddressValidation()) {
    timer_ = 0;
    return;
  }
  timer_ = ptoTime(now, &space);
  // A deadline saturated at the cap never comes: armed there, the timer would fire once the
  // (simulated) clock reached it and again at the same instant after every probe.
  if (timer_ >= kForever) timer_ = 0;
}

}  // namespace vantorel::quic
