/*
 * Turns a cipher name plus a raw key or password into a Cipher that wraps connections. PickCipher
 * normalises the name, finds its table row, obtains a key of the row's length and passes it to the
 * row's maker. The resulting keyed maker is held by a small adapter, which shares it with every
 * connection it wraps, so one Cipher can serve many connections. The adapters have no state that
 * changes after construction.
 */
#include "protocol/shadowsocks/core/cipher.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/shadowsocks/shadowaead/conn.h"
#include "protocol/shadowsocks/shadowaead/packet.h"

namespace vantorel::shadowsocks::core {

// The error is allocated once and never destroyed, so the reference remains valid even while other
// static objects are being torn down at exit.
const Error& ErrCipherNotSupported() {
  static const Error& e = *new Error(Error::New("cipher not supported"));
  return e;
}

namespace {

class AeadCipher final : public Cipher {
 public:
  explicit AeadCipher(shadowaead::CipherPtr c) : c_(std::move(c)) {}
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override {
    return std::make_shared<shadowaead::PacketConn>(std::move(pc), c_);
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override {
    return std::make_shared<shadowaead::Conn>(std::move(c), c_);
  }
  size_t SaltSize() const override { return c_->SaltSize(); }

 private:
  shadowaead::CipherPtr c_;
};

// The key is kept beside the maker because StreamKey returns a view of it. That view is valid only
// as long as this object lives.
class StreamCipher final : public Cipher {
 public:
  StreamCipher(shadowstream::CipherPtr c, std::vector<std::byte> key) : c_(std::move(c)), key_(std::move(key)) {}
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override {
    return std::make_shared<shadowstream::PacketConn>(std::move(pc), c_);
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override {
    return std::make_shared<shadowstream::Conn>(std::move(c), c_);
  }
  bool Unprotected() const override { return true; }
  bool IsStream() const override { return true; }
  std::span<const std::byte> StreamKey() const override { return key_; }
  size_t IVSize() const override { return c_->IVSize(); }

 private:
  shadowstream::CipherPtr c_;
  std::vector<std::byte> key_;
};

// Both methods return the very pointer they were given, so no layer is added.
class Dummy final : public Cipher {
 public:
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

// The key size is stored in the row because one maker serves several: the three AES GCM rows
// differ only in name and size. PickCipher checks the length against it before calling make.
struct AeadRow {
  std::string_view name;
  size_t keySize;
  Result<shadowaead::CipherPtr> (*make)(std::vector<std::byte>);
};
struct StreamRow {
  std::string_view name;
  size_t keySize;
  Result<shadowstream::CipherPtr> (*make)(std::vector<std::byte>);
};

// Names must be in upper case here and in kStream, since PickCipher compares them with an
// upper-cased name.
const AeadRow kAead[] = {
    {"AEAD_AES_128_GCM", 16, shadowaead::AESGCM},
    {"AEAD_AES_192_GCM", 24, shadowaead::AESGCM},
    {"AEAD_AES_256_GCM", 32, shadowaead::AESGCM},
    {"AEAD_CHACHA20_POLY1305", 32, shadowaead::Chacha20Poly1305},
    {"AEAD_XCHACHA20_POLY1305", 32, shadowaead::XChacha20Poly1305},
    {"AEAD_CHACHA8_POLY1305", 32, shadowaead::Chacha8Poly1305},
    // Despite its name this row is the 20-round XChaCha AEAD.
    {"AEAD_XCHACHA8_POLY1305", 32, shadowaead::XChacha20Poly1305},
    {"AEAD_AES_128_CCM", 16, shadowaead::AESCCM},
    {"AEAD_AES_192_CCM", 24, shadowaead::AESCCM},
    {"AEAD_AES_256_CCM", 32, shadowaead::AESCCM},
};

const StreamRow kStream[] = {
    {"RC4-MD5", 16, shadowstream::RC4MD5},
    {"AES-128-CTR", 16, shadowstream::AESCTR},
    {"AES-192-CTR", 24, shadowstream::AESCTR},
    {"AES-256-CTR", 32, shadowstream::AESCTR},
    {"AES-128-CFB", 16, shadowstream::AESCFB},
    {"AES-192-CFB", 24, shadowstream::AESCFB},
    {"AES-256-CFB", 32, shadowstream::AESCFB},
    {"CHACHA20", 32, shadowstream::ChaCha20},
    {"CHACHA20-IETF", 32, shadowstream::Chacha20IETF},
    {"XCHACHA20", 32, shadowstream::Xchacha20},
};

// Expects an upper-cased name. A name that is not listed comes back unchanged, which lets AEAD_
// names and stream names such as RC4-MD5 go straight to the table search.
std::string alias(std::string n) {
  static const std::pair<std::string_view, std::string_view> kAliases[] = {
      {"AES-128-GCM", "AEAD_AES_128_GCM"},
      {"AES-192-GCM", "AEAD_AES_192_GCM"},
      {"AES-256-GCM", "AEAD_AES_256_GCM"},
      {"AES-128-CCM", "AEAD_AES_128_CCM"},
      {"AES-192-CCM", "AEAD_AES_192_CCM"},
      {"AES-256-CCM", "AEAD_AES_256_CCM"},
      {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
      {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
      {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
      {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
  };
  for (auto [from, to] : kAliases)
    if (n == from) return std::string(to);
  return n;
}

// A given key is copied as it is, neither cut nor padded, and the password is then ignored. A
// 20-byte key for a 16-byte row comes back with 20 bytes and the caller rejects it.
std::vector<std::byte> keyFor(std::span<const std::byte> key, std::string_view password, size_t size) {
  if (key.empty()) return crypto::Kdf(password, size);
  return {key.begin(), key.end()};
}

}  // namespace

CipherPtr NewAeadCipher(shadowaead::CipherPtr c) { return std::make_shared<AeadCipher>(std::move(c)); }

Result<CipherPtr> PickCipher(std::string_view name, std::span<const std::byte> key, std::string_view password) {
  std::string n(name);
  // The unsigned char parameter matters because toupper is undefined for negative values, which a
  // plain char can hold. For example, "aes-128-gcm" becomes "AES-128-GCM", then
  // "AEAD_AES_128_GCM", and needs a 16-byte key.
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Answered before any key work, so a key or password given with this name is ignored.
  if (n == "DUMMY") return CipherPtr(std::make_shared<Dummy>());
  n = alias(std::move(n));
  for (const auto& row : kAead) {
    if (row.name != n) continue;
    auto k = keyFor(key, password, row.keySize);
    if (k.size() != row.keySize) return Fail(shadowaead::KeySizeError(row.keySize));
    auto c = row.make(std::move(k));
    if (!c) return Fail(c.error());
    return CipherPtr(std::make_shared<AeadCipher>(std::move(*c)));
  }
  for (const auto& row : kStream) {
    if (row.name != n) continue;
    auto k = keyFor(key, password, row.keySize);
    if (k.size() != row.keySize) return Fail(shadowstream::KeySizeError(row.keySize));
    // The key is copied into the maker here, not moved as in the AEAD branch, because StreamCipher
    // needs it on the next step.
    auto c = row.make(k);
    if (!c) return Fail(c.error());
    return CipherPtr(std::make_shared<StreamCipher>(std::move(*c), std::move(k)));
  }
  return Fail(ErrCipherNotSupported());
}

}  // namespace vantorel::shadowsocks::core
