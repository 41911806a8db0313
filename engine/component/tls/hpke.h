#pragma once
// Hybrid Public Key Encryption (RFC 9180), base mode, as Encrypted Client Hello uses it:
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256/384/512 and AES-128-GCM, AES-256-GCM or
// ChaCha20-Poly1305. Export-only and the PSK and authenticated modes are left out.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/error.h"
#include "component/tls/crypto.h"
#include "component/tls/wire.h"

namespace vantorel::hpke {

using tls::Bytes;
using tls::Span;

inline constexpr uint16_t kDHKEM_X25519_HKDF_SHA256 = 0x0020;
inline constexpr uint16_t kHKDF_SHA256 = 1, kHKDF_SHA384 = 2, kHKDF_SHA512 = 3;
inline constexpr uint16_t kAES_128_GCM = 1, kAES_256_GCM = 2, kChaCha20Poly1305 = 3;

struct Suite {
  uint16_t kem = kDHKEM_X25519_HKDF_SHA256;
  uint16_t kdf = kHKDF_SHA256;
  uint16_t aead = kAES_128_GCM;
};
bool KEMSupported(uint16_t kem);
bool SymmetricSupported(uint16_t kdf, uint16_t aead);

struct KeyPair {
  Bytes privateKey;  // the KEM's serialised private key
  Bytes publicKey;   // the KEM's serialised public key
};
Result<KeyPair> GenerateKeyPair(uint16_t kem);
// The deterministic key pair of ikm (RFC 9180, 7.1.3).
Result<KeyPair> DeriveKeyPair(uint16_t kem, Span ikm);

// One direction's encryption context; each Seal or Open moves the sequence number on.
class Context {
 public:
  Context() = default;
  Bytes Seal(Span aad, Span plaintext);
  // Null when the ciphertext does not open.
  std::optional<Bytes> Open(Span aad, Span ciphertext);
  size_t Overhead() const { return 16; }

 private:
  friend Result<Context> keySchedule(const Suite& s, Span sharedSecret, Span info);
  Bytes nonce();
  uint16_t aead_ = 0;
  Bytes key_, baseNonce_;
  uint64_t seq_ = 0;
};

struct Sender {
  Bytes enc;
  Context ctx;
};
// ikmE fixes the ephemeral key (for test vectors); empty: a random one.
Result<Sender> SetupBaseS(const Suite& s, Span publicKeyR, Span info, Span ikmE = {});
// publicKeyR, when given, saves deriving it from the private key (an ECHConfig carries it).
Result<Context> SetupBaseR(const Suite& s, Span enc, Span privateKeyR, Span info, Span publicKeyR = {});

}  // namespace vantorel::hpke
