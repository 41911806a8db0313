#pragma once
// The VMess request header (AEAD and legacy forms), the destination address in VMess form and the
// response header: pure byte work, no I/O. Every random input is a parameter, so the same code
// serves the client (which draws them) and fixed test vectors.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/netip.h"
#include "protocol/vmess/crypto.h"
#include "transport/v2ray/address.h"

namespace vantorel::vmess {

enum class Security : uint8_t { Aes128Cfb = 1, Aes128Gcm = 3, ChaCha20Poly1305 = 4, None = 5 };

// Option bits of the request header.
inline constexpr uint8_t kOptChunkStream = 0x01;
inline constexpr uint8_t kOptChunkMasking = 0x04;
inline constexpr uint8_t kOptGlobalPadding = 0x08;
inline constexpr uint8_t kOptAuthenticatedLength = 0x10;

enum class Command : uint8_t { Tcp = 1, Udp = 2, Mux = 3 };

// "aes-128-cfb", "aes-128-gcm", "auto", "chacha20-poly1305", "none", "zero" (already lower-cased);
// anything else fails with "vmess: unsupported security type: <name>".
Result<Security> ParseSecurity(std::string_view name);

// What a request carries besides the user: the per-request randomness and choices.
struct RequestParams {
  Bytes16 key;        // request body key
  Bytes16 iv;         // request body IV
  uint8_t check = 0;  // response-check byte
  uint8_t option = 0;
  Security security = Security::Aes128Gcm;
  Command command = Command::Tcp;
  NetAddr dest;                    // unused for Command::Mux
  std::vector<std::byte> padding;  // 0 to 15 bytes
};

// The plain header: version, IV, key, check, option, padding length and security, reserved,
// command, address, padding, FNV-1a.
Result<std::vector<std::byte>> PlainHeader(const RequestParams& p);

// The 16-byte authentication id of the AEAD form for `unixSeconds` and 4 random bytes.
Bytes16 AuthId(const Bytes16& cmdKey, int64_t unixSeconds, std::span<const std::byte, 4> rand);

// The AEAD request: auth id, sealed length, connection nonce, sealed header.
std::vector<std::byte> SealAeadHeader(const Bytes16& cmdKey, std::span<const std::byte> plain, const Bytes16& authId,
                                      std::span<const std::byte, 8> nonce);
// The legacy request: HMAC-MD5 of the time under the alter key, then the header under AES-128-CFB.
std::vector<std::byte> SealLegacyHeader(const Bytes16& cmdKey, const Bytes16& alterKey,
                                        std::span<const std::byte> plain, int64_t unixSeconds);

// The server's side of the AEAD request. `head` is its first 42 bytes (auth id, sealed length,
// connection nonce): the length it seals, or the cipher's authentication failure.
Result<uint16_t> OpenAeadRequestLength(const Bytes16& cmdKey, std::span<const std::byte, 42> head);
// Opens the sealed header (L + 16 bytes) in place to its L plain bytes.
Result<void> OpenAeadRequestHeader(const Bytes16& cmdKey, std::span<const std::byte, 42> head,
                                   std::span<std::byte> sealed);

// Response body key and IV of a request: SHA-256 (AEAD form) or MD5 (legacy form) of the request's.
struct ResponseKeys {
  Bytes16 key, iv;
};
ResponseKeys ResponseKeysFor(const Bytes16& reqKey, const Bytes16& reqIv, bool legacy);

// The AEAD response header: the 18-byte sealed length, then the sealed header of that length.
std::vector<std::byte> SealAeadResponse(const ResponseKeys& k, std::span<const std::byte> header);
// Opens the sealed length (18 bytes) or the sealed header (n + 16 bytes, opened in place to n).
// The cipher's authentication failure is the error.
Result<uint16_t> OpenAeadResponseLength(const ResponseKeys& k, std::span<const std::byte, 18> sealed);
Result<void> OpenAeadResponseHeader(const ResponseKeys& k, std::span<std::byte> sealed);

// "bad response header".
const Error& ErrBadResponseHeader();
// The cipher's authentication failure ("cipher: message authentication failed").
const Error& ErrAuthFailed();

}  // namespace vantorel::vmess
