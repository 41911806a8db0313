/*
 * Works out the sending budget on demand, without a timer: SentPacket stores what is left and
 * when, and Budget adds the refill since then. The bandwidth callback is asked anew each time, so
 * a changed estimate applies to the whole time since the last packet.
 */
#include "transport/congestion/pacer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "transport/congestion/arith.h"

namespace vantorel::congestion {

namespace {
constexpr quic::Duration kMinPacingDelay = 1'000'000;  // 1 ms
constexpr uint64_t kMaxBurstDelay = 2'000'000;         // 2 ms of sending
constexpr quic::ByteCount kMinBurstPackets = 10;
constexpr double kMaxDelayNs = 3600.0 * 1'000'000'000;  // a rate near 0 waits an hour, not forever
}  // namespace

// Filled in the body because MaxBurstSize calls bandwidth_, which is declared last and so is
// initialised after budgetAtLastSent_.
Pacer::Pacer(BandwidthFn bandwidth) : bandwidth_(std::move(bandwidth)) { budgetAtLastSent_ = MaxBurstSize(); }

uint64_t Pacer::AdjustedBandwidth() const { return bandwidth_() / 8 * 5 / 4; }

quic::ByteCount Pacer::MaxBurstSize() const {
  const quic::ByteCount floor = kMinBurstPackets * maxDatagramSize_;
  quic::Bandwidth estimate = bandwidth_();
  // Without an estimate there is nothing to spread over two milliseconds.
  if (estimate == quic::kInfiniteBandwidth) return floor;
  uint64_t burst = MulDiv(estimate / 8 * 5 / 4, kMaxBurstDelay, 1'000'000'000);
  return burst > uint64_t(floor) ? quic::ByteCount(std::min<uint64_t>(burst, uint64_t(kMaxByteCount))) : floor;
}

quic::ByteCount Pacer::Budget(quic::MonoTime now) const {
  const quic::ByteCount burst = MaxBurstSize();
  if (lastSentTime_ == 0) return burst;
  const quic::Duration elapsed = now - lastSentTime_;
  uint64_t refill = elapsed > 0 ? MulDiv(AdjustedBandwidth(), uint64_t(elapsed), 1'000'000'000) : 0;
  uint64_t budget = uint64_t(std::max<quic::ByteCount>(budgetAtLastSent_, 0));
  // Comparing the refill with the free room before adding keeps the sum from wrapping after a long
  // idle time; the inner min does the same for the subtraction when the burst size has fallen
  // below the stored budget.
  return refill >= uint64_t(burst) - std::min(budget, uint64_t(burst)) ? burst : quic::ByteCount(budget + refill);
}

void Pacer::SentPacket(quic::MonoTime sendTime, quic::ByteCount size) {
  budgetAtLastSent_ = std::max<quic::ByteCount>(Budget(sendTime) - size, 0);
  lastSentTime_ = sendTime;
}

quic::MonoTime Pacer::TimeUntilSend() const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return 0;
  const double missing = double(maxDatagramSize_ - budgetAtLastSent_);
  const double delay = std::ceil(missing * 1e9 / double(AdjustedBandwidth()));
  // A zero rate makes the delay infinite, and converting that to an integer would be undefined, so
  // it is capped first.
  const quic::Duration d =
      std::isfinite(delay) && delay < kMaxDelayNs ? quic::Duration(delay) : quic::Duration(kMaxDelayNs);
  return lastSentTime_ + std::max(kMinPacingDelay, d);
}

}  // namespace vantorel::congestion
