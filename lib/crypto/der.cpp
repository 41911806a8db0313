#include "crypto/der.h"

#include "runtime/errors.h"

namespace vantorel::app::crypto::der {

Object readObject(std::span<const std::uint8_t> input, std::size_t* size, int depth) {
  if (depth > kMaxDepth) throw FormatError("DER: nested too deeply");
  if (input.size() < 2) throw FormatError("DER: truncated object header");
  Object o;
  o.tag = input[0];
  o.depth = depth;
  // High-tag-number form (low five bits all set) never occurs in the structures read here.
  if ((o.tag & 0x1f) == 0x1f) throw FormatError("DER: multi-byte tags are not supported");
  std::size_t pos = 1;
  std::size_t length = input[pos++];
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0) throw FormatError("DER: indefinite length");
    if (count > 4) throw FormatError("DER: length too large");
    if (input.size() - pos < count) throw FormatError("DER: truncated length");
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | input[pos++];
    if (length < 0x80) throw FormatError("DER: length not in its shortest form");
  }
  if (input.size() - pos < length) throw FormatError("DER: content runs past the end");
  o.content = input.subspan(pos, length);
  if (size) *size = pos + length;
  return o;
}

std::vector<Object> elements(const Object& constructed) {
  if (!constructed.constructed()) throw FormatError("DER: not a constructed object");
  if (constructed.depth >= kMaxDepth) throw FormatError("DER: nested too deeply");
  std::vector<Object> out;
  auto rest = constructed.content;
  while (!rest.empty()) {
    std::size_t n = 0;
    out.push_back(readObject(rest, &n, constructed.depth + 1));
    rest = rest.subspan(n);
  }
  return out;
}

QByteArray unsignedInteger(const Object& integer) {
  if (integer.tag != kInteger) throw FormatError("DER: not an INTEGER");
  auto c = integer.content;
  if (c.empty()) throw FormatError("DER: empty INTEGER");
  if (c[0] & 0x80) throw FormatError("DER: negative INTEGER");
  while (!c.empty() && c[0] == 0) c = c.subspan(1);
  return QByteArray(reinterpret_cast<const char*>(c.data()), static_cast<qsizetype>(c.size()));
}

std::span<const std::uint8_t> bitStringBytes(const Object& bitString) {
  if (bitString.tag != kBitString) throw FormatError("DER: not a BIT STRING");
  if (bitString.content.empty()) throw FormatError("DER: empty BIT STRING");
  if (bitString.content[0] != 0) throw FormatError("DER: BIT STRING of partial bytes");
  return bitString.content.subspan(1);
}

}  // namespace vantorel::app::crypto::der
