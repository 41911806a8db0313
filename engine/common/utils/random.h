#pragma once
// Random bytes for values that go out in the clear or only need to be unique (identifiers,
// connection IDs, hello randoms, nonces, salts): served from a block of the system's cryptographic
// random source that each thread draws for itself, since a call into the source costs more than
// the few bytes such a value takes. Keys are drawn from the source directly.

#include <cstddef>
#include <cstdint>

namespace vantorel::utils {

// n bytes; at most a few dozen come from the thread's block, more straight from the source.
// Throws std::runtime_error when the source is unavailable.
void PooledRandomBytes(uint8_t* p, size_t n);

}  // namespace vantorel::utils
