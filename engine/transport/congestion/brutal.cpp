/*
 * Sends at a fixed target rate, raised to make up for measured loss. OnCongestionEventEx turns
 * recent acknowledgement and loss counts into ackRate_, which divides both the pacing rate and the
 * window. The pacer fetches that rate through a callback, so a new ackRate_ affects its next
 * budget or wait without any notification. Each OnPacketSent must reach the pacer, since the
 * bucket is settled only there.
 */
#include "transport/congestion/brutal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "transport/congestion/arith.h"

namespace vantorel::congestion::brutal {

namespace {
constexpr quic::Duration kMinPacingDelay = 1'000'000;  // 1 ms
constexpr uint64_t kMaxBurstDelay = 2'000'000;         // 2 ms of sending
constexpr quic::ByteCount kMinBurstPackets = 10;
constexpr quic::ByteCount kWindowWithoutRTT = 10240;
// Has to equal the length of pktInfoSlots_, because the slot index is taken modulo this value.
constexpr int64_t kSlots = 5;
constexpr uint64_t kMinSampleCount = 50;
constexpr double kMinAckRate = 0.8;
constexpr double kWindowGain = 1.5;
constexpr double kMaxDelayNs = 3600.0 * 1'000'000'000;  // a rate near 0 waits an hour, not forever

using congestion::MulDiv;
using congestion::TruncateBytes;
}  // namespace

Pacer::Pacer(BandwidthFn bandwidth) : bandwidth_(std::move(bandwidth)) {}

quic::ByteCount Pacer::MaxBurstSize() const {
  const quic::ByteCount floor = kMinBurstPackets * maxDatagramSize_;
  const quic::ByteCount bw = std::max<quic::ByteCount>(bandwidth_(), 0);
  uint64_t burst = MulDiv(uint64_t(bw), kMaxBurstDelay, 1'000'000'000);
  return burst > uint64_t(floor) ? quic::ByteCount(std::min<uint64_t>(burst, uint64_t(congestion::kMaxByteCount)))
                                 : floor;
}

quic::ByteCount Pacer::Budget(quic::MonoTime now) const {
  const quic::ByteCount burst = MaxBurstSize();
  if (lastSentTime_ == 0) return burst;
  const quic::Duration elapsed = now - lastSentTime_;
  const quic::ByteCount bw = std::max<quic::ByteCount>(bandwidth_(), 0);
  // Computed wide: after a long pause at a high rate the refill exceeds 64 bits; it then simply
  // fills the bucket.
  uint64_t refill = elapsed > 0 ? MulDiv(uint64_t(bw), uint64_t(elapsed), 1'000'000'000) : 0;
  uint64_t budget = uint64_t(std::max<quic::ByteCount>(budgetAtLastSent_, 0));
  // The first test guarantees budget < burst, so the subtraction cannot wrap; comparing refill
  // with the remaining room also avoids overflowing budget + refill.
  if (budget >= uint64_t(burst) || refill >= uint64_t(burst) - budget) return burst;
  return quic::ByteCount(budget + refill);
}

void Pacer::SentPacket(quic::MonoTime sendTime, quic::ByteCount size) {
  const quic::ByteCount b = Budget(sendTime);
  // Overspending leaves an empty bucket, not a debt that later refills must repay.
  budgetAtLastSent_ = b < size ? 0 : b - size;
  lastSentTime_ = sendTime;
}

quic::MonoTime Pacer::TimeUntilSend() const {
  // Works from the budget left at the last send and ignores refill since then, so the returned
  // time may already be past.
  if (budgetAtLastSent_ >= maxDatagramSize_) return 0;
  const double missing = double(maxDatagramSize_ - budgetAtLastSent_);
  const double bw = double(std::max<quic::ByteCount>(bandwidth_(), 0));
  // Rounded up so the wait covers the whole shortfall: 1,252 bytes at 700,000 B/s take 1,788,571.4
  // ns, giving 1,788,572.
  const double delay = bw > 0 ? std::ceil(missing * 1e9 / bw) : kMaxDelayNs;
  // The range is checked before the cast because converting an out-of-range double to an integer
  // is undefined.
  const quic::Duration d =
      std::isfinite(delay) && delay < kMaxDelayNs ? quic::Duration(delay) : quic::Duration(kMaxDelayNs);
  // Waits under 1 ms are stretched to 1 ms; the bucket holds at least 2 ms of sending, so the rate
  // is kept.
  return lastSentTime_ + std::max(kMinPacingDelay, d);
}

// The callback is only stored here. It must not run yet, as ackRate_ is declared after pacer_ and
// is still uninitialised.
BrutalSender::BrutalSender(uint64_t bps)
    : bps_(int64_t(std::min<uint64_t>(bps, uint64_t(congestion::kMaxByteCount)))),
      pacer_([this] { return PacingRate(); }) {}

quic::ByteCount BrutalSender::PacingRate() const { return TruncateBytes(double(bps_) / ackRate_); }

quic::ByteCount BrutalSender::GetCongestionWindow() {
  quic::Duration rtt = 0;
  if (rttStats_) rtt = std::max(rttStats_->LatestRTT(), rttStats_->SmoothedRTT());
  if (rtt <= 0) return kWindowWithoutRTT;
  const double seconds = double(rtt / 1'000'000'000) + double(rtt % 1'000'000'000) / 1e9;
  return TruncateBytes(double(bps_) * seconds * kWindowGain / ackRate_);
}

// Strict comparison: one byte below the window still admits a whole packet, so the flight can end
// slightly above it.
bool BrutalSender::CanSend(quic::ByteCount bytesInFlight) { return bytesInFlight < GetCongestionWindow(); }

bool BrutalSender::HasPacingBudget(quic::MonoTime now) { return pacer_.Budget(now) >= maxDatagramSize_; }

quic::MonoTime BrutalSender::TimeUntilSend(quic::ByteCount) { return pacer_.TimeUntilSend(); }

void BrutalSender::OnPacketSent(quic::MonoTime sentTime, quic::ByteCount, quic::PacketNumber, quic::ByteCount bytes,
                                bool) {
  pacer_.SentPacket(sentTime, bytes);
}

// Both copies must change together: the sender's decides HasPacingBudget, the pacer's sets the
// burst floor and the wait.
void BrutalSender::SetMaxDatagramSize(quic::ByteCount size) {
  maxDatagramSize_ = size;
  pacer_.SetMaxDatagramSize(size);
}

void BrutalSender::OnCongestionEventEx(quic::ByteCount, quic::MonoTime eventTime,
                                       std::span<const quic::AckedPacketInfo> acked,
                                       std::span<const quic::LostPacketInfo> lost) {
  const int64_t t = eventTime / 1'000'000'000;
  // The second modulo keeps the index in 0 to 4 for negative times too, where % alone would yield
  // a negative result.
  auto& slot = pktInfoSlots_[size_t(((t % kSlots) + kSlots) % kSlots)];
  if (slot.Timestamp == t) {
    slot.AckCount += acked.size();
    slot.LossCount += lost.size();
  } else {
    slot = pktInfo{t, acked.size(), lost.size()};
  }
  uint64_t ackCount = 0, lossCount = 0;
  for (const auto& s : pktInfoSlots_) {
    // Catches slots that no later event overwrote: at second 16, the slot of second 10 is skipped.
    // Second 11 would pass, but it shares its slot with 16 and has just been replaced, so 12 to 16
    // count.
    if (s.Timestamp < t - kSlots) continue;
    ackCount += s.AckCount;
    lossCount += s.LossCount;
  }
  if (ackCount + lossCount < kMinSampleCount) {
    ackRate_ = 1.0;
    return;
  }
  // At least 50 samples are present here, so the divisor is never zero. The floor limits
  // compensation to 1.25 times the target: 10 acknowledged and 40 lost give 0.2, raised to 0.8.
  ackRate_ = std::max(kMinAckRate, double(ackCount) / double(ackCount + lossCount));
}

}  // namespace vantorel::congestion::brutal
