#pragma once
// tls-crypt: every control packet authenticated with HMAC-SHA256 and its body encrypted with
// AES-256-CTR under a pre-shared 2048-bit key, so a server without the key never answers.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace vantorel::openvpn {

class TLSCrypt {
 public:
  // "invalid tls-crypt static key length %d, expected %d".
  static Result<TLSCrypt> New(std::span<const uint8_t> key, bool client);
  ~TLSCrypt();
  TLSCrypt(TLSCrypt&&) noexcept;
  TLSCrypt& operator=(TLSCrypt&&) noexcept;

  // header (9 bytes) | packet id | time | tag | encrypted body.
  std::vector<uint8_t> Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t time,
                            std::span<const uint8_t> body) const;
  struct Unwrapped {
    std::array<uint8_t, 9> header;
    uint32_t packetID = 0;
    uint32_t time = 0;
    std::vector<uint8_t> body;
  };
  // "tls-crypt packet too short", "tls-crypt authentication failed".
  Result<Unwrapped> Unwrap(std::span<const uint8_t> packet) const;

 private:
  TLSCrypt() = default;
  std::array<uint8_t, 32> encryptCipherKey_{}, encryptHMACKey_{}, decryptCipherKey_{}, decryptHMACKey_{};
};

// Helpers shared by the OpenVPN files.
void PutU32(uint8_t* p, uint32_t v);
uint32_t GetU32(const uint8_t* p);
// AES-256-CTR over data in place.
bool AES256CTR(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> iv, std::span<uint8_t> data);

}  // namespace vantorel::openvpn
