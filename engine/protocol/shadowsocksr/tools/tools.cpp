#include "protocol/shadowsocksr/tools/tools.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <random>

#include "ntp/clock.h"
#include "protocol/shadowsocks/crypto/kdf.h"

namespace vantorel::ssr::tools {
namespace {

// N has to match the output length of md, 16 for MD5 and 20 for SHA-1, because OpenSSL writes the
// full digest without knowing the size of out.
template <size_t N>
std::array<std::byte, N> hmac(const EVP_MD* md, std::span<const std::byte> key, std::span<const std::byte> data) {
  std::array<std::byte, N> out{};
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &n);
  return out;
}

template <size_t N>
std::array<std::byte, N> digest(const EVP_MD* md, std::span<const std::byte> data) {
  std::array<std::byte, N> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n, md, nullptr);
  return out;
}

}  // namespace

std::array<std::byte, 16> HmacMD5(std::span<const std::byte> key, std::span<const std::byte> data) {
  return hmac<16>(EVP_md5(), key, data);
}
std::array<std::byte, 20> HmacSHA1(std::span<const std::byte> key, std::span<const std::byte> data) {
  return hmac<20>(EVP_sha1(), key, data);
}
std::array<std::byte, 16> MD5Sum(std::span<const std::byte> data) { return digest<16>(EVP_md5(), data); }
std::array<std::byte, 20> SHA1Sum(std::span<const std::byte> data) { return digest<20>(EVP_sha1(), data); }

uint32_t CRC32(std::span<const std::byte> data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}
uint32_t Adler32(std::span<const std::byte> data) {
  return static_cast<uint32_t>(adler32(1, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string Base64(std::span<const std::byte> data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

const Entropy& Entropy::System() {
  static const Entropy e{
      [](std::span<std::byte> b) { shadowsocks::crypto::RandomBytes(b); },
      [](uint64_t n) {
        // One generator per thread, so that draws need no lock.
        thread_local std::mt19937_64 rng{std::random_device{}()};
        // The distribution includes its upper bound, hence n - 1: n = 6 gives 0 to 5.
        return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
      },
      [] {
        return static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count());
      },
  };
  return e;
}

void XorShift128Plus::InitFromBin(std::span<const std::byte> seed) {
  std::byte b[16] = {};
  std::memcpy(b, seed.data(), std::min<size_t>(seed.size(), 16));
  s0_ = s1_ = 0;
  // Going from the high byte down leaves b[0] lowest: a seed of 01 02 and zeros gives s0_ =
  // 0x0201.
  for (int i = 7; i >= 0; --i) {
    s0_ = (s0_ << 8) | uint8_t(b[i]);
    s1_ = (s1_ << 8) | uint8_t(b[8 + i]);
  }
}

void XorShift128Plus::InitFromBinAndLength(std::span<const std::byte> seed, uint16_t n) {
  std::byte b[16] = {};
  std::memcpy(b, seed.data(), std::min<size_t>(seed.size(), 16));
  // Done after the copy, so that the length wins over the seed's first two bytes.
  b[0] = std::byte(n & 0xFF);
  b[1] = std::byte(n >> 8);
  InitFromBin(b);
  for (int i = 0; i < 4; ++i) Next();
}

}  // namespace vantorel::ssr::tools
