/*
 * Wraps and unwraps control packets with a static key. A packet is 9 header bytes, a 4-byte packet
 * id, a 4-byte time, a 32-byte HMAC-SHA256 tag and the encrypted body, so the body starts at 49.
 * The tag covers the first 17 bytes and the plain body, and its first 16 bytes are the cipher's
 * IV. Wrap therefore tags before it encrypts, and Unwrap decrypts before it can check.
 */
#include "protocol/openvpn/tlscrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

namespace vantorel::openvpn {

// Big-endian, as GetU32 reads it: 0x01020304 is stored as 1, 2, 3, 4.
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t GetU32(const uint8_t* p) {
  // Each byte is widened first: as a plain int, 0x80 shifted by 24 would overflow.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Works in place and keeps the length. Counter mode XORs a keystream, so the same call encrypts
// and decrypts.
bool AES256CTR(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> iv, std::span<uint8_t> data) {
  if (data.empty()) return true;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return false;
  int n = 0;
  bool ok = EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) == 1 &&
            EVP_EncryptUpdate(c, data.data(), &n, data.data(), static_cast<int>(data.size())) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

namespace {
std::array<uint8_t, 32> tag(const std::array<uint8_t, 32>& key, std::span<const uint8_t> head,
                            std::span<const uint8_t> body) {
  std::array<uint8_t, 32> out{};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // The cast only satisfies the signature, and length 0 makes OpenSSL measure the string.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_end()};
  size_t n = 0;
  if (c && EVP_MAC_init(c, key.data(), key.size(), params) == 1) {
    EVP_MAC_update(c, head.data(), head.size());
    EVP_MAC_update(c, body.data(), body.size());
    EVP_MAC_final(c, out.data(), &n, out.size());
  }
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(mac);
  return out;
}
}  // namespace

TLSCrypt::~TLSCrypt() {
  OPENSSL_cleanse(encryptCipherKey_.data(), 32);
  OPENSSL_cleanse(encryptHMACKey_.data(), 32);
  OPENSSL_cleanse(decryptCipherKey_.data(), 32);
  OPENSSL_cleanse(decryptHMACKey_.data(), 32);
}
// Moving an array copies it, so the source still holds the keys until its own destructor wipes
// them.
TLSCrypt::TLSCrypt(TLSCrypt&&) noexcept = default;
TLSCrypt& TLSCrypt::operator=(TLSCrypt&&) noexcept = default;

Result<TLSCrypt> TLSCrypt::New(std::span<const uint8_t> key, bool client) {
  if (key.size() != 256)
    return Fail(Errorf("invalid tls-crypt static key length %d, expected %d", static_cast<int>(key.size()), 256));
  TLSCrypt t;
  // Slot 1 (bytes 0-127) is the server's sending key, slot 2 the client's.
  auto at = [&](size_t off, std::array<uint8_t, 32>& dst) { std::copy_n(key.begin() + off, 32, dst.begin()); };
  // A client sends with bytes 128-159 (cipher) and 192-223 (HMAC) and receives with 0-31 and
  // 64-95. A server takes the reverse, so each side's sending keys are the other's receiving keys.
  at(client ? 128 : 0, t.encryptCipherKey_);
  at(client ? 192 : 64, t.encryptHMACKey_);
  at(client ? 0 : 128, t.decryptCipherKey_);
  at(client ? 64 : 192, t.decryptHMACKey_);
  return t;
}

std::vector<uint8_t> TLSCrypt::Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t time,
                                    std::span<const uint8_t> body) const {
  // A 5-byte body gives 54 bytes. A header shorter than 9 leaves zeros in its place, and a longer
  // one is cut.
  std::vector<uint8_t> out(49 + body.size());
  std::copy_n(header.begin(), std::min<size_t>(9, header.size()), out.begin());
  PutU32(out.data() + 9, packetID);
  PutU32(out.data() + 13, time);
  auto t = tag(encryptHMACKey_, std::span(out.data(), 17), body);
  std::copy(t.begin(), t.end(), out.begin() + 17);
  std::copy(body.begin(), body.end(), out.begin() + 49);
  AES256CTR(encryptCipherKey_, std::span<const uint8_t, 16>(t.data(), 16), std::span(out).subspan(49));
  return out;
}

Result<TLSCrypt::Unwrapped> TLSCrypt::Unwrap(std::span<const uint8_t> packet) const {
  // 49 bytes is the least accepted, and means an empty body.
  if (packet.size() <= 48) return Fail(Error::New("tls-crypt packet too short"));
  Unwrapped u;
  u.body.assign(packet.begin() + 49, packet.end());
  if (!AES256CTR(decryptCipherKey_, std::span<const uint8_t, 16>(packet.data() + 17, 16), u.body))
    return Fail(Error::New("tls-crypt authentication failed"));
  auto t = tag(decryptHMACKey_, packet.first(17), u.body);
  // Compares in constant time, so timing does not show how many tag bytes matched. Until this
  // passes, u.body is unverified and must not leave the function.
  if (CRYPTO_memcmp(t.data(), packet.data() + 17, 32) != 0) return Fail(Error::New("tls-crypt authentication failed"));
  std::copy_n(packet.begin(), 9, u.header.begin());
  u.packetID = GetU32(packet.data() + 9);
  u.time = GetU32(packet.data() + 13);
  return u;
}

}  // namespace vantorel::openvpn
