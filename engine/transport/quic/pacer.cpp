#include "transport/quic/pacer.h"

#include <algorithm>

namespace vantorel::quic {

namespace {

// Bytes the pacer may send over `elapsed` at 1.25 x cwnd per srtt.
ByteCount paceRefill(Duration elapsed, ByteCount cwnd, Duration srtt) {
  if (elapsed <= 0) return 0;
  __int128 bytes = static_cast<__int128>(elapsed) * cwnd * 5 / (static_cast<__int128>(srtt) * 4);
  return bytes > INT64_MAX ? INT64_MAX : static_cast<ByteCount>(bytes);
}

}  // namespace

Pacer::Pacer(ByteCount maxDatagramSize) : maxDatagramSize_(maxDatagramSize), budget_(MaxBurst()) {}

ByteCount Pacer::Budget(MonoTime now, ByteCount cwnd, Duration srtt) const {
  if (srtt <= 0 || cwnd <= 0 || lastSent_ == 0) return MaxBurst();
  ByteCount more = paceRefill(now - lastSent_, cwnd, srtt);
  return budget_ >= MaxBurst() - more ? MaxBurst() : budget_ + more;
}

void Pacer::OnPacketSent(MonoTime now, ByteCount bytes, ByteCount cwnd, Duration srtt) {
  budget_ = std::max<ByteCount>(0, Budget(now, cwnd, srtt) - bytes);
  lastSent_ = now;
}

MonoTime Pacer::TimeUntilSend(ByteCount cwnd, Duration srtt) const {
  if (srtt <= 0 || cwnd <= 0 || lastSent_ == 0 || budget_ >= maxDatagramSize_) return 0;
  // The wait for the missing bytes, rounded up so that the budget is there when it ends.
  __int128 missing = maxDatagramSize_ - budget_;
  __int128 wait = (missing * srtt * 4 + static_cast<__int128>(cwnd) * 5 - 1) / (static_cast<__int128>(cwnd) * 5);
  return lastSent_ + static_cast<Duration>(std::min<__int128>(wait, srtt));
}

void Pacer::SetMaxDatagramSize(ByteCount size) {
  if (size <= maxDatagramSize_) return;
  maxDatagramSize_ = size;
}

}  // namespace vantorel::quic
