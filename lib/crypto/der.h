#pragma once
// A small strict reader of ASN.1 DER, enough for RSA keys: one tag-length-value at a time, never
// past the end of its input, and nesting bounded so hostile input cannot make it dig forever.
// Failures are FormatErrors whose text starts with "DER: ".
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <QByteArray>

namespace vantorel::app::crypto::der {

enum Tag : std::uint8_t {
  kInteger = 0x02,
  kBitString = 0x03,
  kOctetString = 0x04,
  kNull = 0x05,
  kObjectId = 0x06,
  kSequence = 0x30,
};

// Nesting levels below the outermost object that elements() will open.
inline constexpr int kMaxDepth = 8;

struct Object {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> content;  // a view into the reader's input
  int depth = 0;
  bool constructed() const { return (tag & 0x20) != 0; }
};

// The object at the start of input; *size gets the bytes it spans (header and content).
// Bytes after it are left alone.
Object readObject(std::span<const std::uint8_t> input, std::size_t* size = nullptr, int depth = 0);

// The elements of a constructed object, in order; its content must hold whole objects only.
std::vector<Object> elements(const Object& constructed);

// A non-negative INTEGER as big-endian bytes without leading zeros (empty for zero).
QByteArray unsignedInteger(const Object& integer);

// The bytes of a BIT STRING whose bit count is a whole number of bytes.
std::span<const std::uint8_t> bitStringBytes(const Object& bitString);

inline std::span<const std::uint8_t> bytesOf(const QByteArray& b) {
  return {reinterpret_cast<const std::uint8_t*>(b.constData()), static_cast<std::size_t>(b.size())};
}

}  // namespace vantorel::app::crypto::der
