#pragma once
// A move-only byte buffer with start, end and capacity whose storage comes from the size-class
// pool; headroom in front of start lets protocol layers prepend headers without copying.
// Destroying (or Release) returns the storage to the pool exactly once.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantorel::buf {

// Default relay chunk and the largest datagram the engine reads.
inline constexpr size_t kBufferSize = 32 * 1024;
inline constexpr size_t kUDPBufferSize = 65535;
// The buffer a datagram is read into.
inline constexpr size_t kPacketBufferSize = 16384;

class Buffer {
 public:
  Buffer() = default;
  // A buffer of exactly `capacity` bytes with storage from the pool, start = end = 0. Capacity 0
  // gives an empty buffer without storage.
  static Buffer New(size_t capacity = kBufferSize);
  // As New, with start = end = headroom.
  static Buffer WithHeadroom(size_t headroom, size_t capacity);
  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Release(); }

  bool IsNull() const { return data_ == nullptr; }
  std::byte* Raw() { return data_; }
  size_t Start() const { return start_; }
  size_t End() const { return end_; }
  size_t Cap() const { return cap_; }
  size_t Len() const { return end_ - start_; }
  bool Empty() const { return end_ == start_; }
  size_t FreeLen() const { return cap_ - end_; }
  std::span<std::byte> Bytes() { return {data_ + start_, end_ - start_}; }
  std::span<const std::byte> Bytes() const { return {data_ + start_, end_ - start_}; }
  std::span<std::byte> Free() { return {data_ + end_, cap_ - end_}; }

  // Marks n more bytes after end as written (n <= FreeLen).
  void Extend(size_t n) { end_ += n; }
  // Consumes n bytes from the front (n <= Len).
  void Advance(size_t n) { start_ += n; }
  // Keeps the first n bytes of the content.
  void Truncate(size_t n) { end_ = start_ + n; }
  // Grows the content n bytes to the front into the headroom (n <= Start) and returns them.
  std::span<std::byte> ExtendHeader(size_t n) {
    start_ -= n;
    return {data_ + start_, n};
  }
  void Reset() { start_ = end_ = 0; }
  void Resize(size_t start, size_t end) {
    start_ = start;
    end_ = end;
  }
  // Appends as much of b as fits; returns the count written.
  size_t Write(std::span<const std::byte> b);
  void Release();

 private:
  std::byte* data_ = nullptr;
  size_t start_ = 0, end_ = 0, cap_ = 0;
  size_t storeCap_ = 0;  // capacity of the pooled storage, which Release hands back
};

// A buffer of the given size (the pass-through name protocol code uses).
inline Buffer NewSize(size_t size) { return Buffer::New(size); }
// An empty packet buffer of 16384 bytes.
inline Buffer NewPacket() { return Buffer::New(kPacketBufferSize); }
// Releases every buffer of the list.
void ReleaseMulti(std::vector<Buffer>& bs);

}  // namespace vantorel::buf
