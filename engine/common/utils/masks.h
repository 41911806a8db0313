#pragma once
// Small pieces the datagram obfuscators share: random salts drawn from a per-thread pool, and a
// 32-byte mask combined with a packet.

#include <cstddef>
#include <span>

namespace vantorel::utils {

// Fills out with bytes of the process's cryptographic generator, taken from a pool of this thread
// refilled 4 KiB at a time: a salt or padding per datagram costs no system call. False when the
// generator fails (out is then not to be used).
bool FillRandom(std::span<std::byte> out);

// out[i] = in[i] ^ mask[i mod 32] for i < n. out may equal in, lie apart from it or lie before it
// (a packet moved over its salt while it is unmasked): each 64-byte block is read whole before it
// is written.
void XorMask32(std::span<const std::byte, 32> mask, const std::byte* in, std::byte* out, size_t n);

}  // namespace vantorel::utils
