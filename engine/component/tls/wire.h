#pragma once
// Bounded big-endian readers and writers for TLS structures. A reader never reads past its
// input: every read reports failure instead, and the parse that uses it stops there.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantorel::tls {

using Bytes = std::vector<uint8_t>;

// Holds no copy, so the bytes must outlive the Reader and the spans and sub-readers taken from it.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  size_t Left() const { return b_.size(); }
  bool Empty() const { return b_.empty(); }
  std::span<const uint8_t> Rest() const { return b_; }

  bool U8(uint8_t& v) {
    if (b_.size() < 1) return false;
    v = b_[0];
    b_ = b_.subspan(1);
    return true;
  }
  bool U16(uint16_t& v) {
    if (b_.size() < 2) return false;
    v = uint16_t(b_[0] << 8 | b_[1]);
    b_ = b_.subspan(2);
    return true;
  }
  bool U24(uint32_t& v) {
    if (b_.size() < 3) return false;
    v = uint32_t(b_[0]) << 16 | uint32_t(b_[1]) << 8 | b_[2];
    b_ = b_.subspan(3);
    return true;
  }
  bool U32(uint32_t& v) {
    if (b_.size() < 4) return false;
    v = uint32_t(b_[0]) << 24 | uint32_t(b_[1]) << 16 | uint32_t(b_[2]) << 8 | b_[3];
    b_ = b_.subspan(4);
    return true;
  }
  bool Take(size_t n, std::span<const uint8_t>& out) {
    if (b_.size() < n) return false;
    out = b_.first(n);
    b_ = b_.subspan(n);
    return true;
  }
  // A vector with an 8-, 16- or 24-bit length prefix, as a sub-reader.
  bool Vec8(Reader& out) {
    uint8_t n;
    std::span<const uint8_t> s;
    // When the body is short, the prefix is already consumed and out is left unchanged.
    if (!U8(n) || !Take(n, s)) return false;
    out = Reader(s);
    return true;
  }
  bool Vec16(Reader& out) {
    uint16_t n;
    std::span<const uint8_t> s;
    if (!U16(n) || !Take(n, s)) return false;
    out = Reader(s);
    return true;
  }
  bool Vec24(Reader& out) {
    uint32_t n;
    std::span<const uint8_t> s;
    if (!U24(n) || !Take(n, s)) return false;
    out = Reader(s);
    return true;
  }

 private:
  std::span<const uint8_t> b_;
};

class Writer {
 public:
  // Room for most handshake messages and extensions at once, rather than a vector grown from one
  // byte by doubling.
  Writer() { b_.reserve(256); }
  Bytes& Out() { return b_; }
  size_t Size() const { return b_.size(); }
  void U8(uint8_t v) { b_.push_back(v); }
  void U16(uint16_t v) {
    b_.push_back(uint8_t(v >> 8));
    b_.push_back(uint8_t(v));
  }
  void U32(uint32_t v) {
    U16(uint16_t(v >> 16));
    U16(uint16_t(v));
  }
  void U24(uint32_t v) {
    b_.push_back(uint8_t(v >> 16));
    b_.push_back(uint8_t(v >> 8));
    b_.push_back(uint8_t(v));
  }
  void Raw(std::span<const uint8_t> s) { b_.insert(b_.end(), s.begin(), s.end()); }
  void Raw(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); }
  // Starts a length-prefixed vector of `width` bytes; Close fills the length in.
  size_t Open(int width) {
    size_t at = b_.size();
    b_.resize(b_.size() + size_t(width));
    return at | size_t(width) << 56;
  }
  void Close(size_t mark) {
    size_t at = mark & ((size_t(1) << 56) - 1);
    int width = int(mark >> 56);
    size_t n = b_.size() - at - size_t(width);
    for (int i = width - 1; i >= 0; --i) {
      b_[at + size_t(i)] = uint8_t(n);
      n >>= 8;
    }
  }

 private:
  Bytes b_;
};

}  // namespace vantorel::tls
