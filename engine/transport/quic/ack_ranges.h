#pragma once
// The packet numbers received in one packet-number space, kept as the ranges of the next ACK
// frame: a bounded number of ranges (the oldest dropped first), the largest packet number with its
// receive time (for the ACK Delay field) and duplicate detection. Storage is reserved once; adding
// a packet never allocates.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transport/quic/congestion.h"
#include "transport/quic/frame.h"

namespace vantorel::quic {

class AckRanges {
 public:
  explicit AckRanges(size_t maxRanges = 32);

  // Records a received packet number. False for a duplicate: already recorded, or below the floor
  // (numbers forgotten when old ranges were dropped or acknowledged are treated as seen).
  bool Add(uint64_t pn, MonoTime now);
  // True when pn was recorded or lies below the floor.
  bool IsDuplicate(uint64_t pn) const;

  bool Empty() const { return ranges_.empty(); }
  // The largest packet number received (kNoPacketNumber when none) and when it arrived.
  uint64_t Largest() const { return largest_; }
  MonoTime LargestTime() const { return largestTime_; }
  // The ranges, largest first, for WriteAck.
  std::span<const AckRange> Ranges() const { return ranges_; }

  // Forgets every number below pn (our ACK carrying them was acknowledged); they become duplicates.
  void DropBelow(uint64_t pn);
  // The lowest packet number not yet known to be a duplicate.
  uint64_t Floor() const { return floor_; }

 private:
  std::vector<AckRange> ranges_;  // largest first, disjoint, not adjacent
  size_t maxRanges_;
  uint64_t largest_ = kNoPacketNumber;
  MonoTime largestTime_ = 0;
  uint64_t floor_ = 0;
};

}  // namespace vantorel::quic
