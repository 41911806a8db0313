#pragma once
// The reliability of a mieru session over UDP, the same at both ends (see choices.h): what was
// sent and waits for its cumulative acknowledgement, and what arrived ahead of order.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/asio.h"
#include "protocol/mieru/choices.h"
#include "protocol/mieru/segment.h"

namespace vantorel::protocol::mieru {

class Reliable {
 public:
  explicit Reliable(Clock::time_point now = Clock::now()) : lastProgress_(now) {}

  // The acknowledgement and window every data segment carries; the window is the room left for
  // segments in order once `queued` (received, not yet taken by the application) are counted.
  void Stamp(Metadata& m, size_t queued) const {
    m.unackSeq = recvNext_;
    m.window = uint16_t(choices::kWindow - std::min<size_t>(choices::kWindow, queued));
  }
  size_t InFlight() const { return unacked_.size(); }

  // The window the peer last told. A new segment may go while fewer than it (at most kWindow)
  // wait; a closed window still lets one go, which retransmission then repeats as a probe until
  // the peer has room again.
  void PeerWindow(uint16_t w) { peerWindow_ = w; }
  bool MaySend() const { return InFlight() < std::max<size_t>(1, std::min<size_t>(choices::kWindow, peerWindow_)); }

  // A numbered segment just sent; kept until acknowledged.
  void Sent(const Metadata& m, std::span<const uint8_t> payload) {
    auto& u = unacked_[m.seq];
    u.meta = m;
    u.payload.assign(payload.begin(), payload.end());
    u.sent = Clock::now();
    u.rto = choices::kRetransmitInitial;
  }

  // A cumulative acknowledgement: true when it freed segments. One that keeps asking for the
  // oldest segment kFastResendAcks times makes it due at once.
  bool Acknowledged(uint32_t unack) {
    bool progress = false;
    while (!unacked_.empty() && unacked_.begin()->first < unack) {
      unacked_.erase(unacked_.begin());
      progress = true;
    }
    if (progress) {
      lastProgress_ = Clock::now();
      sameAck_ = 0;
    } else if (!unacked_.empty() && unacked_.begin()->first == unack && ++sameAck_ == choices::kFastResendAcks) {
      unacked_.begin()->second.sent = Clock::time_point{};
      sameAck_ = 0;
      fastResend_ = true;
    }
    return progress;
  }
  // Whether an acknowledgement made the oldest segment due since the last call.
  bool TakeFastResend() { return std::exchange(fastResend_, false); }
  void Progress() { lastProgress_ = Clock::now(); }

  // Keeps a numbered segment that is new and within the window (room: data can still be taken).
  void Keep(Segment s, bool room) {
    uint32_t seq = s.meta.seq;
    if (room && seq >= recvNext_ && seq - recvNext_ < choices::kWindow && !reorder_.count(seq)) {
      reorder_.emplace(seq, std::move(s));
    }
  }
  // The next segment in order, once it is here.
  std::optional<Segment> NextInOrder() {
    if (reorder_.empty() || reorder_.begin()->first != recvNext_) return std::nullopt;
    Segment next = std::move(reorder_.begin()->second);
    reorder_.erase(reorder_.begin());
    recvNext_++;
    return next;
  }

  // Nothing acknowledged for kGiveUp while segments wait.
  bool Stalled(Clock::time_point now) const { return !unacked_.empty() && now - lastProgress_ > choices::kGiveUp; }
  // The segments due again, their back-off doubled; the caller seals each anew.
  std::vector<std::pair<Metadata, std::vector<uint8_t>>> Due(Clock::time_point now) {
    std::vector<std::pair<Metadata, std::vector<uint8_t>>> out;
    for (auto& [seq, u] : unacked_) {
      if (now - u.sent < u.rto) continue;
      u.sent = now;
      u.rto = std::min<Clock::duration>(u.rto * 2, choices::kRetransmitMax);
      out.emplace_back(u.meta, u.payload);
    }
    return out;
  }

 private:
  struct Unacked {
    Metadata meta;
    std::vector<uint8_t> payload;
    Clock::time_point sent;
    Clock::duration rto;
  };
  std::map<uint32_t, Unacked> unacked_;
  std::map<uint32_t, Segment> reorder_;
  uint32_t recvNext_ = 0;
  int sameAck_ = 0;
  bool fastResend_ = false;
  uint16_t peerWindow_ = choices::kWindow;
  Clock::time_point lastProgress_;
};

}  // namespace vantorel::protocol::mieru
