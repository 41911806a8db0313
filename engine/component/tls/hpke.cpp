#include "component/tls/hpke.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "component/tls/constants.h"

namespace vantorel::hpke {

namespace {

// The algorithms fetched once (crypto.h): the legacy getters make OpenSSL 3 look them up again at
// every context initialisation, which showed in the cost of each ECH handshake.
const EVP_MD* sha512() {
  // Initialised once, even with concurrent first calls, and kept for the life of the process. If
  // the fetch fails, the built-in getter stands in.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    return m ? m : EVP_sha512();
  }();
  return md;
}

// Null marks an unknown identifier; keySchedule and SymmetricSupported rely on that to refuse a
// suite.
const EVP_MD* kdfHash(uint16_t kdf) {
  switch (kdf) {
    case kHKDF_SHA256: return tls::Sha256();
    case kHKDF_SHA384: return tls::Sha384();
    case kHKDF_SHA512: return sha512();
    default: return nullptr;
  }
}

const EVP_CIPHER* aeadCipher(uint16_t aead) {
  switch (aead) {
    case kAES_128_GCM: return tls::Aes128Gcm();
    case kAES_256_GCM: return tls::Aes256Gcm();
    case kChaCha20Poly1305: return tls::ChaCha20Poly1305();
    default: return nullptr;
  }
}

// Anything but AES-128-GCM gets 32, so the identifier must have passed aeadCipher first, as it has
// in keySchedule.
size_t aeadKeyLen(uint16_t aead) { return aead == kAES_128_GCM ? 16 : 32; }

void append(Bytes& b, Span s) { b.insert(b.end(), s.begin(), s.end()); }
void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
// Big-endian, as HPKE encodes its integers: 0x0020 is appended as 00 20.
void appendU16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// Used for the KEM's own derivations, while hpkeSuiteID serves the key schedule. The different
// prefixes keep the two sets of derived values apart.
Bytes kemSuiteID(uint16_t kem) {
  Bytes id;
  append(id, "KEM");
  appendU16(id, kem);
  return id;
}

Bytes hpkeSuiteID(const Suite& s) {
  Bytes id;
  append(id, "HPKE");
  appendU16(id, s.kem);
  appendU16(id, s.kdf);
  appendU16(id, s.aead);
  return id;
}

Bytes labeledExtract(const EVP_MD* md, Span suiteID, Span salt, std::string_view label, Span ikm) {
  Bytes in;
  append(in, "HPKE-v1");
  append(in, suiteID);
  append(in, label);
  append(in, ikm);
  Bytes out = tls::HkdfExtract(md, salt, in);
  // The input holds a copy of ikm, which may be a secret.
  OPENSSL_cleanse(in.data(), in.size());
  return out;
}

Bytes labeledExpand(const EVP_MD* md, Span suiteID, Span prk, std::string_view label, Span info, size_t len) {
  Bytes in;
  // The output length is part of the input, so asking for another length gives unrelated bytes,
  // not a longer or shorter version of the same ones. It must fit in 16 bits.
  appendU16(in, uint16_t(len));
  append(in, "HPKE-v1");
  append(in, suiteID);
  append(in, label);
  append(in, info);
  return tls::HkdfExpand(md, prk, in, len);
}

const Error& errKEM() {
  // Allocated and never freed, so the reference stays valid even while other statics are being
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("hpke: unsupported KEM"));
  return e;
}

// DHKEM's ExtractAndExpand over the DH result and the KEM context (enc || pkR).
Bytes extractAndExpand(Span dh, Span kemContext) {
  Bytes id = kemSuiteID(kDHKEM_X25519_HKDF_SHA256);
  Bytes prk = labeledExtract(tls::Sha256(), id, {}, "eae_prk", dh);
  Bytes ss = labeledExpand(tls::Sha256(), id, prk, "shared_secret", kemContext, 32);
  OPENSSL_cleanse(prk.data(), prk.size());
  return ss;
}

}  // namespace

Result<Context> keySchedule(const Suite& s, Span sharedSecret, Span info) {
  const EVP_MD* md = kdfHash(s.kdf);
  if (!md || !aeadCipher(s.aead)) return Fail(Error::New("hpke: unsupported cipher suite"));
  Bytes id = hpkeSuiteID(s);
  // Base mode has no pre-shared key, so its identifier is empty here and the key itself is empty
  // in the "secret" step below.
  Bytes pskIDHash = labeledExtract(md, id, {}, "psk_id_hash", {});
  Bytes infoHash = labeledExtract(md, id, {}, "info_hash", info);
  // The context is the mode byte followed by both hashes: 1 + 32 + 32 = 65 bytes with SHA-256.
  Bytes ksc = {0};  // mode_base
  append(ksc, pskIDHash);
  append(ksc, infoHash);
  // The shared secret goes in as the salt, not as the keying material.
  Bytes secret = labeledExtract(md, id, sharedSecret, "secret", {});
  Context c;
  c.aead_ = s.aead;
  c.key_ = labeledExpand(md, id, secret, "key", ksc, aeadKeyLen(s.aead));
  c.baseNonce_ = labeledExpand(md, id, secret, "base_nonce", ksc, 12);
  OPENSSL_cleanse(secret.data(), secret.size());
  return c;
}

bool KEMSupported(uint16_t kem) { return kem == kDHKEM_X25519_HKDF_SHA256; }
bool SymmetricSupported(uint16_t kdf, uint16_t aead) { return kdfHash(kdf) && aeadCipher(aead); }

namespace {

// The key pair of ikm.
bool derive(Span ikm, KeyPair& kp) {
  Bytes id = kemSuiteID(kDHKEM_X25519_HKDF_SHA256);
  Bytes prk = labeledExtract(tls::Sha256(), id, {}, "dkp_prk", ikm);
  kp.privateKey = labeledExpand(tls::Sha256(), id, prk, "sk", {}, 32);
  OPENSSL_cleanse(prk.data(), prk.size());
  return tls::X25519PublicKey(kp.privateKey, kp.publicKey);
}

}  // namespace

Result<KeyPair> DeriveKeyPair(uint16_t kem, Span ikm) {
  if (!KEMSupported(kem)) return Fail(errKEM());
  KeyPair kp;
  if (!derive(ikm, kp)) return Fail(Error::New("hpke: cannot derive a key pair"));
  return kp;
}

Result<KeyPair> GenerateKeyPair(uint16_t kem) {
  Bytes ikm(32);
  tls::RandomBytes(ikm.data(), ikm.size());
  auto kp = DeriveKeyPair(kem, ikm);
  OPENSSL_cleanse(ikm.data(), ikm.size());
  return kp;
}

Result<Sender> SetupBaseS(const Suite& s, Span publicKeyR, Span info, Span ikmE) {
  if (!KEMSupported(s.kem)) return Fail(errKEM());
  // Checked here because these bytes also enter the KEM context, whose two parts carry no lengths
  // of their own.
  if (publicKeyR.size() != 32) return Fail(Error::New("hpke: invalid public key"));
  KeyPair eph;
  Bytes dh;
  if (ikmE.empty()) {
    // A random ephemeral key (GenerateKeyPair) straight from random bytes: deriving it through the
    // KDF first adds nothing to a key never seen again.
    auto k = tls::KeyShareKey::Generate(tls::kX25519);
    if (!k || !k->Shared(publicKeyR, dh)) return Fail(Error::New("hpke: encapsulation failed"));
    eph.publicKey = k->Public();
  } else {
    // With ikmE the ephemeral key is reproducible, so a given ikmE must not serve two real
    // encryptions to the same recipient and info: key and nonces would repeat. The private half is
    // wiped on failure too.
    bool ok = derive(ikmE, eph) && tls::X25519Shared(eph.privateKey, publicKeyR, dh);
    OPENSSL_cleanse(eph.privateKey.data(), eph.privateKey.size());
    if (!ok) return Fail(Error::New("hpke: encapsulation failed"));
  }
  // The encapsulated key comes first, then the recipient's; SetupBaseR builds the same order.
  Bytes kemContext = eph.publicKey;
  append(kemContext, publicKeyR);
  Bytes ss = extractAndExpand(dh, kemContext);
  OPENSSL_cleanse(dh.data(), dh.size());
  auto ctx = keySchedule(s, ss, info);
  OPENSSL_cleanse(ss.data(), ss.size());
  if (!ctx) return Fail(ctx.error());
  return Sender{std::move(eph.publicKey), std::move(*ctx)};
}

Result<Context> SetupBaseR(const Suite& s, Span enc, Span privateKeyR, Span info, Span publicKeyR) {
  if (!KEMSupported(s.kem)) return Fail(errKEM());
  // A 32-byte publicKeyR is used as given and must belong to privateKeyR: it enters the KEM
  // context, and a mismatch yields keys that open nothing. With any other size the key is derived
  // from the private one.
  Bytes pkR(publicKeyR.begin(), publicKeyR.end());
  if (privateKeyR.size() != 32 || (pkR.size() != 32 && !tls::X25519PublicKey(privateKeyR, pkR))) {
    return Fail(Error::New("hpke: invalid private key"));
  }
  Bytes dh;
  if (!tls::X25519Shared(privateKeyR, enc, dh)) return Fail(Error::New("hpke: decapsulation failed"));
  Bytes kemContext(enc.begin(), enc.end());
  append(kemContext, pkR);
  Bytes ss = extractAndExpand(dh, kemContext);
  OPENSSL_cleanse(dh.data(), dh.size());
  auto ctx = keySchedule(s, ss, info);
  OPENSSL_cleanse(ss.data(), ss.size());
  return ctx;
}

// XORs the sequence number, big-endian, into the last 8 bytes of the base nonce. For seq_ = 0x0102
// the last byte is XORed with 02 and the one before it with 01.
Bytes Context::nonce() {
  Bytes n = baseNonce_;
  for (size_t i = 0; i < 8; ++i) n[n.size() - 1 - i] ^= uint8_t(seq_ >> (8 * i));
  return n;
}

namespace {

bool crypt(uint16_t aead, Span key, Span nonce, Span aad, Span in, Bytes& out, bool encrypt) {
  using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!c) return false;
  size_t n = encrypt ? in.size() : in.size() - 16;
  out.assign(encrypt ? n + 16 : n, 0);
  int len = 0;
  if (EVP_CipherInit_ex(c.get(), aeadCipher(aead), nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1)
    return false;
  if (!aad.empty() && EVP_CipherUpdate(c.get(), nullptr, &len, aad.data(), int(aad.size())) != 1) return false;
  if (n && EVP_CipherUpdate(c.get(), out.data(), &len, in.data(), int(n)) != 1) return false;
  if (!encrypt && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(in.data() + n)) != 1) {
    return false;
  }
  if (EVP_CipherFinal_ex(c.get(), out.data() + n, &len) != 1) return false;
  if (encrypt && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n) != 1) return false;
  return true;
}

}  // namespace

// An empty result means failure, since a sealed message has at least its 16-byte tag. seq_ moves
// on only after success.
Bytes Context::Seal(Span aad, Span plaintext) {
  Bytes out;
  Bytes n = nonce();
  if (!crypt(aead_, key_, n, aad, plaintext, out, true)) return {};
  ++seq_;
  return out;
}

std::optional<Bytes> Context::Open(Span aad, Span ciphertext) {
  if (ciphertext.size() < 16 || key_.empty()) return std::nullopt;
  Bytes out;
  Bytes n = nonce();
  // A failed attempt leaves seq_ alone, so the genuine ciphertext for this position can still be
  // opened afterwards.
  if (!crypt(aead_, key_, n, aad, ciphertext, out, false)) return std::nullopt;
  ++seq_;
  return out;
}

}  // namespace vantorel::hpke
