#pragma once
// What the client and the server handshakes share: key primitives (X25519 on OpenSSL, ML-KEM-768
// from the TLS engine), the configuration value grammar, the relay keystream of one hop, and the
// fixed sizes of the handshake messages.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "protocol/vless/encryption/encryption.h"

namespace vantorel::vless::encryption::detail {

inline constexpr std::string_view kScheme = "mlkem768x25519plus";
inline constexpr size_t kX25519Size = 32;
inline constexpr size_t kMLKEMSeedSize = 64;
inline constexpr size_t kMLKEMEkSize = 1184;
inline constexpr size_t kMLKEMCtSize = 1088;
inline constexpr size_t kRandomSize = 16;
inline constexpr size_t kTicketSize = 16;
inline constexpr size_t kLengthRecord = 2 + kTagSize;                // 18
inline constexpr size_t kFreshKeys = kMLKEMEkSize + kX25519Size;     // 1216
inline constexpr size_t kFreshKeysRecord = kFreshKeys + kTagSize;    // 1232
inline constexpr size_t kServerKeys = kMLKEMCtSize + kX25519Size;    // 1120
inline constexpr size_t kServerKeysRecord = kServerKeys + kTagSize;  // 1136
inline constexpr size_t kTicketRecord = kTicketSize + kTagSize;      // 32

using Bytes32 = std::array<std::byte, 32>;

// Strict base64url without padding; none for any other text.
std::optional<std::vector<std::byte>> DecodeBase64URL(std::string_view s);
std::string EncodeBase64URL(std::span<const std::byte> b);

// A configuration value split into its parts: scheme, mode, the third part, keys and padding.
// Key parts (20 characters or more) are decoded; `shown` is the value with each one as "<key>".
struct ParsedValue {
  XorMode mode = XorMode::Native;
  std::string third;
  std::vector<std::vector<std::byte>> keys;
  std::string padding;
};
// Fails (with no text of its own) when the grammar breaks; keySizes are the accepted key lengths.
std::optional<ParsedValue> ParseValue(std::string_view value, std::span<const size_t> keySizes);
// The value with every key part replaced by "<key>", for error texts.
std::string RedactValue(std::string_view value);

// X25519: public key of a private key; shared secret (fails on a low-order peer key).
Result<Bytes32> X25519Public(std::span<const std::byte, 32> priv);
Result<Bytes32> X25519(std::span<const std::byte, 32> priv, std::span<const std::byte, 32> peer);

Bytes32 Blake3Hash(std::span<const std::byte> b);
// 2 bytes big-endian.
inline std::array<std::byte, 2> BE16(size_t v) { return {std::byte(v >> 8), std::byte(v & 0xFF)}; }
inline size_t ReadBE16(const std::byte* p) {
  return std::to_integer<size_t>(p[0]) << 8 | std::to_integer<size_t>(p[1]);
}

// Whether this processor has AES-GCM acceleration (AES and carry-less multiply instructions).
bool HasAESGCMHardware();

// Fills b from the source, or from OpenSSL's generator when none is set.
void FillRandom(const RandomSource& r, std::span<std::byte> b);

// ML-KEM-768 through the TLS engine's implementation, on bytes.
struct KemPair {
  std::array<std::byte, kMLKEMEkSize> ek;
  std::array<uint8_t, 2400> dk;
  void Wipe();
};
// From the 64-byte seed d || z.
KemPair KeyGen(std::span<const std::byte, kMLKEMSeedSize> seed);
struct Encapsulation {
  std::array<std::byte, kMLKEMCtSize> ct;
  Bytes32 secret;
};
const Error& ErrBadEncapsKey();  // "mlkem: invalid encapsulation key"
bool ValidEncapsKey(std::span<const std::byte> ek);
Result<Encapsulation> Encapsulate(std::span<const std::byte> ek, std::span<const std::byte, 32> m);
Result<Bytes32> Decapsulate(const KemPair& k, std::span<const std::byte> ct);

// Writes msg in the pieces of a padding draw: the first piece is the `head` bytes plus the first
// drawn length, each further piece the next length; gap i follows piece i.
Task<Result<void>> WritePieces(net::Conn& c, std::span<const std::byte> msg, size_t head, const PaddingDraw& d);
// Appends the two padding records of a handshake message of `total` padding bytes: Seal(total - 18)
// and Seal(total - 34 zero bytes).
void AppendPadding(AEAD& a, std::vector<std::byte>& out, size_t total);

// Bytes as Go prints a byte slice: "[23 3 3 0 16]".
std::string DecimalList(std::span<const std::byte> b);

// Wipes key material.
void Wipe(std::span<std::byte> b);

}  // namespace vantorel::vless::encryption::detail
