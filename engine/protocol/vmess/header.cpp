#include "protocol/vmess/header.h"

#include <openssl/evp.h>

#include <cstring>

#include "protocol/shadowsocks/crypto/keystream.h"

namespace vantorel::vmess {
namespace {

// Big-endian: 0x01020304 is written as 01 02 03 04.
void put32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::byte(v >> (24 - 8 * i));
}
void put64(std::byte* p, int64_t s) {
  auto v = static_cast<uint64_t>(s);
  for (int i = 0; i < 8; ++i) p[i] = std::byte(v >> (56 - 8 * i));
}

// One-shot AES-128-GCM with additional data: data[0, n) in place, tag written at data + n. Header
// messages are sealed once per request, so a context per call costs nothing that matters.
void gcmSeal(const Bytes16& key, std::span<const std::byte, 12> nonce, std::span<const std::byte> aad, std::byte* data,
             size_t n) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int l = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, u8(key.data()), u8(nonce.data()));
  if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &l, u8(aad.data()), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(c, u8(data), &l, u8(data), static_cast<int>(n));
  EVP_EncryptFinal_ex(c, u8(data) + l, &l);
  // The tag exists only after the final call. It lands behind the ciphertext, so the buffer needs
  // n + 16 bytes.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, u8(data + n));
  EVP_CIPHER_CTX_free(c);
}

// Here n counts the 16-byte tag, so the plaintext is the first n - 16 bytes of data. Decryption
// overwrites data before the tag is checked, so after a false result its contents must not be
// used.
bool gcmOpen(const Bytes16& key, std::span<const std::byte, 12> nonce, std::span<const std::byte> aad, std::byte* data,
             size_t n) {
  if (n < 16) return false;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int l = 0;
  int m = static_cast<int>(n - 16);
  EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, u8(key.data()), u8(nonce.data()));
  if (!aad.empty()) EVP_DecryptUpdate(c, nullptr, &l, u8(aad.data()), static_cast<int>(aad.size()));
  bool ok = EVP_DecryptUpdate(c, u8(data), &l, u8(data), m) == 1;
  std::byte tag[16];
  std::memcpy(tag, data + m, 16);
  // The expected tag has to be set before the final call, which does the comparison.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag);
  ok = ok && EVP_DecryptFinal_ex(c, u8(data) + l, &l) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

}  // namespace

const Error& ErrBadResponseHeader() {
  static const Error* e = new Error(Error::New("bad response header"));
  return *e;
}

const Error& ErrAuthFailed() {
  static const Error* e = new Error(Error::New("cipher: message authentication failed"));
  return *e;
}

Result<Security> ParseSecurity(std::string_view name) {
  if (name == "aes-128-cfb") return Security::Aes128Cfb;
  // "auto" is settled here as AES-128-GCM, and "zero" below becomes the same value as "none", so
  // later code cannot tell these names apart.
  if (name == "aes-128-gcm" || name == "auto") return Security::Aes128Gcm;
  if (name == "chacha20-poly1305") return Security::ChaCha20Poly1305;
  if (name == "none" || name == "zero") return Security::None;
  static const Error* unsupported = new Error(Error::New("vmess: unsupported security type"));
  return Fail(Errorf("%w: %s", *unsupported, name));
}

Result<std::vector<std::byte>> PlainHeader(const RequestParams& p) {
  std::vector<std::byte> h;
  h.reserve(38 + 259 + 15 + 4);
  size_t pad = std::min<size_t>(p.padding.size(), 15);
  h.push_back(std::byte{1});
  h.insert(h.end(), p.iv.begin(), p.iv.end());
  h.insert(h.end(), p.key.begin(), p.key.end());
  h.push_back(std::byte(p.check));
  h.push_back(std::byte(p.option));
  h.push_back(std::byte(pad << 4 | static_cast<uint8_t>(p.security)));
  h.push_back(std::byte{0});
  h.push_back(std::byte(static_cast<uint8_t>(p.command)));
  if (p.command != Command::Mux) {
    if (auto r = v2ray::AppendAddress(h, p.dest); !r) return Fail(r.error());
  }
  h.insert(h.end(), p.padding.begin(), p.padding.begin() + pad);
  size_t n = h.size();
  h.resize(n + 4);
  put32(h.data() + n, Fnv1a32({h.data(), n}));
  return h;
}

// Fills exactly one AES block: 8 bytes of time, 4 random bytes and a CRC-32 over those 12. The CRC
// must be in place before encryption; a holder of the same cmdKey can decrypt the block and use it
// to recognize a match.
Bytes16 AuthId(const Bytes16& cmdKey, int64_t unixSeconds, std::span<const std::byte, 4> rand) {
  Bytes16 id;
  put64(id.data(), unixSeconds);
  std::memcpy(id.data() + 8, rand.data(), 4);
  put32(id.data() + 12, Crc32({id.data(), 12}));
  Aes128Block(Kdf16(cmdKey, {AsBytes("AES Auth ID Encryption")}), id.data(), false);
  return id;
}

std::vector<std::byte> SealAeadHeader(const Bytes16& cmdKey, std::span<const std::byte> plain, const Bytes16& authId,
                                      std::span<const std::byte, 8> nonce) {
  // Auth id at 0, sealed length at 16 (2 bytes and tag), nonce at 34, sealed header at 42. A
  // 60-byte header gives 16 + 18 + 8 + 60 + 16 = 118 bytes.
  std::vector<std::byte> out(16 + 18 + 8 + plain.size() + 16);
  std::byte* p = out.data();
  std::memcpy(p, authId.data(), 16);
  // The length leaves out the header's tag, so a reader must fetch 16 bytes more than it says. It
  // has two bytes, so plain must not exceed 65535.
  auto n = static_cast<uint16_t>(plain.size());
  p[16] = std::byte(n >> 8);
  p[17] = std::byte(n);
  gcmSeal(Kdf16(cmdKey, {AsBytes("VMess Header AEAD Key_Length"), authId, nonce}),
          Kdf12(cmdKey, {AsBytes("VMess Header AEAD Nonce_Length"), authId, nonce}), authId, p + 16, 2);
  std::memcpy(p + 34, nonce.data(), 8);
  std::memcpy(p + 42, plain.data(), plain.size());
  gcmSeal(Kdf16(cmdKey, {AsBytes("VMess Header AEAD Key"), authId, nonce}),
          Kdf12(cmdKey, {AsBytes("VMess Header AEAD Nonce"), authId, nonce}), authId, p + 42, plain.size());
  return out;
}

Result<uint16_t> OpenAeadRequestLength(const Bytes16& cmdKey, std::span<const std::byte, 42> head) {
  auto authId = head.first<16>();
  auto nonce = head.subspan<34, 8>();
  std::byte b[18];
  // Opened in a copy, so head stays as received; OpenAeadRequestHeader needs its auth id and nonce
  // again.
  std::memcpy(b, head.data() + 16, 18);
  if (!gcmOpen(Kdf16(cmdKey, {AsBytes("VMess Header AEAD Key_Length"), authId, nonce}),
               Kdf12(cmdKey, {AsBytes("VMess Header AEAD Nonce_Length"), authId, nonce}), authId, b, 18)) {
    return Fail(ErrAuthFailed());
  }
  return static_cast<uint16_t>(std::to_integer<unsigned>(b[0]) << 8 | std::to_integer<unsigned>(b[1]));
}

// Works in place: on success the header is all of sealed but its last 16 bytes. Input shorter than
// a tag fails as an authentication error.
Result<void> OpenAeadRequestHeader(const Bytes16& cmdKey, std::span<const std::byte, 42> head,
                                   std::span<std::byte> sealed) {
  auto authId = head.first<16>();
  auto nonce = head.subspan<34, 8>();
  if (!gcmOpen(Kdf16(cmdKey, {AsBytes("VMess Header AEAD Key"), authId, nonce}),
               Kdf12(cmdKey, {AsBytes("VMess Header AEAD Nonce"), authId, nonce}), authId, sealed.data(),
               sealed.size())) {
    return Fail(ErrAuthFailed());
  }
  return {};
}

std::vector<std::byte> SealLegacyHeader(const Bytes16& cmdKey, const Bytes16& alterKey,
                                        std::span<const std::byte> plain, int64_t unixSeconds) {
  std::byte ts[8];
  put64(ts, unixSeconds);
  auto mac = HmacMd5(alterKey, ts);
  auto iv = Md5({ts, ts, ts, ts});
  std::vector<std::byte> out(16 + plain.size());
  std::memcpy(out.data(), mac.data(), 16);
  auto ks = shadowsocks::crypto::NewKeystream(shadowsocks::crypto::StreamKind::AesCfb, cmdKey, iv, false);
  (*ks)->XOR(out.data() + 16, plain.data(), plain.size());
  return out;
}

ResponseKeys ResponseKeysFor(const Bytes16& reqKey, const Bytes16& reqIv, bool legacy) {
  ResponseKeys k;
  if (legacy) {
    k.key = Md5({reqKey});
    k.iv = Md5({reqIv});
  } else {
    // SHA-256 gives 32 bytes, of which the first 16 are kept; the MD5 digests above fit as they
    // are.
    auto a = Sha256(reqKey), b = Sha256(reqIv);
    std::memcpy(k.key.data(), a.data(), 16);
    std::memcpy(k.iv.data(), b.data(), 16);
  }
  return k;
}

// Key and nonce both follow from k alone, with no random part, so one k must seal only one
// response header. A 4-byte header becomes 18 + 4 + 16 = 38 bytes.
std::vector<std::byte> SealAeadResponse(const ResponseKeys& k, std::span<const std::byte> header) {
  std::vector<std::byte> out(18 + header.size() + 16);
  auto n = static_cast<uint16_t>(header.size());
  out[0] = std::byte(n >> 8);
  out[1] = std::byte(n);
  gcmSeal(Kdf16(k.key, {AsBytes("AEAD Resp Header Len Key")}), Kdf12(k.iv, {AsBytes("AEAD Resp Header Len IV")}), {},
          out.data(), 2);
  std::memcpy(out.data() + 18, header.data(), header.size());
  gcmSeal(Kdf16(k.key, {AsBytes("AEAD Resp Header Key")}), Kdf12(k.iv, {AsBytes("AEAD Resp Header IV")}), {},
          out.data() + 18, header.size());
  return out;
}

Result<uint16_t> OpenAeadResponseLength(const ResponseKeys& k, std::span<const std::byte, 18> sealed) {
  std::byte b[18];
  std::memcpy(b, sealed.data(), 18);
  if (!gcmOpen(Kdf16(k.key, {AsBytes("AEAD Resp Header Len Key")}), Kdf12(k.iv, {AsBytes("AEAD Resp Header Len IV")}),
               {}, b, 18)) {
    return Fail(ErrAuthFailed());
  }
  // As with requests, the tag is not counted: the caller reads this many bytes plus 16 for
  // OpenAeadResponseHeader.
  return static_cast<uint16_t>(std::to_integer<unsigned>(b[0]) << 8 | std::to_integer<unsigned>(b[1]));
}

Result<void> OpenAeadResponseHeader(const ResponseKeys& k, std::span<std::byte> sealed) {
  if (!gcmOpen(Kdf16(k.key, {AsBytes("AEAD Resp Header Key")}), Kdf12(k.iv, {AsBytes("AEAD Resp Header IV")}), {},
               sealed.data(), sealed.size())) {
    return Fail(ErrAuthFailed());
  }
  return {};
}

}  // namespace vantorel::vmess
