#pragma once
// A flow's receive buffer: bytes in pooled 64 KiB chunks, so that a reader (the relay) can be
// handed a whole chunk instead of a copy of it. Chunks of twice the relay's own buffer halve the
// reads, the outbound's sends and the window updates per byte. Bytes may be written past the
// committed content (out-of-order data) and committed later; storage is added on demand up to the
// bound its user sets.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>

#include "common/buf/buffer.h"

namespace vantorel::netstack::tcpip {

class ChunkQueue {
 public:
  static constexpr size_t kChunk = 64 * 1024;  // the pool's largest class

  // Committed bytes.
  size_t Size() const { return size_; }
  // Bytes that may be written from the front without more storage.
  size_t Cap() const { return chunks_.empty() ? 0 : chunks_.size() * kChunk - head_; }

  // Makes room for n bytes from the front.
  void Reserve(size_t n) {
    while (Cap() < n) chunks_.push_back(buf::Buffer::New(kChunk));
  }
  // Writes src at offset off from the front; off + src.size() <= Cap().
  void WriteAt(size_t off, std::span<const uint8_t> src) {
    size_t pos = head_ + off;
    while (!src.empty()) {
      size_t at = pos % kChunk;
      size_t n = std::min(src.size(), kChunk - at);
      std::memcpy(chunks_[pos / kChunk].Raw() + at, src.data(), n);
      src = src.subspan(n);
      pos += n;
    }
  }
  void Commit(size_t n) { size_ += n; }

  // Copies up to dst.size() bytes from the front and consumes them.
  size_t Read(std::span<uint8_t> dst) {
    size_t n = std::min(dst.size(), size_);
    for (size_t done = 0; done < n;) {
      size_t k = std::min(n - done, kChunk - head_);
      std::memcpy(dst.data() + done, chunks_.front().Raw() + head_, k);
      done += k;
      consume(k);
    }
    return n;
  }

  // The front chunk's committed bytes as a buffer of its own, without a copy, when the chunk can
  // go whole: every byte of it up to its end is committed, or it holds all the content and
  // nothing is written past that (nothingPast: no out-of-order data is held). A null buffer
  // otherwise. The buffer keeps the bytes before its content as headroom.
  buf::Buffer Take(bool nothingPast) {
    if (size_ == 0) return {};
    bool full = head_ + size_ >= kChunk;
    if (!full && !nothingPast) return {};
    size_t n = full ? kChunk - head_ : size_;
    buf::Buffer b = std::move(chunks_.front());
    chunks_.pop_front();
    b.Resize(head_, head_ + n);
    size_ -= n;
    // A chunk that was not full leaves room unused: what follows starts on the next one.
    head_ = 0;
    return b;
  }

  // Frees the storage of an empty queue (nothing written past the content either).
  void Shrink() {
    if (size_ != 0) return;
    chunks_.clear();
    head_ = 0;
  }

 private:
  void consume(size_t n) {
    size_ -= n;
    head_ += n;
    if (head_ == kChunk) {
      // A spent chunk is written again at the back rather than given back and taken anew.
      chunks_.push_back(std::move(chunks_.front()));
      chunks_.pop_front();
      head_ = 0;
    }
  }

  std::deque<buf::Buffer> chunks_;
  size_t head_ = 0, size_ = 0;
};

}  // namespace vantorel::netstack::tcpip
