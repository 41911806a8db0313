#pragma once
// Rate and window arithmetic shared by the congestion controllers: products of a bandwidth and a
// duration can exceed 64 bits (an infinite bandwidth times any time), so they are computed wide
// and saturate instead of wrapping.

#include <cstdint>
#include <limits>

#include "transport/quic/congestion.h"

namespace vantorel::congestion {

// 2^62 - 1: "no threshold" for windows, and where saturated byte counts stop.
inline constexpr quic::ByteCount kMaxByteCount = (int64_t{1} << 62) - 1;

// a x b / c in 128 bits, saturated at the largest uint64_t (c must not be 0).
inline uint64_t MulDiv(uint64_t a, uint64_t b, uint64_t c) {
  unsigned __int128 r = (unsigned __int128)a * b / c;
  return r > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(r);
}

// The bytes `bandwidth` (bits per second) carries in `d` nanoseconds, at most 2^62 - 1.
inline quic::ByteCount BytesIn(quic::Bandwidth bandwidth, quic::Duration d) {
  if (d <= 0) return 0;
  uint64_t bytes = MulDiv(bandwidth, uint64_t(d), 8'000'000'000);
  return bytes > uint64_t(kMaxByteCount) ? kMaxByteCount : quic::ByteCount(bytes);
}

// bytes x 10^9 / d x 8: the rate of `bytes` over `d` nanoseconds in bits per second, saturated.
inline quic::Bandwidth RateOf(quic::ByteCount bytes, quic::Duration d) {
  if (bytes <= 0) return 0;
  uint64_t perSecond = MulDiv(uint64_t(bytes), 1'000'000'000, uint64_t(d));
  return perSecond > quic::kInfiniteBandwidth / 8 ? quic::kInfiniteBandwidth : perSecond * 8;
}

// A byte count from a double, truncated and kept within [0, 2^62 - 1].
inline quic::ByteCount TruncateBytes(double v) {
  if (!(v > 0)) return 0;
  if (v >= double(kMaxByteCount)) return kMaxByteCount;
  return quic::ByteCount(v);
}

}  // namespace vantorel::congestion
