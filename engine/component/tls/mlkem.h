#pragma once
// ML-KEM-768, the module-lattice key encapsulation of FIPS 203, for the X25519MLKEM768 key share.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vantorel::tls {

inline constexpr size_t kMLKEM768EncapsKeySize = 1184;
inline constexpr size_t kMLKEM768DecapsKeySize = 2400;
inline constexpr size_t kMLKEM768CiphertextSize = 1088;

struct MLKEMKeyPair {
  std::array<uint8_t, kMLKEM768EncapsKeySize> ek;
  std::array<uint8_t, kMLKEM768DecapsKeySize> dk;
};

// Key generation from the two 32-byte seeds d and z (the deterministic form, for vectors).
MLKEMKeyPair MLKEM768KeyGen(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z);
// Key generation from fresh randomness.
MLKEMKeyPair MLKEM768Generate();
// Encapsulation with the 32-byte message m (deterministic form); false when ek has the wrong size or
// fails the modulus check.
bool MLKEM768Encapsulate(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m,
                         std::array<uint8_t, kMLKEM768CiphertextSize>& ct, std::array<uint8_t, 32>& ss);
// Encapsulation with fresh randomness.
bool MLKEM768EncapsulateRandom(std::span<const uint8_t> ek, std::array<uint8_t, kMLKEM768CiphertextSize>& ct,
                               std::array<uint8_t, 32>& ss);
// Decapsulation; a forged ciphertext yields the implicit-rejection secret, not an error. False only
// for inputs of the wrong size.
bool MLKEM768Decapsulate(std::span<const uint8_t> dk, std::span<const uint8_t> ct, std::array<uint8_t, 32>& ss);

}  // namespace vantorel::tls
