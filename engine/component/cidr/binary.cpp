/*
 * Reads fixed-size fields from a stream, with ReadFull under every reader so that they all tell
 * data that ends before a field from data that ends inside it.
 */
#include "component/cidr/binary.h"

#include "component/cidr/ipcidr_set.h"

namespace vantorel::cidr::binary {

const Error& ErrUnexpectedEOF() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed.
  static const Error& e = *new Error(Error::New("unexpected EOF"));
  return e;
}

const Error& ErrEOF() {
  static const Error& e = *new Error(Error::New("EOF"));
  return e;
}

Result<void> ReadFull(std::istream& in, void* dst, size_t n) {
  if (n == 0) return {};
  in.read(static_cast<char*>(dst), std::streamsize(n));
  auto got = size_t(in.gcount());
  if (got == n) return {};
  return Fail(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
}

Result<uint8_t> ReadByte(std::istream& in) {
  uint8_t b = 0;
  if (auto r = ReadFull(in, &b, 1); !r) return Fail(r.error());
  return b;
}

Result<uint64_t> ReadU64(std::istream& in) {
  uint8_t b[8];
  if (auto r = ReadFull(in, b, 8); !r) return Fail(r.error());
  uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

Result<int64_t> ReadCount(std::istream& in) {
  auto v = ReadU64(in);
  if (!v) return Fail(v.error());
  // A value with the top bit set turns negative here and is refused along with zero.
  auto n = int64_t(*v);
  if (n <= 0) return Fail(ErrInvalidLength());
  return n;
}

}  // namespace vantorel::cidr::binary
