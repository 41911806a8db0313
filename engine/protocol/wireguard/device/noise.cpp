/*
 * Runs the WireGuard key exchange for one peer and supplies the hashing, key derivation and
 * sealing it rests on. After SetPeer, an initiator goes through Precompute, CreateInitiation,
 * ConsumeResponse and DeriveKeys; a responder goes through ReadInitiation, AcceptInitiation,
 * CreateResponse and DeriveKeys. Both sides carry a chaining key and a transcript hash and must
 * feed them the same values in the same order. The hash is the associated data of each sealed
 * handshake field, so a mismatch shows up as a failed Open.
 */
#include "protocol/wireguard/device/noise.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <chrono>
#include <cstring>

namespace vantorel::wireguard {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// The three parts are hashed as one run of bytes with no separators, so the result depends only on
// their concatenation. An empty span adds nothing.
void Hash3(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<const uint8_t> c, uint8_t out[32]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestUpdate(ctx, c.data(), c.size());
  unsigned len = 32;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
}

// HMAC over BLAKE2s-256 (block 64 bytes), as the Noise KDF uses it.
void Hmac(std::span<const uint8_t> key, std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t out[32]) {
  // A key of up to 64 bytes is padded with zeros to the block size; a longer one is replaced by
  // its 32-byte digest, leaving the rest of k zero.
  uint8_t k[64] = {};
  if (key.size() > 64) {
    Hash(key, {}, k);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  uint8_t inner[32];
  Hash3(pad, a, b, inner);
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  Hash3(pad, inner, {}, out);
  sodium_memzero(k, sizeof k);
  sodium_memzero(pad, sizeof pad);
  sodium_memzero(inner, sizeof inner);
}

// KDF_n of the Noise framework: up to three 32-byte outputs (null ones are skipped).
void Kdf(const Key& chain, std::span<const uint8_t> input, Key* t1, Key* t2, Key* t3) {
  // t0 is taken from chain before any output is written, so a caller may pass the same Key as
  // chain and t1, as the handshake steps do.
  uint8_t t0[32];
  Hmac(chain.b, input, {}, t0);
  uint8_t one = 1;
  uint8_t prev[32];
  Hmac(t0, {&one, 1}, {}, prev);
  if (t1) std::memcpy(t1->data(), prev, 32);
  if (t2 || t3) {
    uint8_t two = 2;
    uint8_t next[32];
    // Each output covers the one before it plus a counter byte: T1 is over 01, T2 over T1 || 02,
    // T3 over T2 || 03. T2 is therefore computed even when only t3 is wanted.
    Hmac(t0, prev, {&two, 1}, next);
    if (t2) std::memcpy(t2->data(), next, 32);
    if (t3) {
      uint8_t three = 3;
      Hmac(t0, next, {&three, 1}, prev);
      std::memcpy(t3->data(), prev, 32);
    }
    sodium_memzero(next, sizeof next);
  }
  sodium_memzero(t0, sizeof t0);
  sodium_memzero(prev, sizeof prev);
}

// h is both input and output; this works because the digest is written only after all input has
// been absorbed.
void MixHash(std::array<uint8_t, 32>& h, std::span<const uint8_t> data) { Hash(h, data, h.data()); }

// Both sides must pass the responder's public key: the initiator gives remoteStatic_, the
// responder its own pub. An initiation made for another key thus starts from a different hash and
// fails at the first Open.
void InitialChainAndHash(const Key& responderStatic, Key& chain, std::array<uint8_t, 32>& hash) {
  Hash(AsBytes(kConstruction), {}, chain.data());
  Hash(chain.b, AsBytes(kIdentifier), hash.data());
  MixHash(hash, responderStatic.b);
}

}  // namespace

Key::~Key() { sodium_memzero(b.data(), b.size()); }
bool Key::IsZero() const { return sodium_is_zero(b.data(), b.size()) == 1; }
bool Key::operator==(const Key& o) const { return sodium_memcmp(b.data(), o.b.data(), b.size()) == 0; }

// The Key members wipe themselves, but hash is a plain array and needs its own wipe.
Handshake::Consumed::~Consumed() { sodium_memzero(hash.data(), hash.size()); }

bool CryptoReady() {
  // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so 1
  // counts as success. The static runs it once, even with concurrent callers.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

void Hash(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t out[32]) { Hash3(a, b, {}, out); }

void Mac(std::span<const uint8_t> key, std::span<const uint8_t> data, uint8_t out[kMacLen]) {
  // Fetched once: an immutable algorithm handle.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // The params hold pointers to size and the key, so both must live until EVP_MAC_init has read
  // them. BLAKE2s takes the output length as a parameter, so this is not a 32-byte MAC cut to 16.
  size_t size = kMacLen;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, nullptr, 0, params);
  EVP_MAC_update(ctx, data.data(), data.size());
  size_t outl = 0;
  EVP_MAC_final(ctx, out, &outl, kMacLen);
  EVP_MAC_CTX_free(ctx);
}

Key PublicFromPrivate(const Key& priv) {
  Key pub;
  crypto_scalarmult_base(pub.data(), priv.data());
  return pub;
}

Key GeneratePrivate() {
  Key k;
  randombytes_buf(k.data(), kKeyLen);
  // X25519 clamping: the low three bits and the top bit are cleared and bit 254 is set.
  k.b[0] &= 248;
  k.b[31] = (k.b[31] & 127) | 64;
  return k;
}

bool SharedSecret(const Key& priv, const Key& pub, Key& out) {
  return crypto_scalarmult(out.data(), priv.data(), pub.data()) == 0;
}

// Four zero bytes, then the counter in little-endian order: counter 258 gives 00 00 00 00 02 01 00
// 00 00 00 00 00.
static void Nonce(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

void Seal(const Key& key, uint64_t counter, std::span<const uint8_t> plain, std::span<const uint8_t> ad, uint8_t* out) {
  uint8_t nonce[12];
  Nonce(counter, nonce);
  unsigned long long outLen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &outLen, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                            nonce, key.data());
}

bool Open(const Key& key, uint64_t counter, std::span<const uint8_t> sealed, std::span<const uint8_t> ad,
          uint8_t* out) {
  // The shortest valid input is a bare tag, which opens to zero bytes; CreateResponse seals such
  // an empty plaintext.
  if (sealed.size() < kTagLen) return false;
  uint8_t nonce[12];
  Nonce(counter, nonce);
  unsigned long long outLen = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &outLen, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                   ad.size(), nonce, key.data()) == 0;
}

void RandomBytes(std::span<uint8_t> out) { randombytes_buf(out.data(), out.size()); }
uint32_t RandomUint32() { return randombytes_random(); }
uint32_t RandomUniform(uint32_t upper) { return randombytes_uniform(upper); }

// Derives everything that depends on the private key in one place, so the fields cannot drift
// apart. A Handshake's precomputed secret is not among them: call Precompute again for each peer
// after a change.
void StaticIdentity::SetPrivate(const Key& k) {
  priv = k;
  pub = PublicFromPrivate(k);
  Hash(AsBytes(kLabelMac1), pub.b, mac1Key.data());
  Hash(AsBytes(kLabelCookie), pub.b, cookieKey.data());
  set = !k.IsZero();
}

std::array<uint8_t, 12> Tai64nNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  uint64_t s = 0x400000000000000aULL + static_cast<uint64_t>(secs.count());
  std::array<uint8_t, 12> t{};
  // Big-endian order makes a byte-wise memcmp agree with time order, which AcceptInitiation relies
  // on.
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(s >> (56 - 8 * i));
  // Whitened to a multiple of 2^24 ns, so the initiator's exact clock is not exposed.
  uint32_t n = static_cast<uint32_t>(nanos) & ~0xffffffu;
  // For example, 500000000 ns is 0x1dcd6500 and is written as 1d 00 00 00. A step lasts about 16.8
  // ms, and two initiations stamped within the same step compare equal, so the second is refused.
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return t;
}

void Handshake::SetPeer(const Key& remoteStatic, const Key& psk) {
  remoteStatic_ = remoteStatic;
  psk_ = psk;
  // The stored secret belongs to the previous key, so CreateInitiation refuses to run until
  // Precompute has succeeded again.
  precomputed_ = false;
}

bool Handshake::Precompute(const StaticIdentity& self) {
  precomputed_ = self.set && SharedSecret(self.priv, remoteStatic_, precomputedSS_);
  return precomputed_;
}

// Drops what belongs to a single handshake. The peer's keys, the precomputed secret and
// lastTimestamp_ stay; losing the timestamp would let an old initiation be accepted again.
void Handshake::Clear() {
  state_ = State::kZeroed;
  sodium_memzero(hash_.data(), hash_.size());
  chain_ = Key{};
  localEphemeral_ = Key{};
  remoteEphemeral_ = Key{};
  localIndex_ = 0;
}

bool Handshake::CreateInitiation(const StaticIdentity& self, uint32_t localIndex, uint8_t* msg) {
  if (!self.set || !precomputed_) return false;
  std::memset(msg, 0, kInitiationSize);
  msg[0] = kTypeInitiation;
  InitialChainAndHash(remoteStatic_, chain_, hash_);
  localEphemeral_ = GeneratePrivate();
  Key epub = PublicFromPrivate(localEphemeral_);
  PutLE32(msg + 4, localIndex);
  std::memcpy(msg + 8, epub.data(), 32);
  Kdf(chain_, epub.b, &chain_, nullptr, nullptr);
  MixHash(hash_, epub.b);
  Key ss, k;
  if (!SharedSecret(localEphemeral_, remoteStatic_, ss)) return false;
  Kdf(chain_, ss.b, &chain_, &k, nullptr);
  // Counter 0 is right for each handshake seal because Kdf yields a new k before each one; the
  // same key and counter must not seal two plaintexts. The sealed static key takes 32 + 16 = 48
  // bytes, so the timestamp starts at 40 + 48 = 88.
  Seal(k, 0, self.pub.b, hash_, msg + 40);
  MixHash(hash_, {msg + 40, 48});
  Kdf(chain_, precomputedSS_.b, &chain_, &k, nullptr);
  auto ts = Tai64nNow();
  Seal(k, 0, ts, hash_, msg + 88);
  // The ciphertext is mixed in, not the plaintext, so the responder can repeat the step from the
  // message itself. The field is 12 + 16 = 28 bytes and ends at 116, where the MACs begin.
  MixHash(hash_, {msg + 88, 28});
  localIndex_ = localIndex;
  initiator_ = true;
  state_ = State::kInitiationCreated;
  return true;
}

// Static because the peer is unknown until its static key has been decrypted. Works only on a
// local Consumed, so a message that fails leaves no peer's handshake changed.
std::optional<Handshake::Consumed> Handshake::ReadInitiation(const StaticIdentity& self, std::span<const uint8_t> msg) {
  if (!self.set || msg.size() < kInitiationSize) return std::nullopt;
  Consumed c;
  InitialChainAndHash(self.pub, c.chain, c.hash);
  std::memcpy(c.remoteEphemeral.data(), msg.data() + 8, 32);
  Kdf(c.chain, c.remoteEphemeral.b, &c.chain, nullptr, nullptr);
  MixHash(c.hash, c.remoteEphemeral.b);
  Key ss, k;
  if (!SharedSecret(self.priv, c.remoteEphemeral, ss)) return std::nullopt;
  Kdf(c.chain, ss.b, &c.chain, &k, nullptr);
  if (!Open(k, 0, msg.subspan(40, 48), c.hash, c.remoteStatic.data())) return std::nullopt;
  MixHash(c.hash, msg.subspan(40, 48));
  // The static-static secret is computed here, not taken from precomputedSS_, since the sender's
  // key has only just been revealed.
  if (!SharedSecret(self.priv, c.remoteStatic, ss)) return std::nullopt;
  Kdf(c.chain, ss.b, &c.chain, &k, nullptr);
  if (!Open(k, 0, msg.subspan(88, 28), c.hash, c.timestamp.data())) return std::nullopt;
  MixHash(c.hash, msg.subspan(88, 28));
  c.senderIndex = GetLE32(msg.data() + 4);
  return c;
}

bool Handshake::AcceptInitiation(const Consumed& c) {
  // Equal timestamps are refused too, so the same initiation cannot be accepted twice. Nothing is
  // overwritten before this check passes.
  if (std::memcmp(c.timestamp.data(), lastTimestamp_.data(), 12) <= 0) return false;
  lastTimestamp_ = c.timestamp;
  hash_ = c.hash;
  chain_ = c.chain;
  remoteEphemeral_ = c.remoteEphemeral;
  remoteIndex_ = c.senderIndex;
  initiator_ = false;
  state_ = State::kInitiationConsumed;
  return true;
}

bool Handshake::CreateResponse(uint32_t localIndex, uint8_t* msg) {
  if (state_ != State::kInitiationConsumed) return false;
  std::memset(msg, 0, kResponseSize);
  msg[0] = kTypeResponse;
  PutLE32(msg + 4, localIndex);
  PutLE32(msg + 8, remoteIndex_);
  localEphemeral_ = GeneratePrivate();
  Key epub = PublicFromPrivate(localEphemeral_);
  std::memcpy(msg + 12, epub.data(), 32);
  Kdf(chain_, epub.b, &chain_, nullptr, nullptr);
  MixHash(hash_, epub.b);
  Key ss;
  if (!SharedSecret(localEphemeral_, remoteEphemeral_, ss)) return false;
  Kdf(chain_, ss.b, &chain_, nullptr, nullptr);
  if (!SharedSecret(localEphemeral_, remoteStatic_, ss)) return false;
  Kdf(chain_, ss.b, &chain_, nullptr, nullptr);
  Key tau, k;
  // The preshared key enters here: tau goes into the hash and k seals the empty payload, so sides
  // with different preshared keys disagree and the initiator's Open fails.
  Kdf(chain_, psk_.b, &chain_, &tau, &k);
  MixHash(hash_, tau.b);
  Seal(k, 0, {}, hash_, msg + 44);
  MixHash(hash_, {msg + 44, 16});
  localIndex_ = localIndex;
  state_ = State::kResponseCreated;
  return true;
}

bool Handshake::ConsumeResponse(const StaticIdentity& self, std::span<const uint8_t> msg) {
  if (state_ != State::kInitiationCreated || msg.size() < kResponseSize) return false;
  // The receiver index must name our latest initiation; a response to an earlier one carries
  // another index and stops here before any key work.
  if (GetLE32(msg.data() + 8) != localIndex_) return false;
  // Works on copies and commits them only after Open succeeds, so a forged or damaged response
  // leaves the handshake waiting for the real one.
  Key chain = chain_;
  auto hash = hash_;
  Key epub;
  std::memcpy(epub.data(), msg.data() + 12, 32);
  Kdf(chain, epub.b, &chain, nullptr, nullptr);
  MixHash(hash, epub.b);
  Key ss;
  if (!SharedSecret(localEphemeral_, epub, ss)) return false;
  Kdf(chain, ss.b, &chain, nullptr, nullptr);
  if (!SharedSecret(self.priv, epub, ss)) return false;
  Kdf(chain, ss.b, &chain, nullptr, nullptr);
  Key tau, k;
  Kdf(chain, psk_.b, &chain, &tau, &k);
  MixHash(hash, tau.b);
  uint8_t none[1];
  // The plaintext is empty, so nothing is written to none; only the tag check matters.
  if (!Open(k, 0, msg.subspan(44, 16), hash, none)) return false;
  MixHash(hash, msg.subspan(44, 16));
  chain_ = chain;
  hash_ = hash;
  remoteIndex_ = GetLE32(msg.data() + 4);
  state_ = State::kResponseConsumed;
  return true;
}

std::optional<SessionKeys> Handshake::DeriveKeys() {
  if (state_ != State::kResponseConsumed && state_ != State::kResponseCreated) return std::nullopt;
  SessionKeys keys;
  Key t1, t2;
  Kdf(chain_, {}, &t1, &t2, nullptr);
  // T1 protects traffic from initiator to responder and T2 the way back, so the two sides assign
  // them crosswise.
  if (initiator_) {
    keys.send = t1;
    keys.recv = t2;
  } else {
    keys.send = t2;
    keys.recv = t1;
  }
  // Clear zeroes localIndex_, but localIndex() should still report the session's index afterwards.
  // With the state now kZeroed, a second call returns nothing.
  uint32_t local = localIndex_;
  Clear();
  localIndex_ = local;
  return keys;
}

}  // namespace vantorel::wireguard
