#pragma once
// QUIC variable-length integers (62 bits in 1, 2, 4 or 8 bytes, the two top bits of the first byte
// giving the length) and a bounds-checked reader over a packet's bytes. Every read fails instead of
// passing the end; nothing here allocates.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vantorel::quic {

inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// The encoded size of v (1, 2, 4 or 8); 0 when v is above kMaxVarint.
constexpr size_t VarintSize(uint64_t v) {
  if (v < (uint64_t{1} << 6)) return 1;
  if (v < (uint64_t{1} << 14)) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  if (v <= kMaxVarint) return 8;
  return 0;
}

// The encoded size announced by a first byte.
constexpr size_t VarintSizeFromFirstByte(uint8_t b) { return size_t{1} << (b >> 6); }

// Writes v in exactly `size` bytes (1, 2, 4 or 8, at least VarintSize(v)) at p.
inline void PutVarintSized(uint8_t* p, uint64_t v, size_t size) {
  switch (size) {
    case 1: p[0] = uint8_t(v); return;
    case 2:
      p[0] = uint8_t(0x40 | (v >> 8));
      p[1] = uint8_t(v);
      return;
    case 4:
      p[0] = uint8_t(0x80 | (v >> 24));
      p[1] = uint8_t(v >> 16);
      p[2] = uint8_t(v >> 8);
      p[3] = uint8_t(v);
      return;
    default:
      p[0] = uint8_t(0xc0 | (v >> 56));
      for (int i = 1; i < 8; ++i) p[i] = uint8_t(v >> (8 * (7 - i)));
      return;
  }
}

// Writes v in its shortest form at p, which has room for VarintSize(v) bytes; returns that size.
inline size_t PutVarint(uint8_t* p, uint64_t v) {
  size_t n = VarintSize(v);
  PutVarintSized(p, v, n);
  return n;
}

// A cursor over input bytes. A failed read leaves the cursor where it was.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> data) : p_(data.data()), end_(data.data() + data.size()) {}

  size_t Left() const { return size_t(end_ - p_); }
  bool Empty() const { return p_ == end_; }
  const uint8_t* Pos() const { return p_; }
  std::span<const uint8_t> Rest() const { return {p_, Left()}; }

  bool Byte(uint8_t& v) {
    if (p_ == end_) return false;
    v = *p_++;
    return true;
  }
  bool U16(uint16_t& v) {
    if (Left() < 2) return false;
    v = uint16_t(p_[0] << 8 | p_[1]);
    p_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (Left() < 4) return false;
    v = uint32_t(p_[0]) << 24 | uint32_t(p_[1]) << 16 | uint32_t(p_[2]) << 8 | p_[3];
    p_ += 4;
    return true;
  }
  // A big-endian unsigned integer of n (1..8) bytes.
  bool UintN(size_t n, uint64_t& v) {
    if (n == 0 || n > 8 || Left() < n) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | p_[i];
    p_ += n;
    return true;
  }
  bool Varint(uint64_t& v) {
    if (p_ == end_) return false;
    size_t n = VarintSizeFromFirstByte(*p_);
    if (Left() < n) return false;
    v = *p_ & 0x3f;
    for (size_t i = 1; i < n; ++i) v = v << 8 | p_[i];
    p_ += n;
    return true;
  }
  // A varint with the number of bytes it took (for the shortest-encoding check of frame types).
  bool VarintWithSize(uint64_t& v, size_t& size) {
    if (p_ == end_) return false;
    size = VarintSizeFromFirstByte(*p_);
    return Varint(v);
  }
  bool Bytes(uint64_t n, std::span<const uint8_t>& out) {
    if (n > Left()) return false;
    out = {p_, size_t(n)};
    p_ += n;
    return true;
  }
  bool Copy(uint8_t* out, size_t n) {
    if (n > Left()) return false;
    if (n) std::memcpy(out, p_, n);
    p_ += n;
    return true;
  }
  bool Skip(uint64_t n) {
    if (n > Left()) return false;
    p_ += n;
    return true;
  }

 private:
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
};

// A cursor over an output buffer. A write that does not fit sets the overflow flag and writes
// nothing; check Ok() once after a sequence of writes.
class Writer {
 public:
  explicit Writer(std::span<uint8_t> out) : begin_(out.data()), p_(out.data()), end_(out.data() + out.size()) {}

  bool Ok() const { return ok_; }
  size_t Len() const { return size_t(p_ - begin_); }
  size_t Left() const { return size_t(end_ - p_); }
  uint8_t* Pos() { return p_; }

  void Byte(uint8_t v) {
    if (reserve(1)) *p_++ = v;
  }
  void U16(uint16_t v) {
    if (!reserve(2)) return;
    p_[0] = uint8_t(v >> 8);
    p_[1] = uint8_t(v);
    p_ += 2;
  }
  void U32(uint32_t v) {
    if (!reserve(4)) return;
    for (int i = 0; i < 4; ++i) p_[i] = uint8_t(v >> (8 * (3 - i)));
    p_ += 4;
  }
  // A big-endian unsigned integer in n (1..8) bytes.
  void UintN(uint64_t v, size_t n) {
    if (!reserve(n)) return;
    for (size_t i = 0; i < n; ++i) p_[i] = uint8_t(v >> (8 * (n - 1 - i)));
    p_ += n;
  }
  void Varint(uint64_t v) {
    size_t n = VarintSize(v);
    if (n == 0) {
      ok_ = false;
      return;
    }
    if (reserve(n)) p_ += PutVarint(p_, v);
  }
  // v in exactly `size` bytes (a fixed-width length field filled in later).
  void VarintSized(uint64_t v, size_t size) {
    if (VarintSize(v) == 0 || VarintSize(v) > size) {
      ok_ = false;
      return;
    }
    if (reserve(size)) {
      PutVarintSized(p_, v, size);
      p_ += size;
    }
  }
  void Bytes(std::span<const uint8_t> b) {
    if (!reserve(b.size())) return;
    if (!b.empty()) std::memcpy(p_, b.data(), b.size());
    p_ += b.size();
  }

 private:
  bool reserve(size_t n) {
    if (!ok_ || size_t(end_ - p_) < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  uint8_t* begin_;
  uint8_t* p_;
  uint8_t* end_;
  bool ok_ = true;
};

}  // namespace vantorel::quic
