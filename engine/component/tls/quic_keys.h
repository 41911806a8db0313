#pragma once
// QUIC packet protection: Initial secrets from the client's destination connection ID, the
// packet key, IV and header-protection key of a traffic secret, AEAD seal and open in place,
// header-protection masks, the next secret of a key update and the Retry integrity tag.
//
// Builds on the standard library and libcrypto alone (the QUIC sniffer's fuzz target compiles it
// without the engine). Each key keeps its cipher contexts, made once and reused for every packet;
// a key is not safe for concurrent use (a connection uses its keys from its own executor).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace vantorel::tls::quic {

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr uint32_t kVersionDraft29 = 0xff00001d;  // the sniffer still reads its Initials

enum class Aead : uint8_t { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };
enum class Hash : uint8_t { kSha256, kSha384 };

inline constexpr size_t kIvLen = 12;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kSampleLen = 16;  // the header-protection sample
inline constexpr size_t kMaxSecretLen = 48;
inline constexpr size_t kMaxKeyLen = 32;

// The AEAD of a TLS 1.3 cipher suite (0x1301, 0x1302, 0x1303); none for others.
std::optional<Aead> AeadForSuite(uint16_t suite);
Hash HashOf(Aead a);       // SHA-384 for AES-256-GCM, SHA-256 otherwise
size_t SecretLen(Aead a);  // the hash size
size_t KeyLen(Aead a);     // 16 or 32
size_t HashLen(Hash h);

// HKDF-Extract and the TLS 1.3 HKDF-Expand-Label ("tls13 " + label). False only when libcrypto
// fails or a size is out of range.
[[nodiscard]] bool HkdfExtract(Hash h, std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                               std::span<uint8_t> out);
[[nodiscard]] bool HkdfExpandLabel(Hash h, std::span<const uint8_t> secret, std::string_view label,
                                   std::span<const uint8_t> context, std::span<uint8_t> out);

// The client and server Initial secrets (SHA-256, 32 bytes) for the client's first destination
// connection ID. Version 1 salt; the draft-29 salt for kVersionDraft29.
struct InitialSecrets {
  uint8_t client[32];
  uint8_t server[32];
};
[[nodiscard]] bool DeriveInitialSecrets(uint32_t version, std::span<const uint8_t> dcid, InitialSecrets& out);

// The raw key material of one traffic secret ("quic key", "quic iv", "quic hp").
struct KeyMaterial {
  Aead aead = Aead::kAes128Gcm;
  uint8_t key[kMaxKeyLen] = {};
  uint8_t iv[kIvLen] = {};
  uint8_t hp[kMaxKeyLen] = {};
  size_t keyLen = 0;
};
[[nodiscard]] bool DeriveKeyMaterial(Aead a, std::span<const uint8_t> secret, KeyMaterial& out);

// The secret of the next key phase ("quic ku"), the same size as `secret`, into out.
[[nodiscard]] bool NextTrafficSecret(Aead a, std::span<const uint8_t> secret, std::span<uint8_t> out);

// The packet AEAD of one direction and key phase: seal and open in place with the nonce
// iv xor packet number and the header as associated data.
class PacketKey {
 public:
  PacketKey();
  ~PacketKey();
  PacketKey(PacketKey&&) noexcept;
  PacketKey& operator=(PacketKey&&) noexcept;

  [[nodiscard]] bool Init(Aead a, std::span<const uint8_t> key, std::span<const uint8_t, kIvLen> iv);
  // From a traffic secret (derives key and IV).
  [[nodiscard]] bool InitFromSecret(Aead a, std::span<const uint8_t> secret);
  bool Valid() const { return ctx_ != nullptr; }
  Aead Algorithm() const { return aead_; }

  // Encrypts `payload` in place and writes the tag. payload and header may not overlap tag.
  [[nodiscard]] bool Seal(uint64_t pn, std::span<const uint8_t> header, std::span<uint8_t> payload,
                          std::span<uint8_t, kTagLen> tag);
  // Decrypts `payload` in place; false when the tag does not match (payload is then garbage).
  [[nodiscard]] bool Open(uint64_t pn, std::span<const uint8_t> header, std::span<uint8_t> payload,
                          std::span<const uint8_t, kTagLen> tag);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  Aead aead_ = Aead::kAes128Gcm;
};

// The header-protection key of one direction (it does not change with key updates).
class HeaderKey {
 public:
  HeaderKey();
  ~HeaderKey();
  HeaderKey(HeaderKey&&) noexcept;
  HeaderKey& operator=(HeaderKey&&) noexcept;

  [[nodiscard]] bool Init(Aead a, std::span<const uint8_t> hpKey);
  [[nodiscard]] bool InitFromSecret(Aead a, std::span<const uint8_t> secret);
  bool Valid() const { return ctx_ != nullptr; }

  // The 5-byte mask of a 16-byte sample (AES-ECB, or ChaCha20 with the sample as counter and nonce).
  [[nodiscard]] bool Mask(std::span<const uint8_t, kSampleLen> sample, std::span<uint8_t, 5> mask);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Both keys of one direction at one encryption level.
struct DirectionKeys {
  PacketKey packet;
  HeaderKey header;
  [[nodiscard]] bool InitFromSecret(Aead a, std::span<const uint8_t> secret) {
    return packet.InitFromSecret(a, secret) && header.InitFromSecret(a, secret);
  }
};

// The Initial keys of both directions for a client's first destination connection ID.
struct InitialKeys {
  DirectionKeys client;  // what the client seals and the server opens
  DirectionKeys server;
};
[[nodiscard]] bool MakeInitialKeys(uint32_t version, std::span<const uint8_t> dcid, InitialKeys& out);

// The Retry integrity tag (version 1 key and nonce) over the Retry pseudo-packet: the original
// destination connection ID (length-prefixed) followed by the Retry packet without its tag.
[[nodiscard]] bool RetryIntegrityTag(std::span<const uint8_t> originalDCID, std::span<const uint8_t> retryWithoutTag,
                                     std::span<uint8_t, kTagLen> tag);

}  // namespace vantorel::tls::quic
