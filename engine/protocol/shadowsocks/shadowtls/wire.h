#pragma once
// The ShadowTLS details the protocol's published notes leave open, chosen here in one place:
// a test-side server must make the same choices.
//
// - Password bytes: the configured text's bytes as they are.
// - Every HMAC is HMAC-SHA1 keyed with the password (the hash named for version 2).
// - Version 2: the 8-byte response is the first 8 bytes of the HMAC over every byte the server
//   sent during the handshake, record headers included; the server sends its data back in
//   application-data records of at most kMaxFragment bytes, without a tag. The challenge ends
//   where the client's handshake ends, so a handshake server that sends records after that
//   (TLS 1.3 session tickets) leaves the two ends apart: version 2 needs a TLS 1.2 server.
// - Version 3: a tag is the first 4 bytes of the HMAC; the mask key repeats every 32 bytes and
//   starts again with each record; H_SR absorbs each masked fragment but not the tags it makes.
// - Records carry at most kMaxFragment bytes of fragment (tag included).
// - Version 3 is not strict: a handshake without any tagged server record (TLS 1.2) is accepted;
//   one whose application-data records fail their tag fails the dial (no decoy request is sent).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <openssl/evp.h>

namespace vantorel::shadowtls {

inline constexpr size_t kRecordHeader = 5;
inline constexpr size_t kMaxFragment = 16384;
inline constexpr size_t kV2ResponseSize = 8;
inline constexpr size_t kV3TagSize = 4;
inline constexpr uint8_t kRecordHandshake = 22, kRecordAlert = 21, kRecordApplicationData = 23;
// The alert a data frame with a bad tag gets: fatal bad_record_mac, in the clear.
inline constexpr std::array<uint8_t, 7> kBadRecordMacAlert = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x14};

// A running HMAC-SHA1: tags are taken from copies, so absorbing goes on.
class RunningMac {
 public:
  explicit RunningMac(std::string_view key);
  RunningMac(const RunningMac& o);
  RunningMac& operator=(const RunningMac&) = delete;
  ~RunningMac();
  void Update(std::span<const uint8_t> b);
  void Update(uint8_t b) { Update(std::span(&b, 1)); }
  std::array<uint8_t, 20> Sum() const;
  // The tag over what was absorbed plus `more` (the state stays as it was).
  std::array<uint8_t, 20> SumWith(std::span<const uint8_t> more) const;

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

// The version 3 mask key: SHA-256(password | serverRandom).
std::array<uint8_t, 32> MaskKey(std::string_view password, std::span<const uint8_t> serverRandom);
// XORs the key over b, repeating it every 32 bytes.
void Mask(std::span<uint8_t> b, const std::array<uint8_t, 32>& key);
// The version 3 hello tag: HMAC over the hello message with the last 4 session-ID bytes zero.
std::array<uint8_t, 4> HelloTag(std::string_view password, std::span<const uint8_t> helloMessage);
// Where the session ID sits in a hello message.
inline constexpr size_t kSessionIDAt = 39;

}  // namespace vantorel::shadowtls
