#pragma once
// Big-endian readers for the binary bodies of rule sets and lists.

#include <cstddef>
#include <cstdint>
#include <istream>

#include "common/error.h"

namespace vantorel::cidr::binary {

// "unexpected EOF" (the data ends inside a field) or "EOF" (no byte at all where one was due).
const Error& ErrUnexpectedEOF();
const Error& ErrEOF();

// Exactly n bytes; the data ending inside them is ErrUnexpectedEOF, ending before them ErrEOF.
Result<void> ReadFull(std::istream& in, void* dst, size_t n);
Result<uint8_t> ReadByte(std::istream& in);
Result<uint64_t> ReadU64(std::istream& in);
// A signed 64-bit count that must be greater than 0, else "length is invalid".
Result<int64_t> ReadCount(std::istream& in);

}  // namespace vantorel::cidr::binary
