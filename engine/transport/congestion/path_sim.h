#pragma once
// A deterministic path simulator for congestion-controller tests (test code only).
//
// One sender drives a controller through the transport's contract, in the transport's order; a
// bottleneck link (rate, tail-drop queue), a propagation delay each way, random and burst loss on
// the forward path and a receiver that acknowledges every second packet (at once when one is
// missing, after 25 ms otherwise) complete the loop. Acknowledgements can be held and released in
// batches (ack aggregation). Time is virtual: nothing sleeps, and the same configuration and seed
// give the same run.
//
// The sender keeps the transport's loss rules (packet threshold 3, time threshold 9/8 RTT) and, when
// no acknowledgement comes back for a probe timeout, declares what is in flight lost. Lost data is
// sent again in new packets; goodput counts each application byte once, at the receiver.
//
// Allocations made inside the controller's calls are counted through the test executable's
// counting operator new (path_sim_test.cpp): see Stats::controllerAllocations.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <vector>

#include "transport/quic/congestion.h"

namespace vantorel::congestion::sim {

using quic::AckedPacketInfo;
using quic::Bandwidth;
using quic::ByteCount;
using quic::CongestionControl;
using quic::Duration;
using quic::LostPacketInfo;
using quic::MonoTime;
using quic::PacketNumber;

inline constexpr Duration kMs = 1'000'000;
inline constexpr Duration kSec = 1'000'000'000;

// RTT statistics a test sets by hand.
struct FixedRTT final : quic::RTTStatsProvider {
  explicit FixedRTT(Duration rtt = 0) : latest(rtt), min(rtt), smoothed(rtt) {}
  Duration LatestRTT() const override { return latest; }
  Duration MinRTT() const override { return min; }
  Duration SmoothedRTT() const override { return smoothed; }
  Duration latest, min, smoothed;
};

// Allocations made on this thread so far (the counting operator new of the test executable).
int64_t ThreadAllocations();

struct PathConfig {
  Bandwidth rate = 100'000'000;  // bottleneck, bits per second
  Duration oneWayDelay = 25 * kMs;
  ByteCount queueBytes = 0;  // tail-drop limit of the bottleneck queue; 0: one BDP of the base RTT
  double randomLoss = 0;     // probability that a packet is dropped before the bottleneck
  // Burst loss (two-state): a good packet starts a burst with probability burstStart; in a burst every
  // packet is lost and the burst ends after each packet with probability burstEnd.
  double burstStart = 0;
  double burstEnd = 0.5;
  Duration ackAggregation = 0;  // acknowledgements reach the sender only at multiples of this
  ByteCount datagramSize = 1280;
  // The datagram size grows to raiseTo at raiseAt (path-MTU discovery); 0: never.
  MonoTime raiseAt = 0;
  ByteCount raiseTo = 0;
  Bandwidth appRate = 0;  // the application offers data at this rate; 0: always has data
  uint64_t seed = 1;
};

// Cumulative figures; subtract two snapshots for an interval.
struct Stats {
  MonoTime at = 0;
  int64_t packetsSent = 0;
  int64_t droppedRandom = 0;  // random and burst loss
  int64_t droppedQueue = 0;   // tail drop at the bottleneck
  int64_t declaredLost = 0;   // as the sender's loss detection saw it
  ByteCount delivered = 0;    // application bytes that reached the receiver, each once
  Duration queueDelaySum = 0;
  int64_t queueDelayCount = 0;
  Duration maxQueueDelay = 0;
  int64_t controllerAllocations = 0;
  int64_t congestionEvents = 0;

  // Goodput between `before` and this snapshot, in bits per second.
  double GoodputSince(const Stats& before) const {
    Duration d = at - before.at;
    return d <= 0 ? 0 : double(delivered - before.delivered) * 8e9 / double(d);
  }
  // Mean queueing delay at the bottleneck between `before` and this snapshot.
  Duration MeanQueueDelaySince(const Stats& before) const {
    int64_t n = queueDelayCount - before.queueDelayCount;
    return n <= 0 ? 0 : (queueDelaySum - before.queueDelaySum) / n;
  }
};

class PathSim {
 public:
  PathSim(const PathConfig& config, CongestionControl& cc)
      : cfg_(config), cc_(cc), rng_(config.seed), size_(config.datagramSize) {
    if (cfg_.queueBytes == 0) {
      cfg_.queueBytes = std::max<ByteCount>(ByteCount(cfg_.rate / 8 * uint64_t(2 * cfg_.oneWayDelay) / kSec), size_);
    }
    call([&] { cc_.SetRTTStatsProvider(&rtt_); });
  }
  PathSim(const PathSim&) = delete;
  PathSim& operator=(const PathSim&) = delete;

  // Runs the path for `d` of virtual time.
  void RunFor(Duration d) {
    const MonoTime end = now_ + d;
    while (true) {
      MonoTime next = nextEvent();
      if (next > end) break;
      now_ = next;
      step();
    }
    now_ = end;
    stats_.at = now_;
  }

  const Stats& Snapshot() {
    stats_.at = now_;
    return stats_;
  }
  MonoTime Now() const { return now_; }
  ByteCount BytesInFlight() const { return inFlight_; }
  ByteCount DatagramSize() const { return size_; }
  Duration SmoothedRTT() const { return rtt_.SmoothedRTT(); }
  Duration MinRTT() const { return rtt_.MinRTT(); }
  const PathConfig& Config() const { return cfg_; }

 private:
  static constexpr MonoTime kNever = std::numeric_limits<MonoTime>::max();
  static constexpr Duration kMaxAckDelay = 25 * kMs;
  static constexpr PacketNumber kPacketThreshold = 3;

  struct RTT final : quic::RTTStatsProvider {
    Duration latest = 0, min = 0, smoothed = 0, var = 0;
    Duration LatestRTT() const override { return latest; }
    Duration MinRTT() const override { return min; }
    Duration SmoothedRTT() const override { return smoothed; }
    void Update(Duration sample, Duration ackDelay) {
      latest = sample;
      if (min == 0 || sample < min) min = sample;
      Duration adjusted = sample - ackDelay >= min ? sample - ackDelay : sample;
      if (smoothed == 0) {
        smoothed = adjusted;
        var = adjusted / 2;
        return;
      }
      Duration dev = smoothed > adjusted ? smoothed - adjusted : adjusted - smoothed;
      var = (3 * var + dev) / 4;
      smoothed = (7 * smoothed + adjusted) / 8;
    }
  };
  enum class State : uint8_t { Unacked, Acked, Lost };
  struct Sent {
    MonoTime time;
    ByteCount size;
    int64_t chunk;  // the application data it carried
    State state;
  };
  struct OnWire {
    MonoTime at;  // arrival at the receiver
    PacketNumber pn;
  };
  struct Ack {
    MonoTime at;  // arrival at the sender
    std::vector<PacketNumber> received;
    Duration ackDelay;
  };

  template <class F>
  void call(F&& f) {
    int64_t before = ThreadAllocations();
    f();
    stats_.controllerAllocations += ThreadAllocations() - before;
  }

  double uniform() { return double(rng_() >> 11) * 0x1.0p-53; }

  MonoTime pto() const {
    Duration srtt = rtt_.smoothed ? rtt_.smoothed : 333 * kMs;
    Duration var = rtt_.smoothed ? rtt_.var : srtt / 2;
    return srtt + std::max<Duration>(4 * var, kMs) + kMaxAckDelay;
  }

  MonoTime nextEvent() const {
    MonoTime t = kNever;
    if (nextSend_ != kNever) t = std::min(t, std::max(nextSend_, now_));
    if (!wire_.empty()) t = std::min(t, wire_.front().at);
    if (!acks_.empty()) t = std::min(t, acks_.front().at);
    if (ackTimer_) t = std::min(t, ackTimer_);
    if (lossTimer_) t = std::min(t, lossTimer_);
    if (inFlight_ > 0 && lastSent_ != 0) t = std::min(t, lastSent_ + pto());
    if (cfg_.raiseAt && !raised_) t = std::min(t, cfg_.raiseAt);
    return t;
  }

  void step() {
    if (cfg_.raiseAt && !raised_ && now_ >= cfg_.raiseAt) {
      raised_ = true;
      size_ = cfg_.raiseTo;
      call([&] { cc_.SetMaxDatagramSize(size_); });
    }
    while (!wire_.empty() && wire_.front().at <= now_) {
      PacketNumber pn = wire_.front().pn;
      wire_.pop_front();
      receive(pn);
    }
    if (ackTimer_ && ackTimer_ <= now_) sendAck();
    while (!acks_.empty() && acks_.front().at <= now_) {
      Ack ack = std::move(acks_.front());
      acks_.pop_front();
      onAck(ack);
    }
    if (lossTimer_ && lossTimer_ <= now_) onLossTimer();
    if (inFlight_ > 0 && lastSent_ != 0 && lastSent_ + pto() <= now_) onPTO();
    trySend();
  }

  // ---- sender ------------------------------------------------------------------------------

  bool haveData() const {
    if (!retransmit_.empty() || cfg_.appRate == 0) return true;
    return offered() - newBytes_ >= size_;
  }
  ByteCount offered() const { return ByteCount(double(cfg_.appRate) / 8 * double(now_ - kSec) / 1e9); }

  void trySend() {
    nextSend_ = kNever;
    while (true) {
      if (!haveData()) {
        // The application's next datagram.
        ByteCount missing = size_ - (offered() - newBytes_);
        nextSend_ = now_ + std::max<Duration>(Duration(double(missing) * 8e9 / double(cfg_.appRate)), 1000);
        return;
      }
      bool can = false;
      call([&] { can = cc_.CanSend(inFlight_); });
      if (!can) return;  // an acknowledgement or a timer wakes us
      bool budget = false;
      call([&] { budget = cc_.HasPacingBudget(now_); });
      if (!budget) {
        MonoTime t = 0;
        call([&] { t = cc_.TimeUntilSend(inFlight_); });
        nextSend_ = t > now_ ? t : now_ + kMs / 4;
        return;
      }
      sendOne();
    }
  }

  void sendOne() {
    int64_t chunk;
    if (!retransmit_.empty()) {
      chunk = retransmit_.front();
      retransmit_.pop_front();
    } else {
      chunk = int64_t(delivered_.size());
      delivered_.push_back(false);
      newBytes_ += size_;
    }
    PacketNumber pn = PacketNumber(sent_.size());
    sent_.push_back({now_, size_, chunk, State::Unacked});
    inFlight_ += size_;
    lastSent_ = now_;
    ++stats_.packetsSent;
    call([&] { cc_.OnPacketSent(now_, inFlight_, pn, size_, true); });
    forward(pn);
  }

  void onAck(const Ack& ack) {
    const ByteCount prior = inFlight_;
    acked_.clear();
    lost_.clear();
    PacketNumber largest = -1;
    for (PacketNumber pn : ack.received) largest = std::max(largest, pn);
    bool largestNew = false;
    for (PacketNumber pn : ack.received) {
      Sent& s = sent_[size_t(pn)];
      if (s.state != State::Unacked) continue;
      s.state = State::Acked;
      inFlight_ -= s.size;
      acked_.push_back({pn, s.size, 0});
      if (pn == largest) largestNew = true;
    }
    largestAcked_ = std::max(largestAcked_, largest);
    if (acked_.empty()) return;
    std::sort(acked_.begin(), acked_.end(), [](const auto& a, const auto& b) { return a.Number < b.Number; });
    if (largestNew) {
      rtt_.Update(now_ - sent_[size_t(largest)].time, ack.ackDelay);
      call([&] { cc_.MaybeExitSlowStart(); });
    }
    detectLost(prior);
    call([&] {
      for (const AckedPacketInfo& a : acked_) cc_.OnPacketAcked(a.Number, a.BytesAcked, prior, now_);
      cc_.OnCongestionEventEx(prior, now_, acked_, lost_);
    });
    ++stats_.congestionEvents;
  }

  void declareLost(PacketNumber pn, ByteCount prior) {
    Sent& s = sent_[size_t(pn)];
    s.state = State::Lost;
    inFlight_ -= s.size;
    lost_.push_back({pn, s.size});
    retransmit_.push_back(s.chunk);
    ++stats_.declaredLost;
    call([&] { cc_.OnCongestionEvent(pn, s.size, prior); });
  }

  void detectLost(ByteCount prior) {
    lossTimer_ = 0;
    const Duration lossDelay = std::max<Duration>(std::max(rtt_.latest, rtt_.smoothed) * 9 / 8, kMs);
    while (firstUnacked_ < PacketNumber(sent_.size()) && sent_[size_t(firstUnacked_)].state != State::Unacked) {
      ++firstUnacked_;
    }
    for (PacketNumber pn = firstUnacked_; pn < largestAcked_; ++pn) {
      Sent& s = sent_[size_t(pn)];
      if (s.state != State::Unacked) continue;
      if (largestAcked_ - pn >= kPacketThreshold || s.time + lossDelay <= now_) {
        declareLost(pn, prior);
      } else if (!lossTimer_ || s.time + lossDelay < lossTimer_) {
        lossTimer_ = s.time + lossDelay;
      }
    }
  }

  void onLossTimer() {
    const ByteCount prior = inFlight_;
    acked_.clear();
    lost_.clear();
    detectLost(prior);
    if (!lost_.empty()) {
      call([&] { cc_.OnCongestionEventEx(prior, now_, {}, lost_); });
      ++stats_.congestionEvents;
    }
  }

  // Nothing came back for a probe timeout: what is in flight is taken as lost.
  void onPTO() {
    const ByteCount prior = inFlight_;
    acked_.clear();
    lost_.clear();
    for (PacketNumber pn = firstUnacked_; pn < PacketNumber(sent_.size()); ++pn) {
      if (sent_[size_t(pn)].state == State::Unacked) declareLost(pn, prior);
    }
    lossTimer_ = 0;
    if (!lost_.empty()) {
      call([&] { cc_.OnCongestionEventEx(prior, now_, {}, lost_); });
      ++stats_.congestionEvents;
    }
  }

  // ---- path --------------------------------------------------------------------------------

  void forward(PacketNumber pn) {
    if (burst_) {
      if (uniform() < cfg_.burstEnd) burst_ = false;
      ++stats_.droppedRandom;
      return;
    }
    if (cfg_.burstStart > 0 && uniform() < cfg_.burstStart) {
      burst_ = true;
      ++stats_.droppedRandom;
      return;
    }
    if (cfg_.randomLoss > 0 && uniform() < cfg_.randomLoss) {
      ++stats_.droppedRandom;
      return;
    }
    while (!queue_.empty() && queue_.front().first <= now_) {
      queued_ -= queue_.front().second;
      queue_.pop_front();
    }
    const ByteCount size = sent_[size_t(pn)].size;
    if (queued_ + size > cfg_.queueBytes) {
      ++stats_.droppedQueue;
      return;
    }
    MonoTime start = std::max(now_, linkFree_);
    Duration wait = start - now_;
    stats_.queueDelaySum += wait;
    ++stats_.queueDelayCount;
    stats_.maxQueueDelay = std::max(stats_.maxQueueDelay, wait);
    linkFree_ = start + Duration(uint64_t(size) * 8 * uint64_t(kSec) / cfg_.rate);
    queue_.push_back({linkFree_, size});
    queued_ += size;
    wire_.push_back({linkFree_ + cfg_.oneWayDelay, pn});
  }

  // ---- receiver ----------------------------------------------------------------------------

  void receive(PacketNumber pn) {
    const Sent& s = sent_[size_t(pn)];
    if (!delivered_[size_t(s.chunk)]) {
      delivered_[size_t(s.chunk)] = true;
      stats_.delivered += s.size;
    }
    bool outOfOrder = pn != rxLargest_ + 1;
    rxLargest_ = std::max(rxLargest_, pn);
    if (pending_.empty()) firstPending_ = now_;
    pending_.push_back(pn);
    if (outOfOrder || pending_.size() >= 2) {
      sendAck();
    } else {
      ackTimer_ = firstPending_ + kMaxAckDelay;
    }
  }

  void sendAck() {
    ackTimer_ = 0;
    if (pending_.empty()) return;
    MonoTime at = now_ + cfg_.oneWayDelay;
    if (cfg_.ackAggregation > 0) at = (at + cfg_.ackAggregation - 1) / cfg_.ackAggregation * cfg_.ackAggregation;
    acks_.push_back({at, std::move(pending_), now_ - firstPending_});
    pending_ = {};
  }

  PathConfig cfg_;
  CongestionControl& cc_;
  std::mt19937_64 rng_;
  RTT rtt_;
  Stats stats_;
  MonoTime now_ = kSec;  // 0 means unset to the controllers
  ByteCount size_;
  bool raised_ = false;

  // sender
  std::vector<Sent> sent_;
  std::deque<int64_t> retransmit_;
  std::vector<AckedPacketInfo> acked_;
  std::vector<LostPacketInfo> lost_;
  ByteCount inFlight_ = 0;
  ByteCount newBytes_ = 0;
  PacketNumber largestAcked_ = -1;
  PacketNumber firstUnacked_ = 0;
  MonoTime nextSend_ = 0;
  MonoTime lossTimer_ = 0;
  MonoTime lastSent_ = 0;

  // path
  bool burst_ = false;
  std::deque<std::pair<MonoTime, ByteCount>> queue_;  // departure time, size
  ByteCount queued_ = 0;
  MonoTime linkFree_ = 0;
  std::deque<OnWire> wire_;

  // receiver
  std::vector<bool> delivered_;
  std::vector<PacketNumber> pending_;
  MonoTime firstPending_ = 0;
  MonoTime ackTimer_ = 0;
  PacketNumber rxLargest_ = -1;
  std::deque<Ack> acks_;
};

}  // namespace vantorel::congestion::sim
