#include "transport/quic/stream.h"

#include <algorithm>
#include <cstring>

namespace vantorel::quic {

// ---- RangeSet ----
void RangeSet::Add(uint64_t start, uint64_t end) {
  if (start >= end) return;
  auto it = m_.upper_bound(start);
  if (it != m_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= start) {
      start = prev->first;
      end = std::max(end, prev->second);
      it = m_.erase(prev);
    }
  }
  while (it != m_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = m_.erase(it);
  }
  m_.emplace(start, end);
}

void RangeSet::Remove(uint64_t start, uint64_t end) {
  if (start >= end) return;
  auto it = m_.upper_bound(start);
  if (it != m_.begin()) --it;
  while (it != m_.end() && it->first < end) {
    uint64_t s = it->first, e = it->second;
    if (e <= start) {
      ++it;
      continue;
    }
    it = m_.erase(it);
    if (s < start) m_.emplace(s, start);
    if (e > end) {
      m_.emplace(end, e);
      break;
    }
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

// ---- SendBuffer ----
void SendBuffer::Append(std::span<const uint8_t> data) {
  if (head_ > 0 && head_ >= data_.size() / 2) {
    data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
  data_.insert(data_.end(), data.begin(), data.end());
}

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
  std::memcpy(out.data(), data_.data() + head_ + (offset - base_), out.size());
}

void SendBuffer::OnAcked(uint64_t offset, uint64_t len) {
  uint64_t end = offset + len;
  if (end <= base_) return;
  offset = std::max(offset, base_);
  acked_.Add(offset, end);
  lost_.Remove(offset, end);
  if (!acked_.Empty() && acked_.First().first == base_) {
    uint64_t newBase = acked_.First().second;
    acked_.Remove(base_, newBase);
    head_ += size_t(newBase - base_);
    base_ = newBase;
    if (head_ == data_.size()) {
      data_.clear();
      head_ = 0;
    }
  }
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

void SendBuffer::Clear() {
  base_ = WriteEnd();
  sendOffset_ = base_;
  data_.clear();
  head_ = 0;
  lost_.Clear();
  acked_.Clear();
}

void SendBuffer::ResendAll() {
  if (sendOffset_ > base_) OnLost(base_, sendOffset_ - base_);
}

// ---- ReceiveBuffer ----
void ReceiveBuffer::Write(uint64_t offset, std::span<const uint8_t> data) {
  uint64_t end = offset + data.size();
  if (end > end_) end_ = end;
  if (end <= readOffset_ || data.empty()) return;
  if (offset < readOffset_) {
    data = data.subspan(size_t(readOffset_ - offset));
    offset = readOffset_;
  }
  size_t at = head_ + size_t(offset - readOffset_);
  if (buf_.size() < at + data.size()) {
    if (head_ > 0 && head_ >= buf_.size() / 2) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(head_));
      at -= head_;
      head_ = 0;
    }
    if (buf_.size() < at + data.size()) buf_.resize(at + data.size());
  }
  std::memcpy(buf_.data() + at, data.data(), data.size());
  received_.Add(offset, end);
}

size_t ReceiveBuffer::Peek(std::span<uint8_t> out) const {
  size_t n = std::min(out.size(), Readable());
  if (n) std::memcpy(out.data(), buf_.data() + head_, n);
  return n;
}

size_t ReceiveBuffer::Read(std::span<uint8_t> out) {
  size_t n = Peek(out);
  Skip(n);
  return n;
}

void ReceiveBuffer::Skip(size_t n) {
  if (n == 0) return;
  received_.Remove(readOffset_, readOffset_ + n);
  readOffset_ += n;
  head_ += n;
  if (head_ >= buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ > 64 * 1024 && head_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
}

void ReceiveBuffer::Clear() {
  buf_.clear();
  head_ = 0;
  readOffset_ = std::max(readOffset_, end_);
  received_.Clear();
}

}  // namespace vantorel::quic
