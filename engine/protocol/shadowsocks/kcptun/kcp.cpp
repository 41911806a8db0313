/*
 * Runs one end of a KCP conversation over four queues. Send cuts data into sndQueue_; Flush moves
 * what the windows allow to sndBuf_, numbers it, and sends or resends it until Input sees it
 * acknowledged. In the other direction Input places segments in rcvBuf_ by number, moveToQueue
 * passes the gapless run on to rcvQueue_, and Recv joins fragments into messages. Input only notes
 * acknowledgements and window replies, and Flush writes them out. Because Input may call Flush,
 * the output function can run inside either of them.
 */
#include "protocol/shadowsocks/kcptun/kcp.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vantorel::kcptun {

namespace {

constexpr uint32_t kRtoNoDelay = 30;
constexpr uint32_t kRtoMin = 100;
constexpr uint32_t kRtoMax = 60000;
// Bits of probe_: ask the peer for its window, and tell it ours.
constexpr uint32_t kAskSend = 1;
constexpr uint32_t kAskTell = 2;
constexpr uint32_t kThreshMin = 2;
// Milliseconds between window probes: the first wait, and the cap it grows to.
constexpr uint32_t kProbeInit = 7000;
constexpr uint32_t kProbeLimit = 120000;
// Acknowledgements waiting for the next flush; more are dropped (the peer resends).
constexpr size_t kMaxPendingAcks = 8192;

uint8_t* putLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
  return p + 4;
}

}  // namespace

// Counts from the first call in the process and keeps the low 32 bits, so two readings are to be
// compared with SeqDiff and not with <.
uint32_t KcpNow() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// buffer_ is declared after mtu_, so mtu_ already has its default when the buffer is sized.
Kcp::Kcp(uint32_t conv, Output output) : conv_(conv), output_(std::move(output)), buffer_(mtu_) {}

// At least one byte of data must remain per segment. With an MTU of 1400 and 28 bytes reserved,
// mss_ becomes 1348; a refused call changes nothing.
bool Kcp::ReserveBytes(uint32_t n) {
  if (n + kKcpOverhead + 1 > mtu_) return false;
  reserved_ = n;
  mss_ = mtu_ - kKcpOverhead - n;
  return true;
}

bool Kcp::SetMtu(uint32_t mtu) {
  if (mtu < 50 || mtu < kKcpOverhead + reserved_ + 50) return false;
  mtu_ = mtu;
  mss_ = mtu_ - kKcpOverhead - reserved_;
  // This replaces the storage behind the span given to output_, so the MTU must not be changed
  // from inside that callback.
  buffer_.assign(mtu_, 0);
  return true;
}

// A negative argument leaves its setting as it was.
void Kcp::NoDelay(int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    nodelay_ = static_cast<uint32_t>(nodelay);
    rxMinrto_ = nodelay ? kRtoNoDelay : kRtoMin;
  }
  if (interval >= 0) interval_ = static_cast<uint32_t>(std::clamp(interval, 10, 5000));
  if (resend >= 0) fastresend_ = resend;
  if (nc >= 0) nocwnd_ = nc != 0;
}

void Kcp::WndSize(int snd, int rcv) {
  if (snd > 0) sndWnd_ = static_cast<uint32_t>(snd);
  if (rcv > 0) rcvWnd_ = static_cast<uint32_t>(rcv);
}

int Kcp::PeekSize() const {
  if (rcvQueue_.empty()) return -1;
  const auto& first = rcvQueue_.front();
  if (first.frg == 0) return static_cast<int>(first.data.size());
  // Fragment numbers count down to 0, so a first fragment with frg 2 needs three segments in the
  // queue.
  if (rcvQueue_.size() < size_t(first.frg) + 1) return -1;
  size_t n = 0;
  for (const auto& s : rcvQueue_) {
    n += s.data.size();
    if (s.frg == 0) break;
  }
  return static_cast<int>(n);
}

int Kcp::Recv(std::span<uint8_t> b) {
  int peek = PeekSize();
  if (peek < 0) return -1;
  if (size_t(peek) > b.size()) return -2;
  // Taken before anything is popped, to know afterwards whether the advertised window had been
  // closed.
  bool recover = rcvQueue_.size() >= rcvWnd_;
  size_t n = 0;
  // Pops exactly the segments PeekSize added up, so the size check above covers these copies.
  while (!rcvQueue_.empty()) {
    auto& s = rcvQueue_.front();
    std::memcpy(b.data() + n, s.data.data(), s.data.size());
    n += s.data.size();
    bool last = s.frg == 0;
    rcvQueue_.pop_front();
    if (last) break;
  }
  // The freed places may let waiting segments in from rcvBuf_, which can fill the window again;
  // hence the second size check below.
  moveToQueue();
  // The window was closed and is open again: tell the peer without waiting for its probe.
  if (recover && rcvQueue_.size() < rcvWnd_) probe_ |= kAskTell;
  return static_cast<int>(n);
}

int Kcp::Send(std::span<const uint8_t> b) {
  if (b.empty()) return -1;
  if (stream_ && !sndQueue_.empty()) {
    auto& last = sndQueue_.back();
    if (last.data.size() < mss_) {
      // With mss_ 1376 and 1000 bytes in the last segment, a 500-byte write puts 376 bytes here
      // and 124 in a new segment.
      size_t take = std::min<size_t>(mss_ - last.data.size(), b.size());
      last.data.insert(last.data.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(take));
      b = b.subspan(take);
    }
    if (b.empty()) return 0;
  }
  size_t count = (b.size() + mss_ - 1) / mss_;
  if (count == 0) count = 1;
  if (!stream_ && count > 255) return -2;
  for (size_t i = 0; i < count; ++i) {
    size_t n = std::min<size_t>(b.size(), mss_);
    Segment s;
    s.data.assign(b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
    // 3000 bytes with mss_ 1376 become segments of 1376, 1376 and 248 bytes with frg 2, 1 and 0.
    // The field is one byte, hence the limit on count; stream mode has no message borders and uses
    // 0.
    s.frg = stream_ ? 0 : static_cast<uint8_t>(count - i - 1);
    sndQueue_.push_back(std::move(s));
    b = b.subspan(n);
  }
  return 0;
}

// Smooths the round-trip time and derives the resend timeout. A first sample of 80 gives srtt 80,
// rttvar 40 and, at interval 100, a timeout of 80 + max(100, 160) = 240. A following sample of 120
// gives srtt 85, rttvar 40 and 245.
void Kcp::updateAck(int32_t rtt) {
  if (rxSrtt_ == 0) {
    rxSrtt_ = rtt;
    rxRttvar_ = rtt >> 1;
  } else {
    int32_t delta = rtt - rxSrtt_;
    rxSrtt_ += delta >> 3;
    if (delta < 0) delta = -delta;
    // A sample far below the average is a sudden improvement, so it moves the variance by only
    // 1/32 and does not inflate the timeout.
    if (rtt < rxSrtt_ - rxRttvar_) {
      rxRttvar_ += (delta - rxRttvar_) >> 5;
    } else {
      rxRttvar_ += (delta - rxRttvar_) >> 2;
    }
  }
  uint32_t rto = uint32_t(rxSrtt_) + std::max(interval_, uint32_t(rxRttvar_) << 2);
  rxRto_ = std::clamp(rto, rxMinrto_, kRtoMax);
}

// Segments acknowledged singly stay in sndBuf_ until parseUna removes them, so sndUna_ advances
// only with the peer's una.
void Kcp::shrinkBuf() { sndUna_ = sndBuf_.empty() ? sndNxt_ : sndBuf_.front().sn; }

void Kcp::parseAck(uint32_t sn) {
  if (SeqDiff(sn, sndUna_) < 0 || SeqDiff(sn, sndNxt_) >= 0) return;
  for (auto& s : sndBuf_) {
    if (sn == s.sn) {
      // Only the data is released. The entry keeps its place in the ordered buffer and Flush skips
      // it.
      s.acked = true;
      s.data.clear();
      s.data.shrink_to_fit();
      break;
    }
    if (SeqDiff(sn, s.sn) < 0) break;
  }
}

// Counts, for each segment before sn, the acknowledgements that passed it over. One sent after the
// acknowledged segment is not counted, since that acknowledgement says nothing about its latest
// copy. With 5, 6 and 7 in flight, an acknowledgement of 7 adds one to 5 and 6.
void Kcp::parseFastack(uint32_t sn, uint32_t ts) {
  if (SeqDiff(sn, sndUna_) < 0 || SeqDiff(sn, sndNxt_) >= 0) return;
  for (auto& s : sndBuf_) {
    if (SeqDiff(sn, s.sn) < 0) break;
    if (sn != s.sn && SeqDiff(ts, s.ts) >= 0) s.fastack++;
  }
}

// una is the next number the peer expects, so everything below it has arrived, even if its own
// acknowledgement was lost.
int Kcp::parseUna(uint32_t una) {
  int n = 0;
  while (!sndBuf_.empty() && SeqDiff(una, sndBuf_.front().sn) > 0) {
    sndBuf_.pop_front();
    ++n;
  }
  return n;
}

// The only place rcvNxt_ advances. It stops at a gap or a full queue, so una never covers a
// segment that still waits in rcvBuf_.
void Kcp::moveToQueue() {
  while (!rcvBuf_.empty() && rcvBuf_.front().sn == rcvNxt_ && rcvQueue_.size() < rcvWnd_) {
    rcvQueue_.push_back(std::move(rcvBuf_.front()));
    rcvBuf_.pop_front();
    rcvNxt_++;
  }
}

bool Kcp::parseData(Segment&& s) {
  uint32_t sn = s.sn;
  // With rcvNxt_ 10 and a window of 32, numbers 10 to 41 are taken.
  if (SeqDiff(sn, rcvNxt_ + rcvWnd_) >= 0 || SeqDiff(sn, rcvNxt_) < 0) return true;
  // Segments mostly arrive in order: look for the place from the back.
  auto it = rcvBuf_.end();
  bool repeat = false;
  while (it != rcvBuf_.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == sn) {
      repeat = true;
      break;
    }
    if (SeqDiff(sn, prev->sn) > 0) break;
    it = prev;
  }
  if (!repeat) rcvBuf_.insert(it, std::move(s));
  moveToQueue();
  return repeat;
}

int Kcp::Input(std::span<const uint8_t> data, bool regular, bool ackNoDelay) {
  uint32_t prevUna = sndUna_;
  if (data.size() < kKcpOverhead) return -1;
  uint32_t latest = 0;
  bool gotAck = false, slid = false;
  int ret = 0;
  while (data.size() >= kKcpOverhead) {
    const uint8_t* p = data.data();
    uint32_t conv = Le32(p);
    if (conv != conv_) {
      ret = -1;
      break;
    }
    uint8_t cmd = p[4], frg = p[5];
    uint16_t wnd = uint16_t(p[6] | p[7] << 8);
    uint32_t ts = Le32(p + 8), sn = Le32(p + 12), una = Le32(p + 16), len = Le32(p + 20);
    data = data.subspan(kKcpOverhead);
    // len comes from the peer and is checked against the bytes left before any of them are used.
    if (data.size() < len) {
      ret = -2;
      break;
    }
    if (cmd != kCmdPush && cmd != kCmdAck && cmd != kCmdWask && cmd != kCmdWins) {
      ret = -3;
      break;
    }
    // A rebuilt datagram may be older than ones already handled, and its window out of date.
    if (regular) rmtWnd_ = wnd;
    if (parseUna(una) > 0) slid = true;
    shrinkBuf();
    if (cmd == kCmdAck) {
      parseAck(sn);
      parseFastack(sn, ts);
      gotAck = true;
      // The peer echoes our send time here, so the difference to the present is the round trip.
      latest = ts;
    } else if (cmd == kCmdPush) {
      if (SeqDiff(sn, rcvNxt_ + rcvWnd_) < 0) {
        // A segment below rcvNxt_ is acknowledged again, as the first acknowledgement may have
        // been lost, but not stored. One beyond the window gets no acknowledgement, so the peer
        // resends it.
        if (acklist_.size() < kMaxPendingAcks) acklist_.push_back({sn, ts});
        if (SeqDiff(sn, rcvNxt_) >= 0) {
          Segment s;
          s.conv = conv;
          s.cmd = cmd;
          s.frg = frg;
          s.wnd = wnd;
          s.ts = ts;
          s.sn = sn;
          s.una = una;
          s.data.assign(data.begin(), data.begin() + len);
          parseData(std::move(s));
        }
      }
    } else if (cmd == kCmdWask) {
      // Answered by the next full Flush; an acknowledgement-only one leaves the bit set.
      probe_ |= kAskTell;
    }
    data = data.subspan(len);
  }

  // Round-trip time from the latest acknowledgement of a datagram as received.
  if (gotAck && regular) {
    uint32_t now = KcpNow();
    if (SeqDiff(now, latest) >= 0) updateAck(SeqDiff(now, latest));
  }

  // Grows the congestion window only when una advanced: by one segment per call below ssthresh_,
  // and more slowly above it. There incr_ counts bytes: with mss 1376 and incr_ 5504 it gains 344
  // + 86 = 430, and cwnd_ rises once incr_ covers another whole segment.
  if (!nocwnd_ && SeqDiff(sndUna_, prevUna) > 0 && cwnd_ < rmtWnd_) {
    uint32_t mss = mss_;
    if (cwnd_ < ssthresh_) {
      cwnd_++;
      incr_ += mss;
    } else {
      if (incr_ < mss) incr_ = mss;
      incr_ += (mss * mss) / incr_ + (mss / 16);
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / mss;
    }
    if (cwnd_ > rmtWnd_) {
      cwnd_ = rmtWnd_;
      incr_ = rmtWnd_ * mss;
    }
  }

  // Acknowledged segments made room in the send window, so new data goes out now instead of at the
  // next interval.
  if (slid) {
    Flush(false);
  } else if (ackNoDelay && !acklist_.empty()) {
    Flush(true);
  }
  return ret;
}

// Advertises the free places in rcvQueue_, capped to the 16-bit field; 0 tells the peer to stop
// sending.
uint16_t Kcp::wndUnused() const {
  if (rcvQueue_.size() < rcvWnd_)
    return static_cast<uint16_t>(std::min<uint32_t>(rcvWnd_ - uint32_t(rcvQueue_.size()), 0xFFFF));
  return 0;
}

// Returns the position after the header, where the caller copies the data. The caller must have
// made room first.
uint8_t* Kcp::encode(uint8_t* p, const Segment& s, uint32_t len) {
  p = putLe32(p, s.conv);
  *p++ = s.cmd;
  *p++ = s.frg;
  *p++ = uint8_t(s.wnd);
  *p++ = uint8_t(s.wnd >> 8);
  p = putLe32(p, s.ts);
  p = putLe32(p, s.sn);
  p = putLe32(p, s.una);
  return putLe32(p, len);
}

// Packs acknowledgements, probes and data, in that order, into as few datagrams as the order
// allows. seg serves as the header template, with the window and una also stamped on data
// segments.
uint32_t Kcp::Flush(bool ackOnly) {
  Segment seg;
  seg.conv = conv_;
  seg.cmd = kCmdAck;
  seg.wnd = wndUnused();
  seg.una = rcvNxt_;

  uint8_t* base = buffer_.data();
  uint8_t* ptr = base + reserved_;
  auto emit = [&] {
    if (size_t(ptr - base) > reserved_) output_(std::span<uint8_t>(base, size_t(ptr - base)));
    ptr = base + reserved_;
  };
  // Sends the current datagram if the next piece would pass the MTU. With 1400 and 28 reserved, 57
  // bare headers fit and the 58th starts another.
  auto room = [&](size_t need) {
    if (size_t(ptr - base) + need > mtu_) emit();
  };

  for (size_t i = 0; i < acklist_.size(); ++i) {
    const auto& a = acklist_[i];
    // Acknowledgements below rcv_nxt are covered by una: only the last one goes anyway.
    if (SeqDiff(a.sn, rcvNxt_) >= 0 || i + 1 == acklist_.size()) {
      room(kKcpOverhead);
      seg.sn = a.sn;
      seg.ts = a.ts;
      ptr = encode(ptr, seg, 0);
    }
  }
  acklist_.clear();
  if (ackOnly) {
    emit();
    return interval_;
  }

  if (rmtWnd_ == 0) {
    uint32_t now = KcpNow();
    // The first flush that sees a closed window only starts the timer. The probe goes out 7000 ms
    // later, and the waits then grow by half: 10500, 15750, up to the cap.
    if (probeWait_ == 0) {
      probeWait_ = kProbeInit;
      tsProbe_ = now + probeWait_;
    } else if (SeqDiff(now, tsProbe_) >= 0) {
      if (probeWait_ < kProbeInit) probeWait_ = kProbeInit;
      probeWait_ += probeWait_ / 2;
      if (probeWait_ > kProbeLimit) probeWait_ = kProbeLimit;
      tsProbe_ = now + probeWait_;
      probe_ |= kAskSend;
    }
  } else {
    tsProbe_ = 0;
    probeWait_ = 0;
  }
  // The acknowledgement loop left its last values here.
  seg.sn = 0;
  seg.ts = 0;
  if (probe_ & kAskSend) {
    seg.cmd = kCmdWask;
    room(kKcpOverhead);
    ptr = encode(ptr, seg, 0);
  }
  if (probe_ & kAskTell) {
    seg.cmd = kCmdWins;
    room(kKcpOverhead);
    ptr = encode(ptr, seg, 0);
  }
  probe_ = 0;

  uint32_t cwnd = std::min(sndWnd_, rmtWnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);

  size_t fresh = 0;
  // With sndUna_ 100 and a window of 4, numbers 100 to 103 may be in flight.
  while (!sndQueue_.empty() && SeqDiff(sndNxt_, sndUna_ + cwnd) < 0) {
    Segment s = std::move(sndQueue_.front());
    sndQueue_.pop_front();
    s.conv = conv_;
    s.cmd = kCmdPush;
    s.sn = sndNxt_++;
    sndBuf_.push_back(std::move(s));
    ++fresh;
  }

  uint32_t resent = fastresend_ > 0 ? uint32_t(fastresend_) : 0xFFFFFFFFu;
  uint32_t now = KcpNow();
  uint32_t change = 0, lost = 0;
  int32_t minrto = int32_t(interval_);
  for (auto& s : sndBuf_) {
    if (s.acked) continue;
    bool send = false;
    if (s.xmit == 0) {
      send = true;
      s.rto = rxRto_;
      s.resendts = now + s.rto;
    } else if (s.fastack >= resent) {
      send = true;
      s.fastack = 0;
      s.rto = rxRto_;
      s.resendts = now + s.rto;
      ++change;
    } else if (s.fastack > 0 && fresh == 0) {
      // Nothing new to send: resend what a later acknowledgement skipped.
      send = true;
      s.fastack = 0;
      s.rto = rxRto_;
      s.resendts = now + s.rto;
      ++change;
    } else if (SeqDiff(now, s.resendts) >= 0) {
      send = true;
      // The timeout grows by addition: with rxRto_ steady at 200 it goes 200, 400, 600, or 200,
      // 300, 400 with nodelay.
      s.rto += nodelay_ == 0 ? rxRto_ : rxRto_ / 2;
      s.fastack = 0;
      s.resendts = now + s.rto;
      ++lost;
    }
    if (send) {
      s.xmit++;
      // Refreshed on every send, so the echoed time measures the latest copy and the peer gets our
      // current window and una.
      s.ts = now;
      s.wnd = seg.wnd;
      s.una = seg.una;
      room(kKcpOverhead + s.data.size());
      ptr = encode(ptr, s, uint32_t(s.data.size()));
      if (!s.data.empty()) std::memcpy(ptr, s.data.data(), s.data.size());
      ptr += s.data.size();
      // Only raises a flag that stays set; sending goes on and the owner has to check Dead.
      if (s.xmit >= deadLink_) dead_ = true;
    }
    // Shortens the returned delay when a resend falls due before the interval ends.
    int32_t rto = SeqDiff(s.resendts, now);
    if (rto > 0 && rto < minrto) minrto = rto;
  }
  emit();

  if (!nocwnd_) {
    if (change > 0) {
      // With 20 in flight and fastresend_ 2, ssthresh_ becomes 10 and cwnd_ 12.
      uint32_t inflight = sndNxt_ - sndUna_;
      ssthresh_ = std::max(inflight / 2, kThreshMin);
      cwnd_ = ssthresh_ + resent;
      incr_ = cwnd_ * mss_;
    }
    // Runs after the fast-resend case so that a timeout, the stronger sign of loss, decides: the
    // window restarts at one segment.
    if (lost > 0) {
      ssthresh_ = std::max(cwnd / 2, kThreshMin);
      cwnd_ = 1;
      incr_ = mss_;
    }
    // cwnd_ starts at 0, so with congestion control on, the first full flush sends no data and
    // opens the window to one segment for the next.
    if (cwnd_ < 1) {
      cwnd_ = 1;
      incr_ = mss_;
    }
  }
  return uint32_t(minrto);
}

}  // namespace vantorel::kcptun
