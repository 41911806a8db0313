#pragma once
// Crypto helpers of the app on OpenSSL: AES-CBC and RSA (PKCS#1 v1.5) decryption, base64 of PEM
// bodies, RSA keys read from PEM text, and the built-in RSA private key (a build setting, see
// build.cmake). Failures are exceptions of runtime/errors.h with the texts callers show.
#include <memory>

#include <QByteArray>
#include <QString>

namespace vantorel::app::crypto {

// Modulus and public exponent, big-endian without leading zeros.
struct RsaPublicKey {
  QByteArray modulus;
  QByteArray exponent;
  friend bool operator==(const RsaPublicKey&, const RsaPublicKey&) = default;
};

class RsaPrivateKey {
 public:
  struct Impl;
  explicit RsaPrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  RsaPublicKey publicKey() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// The PEM body: lines split at line feeds (a carriage return before one is dropped), trimmed,
// without empty lines and lines that begin with "-----", joined without separators.
QString pemBodyText(const QString& pemText);

// Standard base64 (RFC 4648 alphabet, with padding); anything else is a FormatError.
QByteArray pemBodyDecode(const QString& text);

// AES-CBC with PKCS#7 padding; the key size (16, 24 or 32 bytes) picks AES-128/192/256.
QByteArray aesCbcDecrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& data);

// One RSA block with PKCS#1 v1.5 encryption padding; wrong padding fails.
QByteArray rsaDecryptPkcs1(const RsaPrivateKey& privateKey, const QByteArray& data);

// A PKCS#1 private key ("RSA PRIVATE KEY") read from its modulus, private exponent and primes;
// the public exponent is derived from them.
RsaPrivateKey parseRsaPrivateKeyPem(const QString& pemText);

// The key of the build setting, read once.
RsaPrivateKey builtInRsaPrivateKey();

// A public key in the SubjectPublicKeyInfo form ("PUBLIC KEY") or the PKCS#1 form
// ("RSA PUBLIC KEY").
RsaPublicKey parseRsaPublicKeyPem(const QString& pemText);

// As parseRsaPublicKeyPem, remembering the last text and its key so a repeated text is read once.
RsaPublicKey parseRsaPublicKeyCached(const QString& pemText);

namespace detail {
// How many texts parseRsaPublicKeyCached has parsed (not answered from its cache).
int publicKeyParses();
}  // namespace detail

}  // namespace vantorel::app::crypto
