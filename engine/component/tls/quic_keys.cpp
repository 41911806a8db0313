/*
 * Turns a connection ID or a TLS traffic secret into packet and header keys, then applies them to
 * packets in buffers the caller owns. Every derivation goes through HkdfExtract and
 * HkdfExpandLabel, which share runHkdf; the InitFromSecret methods expand a secret into stack
 * buffers, hand those to Init and wipe them. A sender calls Seal first and Mask afterwards, since
 * the mask's sample is taken from the ciphertext; a receiver removes the mask first, because Open
 * needs the plain header and the full packet number. Failures come back as false, and a key object
 * without a context refuses to work.
 */
#include "component/tls/quic_keys.h"

#include "component/tls/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>

namespace vantorel::tls::quic {

namespace {

// HKDF-Extract salts, fixed per protocol version and public. Both ends must use the same bytes, or
// their Initial keys differ and no Initial packet opens.
constexpr uint8_t kSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                               0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kSaltDraft29[] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                    0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
// The Retry integrity key and nonce of version 1.
constexpr uint8_t kRetryKeyV1[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                     0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t kRetryNonceV1[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

// HKDF over the TLS engine's HMAC (OpenSSL's HKDF made fresh HMAC contexts at every step).
bool runHkdf(Hash h, int mode, std::span<const uint8_t> key, std::span<const uint8_t> saltOrInfo,
             std::span<uint8_t> out) {
  const EVP_MD* md = h == Hash::kSha384 ? Sha384() : Sha256();
  if (!md) return false;
  // The arguments swap roles between the modes: extract computes an HMAC keyed by the salt over
  // the input secret, while expand is keyed by the secret and takes the info string as data.
  return mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? tls::HmacInto(md, saltOrInfo, key, out)
                                                : tls::HkdfExpandInto(md, key, saltOrInfo, out);
}

const EVP_CIPHER* aeadCipher(Aead a) {
  switch (a) {
    case Aead::kAes128Gcm: return Aes128Gcm();
    case Aead::kAes256Gcm: return Aes256Gcm();
    case Aead::kChaCha20Poly1305: return ChaCha20Poly1305();
  }
  // Reached only by a value outside the enum; PacketKey::Init turns the null into a failure.
  return nullptr;
}

// Takes the pointer by reference so that the owner's copy is cleared too. A null context is fine,
// as EVP_CIPHER_CTX_free ignores it.
void freeCtx(EVP_CIPHER_CTX*& c) {
  EVP_CIPHER_CTX_free(c);
  c = nullptr;
}

}  // namespace

std::optional<Aead> AeadForSuite(uint16_t suite) {
  switch (suite) {
    case 0x1301: return Aead::kAes128Gcm;
    case 0x1302: return Aead::kAes256Gcm;
    case 0x1303: return Aead::kChaCha20Poly1305;
    default: return std::nullopt;
  }
}

Hash HashOf(Aead a) { return a == Aead::kAes256Gcm ? Hash::kSha384 : Hash::kSha256; }
size_t HashLen(Hash h) { return h == Hash::kSha384 ? 48 : 32; }
size_t SecretLen(Aead a) { return HashLen(HashOf(a)); }
size_t KeyLen(Aead a) { return a == Aead::kAes128Gcm ? 16 : 32; }

bool HkdfExtract(Hash h, std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<uint8_t> out) {
  // Extract yields exactly one digest, so out must be 32 bytes for SHA-256 or 48 for SHA-384.
  if (out.size() != HashLen(h)) return false;
  return runHkdf(h, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, out);
}

bool HkdfExpandLabel(Hash h, std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> context,
                     std::span<uint8_t> out) {
  // struct { uint16 length; opaque label<7..255> = "tls13 " + label; opaque context<0..255>; }
  constexpr std::string_view kPrefix = "tls13 ";
  // HKDF can expand to at most 255 digests: 8160 bytes with SHA-256, 12240 with SHA-384, both of
  // which fit the two-byte length field. The six-byte prefix leaves 249 bytes for the label.
  if (out.empty() || out.size() > 255 * HashLen(h) || kPrefix.size() + label.size() > 255 || context.size() > 255)
    return false;
  // Sized for the longest label and context the check above lets through, so the copies below need
  // no further bounds checks.
  uint8_t info[2 + 1 + 255 + 1 + 255];
  size_t n = 0;
  // For a 16-byte "quic key" with no context the info is 00 10, 0e (6 + 8 = 14), the 14 characters
  // of "tls13 quic key", then 00: n ends at 18. The output length is part of the input, so asking
  // for a different size gives unrelated bytes, not a longer or shorter version of the same key.
  info[n++] = uint8_t(out.size() >> 8);
  info[n++] = uint8_t(out.size());
  info[n++] = uint8_t(kPrefix.size() + label.size());
  std::memcpy(info + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!label.empty()) std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = uint8_t(context.size());
  if (!context.empty()) std::memcpy(info + n, context.data(), context.size());
  n += context.size();
  return runHkdf(h, EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, {info, n}, out);
}

bool DeriveInitialSecrets(uint32_t version, std::span<const uint8_t> dcid, InitialSecrets& out) {
  // Every version value other than kVersionDraft29 takes the version 1 salt; nothing is rejected
  // here.
  std::span<const uint8_t> salt =
      version == kVersionDraft29 ? std::span<const uint8_t>(kSaltDraft29) : std::span<const uint8_t>(kSaltV1);
  uint8_t initial[32];
  bool ok = HkdfExtract(Hash::kSha256, salt, dcid, initial) &&
            HkdfExpandLabel(Hash::kSha256, initial, "client in", {}, out.client) &&
            HkdfExpandLabel(Hash::kSha256, initial, "server in", {}, out.server);
  // Runs on failure as well. OPENSSL_cleanse is used because a plain memset of a dying buffer may
  // be optimized away.
  OPENSSL_cleanse(initial, sizeof(initial));
  return ok;
}

namespace {

// A packet key's key (KeyLen(a) bytes) and IV from a traffic secret of a's hash.
bool packetKeyOf(Aead a, std::span<const uint8_t> secret, uint8_t* key, std::span<uint8_t, kIvLen> iv) {
  Hash h = HashOf(a);
  // The secret must be as long as the hash: AES-256-GCM takes 48 bytes and yields a 32-byte key,
  // ChaCha20-Poly1305 takes 32 and also yields 32. The caller's key buffer must hold KeyLen(a)
  // bytes, which kMaxKeyLen covers.
  return secret.size() == HashLen(h) && HkdfExpandLabel(h, secret, "quic key", {}, {key, KeyLen(a)}) &&
         HkdfExpandLabel(h, secret, "quic iv", {}, iv);
}

// A header protection key (KeyLen(a) bytes) from a traffic secret of a's hash.
bool headerKeyOf(Aead a, std::span<const uint8_t> secret, uint8_t* hp) {
  Hash h = HashOf(a);
  return secret.size() == HashLen(h) && HkdfExpandLabel(h, secret, "quic hp", {}, {hp, KeyLen(a)});
}

}  // namespace

bool DeriveKeyMaterial(Aead a, std::span<const uint8_t> secret, KeyMaterial& out) {
  // Set before the derivation, so these two fields are filled in even when the call fails. keyLen
  // says how much of both key and hp is meaningful; with AES-128 the last 16 bytes of each are
  // left as they were.
  out.aead = a;
  out.keyLen = KeyLen(a);
  return packetKeyOf(a, secret, out.key, out.iv) && headerKeyOf(a, secret, out.hp);
}

bool NextTrafficSecret(Aead a, std::span<const uint8_t> secret, std::span<uint8_t> out) {
  Hash h = HashOf(a);
  if (secret.size() != HashLen(h) || out.size() != secret.size()) return false;
  // Gives the next secret only. The new packet key comes from running it through
  // PacketKey::InitFromSecret, while the header key stays as it is.
  return HkdfExpandLabel(h, secret, "quic ku", {}, out);
}

// ---- PacketKey -------------------------------------------------------------------------------

// The contexts are made on first use: a key seals (our direction) or opens (the peer's), and the
// next generation's read key kept for a key update may never be used at all.
struct PacketKey::Ctx {
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
  const EVP_CIPHER* cipher = nullptr;
  // Kept for the life of the object because get may need the key long after Init, and the IV goes
  // into every nonce.
  uint8_t key[kMaxKeyLen] = {};
  uint8_t iv[kIvLen] = {};
  ~Ctx() {
    freeCtx(seal);
    freeCtx(open);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(iv, sizeof(iv));
  }
  // The sealing (enc) or opening context, keyed; null when libcrypto fails.
  EVP_CIPHER_CTX* get(bool enc) {
    // A reference to the chosen slot, so the assignment at the end stores the new context for
    // later calls.
    EVP_CIPHER_CTX*& c = enc ? seal : open;
    if (c) return c;
    // The steps depend on their order: the cipher has to be chosen before its IV length can be
    // set, and the key follows once both are known. The context reaches its slot only when all
    // have succeeded, so after a failure the next call starts afresh.
    EVP_CIPHER_CTX* n = EVP_CIPHER_CTX_new();
    // The key is set once; each packet only sets its nonce.
    if (!n || EVP_CipherInit_ex(n, cipher, nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(n, EVP_CTRL_AEAD_SET_IVLEN, int(kIvLen), nullptr) != 1 ||
        EVP_CipherInit_ex(n, nullptr, nullptr, key, nullptr, enc) != 1) {
      EVP_CIPHER_CTX_free(n);
      return nullptr;
    }
    c = n;
    return c;
  }
};

// Defined here, where Ctx is complete: unique_ptr needs the full type to delete it, and the header
// only declares it.
PacketKey::PacketKey() = default;
PacketKey::~PacketKey() = default;
PacketKey::PacketKey(PacketKey&&) noexcept = default;
PacketKey& PacketKey::operator=(PacketKey&&) noexcept = default;

bool PacketKey::Init(Aead a, std::span<const uint8_t> key, std::span<const uint8_t, kIvLen> iv) {
  // Dropping the old key first means a failed Init leaves the object invalid, not holding a key
  // the caller meant to replace.
  ctx_.reset();
  if (key.size() != KeyLen(a)) return false;
  // No cipher context is made yet, so a libcrypto failure while creating one shows up in the first
  // Seal or Open, not here.
  auto c = std::make_unique<Ctx>();
  c->cipher = aeadCipher(a);
  if (!c->cipher) return false;
  std::memcpy(c->key, key.data(), key.size());
  std::memcpy(c->iv, iv.data(), kIvLen);
  aead_ = a;
  ctx_ = std::move(c);
  return true;
}

bool PacketKey::InitFromSecret(Aead a, std::span<const uint8_t> secret) {
  uint8_t key[kMaxKeyLen], iv[kIvLen];
  // If the derivation fails, Init is not reached and a key set earlier stays in place.
  bool ok = packetKeyOf(a, secret, key, iv) && Init(a, {key, KeyLen(a)}, std::span<const uint8_t, kIvLen>(iv));
  OPENSSL_cleanse(key, sizeof(key));
  OPENSSL_cleanse(iv, sizeof(iv));
  return ok;
}

namespace {
void makeNonce(const uint8_t iv[kIvLen], uint64_t pn, uint8_t nonce[kIvLen]) {
  std::memcpy(nonce, iv, kIvLen);
  // XORs the packet number, big-endian, into the last eight bytes of the IV. For pn 0x0102,
  // nonce[11] is XORed with 02 and nonce[10] with 01; the first four bytes never change.
  for (int i = 0; i < 8; ++i) nonce[kIvLen - 1 - i] ^= uint8_t(pn >> (8 * i));
}
}  // namespace

// pn is the full packet number, not the truncated form in the header. It must not repeat under one
// key, because a reused nonce breaks both the secrecy and the authentication of these AEADs.
bool PacketKey::Seal(uint64_t pn, std::span<const uint8_t> header, std::span<uint8_t> payload,
                     std::span<uint8_t, kTagLen> tag) {
  // libcrypto takes lengths as int, so anything larger would be cut by the casts below.
  if (!ctx_ || payload.size() > size_t(INT32_MAX) || header.size() > size_t(INT32_MAX)) return false;
  uint8_t nonce[kIvLen];
  makeNonce(ctx_->iv, pn, nonce);
  EVP_CIPHER_CTX* c = ctx_->get(true);
  if (!c) return false;
  int len = 0;
  // Null cipher and key keep what get has set; the new nonce restarts the context for this packet.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  // A null output pointer marks the input as associated data, which has to go in before the
  // payload.
  if (!header.empty() && EVP_EncryptUpdate(c, nullptr, &len, header.data(), int(header.size())) != 1) return false;
  if (!payload.empty() && EVP_EncryptUpdate(c, payload.data(), &len, payload.data(), int(payload.size())) != 1)
    return false;
  uint8_t fin[16];
  if (EVP_EncryptFinal_ex(c, fin, &len) != 1) return false;
  // The tag exists only after the final call. These ciphers add no padding, so the ciphertext has
  // the payload's length and fin receives nothing.
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagLen), tag.data()) == 1;
}

bool PacketKey::Open(uint64_t pn, std::span<const uint8_t> header, std::span<uint8_t> payload,
                     std::span<const uint8_t, kTagLen> tag) {
  if (!ctx_ || payload.size() > size_t(INT32_MAX) || header.size() > size_t(INT32_MAX)) return false;
  uint8_t nonce[kIvLen];
  makeNonce(ctx_->iv, pn, nonce);
  EVP_CIPHER_CTX* c = ctx_->get(false);
  if (!c) return false;
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (!header.empty() && EVP_DecryptUpdate(c, nullptr, &len, header.data(), int(header.size())) != 1) return false;
  // Plaintext is written before the tag has been checked, so the caller must not use the payload
  // until Open returns true.
  if (!payload.empty() && EVP_DecryptUpdate(c, payload.data(), &len, payload.data(), int(payload.size())) != 1)
    return false;
  // The expected tag must be set before the final call, which does the comparison. The cast is
  // there because the control function takes a non-const pointer for reads and writes alike.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagLen), const_cast<uint8_t*>(tag.data())) != 1) return false;
  uint8_t fin[16];
  return EVP_DecryptFinal_ex(c, fin, &len) == 1;
}

// ---- HeaderKey -------------------------------------------------------------------------------

struct HeaderKey::Ctx {
  EVP_CIPHER_CTX* c = nullptr;
  bool chacha = false;
  ~Ctx() { freeCtx(c); }
};

HeaderKey::HeaderKey() = default;
HeaderKey::~HeaderKey() = default;
HeaderKey::HeaderKey(HeaderKey&&) noexcept = default;
HeaderKey& HeaderKey::operator=(HeaderKey&&) noexcept = default;

bool HeaderKey::Init(Aead a, std::span<const uint8_t> hpKey) {
  ctx_.reset();
  if (hpKey.size() != KeyLen(a)) return false;
  auto c = std::make_unique<Ctx>();
  c->c = EVP_CIPHER_CTX_new();
  if (!c->c) return false;
  c->chacha = a == Aead::kChaCha20Poly1305;
  // The mask is made by encrypting on both the sending and the receiving side, so one encrypting
  // context serves both.
  const EVP_CIPHER* cipher = a == Aead::kAes128Gcm ? Aes128Ecb() : a == Aead::kAes256Gcm ? Aes256Ecb() : ChaCha20();
  if (EVP_EncryptInit_ex(c->c, cipher, nullptr, hpKey.data(), nullptr) != 1) return false;
  // A sample is exactly one AES block and Mask makes no final call, so padding has no role.
  if (!c->chacha && EVP_CIPHER_CTX_set_padding(c->c, 0) != 1) return false;
  ctx_ = std::move(c);
  return true;
}

bool HeaderKey::InitFromSecret(Aead a, std::span<const uint8_t> secret) {
  uint8_t hp[kMaxKeyLen];
  bool ok = headerKeyOf(a, secret, hp) && Init(a, {hp, KeyLen(a)});
  OPENSSL_cleanse(hp, sizeof(hp));
  return ok;
}

bool HeaderKey::Mask(std::span<const uint8_t, kSampleLen> sample, std::span<uint8_t, 5> mask) {
  if (!ctx_) return false;
  int len = 0;
  if (ctx_->chacha) {
    // The sample is the 4-byte little-endian block counter followed by the 12-byte nonce, which is
    // exactly OpenSSL's 16-byte ChaCha20 IV; the mask is the key stream over five zero bytes.
    static constexpr uint8_t kZeros[5] = {};
    // Passing the sample as IV restarts the key stream on each call, so equal samples give equal
    // masks.
    return EVP_EncryptInit_ex(ctx_->c, nullptr, nullptr, nullptr, sample.data()) == 1 &&
           EVP_EncryptUpdate(ctx_->c, mask.data(), &len, kZeros, 5) == 1 && len == 5;
  }
  uint8_t block[16];
  // ECB carries nothing over between blocks, so the context needs no reset from one sample to the
  // next.
  if (EVP_EncryptUpdate(ctx_->c, block, &len, sample.data(), 16) != 1 || len != 16) return false;
  std::memcpy(mask.data(), block, 5);
  return true;
}

bool MakeInitialKeys(uint32_t version, std::span<const uint8_t> dcid, InitialKeys& out) {
  InitialSecrets s;
  // Initial packets use AES-128-GCM whatever suite the handshake later picks. The client's keys
  // are set first, so a failure can leave out partly filled.
  bool ok = DeriveInitialSecrets(version, dcid, s) && out.client.InitFromSecret(Aead::kAes128Gcm, s.client) &&
            out.server.InitFromSecret(Aead::kAes128Gcm, s.server);
  OPENSSL_cleanse(&s, sizeof(s));
  return ok;
}

bool RetryIntegrityTag(std::span<const uint8_t> originalDCID, std::span<const uint8_t> retryWithoutTag,
                       std::span<uint8_t, kTagLen> tag) {
  // The connection ID's length goes into a single byte, hence the limit of 255.
  if (originalDCID.size() > 255 || retryWithoutTag.size() > size_t(INT32_MAX)) return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!c) return false;
  // Retry packets are rare (a server under address validation, once per client): a context per tag.
  uint8_t odcidLen = uint8_t(originalDCID.size());
  int len = 0;
  uint8_t fin[16];
  // Nothing is encrypted: all input is associated data, and the tag over it is the whole result.
  // With an 8-byte connection ID the authenticated bytes are 08, the ID, then the packet. The
  // chain stops at the first failing step, and the unique_ptr frees the context either way.
  return EVP_EncryptInit_ex(c.get(), Aes128Gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
         EVP_EncryptInit_ex(c.get(), nullptr, nullptr, kRetryKeyV1, kRetryNonceV1) == 1 &&
         EVP_EncryptUpdate(c.get(), nullptr, &len, &odcidLen, 1) == 1 &&
         (originalDCID.empty() ||
          EVP_EncryptUpdate(c.get(), nullptr, &len, originalDCID.data(), int(originalDCID.size())) == 1) &&
         (retryWithoutTag.empty() ||
          EVP_EncryptUpdate(c.get(), nullptr, &len, retryWithoutTag.data(), int(retryWithoutTag.size())) == 1) &&
         EVP_EncryptFinal_ex(c.get(), fin, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, int(kTagLen), tag.data()) == 1;
}

}  // namespace vantorel::tls::quic
