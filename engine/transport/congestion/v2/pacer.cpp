#include "transport/congestion/v2/pacer.h"

#include <algorithm>

#include "transport/congestion/v2/bandwidth_sampler.h"

namespace vantorel::congestion::v2 {

namespace {

constexpr uint64_t kBurstNanos = 4'000'000;
constexpr ByteCount kMaxBudget = congestion::kMaxByteCount;  // where sums saturate
constexpr quic::Duration kMinPacingDelay = 1'000'000;

ByteCount saturated(uint64_t bytes) { return static_cast<ByteCount>(std::min<uint64_t>(bytes, kMaxBudget)); }

}  // namespace

ByteCount Pacer::MaxBurstSize(uint64_t bandwidth) const {
  return std::max(saturated(MulDiv(bandwidth, kBurstNanos, kNanosPerSecond)), 10 * maxDatagramSize_);
}

ByteCount Pacer::Budget(MonoTime now, uint64_t bandwidth) const {
  const ByteCount burst = MaxBurstSize(bandwidth);
  if (lastSentTime_ == 0) return burst;
  const quic::Duration elapsed = std::max<quic::Duration>(0, now - lastSentTime_);
  const ByteCount refill = saturated(MulDiv(bandwidth, static_cast<uint64_t>(elapsed), kNanosPerSecond));
  // A sum past 2^62 - 1 counts as 2^62 - 1.
  const ByteCount sum = refill > kMaxBudget - budgetAtLastSent_ ? kMaxBudget : budgetAtLastSent_ + refill;
  return std::min(burst, sum);
}

void Pacer::SentPacket(MonoTime sentTime, ByteCount size, uint64_t bandwidth) {
  // A datagram larger than the budget empties it and leaves no debt.
  budgetAtLastSent_ = std::max<ByteCount>(0, Budget(sentTime, bandwidth) - size);
  lastSentTime_ = sentTime;
}

MonoTime Pacer::TimeUntilSend(uint64_t bandwidth) const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return 0;
  const uint64_t missing = static_cast<uint64_t>(maxDatagramSize_ - budgetAtLastSent_);
  const uint64_t bw = std::max<uint64_t>(bandwidth, 1);
  const unsigned __int128 wait = (static_cast<unsigned __int128>(missing) * kNanosPerSecond + bw - 1) / bw;
  const quic::Duration delay =
      wait > static_cast<unsigned __int128>(kMaxBudget) ? kMaxBudget : static_cast<quic::Duration>(wait);
  return lastSentTime_ + std::max(kMinPacingDelay, delay);
}

}  // namespace vantorel::congestion::v2
