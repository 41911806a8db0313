#pragma once
// Snell's keys: every direction of a stream starts with a random 16-byte salt, and its key is
// Argon2id over the pre-shared key and that salt (3 passes, 8 KiB, 1 lane, 32 bytes), cut to the
// AEAD's key size. Versions 1 to 3 run the Shadowsocks AEAD chunk stream with this maker.

#include <array>
#include <span>
#include <vector>

#include "protocol/shadowsocks/shadowaead/cipher.h"

namespace vantorel::snell {

inline constexpr size_t kSaltSize = 16;

// Argon2id(psk, salt): t = 3, 8 KiB, 1 lane, 32 bytes.
Result<std::array<std::byte, 32>> DeriveKey(std::span<const std::byte> psk, std::span<const std::byte> salt);

// The chunk-stream maker of a version: 1 ChaCha20-Poly1305 (32-byte key), 2 and 3 AES-128-GCM.
shadowsocks::shadowaead::CipherPtr NewCipher(std::vector<std::byte> psk, int version);

}  // namespace vantorel::snell
