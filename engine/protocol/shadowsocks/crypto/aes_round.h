#pragma once
// One AES encryption round (SubBytes, ShiftRows, MixColumns, then the round key XORed in: what
// the AESENC instruction does) for the AEADs built on AES rounds. The portable form computes the
// S-box arithmetically, with no table lookups, so its timing does not depend on the data; the
// callers use the CPU's AES instructions instead where HasAesInstructions says they exist.

#include <cstdint>

namespace vantorel::shadowsocks::crypto {

// state = round(state) ^ roundKey; 16-byte blocks in AES byte order (column by column).
void AesRound(uint8_t state[16], const uint8_t roundKey[16]);

// The CPU has the AES round instructions the AEADs' fast paths use (x86-64 AES-NI with SSSE3).
bool HasAesInstructions();
// Tests turn the instructions off to check the portable path on the same machine.
void AllowAesInstructions(bool allowed);

}  // namespace vantorel::shadowsocks::crypto
