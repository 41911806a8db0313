#pragma once
// A shared pool of growable byte buffers for building protocol headers and small messages.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace vantorel::pool {

// An append-only byte buffer with a read offset.
class ByteBuffer {
 public:
  void Write(std::span<const std::byte> b) { data_.insert(data_.end(), b.begin(), b.end()); }
  void Write(std::string_view s) { Write(std::as_bytes(std::span(s.data(), s.size()))); }
  void WriteByte(std::byte b) { data_.push_back(b); }
  // The unread bytes.
  std::span<const std::byte> Bytes() const { return std::span(data_).subspan(off_); }
  size_t Len() const { return data_.size() - off_; }
  // Consumes up to out.size() bytes; returns the count.
  size_t Read(std::span<std::byte> out);
  // Empties it: length 0, read offset 0.
  void Reset() {
    data_.clear();
    off_ = 0;
  }
  size_t Capacity() const { return data_.capacity(); }

 private:
  std::vector<std::byte> data_;
  size_t off_ = 0;
};

struct PutBufferDeleter {
  void operator()(ByteBuffer* b) const;
};
// A buffer on loan from the pool; it goes back (emptied) when the handle is destroyed.
using ByteBufferPtr = std::unique_ptr<ByteBuffer, PutBufferDeleter>;

// Takes an empty buffer from the pool, or a new one.
ByteBufferPtr GetBuffer();
// Returns a buffer to the pool (the same as destroying the handle).
inline void PutBuffer(ByteBufferPtr b) { b.reset(); }

}  // namespace vantorel::pool
