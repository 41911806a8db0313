#pragma once
// The handshake's cryptography on libcrypto: hashes and the transcript, HKDF and the TLS 1.2 PRF,
// the AEAD record ciphers, key shares (X25519, P-256, P-384, X25519MLKEM768) and signatures.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "component/tls/wire.h"

namespace vantorel::tls {

using Span = std::span<const uint8_t>;
inline Span AsSpan(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Algorithms looked up once per process: with the legacy getters (EVP_sha256(), EVP_aes_128_gcm()...)
// OpenSSL 3 fetches the implementation again at every context initialisation, a cost paid for each
// handshake hash, HMAC and packet-protection context.
const EVP_MD* Sha256();
const EVP_MD* Sha384();
const EVP_CIPHER* Aes128Gcm();
const EVP_CIPHER* Aes256Gcm();
const EVP_CIPHER* ChaCha20Poly1305();
const EVP_CIPHER* Aes128Ecb();
const EVP_CIPHER* Aes256Ecb();
const EVP_CIPHER* ChaCha20();

// The hash of a cipher suite (SHA-256 or SHA-384); null for a suite the engine lacks.
const EVP_MD* SuiteHash(uint16_t suite);
bool IsTLS13Suite(uint16_t suite);
bool IsTLS12Suite(uint16_t suite);

Bytes Hash(const EVP_MD* md, Span data);
Bytes Hmac(const EVP_MD* md, Span key, Span data);
// The same into out, which has the hash's size (HmacInto) or the length wanted (HkdfExpandInto,
// at most 255 times the hash's size); false when it has not.
[[nodiscard]] bool HmacInto(const EVP_MD* md, Span key, Span data, std::span<uint8_t> out);
[[nodiscard]] bool HkdfExpandInto(const EVP_MD* md, Span prk, Span info, std::span<uint8_t> out);
Bytes HkdfExtract(const EVP_MD* md, Span salt, Span ikm);
Bytes HkdfExpand(const EVP_MD* md, Span prk, Span info, size_t len);
// RFC 8446 HKDF-Expand-Label with the "tls13 " prefix.
Bytes HkdfExpandLabel(const EVP_MD* md, Span secret, std::string_view label, Span context, size_t len);
// The TLS 1.2 PRF (P_hash of the suite's hash).
Bytes PRF12(const EVP_MD* md, Span secret, std::string_view label, Span seed, size_t len);

// The running hash of the handshake messages. Messages arrive before the suite is known, so they
// are kept until SetHash.
class Transcript {
 public:
  Transcript();
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  void SetHash(const EVP_MD* md);
  const EVP_MD* Md() const { return md_; }
  void Add(Span msg);
  // The hash of everything added so far; the transcript goes on.
  Bytes Sum() const;
  // The hash of everything so far followed by more (a PSK binder's partial hello); nothing added.
  Bytes SumWith(Span more) const;
  // Restarts with the synthetic message_hash message that replaces ClientHello1 after a
  // HelloRetryRequest.
  void ResetToMessageHash();
  // Starts again, empty, with the same hash.
  void Restart();
  // Every message added so far (TLS 1.2 client signatures cover them), until Release.
  const Bytes& All() const { return pending_; }
  void Release() { Bytes().swap(pending_); }

 private:
  const EVP_MD* md_ = nullptr;
  EVP_MD_CTX* ctx_ = nullptr;
  Bytes pending_;
};

// One direction's AEAD of the record layer. The nonce is the fixed IV XOR the sequence number
// (TLS 1.3 and ChaCha20 in TLS 1.2) or the 4-byte salt and the explicit 8-byte nonce (AES-GCM in
// TLS 1.2).
class Aead {
 public:
  Aead() = default;
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  // Keys the cipher for the suite; false for a suite without an AEAD here.
  bool Init(uint16_t suite, Span key, Span iv, bool encrypt);
  bool Ready() const { return ctx_ != nullptr; }
  // Seals `data` in place and writes the 16-byte tag after it (data must have room for it).
  bool Seal(const uint8_t nonce[12], Span aad, uint8_t* data, size_t n);
  // Opens data (the ciphertext followed by its tag) in place; n counts the tag.
  bool Open(const uint8_t nonce[12], Span aad, uint8_t* data, size_t n);
  // The per-record nonce for sequence number seq (explicit = the TLS 1.2 GCM form).
  void Nonce(uint64_t seq, uint8_t out[12]) const;
  bool ExplicitNonce() const { return explicitNonce_; }
  static constexpr size_t kTagLen = 16;

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::array<uint8_t, 12> iv_{};
  bool explicitNonce_ = false;
  bool encrypt_ = false;
};

// The private side of one offered key share.
class KeyShareKey {
 public:
  ~KeyShareKey();
  KeyShareKey(const KeyShareKey&) = delete;
  KeyShareKey& operator=(const KeyShareKey&) = delete;
  // A fresh key for the group; null when the engine cannot make one. Placeholder groups (Kyber
  // drafts, GREASE) get random bytes of the right length that are never used.
  static std::unique_ptr<KeyShareKey> Generate(uint16_t group);
  uint16_t Group() const { return group_; }
  const Bytes& Public() const { return public_; }
  // The shared secret with the server's share; false for a malformed share.
  bool Shared(Span peer, Bytes& out) const;
  // The raw X25519 private key (plain X25519, or the X25519 part of the hybrid); empty otherwise.
  Span X25519Key() const { return hasX25519_ ? Span(x25519_) : Span(); }
  bool Usable() const { return usable_; }

 private:
  KeyShareKey() = default;
  uint16_t group_ = 0;
  Bytes public_;
  EVP_PKEY* ecdh_ = nullptr;          // NIST curve key
  std::array<uint8_t, 32> x25519_{};  // X25519 scalar of the X25519 groups
  bool hasX25519_ = false;
  Bytes mlkemDK_;  // ML-KEM-768 decapsulation key of the hybrid
  bool usable_ = false;
};

// ECDH of a private key with a peer's encoded public key (X25519 raw, or an uncompressed point).
bool ECDH(EVP_PKEY* priv, uint16_t group, Span peer, Bytes& out);
// The same with a raw X25519 private key (group X25519 or the hybrid); false for any other group.
bool ECDH(Span x25519Private, uint16_t group, Span peer, Bytes& out);

// X25519 on raw 32-byte keys, with libsodium's scalar multiplication: a key object per operation
// (the import of the peer's key, a derivation context) cost as much as the multiplication itself,
// and an ECH handshake makes seven. The shared secret is refused when it is all zeros (a low-order
// peer key) or a key has the wrong length; the public key when the private key has the wrong length.
bool X25519Shared(Span priv, Span peer, Bytes& out);
bool X25519PublicKey(Span priv, Bytes& pub);

// Verifies sig over data with the public key under the scheme. tls13 refuses PKCS #1 v1.5 and
// SHA-1; why gets the reason of a failure.
bool VerifySignature(EVP_PKEY* pub, uint16_t scheme, Span data, Span sig, bool tls13, std::string* why);
// Signs data with key under the scheme.
bool SignData(EVP_PKEY* key, uint16_t scheme, Span data, Bytes& sig);
// The scheme a client certificate's key signs with, from those the server accepts; 0 for none.
uint16_t PickClientScheme(EVP_PKEY* key, std::span<const uint16_t> accepted, bool tls13);

void RandomBytes(uint8_t* p, size_t n);

}  // namespace vantorel::tls
