#include "transport/quic/ack_ranges.h"

#include <algorithm>

namespace vantorel::quic {

AckRanges::AckRanges(size_t maxRanges) : maxRanges_(std::max<size_t>(maxRanges, 1)) {
  // One more than kept: an insertion may briefly hold an extra range before the oldest is dropped.
  ranges_.reserve(maxRanges_ + 1);
}

bool AckRanges::IsDuplicate(uint64_t pn) const {
  if (pn < floor_) return true;
  // Ranges are largest first: find the first whose smallest <= pn.
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), pn,
                             [](const AckRange& r, uint64_t v) { return r.smallest > v; });
  return it != ranges_.end() && pn <= it->largest;
}

bool AckRanges::Add(uint64_t pn, MonoTime now) {
  if (pn > kMaxPacketNumber || IsDuplicate(pn)) return false;
  if (largest_ == kNoPacketNumber || pn > largest_) {
    largest_ = pn;
    largestTime_ = now;
  }
  // The first range (from the largest) whose smallest <= pn, or end.
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), pn,
                             [](const AckRange& r, uint64_t v) { return r.smallest > v; });
  // it (if any) lies below pn; the one before it (if any) lies above.
  bool joinsBelow = it != ranges_.end() && it->largest + 1 == pn;
  bool joinsAbove = it != ranges_.begin() && std::prev(it)->smallest == pn + 1;
  if (joinsBelow && joinsAbove) {
    std::prev(it)->smallest = it->smallest;
    ranges_.erase(it);
  } else if (joinsBelow) {
    it->largest = pn;
  } else if (joinsAbove) {
    std::prev(it)->smallest = pn;
  } else {
    ranges_.insert(it, AckRange{pn, pn});
    if (ranges_.size() > maxRanges_) {
      // Drop the oldest range; what it held and everything below count as seen from now on.
      floor_ = ranges_.back().largest + 1;
      ranges_.pop_back();
    }
  }
  return true;
}

void AckRanges::DropBelow(uint64_t pn) {
  if (pn <= floor_) return;
  floor_ = pn;
  while (!ranges_.empty() && ranges_.back().largest < pn) ranges_.pop_back();
  if (!ranges_.empty() && ranges_.back().smallest < pn) ranges_.back().smallest = pn;
}

}  // namespace vantorel::quic
