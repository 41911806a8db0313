// Loss recovery with a recording controller and a recording connection: the order of controller
// calls per ACK frame, loss by packet and time threshold, PTO with backoff and the handshake
// rules, persistent congestion, probes, ECN and malformed ACKs.

#include "transport/quic/recovery.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "transport/quic/new_reno.h"

namespace vantorel::quic::recovery_test {
namespace {

constexpr Duration ms = kMillisecond;
constexpr MonoTime T0 = 1000 * ms;
constexpr PacketSpace kApp = PacketSpace::AppData;
constexpr PacketSpace kInitial = PacketSpace::Initial;
constexpr PacketSpace kHandshake = PacketSpace::Handshake;

// Writes every call it gets as a line.
class RecordingController final : public CongestionControl {
 public:
  explicit RecordingController(std::vector<std::string>* log) : log_(log) {}
  bool CanSend(ByteCount) override { return true; }
  ByteCount GetCongestionWindow() override { return 0; }
  bool HasPacingBudget(MonoTime) override { return true; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override { add("exit-slow-start"); }
  void OnCongestionEvent(PacketNumber n, ByteCount lost, ByteCount prior) override {
    add("loss " + std::to_string(n) + " " + std::to_string(lost) + " prior " + std::to_string(prior));
  }
  void OnCongestionEventEx(ByteCount prior, MonoTime, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override {
    std::string s = "event prior " + std::to_string(prior) + " acked";
    for (const auto& a : acked) s += " " + std::to_string(a.Number);
    s += " lost";
    for (const auto& l : lost) s += " " + std::to_string(l.Number);
    add(s);
  }
  void OnPacketAcked(PacketNumber n, ByteCount, ByteCount prior, MonoTime) override {
    add("acked " + std::to_string(n) + " prior " + std::to_string(prior));
  }
  void OnPacketSent(MonoTime, ByteCount inFlight, PacketNumber n, ByteCount, bool) override {
    add("sent " + std::to_string(n) + " in-flight " + std::to_string(inFlight));
  }
  void OnRetransmissionTimeout(bool) override { add("rto"); }
  void SetMaxDatagramSize(ByteCount size) override { add("mds " + std::to_string(size)); }
  void SetRTTStatsProvider(const RTTStatsProvider*) override { add("rtt-provider"); }
  MonoTime TimeUntilSend(ByteCount) override { return 0; }

 private:
  void add(std::string s) { log_->push_back(std::move(s)); }
  std::vector<std::string>* log_;
};

struct Fixture : RecoveryEvents {
  std::vector<std::string> log;
  Recovery rec;

  explicit Fixture(bool server = true, bool recording = true) : rec(server, 1200, this) {
    if (recording) rec.SetCongestionControl(std::make_unique<RecordingController>(&log));
    log.clear();
  }
  void OnPacketAcked(PacketSpace, const SentPacket& p) override {
    log.push_back("conn acked " + std::to_string(p.Handle));
  }
  void OnPacketLost(PacketSpace, const SentPacket& p) override {
    log.push_back("conn lost " + std::to_string(p.Handle));
  }
  void OnPacketDiscarded(PacketSpace, const SentPacket& p) override {
    log.push_back("conn discarded " + std::to_string(p.Handle));
  }

  // An ack-eliciting in-flight packet of 1,000 bytes whose handle is its number + 100.
  void send(PacketSpace space, PacketNumber pn, MonoTime t, SentPacket extra = {}) {
    extra.Number = pn;
    extra.TimeSent = t;
    extra.Handle = pn + 100;
    extra.Size = 1000;
    extra.AckEliciting = true;
    extra.InFlight = true;
    rec.OnPacketSent(space, extra);
  }
  AckStatus ack(PacketSpace space, std::vector<AckedRange> ranges, MonoTime now, Duration delay = 0,
                const AckECNCounts* ecn = nullptr) {
    AckFrameInfo a{ranges.front().Largest, delay, ranges, ecn};
    return rec.OnAckReceived(space, a, now);
  }
  std::vector<std::string> take() { return std::exchange(log, {}); }
};

using Lines = std::vector<std::string>;

TEST(RecoveryTest, CallOrderPerAck) {
  Fixture f;
  for (PacketNumber pn = 0; pn < 6; ++pn) f.send(kApp, pn, T0 + pn * ms);
  EXPECT_EQ(f.take()[5], "sent 5 in-flight 6000");
  // Packets 1, 4 and 5 acknowledged: 0 and 2 are lost by the packet threshold (5 - 2 >= 3), 3 is
  // not yet. The largest is newly acknowledged: the RTT is updated before anything else.
  EXPECT_EQ(f.ack(kApp, {{4, 5}, {1, 1}}, T0 + 50 * ms), AckStatus::Ok);
  EXPECT_EQ(f.take(),
            (Lines{"conn acked 101", "conn acked 104", "conn acked 105", "exit-slow-start", "loss 0 1000 prior 6000",
                   "conn lost 100", "loss 2 1000 prior 6000", "conn lost 102", "acked 1 prior 6000",
                   "acked 4 prior 6000", "acked 5 prior 6000", "event prior 6000 acked 1 4 5 lost 0 2"}));
  EXPECT_EQ(f.rec.BytesInFlight(), 1000);
  EXPECT_EQ(f.rec.RTT().LatestRTT(), 45 * ms);

  // Acknowledging the same again does nothing; a frame whose largest is not newly acknowledged
  // gives no RTT update and no slow-start exit; a late ACK of a lost packet is ignored.
  EXPECT_EQ(f.ack(kApp, {{4, 5}}, T0 + 60 * ms), AckStatus::Ok);
  EXPECT_TRUE(f.take().empty());
  f.send(kApp, 6, T0 + 61 * ms);
  f.take();
  EXPECT_EQ(f.ack(kApp, {{2, 5}}, T0 + 70 * ms), AckStatus::Ok);
  EXPECT_EQ(f.take(), (Lines{"conn acked 103", "acked 3 prior 2000", "event prior 2000 acked 3 lost"}));
  EXPECT_EQ(f.rec.RTT().LatestRTT(), 45 * ms);
}

// Path-MTU discovery only ever raises the controller's datagram size: a smaller or equal size
// never reaches it.
TEST(RecoveryTest, DatagramSizeOnlyGrows) {
  Fixture f;
  for (ByteCount size : {1400, 1300, 1400, 1200, 1452}) f.rec.SetMaxDatagramSize(size);
  EXPECT_EQ(f.take(), (Lines{"mds 1400", "mds 1452"}));
}

TEST(RecoveryTest, MalformedAndUnsentAcks) {
  Fixture f;
  for (PacketNumber pn = 0; pn < 5; ++pn) f.send(kApp, pn, T0);
  struct Case {
    std::vector<AckedRange> ranges;
    AckStatus want;
  };
  const Case cases[] = {
      {{{0, 5}}, AckStatus::UnsentPacket},      {{{3, 2}}, AckStatus::Malformed},
      {{{-1, 2}}, AckStatus::Malformed},        {{{1, 2}, {2, 4}}, AckStatus::Malformed},  // ascending
      {{{2, 4}, {1, 2}}, AckStatus::Malformed},                                            // overlapping
  };
  for (const Case& c : cases) EXPECT_EQ(f.ack(kApp, c.ranges, T0 + ms), c.want);
  // Nothing was taken as acknowledged, and no space has a packet of another's.
  EXPECT_EQ(f.rec.BytesInFlight(), 5000);
  EXPECT_EQ(f.ack(kHandshake, {{0, 0}}, T0 + ms), AckStatus::UnsentPacket);
}

TEST(RecoveryTest, LossByTimeThreshold) {
  Fixture f;
  f.send(kApp, 0, T0);
  f.send(kApp, 1, T0 + 10 * ms);
  f.take();
  // An RTT of 100 ms from packet 1: packet 0 is not lost by number (1 - 0 < 3) but waits for
  // 9/8 x 100 ms after it was sent.
  f.ack(kApp, {{1, 1}}, T0 + 110 * ms);
  f.take();
  EXPECT_EQ(f.rec.LossDetectionTimeout(), T0 + 112'500'000);
  EXPECT_EQ(f.rec.OnLossDetectionTimeout(T0 + 112 * ms).What, TimeoutAction::Kind::None);  // not due
  TimeoutAction a = f.rec.OnLossDetectionTimeout(T0 + 113 * ms);
  EXPECT_EQ(a.What, TimeoutAction::Kind::LossDetected);
  EXPECT_EQ(a.Space, kApp);
  EXPECT_EQ(f.take(), (Lines{"loss 0 1000 prior 1000", "conn lost 100", "event prior 1000 acked lost 0"}));
  EXPECT_EQ(f.rec.BytesInFlight(), 0);
  EXPECT_EQ(f.rec.LossDetectionTimeout(), 0);  // a server with nothing in flight arms nothing
}

TEST(RecoveryTest, PTOBackoffAndReset) {
  Fixture f;  // server
  f.rec.SetHandshakeConfirmed(T0);
  f.send(kApp, 0, T0);
  f.ack(kApp, {{0, 0}}, T0 + 100 * ms);  // srtt 100, rttvar 50: PTO = 100 + 200 + 25 ms
  f.send(kApp, 1, T0 + 200 * ms);
  MonoTime deadline = T0 + 200 * ms;
  Duration period = 300 * ms;
  for (int i = 0; i < 3; ++i) {
    deadline += period + 25 * ms * (1 << i);
    EXPECT_EQ(f.rec.LossDetectionTimeout(), deadline) << i;
    TimeoutAction a = f.rec.OnLossDetectionTimeout(deadline);
    EXPECT_EQ(a.What, TimeoutAction::Kind::Probe);
    EXPECT_EQ(a.Space, kApp);
    EXPECT_EQ(a.Probes, 2);
    EXPECT_EQ(f.rec.PTOCount(), i + 1);
    // The timer runs from the last ack-eliciting packet, doubled per expiry.
    deadline = T0 + 200 * ms;
    period *= 2;
  }
  // No packet was declared lost by the PTO.
  EXPECT_EQ(f.rec.BytesInFlight(), 1000);
  f.ack(kApp, {{1, 1}}, T0 + 3000 * ms);
  EXPECT_EQ(f.rec.PTOCount(), 0);

  // An RTT so long that the PTO deadline saturates: no timer rather than one that, once due,
  // stays due after every expiry.
  Fixture g;
  g.rec.SetHandshakeConfirmed(T0);
  const MonoTime late = T0 + (MonoTime{1} << 60);
  g.send(kApp, 0, T0);
  g.ack(kApp, {{0, 0}}, late);
  g.send(kApp, 1, late);
  EXPECT_EQ(g.rec.LossDetectionTimeout(), 0);
  EXPECT_EQ(g.rec.OnLossDetectionTimeout(std::numeric_limits<MonoTime>::max()).What, TimeoutAction::Kind::None);
}

TEST(RecoveryTest, HandshakeRules) {
  // Before confirmation, application data has no PTO; the handshake's does (no max_ack_delay).
  {
    Fixture f(false);
    f.rec.SetHandshakeKeysAvailable(T0);
    f.send(kApp, 0, T0);
    f.send(kHandshake, 0, T0 + 5 * ms);
    EXPECT_EQ(f.rec.LossDetectionTimeout(), T0 + 5 * ms + 333 * ms + 666 * ms);
    TimeoutAction a = f.rec.OnLossDetectionTimeout(f.rec.LossDetectionTimeout());
    EXPECT_EQ(a.Space, kHandshake);
    // Once the handshake is confirmed (its keys dropped), the application data's PTO counts.
    f.rec.DiscardSpace(kHandshake, T0 + 2000 * ms);
    EXPECT_EQ(f.rec.PTOCount(), 0);
    EXPECT_EQ(f.rec.LossDetectionTimeout(), 0);
    f.rec.SetHandshakeConfirmed(T0 + 2000 * ms);
    EXPECT_EQ(f.rec.LossDetectionTimeout(), T0 + 999 * ms + 25 * ms);
  }
  // A client whose Initial was acknowledged, with nothing in flight, keeps a PTO running (the
  // server may be blocked by its amplification limit) and keeps backing off: the anti-deadlock
  // probe goes in an Initial, then in a Handshake packet once it has those keys.
  {
    Fixture f(false);
    f.send(kInitial, 0, T0);
    f.ack(kInitial, {{0, 0}}, T0 + 100 * ms);
    EXPECT_EQ(f.rec.BytesInFlight(), 0);
    EXPECT_EQ(f.rec.LossDetectionTimeout(), T0 + 100 * ms + 300 * ms);
    TimeoutAction a = f.rec.OnLossDetectionTimeout(T0 + 400 * ms);
    EXPECT_EQ(a.What, TimeoutAction::Kind::Probe);
    EXPECT_EQ(a.Space, kInitial);
    EXPECT_EQ(a.Probes, 1);
    f.rec.SetHandshakeKeysAvailable(T0 + 400 * ms);
    EXPECT_EQ(f.rec.LossDetectionTimeout(), T0 + 400 * ms + 600 * ms);
    a = f.rec.OnLossDetectionTimeout(T0 + 1000 * ms);
    EXPECT_EQ(a.Space, kHandshake);
    // An acknowledged Initial probe does not reset the backoff; a Handshake ACK does, and ends
    // the anti-deadlock timer.
    f.send(kInitial, 1, T0 + 1000 * ms);
    f.ack(kInitial, {{1, 1}}, T0 + 1100 * ms);
    EXPECT_EQ(f.rec.PTOCount(), 2);
    f.send(kHandshake, 0, T0 + 1100 * ms);
    f.ack(kHandshake, {{0, 0}}, T0 + 1200 * ms);
    EXPECT_EQ(f.rec.PTOCount(), 0);
    EXPECT_EQ(f.rec.LossDetectionTimeout(), 0);
  }
  // A server at its amplification limit arms no PTO until it may send again.
  {
    Fixture f(true);
    f.send(kInitial, 0, T0);
    f.rec.SetAmplificationBlocked(true, T0);
    EXPECT_EQ(f.rec.LossDetectionTimeout(), 0);
    f.rec.SetAmplificationBlocked(false, T0 + 10 * ms);
    EXPECT_EQ(f.rec.LossDetectionTimeout(), T0 + 999 * ms);
  }
}

TEST(RecoveryTest, DiscardSpace) {
  Fixture f(false);
  f.send(kInitial, 0, T0);
  f.send(kInitial, 1, T0);
  f.send(kHandshake, 0, T0);
  f.ack(kInitial, {{1, 1}}, T0 + 10 * ms);
  f.take();
  f.rec.DiscardSpace(kInitial, T0 + 20 * ms);
  EXPECT_EQ(f.take(), (Lines{"conn discarded 100"}));
  EXPECT_EQ(f.rec.BytesInFlight(), 1000);
  // Packets sent in a discarded space are handed back at once; its ACKs are ignored.
  f.send(kInitial, 2, T0 + 30 * ms);
  EXPECT_EQ(f.take(), (Lines{"conn discarded 102"}));
  EXPECT_EQ(f.ack(kInitial, {{0, 5}}, T0 + 40 * ms), AckStatus::Ok);
  EXPECT_TRUE(f.take().empty());
}

TEST(RecoveryTest, ProbesAndECN) {
  Fixture f;
  f.rec.SetHandshakeConfirmed(T0);
  f.send(kApp, 0, T0);
  f.send(kApp, 1, T0 + ms, {.IsPathProbe = true});
  f.send(kApp, 2, T0 + 2 * ms, {.IsPMTUProbe = true});
  for (PacketNumber pn = 3; pn < 6; ++pn) f.send(kApp, pn, T0 + 3 * ms);
  // The path probe never reaches the controller nor counts in flight.
  EXPECT_EQ(f.take(), (Lines{"sent 0 in-flight 1000", "sent 2 in-flight 2000", "sent 3 in-flight 3000",
                             "sent 4 in-flight 4000", "sent 5 in-flight 5000"}));
  // 0, 1 and 2 lost by number. The PMTU probe's loss is no congestion event but is in the
  // aggregated call; the path probe is in neither. ECN-CE up: one event for the largest.
  AckECNCounts ecn{.ECT0 = 4, .CE = 1};
  f.ack(kApp, {{5, 5}}, T0 + 20 * ms, 0, &ecn);
  EXPECT_EQ(f.take(), (Lines{"conn acked 105", "exit-slow-start", "loss 5 0 prior 5000", "loss 0 1000 prior 5000",
                             "conn lost 100", "conn lost 101", "conn lost 102", "acked 5 prior 5000",
                             "event prior 5000 acked 5 lost 0 2"}));
  // The same CE count again is no new mark.
  f.ack(kApp, {{4, 5}}, T0 + 21 * ms, 0, &ecn);
  EXPECT_EQ(f.take(), (Lines{"conn acked 104", "acked 4 prior 2000", "event prior 2000 acked 4 lost"}));

  // A path probe as the largest acknowledged gives no RTT sample.
  f.send(kApp, 6, T0 + 500 * ms, {.IsPathProbe = true});
  f.ack(kApp, {{6, 6}}, T0 + 900 * ms);
  EXPECT_EQ(f.rec.RTT().LatestRTT(), 17 * ms);

  // A larger datagram size reaches the controller; a smaller one does not.
  f.take();
  f.rec.SetMaxDatagramSize(1400);
  f.rec.SetMaxDatagramSize(1300);
  EXPECT_EQ(f.take(), (Lines{"mds 1400"}));
}

TEST(RecoveryTest, PersistentCongestionCollapsesTheBuiltinWindow) {
  struct Case {
    const char* name;
    std::vector<AckedRange> ack;
    bool collapses;
  };
  // Packets 1..8 sent 30 ms apart over 210 ms after the first RTT sample, then packet 9, whose
  // ACK 10 ms later leaves an RTT of 10 ms (PTO period 10 + 15 + 25 ms, x 3 = 150 ms).
  const Case cases[] = {
      {"all lost", {{9, 9}}, true},
      {"an acknowledged packet between", {{9, 9}, {5, 5}}, false},
  };
  for (const Case& c : cases) {
    Fixture f(true, false);
    auto& cc = static_cast<NewReno&>(f.rec.Controller());
    f.rec.SetHandshakeConfirmed(T0);
    f.send(kApp, 0, T0);
    f.ack(kApp, {{0, 0}}, T0 + 10 * ms);
    for (PacketNumber pn = 1; pn <= 8; ++pn) f.send(kApp, pn, T0 + 20 * ms + (pn - 1) * 30 * ms);
    f.send(kApp, 9, T0 + 290 * ms);
    f.ack(kApp, c.ack, T0 + 300 * ms);
    // Collapsed: the minimum window, then packet 9's acknowledgement grows it in slow start (the
    // recovery period ends with persistent congestion). Otherwise halved, 9 being in recovery.
    EXPECT_EQ(cc.GetCongestionWindow(), c.collapses ? 2400 + 1000 : 6000) << c.name;
    // A new path starts the built-in controller and the RTT estimate over.
    f.rec.ResetForNewPath(1200);
    EXPECT_EQ(f.rec.Controller().GetCongestionWindow(), 12000);
    EXPECT_FALSE(f.rec.RTT().HasSample());
  }
}

// Random sending, ACK frames and timer expiries against the built-in controller: every packet's
// fate is reported exactly once, bytes in flight always match the packets still outstanding, and
// the window never drops below the minimum.
TEST(RecoveryTest, RandomTrafficKeepsTheBooks) {
  struct Books : RecoveryEvents {
    std::map<uint64_t, SentPacket> outstanding;
    int reported = 0, errors = 0;
    void done(const SentPacket& p) {
      ++reported;
      if (outstanding.erase(p.Handle) != 1) ++errors;
    }
    void OnPacketAcked(PacketSpace, const SentPacket& p) override { done(p); }
    void OnPacketLost(PacketSpace, const SentPacket& p) override { done(p); }
    void OnPacketDiscarded(PacketSpace, const SentPacket& p) override { done(p); }
    ByteCount inFlight() const {
      ByteCount n = 0;
      for (const auto& [h, p] : outstanding) n += p.InFlight && !p.IsPathProbe ? p.Size : 0;
      return n;
    }
  } books;
  Recovery rec(true, 1200, &books);
  rec.SetHandshakeConfirmed(T0);
  std::mt19937_64 rng(7);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  MonoTime now = T0;
  PacketNumber next = 0;
  int expiries[3] = {};
  for (int step = 0; step < 20000; ++step) {
    now += static_cast<Duration>(rng() % (3 * ms));
    if (chance(60)) {
      SentPacket p;
      p.Number = next;
      next += chance(5) ? 2 : 1;  // numbers may skip
      p.TimeSent = now;
      p.Handle = static_cast<uint64_t>(p.Number);
      p.Size = 100 + static_cast<uint32_t>(rng() % 1300);
      p.AckEliciting = chance(80);
      p.InFlight = p.AckEliciting || chance(10);
      p.IsPMTUProbe = p.InFlight && chance(3);
      p.IsPathProbe = chance(2);
      books.outstanding[p.Handle] = p;
      rec.OnPacketSent(kApp, p);
    } else if (chance(80)) {
      // Up to three descending ranges below the largest sent, with gaps.
      std::vector<AckedRange> ranges;
      PacketNumber top = rec.LargestSent(kApp) - static_cast<PacketNumber>(rng() % 4);
      for (int i = 0; i < 3 && top >= 0; ++i) {
        PacketNumber low = std::max<PacketNumber>(0, top - static_cast<PacketNumber>(rng() % 8));
        ranges.push_back({low, top});
        top = low - 2 - static_cast<PacketNumber>(rng() % 5);
      }
      if (ranges.empty()) continue;
      AckFrameInfo ack{ranges.front().Largest, static_cast<Duration>(rng() % (5 * ms)), ranges, nullptr};
      ASSERT_EQ(rec.OnAckReceived(kApp, ack, now + 20 * ms), AckStatus::Ok);
      now += 20 * ms;
    } else if (rec.LossDetectionTimeout() != 0 && rec.LossDetectionTimeout() < now + 10'000 * ms) {
      now = std::max(now, rec.LossDetectionTimeout());
      TimeoutAction a = rec.OnLossDetectionTimeout(now);
      ++expiries[static_cast<int>(a.What)];
    }
    ASSERT_EQ(rec.BytesInFlight(), books.inFlight()) << step;
    ASSERT_GE(rec.Controller().GetCongestionWindow(), 2400) << step;
  }
  rec.DiscardSpace(kApp, now);
  EXPECT_EQ(books.errors, 0);
  EXPECT_TRUE(books.outstanding.empty());
  EXPECT_EQ(rec.BytesInFlight(), 0);
  EXPECT_GT(books.reported, 10000);
  EXPECT_GT(expiries[static_cast<int>(TimeoutAction::Kind::LossDetected)], 0);
  EXPECT_GT(expiries[static_cast<int>(TimeoutAction::Kind::Probe)], 0);
}

}  // namespace
}  // namespace vantorel::quic::recovery_test
