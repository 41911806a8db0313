#pragma once
// Records indexed by packet number: entry k of the ring holds packet first + k, so a look-up is an
// offset from the first packet. Numbers are stored in increasing order; gaps are absent entries.
// Records leave only from the front (RemoveUpTo).

#include <cstdint>

#include "transport/congestion/v2/ringbuffer.h"
#include "transport/quic/congestion.h"

namespace vantorel::congestion::v2 {

template <typename T>
class PacketNumberIndexedQueue {
 public:
  explicit PacketNumberIndexedQueue(size_t capacity) : entries_(capacity) {}

  // Stores `record` for `number`; false (nothing stored) for -1 or a number not above every
  // number the queue covers.
  bool Emplace(quic::PacketNumber number, const T& record) {
    if (number == quic::kInvalidPacketNumber) return false;
    if (numberOfPresentEntries_ == 0) {
      clear();
      entries_.PushBack({true, record});
      firstPacket_ = number;
      numberOfPresentEntries_ = 1;
      return true;
    }
    if (number <= LastPacket()) return false;
    for (quic::PacketNumber n = LastPacket() + 1; n < number; ++n) entries_.PushBack({});
    entries_.PushBack({true, record});
    ++numberOfPresentEntries_;
    return true;
  }

  // The record of `number`, or null.
  T* Get(quic::PacketNumber number) {
    if (number == quic::kInvalidPacketNumber || entries_.Empty() || number < firstPacket_) return nullptr;
    const uint64_t offset = static_cast<uint64_t>(number - firstPacket_);
    if (offset >= entries_.Len()) return nullptr;
    Entry& e = entries_.At(offset);
    return e.present ? &e.record : nullptr;
  }

  // Forgets every packet below `number`, then any absent entries left at the front.
  void RemoveUpTo(quic::PacketNumber number) {
    while (!entries_.Empty() && firstPacket_ != quic::kInvalidPacketNumber && firstPacket_ < number) {
      popFront();
    }
    while (!entries_.Empty() && !entries_.Front().present) popFront();
    if (entries_.Empty()) firstPacket_ = quic::kInvalidPacketNumber;
  }

  size_t NumberOfPresentEntries() const { return numberOfPresentEntries_; }
  size_t EntrySlotsUsed() const { return entries_.Len(); }
  quic::PacketNumber FirstPacket() const { return firstPacket_; }
  // The last number the queue covers; -1 when empty.
  quic::PacketNumber LastPacket() const {
    if (entries_.Empty()) return quic::kInvalidPacketNumber;
    return firstPacket_ + static_cast<quic::PacketNumber>(entries_.Len()) - 1;
  }

 private:
  struct Entry {
    bool present = false;
    T record{};
  };

  void popFront() {
    if (entries_.Front().present) --numberOfPresentEntries_;
    entries_.PopFront();
    ++firstPacket_;
  }
  void clear() {
    while (!entries_.Empty()) entries_.PopFront();
    firstPacket_ = quic::kInvalidPacketNumber;
  }

  RingBuffer<Entry> entries_;
  size_t numberOfPresentEntries_ = 0;
  quic::PacketNumber firstPacket_ = quic::kInvalidPacketNumber;
};

}  // namespace vantorel::congestion::v2
