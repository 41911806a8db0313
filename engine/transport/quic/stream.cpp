/*
 * Keeps stream bytes by absolute offset, for sending and for reassembly. Both buffers hold their
 * bytes in a ByteStore, which does not know which of them are valid; RangeSets record what is
 * lost, acknowledged or received beyond a gap. To send, Append stores bytes, Next proposes a
 * range, Copy fetches it and Sent marks it taken; OnAcked then frees it or OnLost queues it again.
 * On receipt, Write fills gaps while Read and Skip release the front.
 */
#include "transport/quic/stream.h"

#include <algorithm>
#include <cstring>

#include "common/pool/alloc.h"

namespace vantorel::quic {

// ---- RangeSet ----
// Ranges grow and shrink in place (a node's key moves by extract and re-insert), so the common
// cases, in-order data and acknowledgements, allocate nothing.
void RangeSet::Add(uint64_t start, uint64_t end) {
  if (start >= end) return;
  auto it = m_.upper_bound(start);
  std::map<uint64_t, uint64_t>::iterator cur;
  // Only the range before can hold or touch start. The >= also joins neighbours: [0, 10) plus [10,
  // 20) becomes [0, 20).
  if (it != m_.begin() && std::prev(it)->second >= start) {
    cur = std::prev(it);
    if (cur->second >= end) return;
    cur->second = end;
  } else if (it != m_.end() && it->first <= end) {
    // No range lies between the new key and the old one, so the insert cannot meet a duplicate.
    auto node = m_.extract(it);
    node.key() = start;
    node.mapped() = std::max(node.mapped(), end);
    cur = m_.insert(std::move(node)).position;
  } else {
    m_.emplace(start, end);
    return;
  }
  // Swallow the ranges the grown one now reaches.
  for (auto next = std::next(cur); next != m_.end() && next->first <= cur->second; next = m_.erase(next))
    cur->second = std::max(cur->second, next->second);
}

// Removing [5, 25) from [0, 10) and [20, 30) leaves [0, 5) and [25, 30); removing [3, 6) from [0,
// 10) splits it in two.
void RangeSet::Remove(uint64_t start, uint64_t end) {
  if (start >= end || m_.empty()) return;
  auto it = m_.upper_bound(start);
  if (it != m_.begin()) --it;
  while (it != m_.end() && it->first < end) {
    uint64_t s = it->first, e = it->second;
    if (e <= start) {
      ++it;
      continue;
    }
    if (s < start) {
      // Keep the head; the tail past `end` becomes its own range.
      it->second = start;
      if (e > end) {
        m_.emplace(end, e);
        return;
      }
      ++it;
      continue;
    }
    if (e > end) {
      // Trim the front in place.
      auto node = m_.extract(it);
      node.key() = end;
      m_.insert(std::move(node));
      return;
    }
    it = m_.erase(it);
  }
}

uint64_t RangeSet::ContiguousEnd(uint64_t offset) const {
  auto it = m_.upper_bound(offset);
  if (it == m_.begin()) return offset;
  --it;
  return it->second > offset ? it->second : offset;
}

bool RangeSet::Covers(uint64_t start, uint64_t end) const {
  if (start >= end) return true;
  return ContiguousEnd(start) >= end;
}

// ---- ByteStore ----
void ByteStore::BlockFree::operator()(uint8_t* p) const {
  if (p) (void)pool::Put({reinterpret_cast<std::byte*>(p), kBlock, kBlock});
}

ByteStore::Block ByteStore::newBlock() { return Block(reinterpret_cast<uint8_t*>(pool::Get(kBlock).data)); }

void ByteStore::EnsureEnd(uint64_t end) {
  if (head_ == blocks_.size()) {
    // Empty: start at the block holding the end's predecessor range.
    blocks_.clear();
    head_ = 0;
  }
  // Blocks are added without gaps, so bytes far ahead also take the blocks before them. From block
  // 0, an end of 70000 needs three, as two reach only 65536.
  while ((firstBlock_ + (blocks_.size() - head_)) * kBlock < end) {
    if (!spare_.empty()) {
      blocks_.push_back(std::move(spare_.back()));
      spare_.pop_back();
    } else {
      blocks_.push_back(newBlock());
    }
  }
}

// EnsureEnd must have covered the range, since the block index is not checked. 100 bytes at offset
// 32760 put 8 in one block and 92 in the next.
void ByteStore::Write(uint64_t offset, const uint8_t* p, size_t n) {
  while (n) {
    uint64_t blk = offset / kBlock;
    size_t at = size_t(offset % kBlock);
    size_t k = std::min(n, kBlock - at);
    std::memcpy(blocks_[head_ + size_t(blk - firstBlock_)].get() + at, p, k);
    offset += k;
    p += k;
    n -= k;
  }
}

void ByteStore::Read(uint64_t offset, uint8_t* p, size_t n) const {
  while (n) {
    uint64_t blk = offset / kBlock;
    size_t at = size_t(offset % kBlock);
    size_t k = std::min(n, kBlock - at);
    std::memcpy(p, blocks_[head_ + size_t(blk - firstBlock_)].get() + at, k);
    offset += k;
    p += k;
    n -= k;
  }
}

void ByteStore::DropBelow(uint64_t offset) {
  uint64_t target = offset / kBlock;
  while (head_ < blocks_.size() && firstBlock_ < target) {
    if (spare_.size() < 4) spare_.push_back(std::move(blocks_[head_]));
    blocks_[head_].reset();
    head_++;
    firstBlock_++;
  }
  if (head_ == blocks_.size()) {
    blocks_.clear();
    head_ = 0;
    firstBlock_ = std::max(firstBlock_, target);
  } else if (head_ > 64 && head_ * 2 > blocks_.size()) {
    // Dropped slots stay as null pointers until they are over 64 and over half the vector, which
    // keeps the shifting rare.
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
}

void ByteStore::ReleaseAt(uint64_t offset) {
  blocks_.clear();
  spare_.clear();
  head_ = 0;
  firstBlock_ = std::max(firstBlock_, offset / kBlock);
}

// ---- SendBuffer ----
void SendBuffer::Append(std::span<const uint8_t> data) {
  if (data.empty()) return;
  data_.EnsureEnd(writeEnd_ + data.size());
  data_.Write(writeEnd_, data.data(), data.size());
  writeEnd_ += data.size();
}

// Changes nothing, so repeated calls give the same chunk until Sent records it.
SendBuffer::Chunk SendBuffer::Next(size_t maxLen) const {
  if (maxLen == 0) return {};
  if (!lost_.Empty()) {
    auto [s, e] = lost_.First();
    return {s, size_t(std::min<uint64_t>(e - s, maxLen)), true};
  }
  uint64_t end = WriteEnd();
  if (sendOffset_ < end) return {sendOffset_, size_t(std::min<uint64_t>(end - sendOffset_, maxLen)), false};
  return {sendOffset_, 0, false};
}

void SendBuffer::Sent(const Chunk& c) {
  if (c.retransmit) {
    lost_.Remove(c.offset, c.offset + c.len);
  } else {
    sendOffset_ = std::max(sendOffset_, c.offset + c.len);
  }
}

void SendBuffer::Copy(uint64_t offset, std::span<uint8_t> out) const {
  if (out.empty()) return;
  data_.Read(offset, out.data(), out.size());
}

// With base_ at 0, an acknowledged [100, 200) waits in acked_; once [0, 100) follows, base_ moves
// to 100 and then, in the loop, to 200.
void SendBuffer::OnAcked(uint64_t offset, uint64_t len) {
  uint64_t end = offset + len;
  if (end <= base_) return;
  offset = std::max(offset, base_);
  // An acknowledgement can come after its range was declared lost; without this the range would be
  // sent again.
  lost_.Remove(offset, end);
  if (offset > base_) {
    acked_.Add(offset, end);
    return;
  }
  // In order: the base moves, taking along what was acknowledged beyond it.
  base_ = end;
  while (!acked_.Empty() && acked_.First().first <= base_) {
    auto [s, e] = acked_.First();
    base_ = std::max(base_, e);
    acked_.Remove(s, e);
  }
  if (base_ == WriteEnd())
    data_.ReleaseAt(base_);
  else
    data_.DropBelow(base_);
}

void SendBuffer::OnLost(uint64_t offset, uint64_t len) {
  uint64_t end = std::min(offset + len, sendOffset_);
  offset = std::max(offset, base_);
  if (offset >= end) return;
  lost_.Add(offset, end);
  // What was acknowledged meanwhile (a later copy) is not lost.
  RangeSet copy = acked_;
  while (!copy.Empty()) {
    auto [s, e] = copy.First();
    lost_.Remove(s, e);
    copy.Remove(s, e);
  }
}

// Offsets carry on rather than restart, so late acknowledgements and loss reports for the dropped
// bytes end at the early returns.
void SendBuffer::Clear() {
  base_ = WriteEnd();
  sendOffset_ = base_;
  data_.ReleaseAt(base_);
  lost_.Clear();
  acked_.Clear();
}

void SendBuffer::ResendAll() {
  if (sendOffset_ > base_) OnLost(base_, sendOffset_ - base_);
}

// ---- ReceiveBuffer ----
void ReceiveBuffer::Write(uint64_t offset, std::span<const uint8_t> data) {
  uint64_t end = offset + data.size();
  // Done before the early return, so that an empty write at a higher offset still raises End().
  if (end > end_) end_ = end;
  if (end <= contigEnd_ || data.empty()) return;
  // Blocks below readOffset_ may already be gone, so these bytes must be cut off before the store
  // is indexed.
  if (offset < readOffset_) {
    data = data.subspan(size_t(readOffset_ - offset));
    offset = readOffset_;
  }
  buf_.EnsureEnd(end);
  buf_.Write(offset, data.data(), data.size());
  // Bytes past a gap are stored but not yet readable; the write that closes the gap takes them in
  // below.
  if (offset > contigEnd_) {
    received_.Add(offset, end);
    return;
  }
  contigEnd_ = end;
  while (!received_.Empty() && received_.First().first <= contigEnd_) {
    auto [s, e] = received_.First();
    contigEnd_ = std::max(contigEnd_, e);
    received_.Remove(s, e);
  }
}

size_t ReceiveBuffer::Peek(std::span<uint8_t> out) const {
  size_t n = std::min(out.size(), Readable());
  if (n) buf_.Read(readOffset_, out.data(), n);
  return n;
}

size_t ReceiveBuffer::Read(std::span<uint8_t> out) {
  size_t n = Peek(out);
  Skip(n);
  return n;
}

// n must not exceed Readable(), or readOffset_ passes contigEnd_ and their difference wraps
// around.
void ReceiveBuffer::Skip(size_t n) {
  if (n == 0) return;
  readOffset_ += n;
  // Ranges beyond a gap share these blocks, so everything can go only when received_ is empty too.
  if (readOffset_ == contigEnd_ && received_.Empty())
    buf_.ReleaseAt(readOffset_);
  else
    buf_.DropBelow(readOffset_);
}

void ReceiveBuffer::Clear() {
  // Counts all offsets seen so far as read, so Write ignores late copies of them.
  readOffset_ = std::max(readOffset_, end_);
  contigEnd_ = readOffset_;
  buf_.ReleaseAt(readOffset_);
  received_.Clear();
}

}  // namespace vantorel::quic
