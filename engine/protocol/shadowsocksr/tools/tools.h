#pragma once
// The primitives the ShadowsocksR plug-ins build their frames from: truncatable digests and
// HMACs, the two checksums, the xorshift128+ generator of auth_chain, RC4, and the source of
// randomness and time, which tests replace to make frames reproducible.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/shadowsocks/crypto/keystream.h"

namespace vantorel::ssr::tools {

using Bytes = std::vector<std::byte>;

std::array<std::byte, 16> HmacMD5(std::span<const std::byte> key, std::span<const std::byte> data);
std::array<std::byte, 20> HmacSHA1(std::span<const std::byte> key, std::span<const std::byte> data);
std::array<std::byte, 16> MD5Sum(std::span<const std::byte> data);
std::array<std::byte, 20> SHA1Sum(std::span<const std::byte> data);
uint32_t CRC32(std::span<const std::byte> data);
uint32_t Adler32(std::span<const std::byte> data);

// Standard base64 with padding.
std::string Base64(std::span<const std::byte> data);

// Where the plug-ins' randomness and clock come from. Bytes that reach the wire come from the
// secure source; lengths and choices from the fast generator.
struct Entropy {
  std::function<void(std::span<std::byte>)> Bytes;
  std::function<uint64_t(uint64_t)> Intn;  // uniform in [0, n); n > 0
  std::function<uint32_t()> UnixTime;      // the engine clock, in seconds

  static const Entropy& System();
};

class XorShift128Plus {
 public:
  uint64_t Next() {
    uint64_t x = s0_, y = s1_;
    s0_ = y;
    x ^= x << 23;
    x ^= x >> 17;
    x ^= y ^ (y >> 26);
    s1_ = x;
    return s1_ + y;
  }
  // The first 16 bytes (zero-padded) as two little-endian words.
  void InitFromBin(std::span<const std::byte> seed);
  // As InitFromBin with bytes 0-1 replaced by n (little-endian), then four draws discarded.
  void InitFromBinAndLength(std::span<const std::byte> seed, uint16_t n);

 private:
  uint64_t s0_ = 0, s1_ = 0;
};

// Little-endian and big-endian appenders and readers.
inline void PutLE16(Bytes& b, uint16_t v) {
  b.push_back(std::byte(v & 0xFF));
  b.push_back(std::byte(v >> 8));
}
inline void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::byte((v >> (8 * i)) & 0xFF));
}
inline void PutBE16(Bytes& b, uint16_t v) {
  b.push_back(std::byte(v >> 8));
  b.push_back(std::byte(v & 0xFF));
}
inline uint16_t LE16(const std::byte* p) { return uint16_t(uint8_t(p[0]) | (uint8_t(p[1]) << 8)); }
inline uint16_t BE16(const std::byte* p) { return uint16_t((uint8_t(p[0]) << 8) | uint8_t(p[1])); }
inline uint32_t LE32(const std::byte* p) {
  return uint32_t(uint8_t(p[0])) | (uint32_t(uint8_t(p[1])) << 8) | (uint32_t(uint8_t(p[2])) << 16) |
         (uint32_t(uint8_t(p[3])) << 24);
}
inline void Append(Bytes& b, std::span<const std::byte> s) { b.insert(b.end(), s.begin(), s.end()); }
inline std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

}  // namespace vantorel::ssr::tools
