#pragma once
// Packet ciphers of the KCP tunnel. Every cipher but "null" and "aes-128-gcm" puts 16 random bytes
// and the CRC-32 of the rest in front of the payload and encrypts the whole packet (CFB with the
// session library's fixed IV, Salsa20, or a key-derived XOR table); "aes-128-gcm" carries its own
// nonce and tag; "null" carries nothing.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.h"
#include "protocol/shadowsocks/kcptun/config.h"

namespace vantorel::kcptun {

inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kCrcSize = 4;
inline constexpr size_t kCryptHeaderSize = kNonceSize + kCrcSize;
// Largest datagram the tunnel sends or reads; the XOR table spans it.
inline constexpr size_t kMtuLimit = 1500;

// One packet cipher, shared by every session of a client or listener (calls are serialised inside).
class PacketCrypt {
 public:
  virtual ~PacketCrypt() = default;
  // Room in front of and after the payload.
  virtual size_t HeaderSize() const = 0;
  virtual size_t TrailerSize() const { return 0; }
  // packet = header room + payload + trailer room: fills header and trailer and encrypts in place.
  virtual void Seal(std::span<uint8_t> packet) = 0;
  // Decrypts a received datagram in place; its payload, or nullopt when it is too short or fails
  // its checksum or tag (the datagram is then to be dropped).
  virtual std::optional<std::span<uint8_t>> Open(std::span<uint8_t> datagram) = 0;
};
using PacketCryptPtr = std::shared_ptr<PacketCrypt>;

// The cipher for c.Crypt keyed from c.Key (FillDefaults first); null for "null". A name outside
// the table rewrites c.Crypt to "aes" (AES-256).
Result<PacketCryptPtr> NewBlock(Config& c);

// The cipher named by crypt over the derived key, without rewriting names (for tests and tools);
// an error for names outside the table.
Result<PacketCryptPtr> NewPacketCrypt(std::string_view crypt, const std::array<uint8_t, 32>& key);

// The XOR cipher's 1500-byte table, derived from the 32-byte key.
std::array<uint8_t, kMtuLimit> XorTable(const std::array<uint8_t, 32>& key);

}  // namespace vantorel::kcptun
