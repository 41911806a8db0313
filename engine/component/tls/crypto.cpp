/*
 * Supplies the cryptography under the TLS handshake and record layer, using libcrypto and
 * libsodium: hashes, HMAC, HKDF, the TLS 1.2 PRF, the transcript hash, record encryption, key
 * shares and signatures. HMAC and the derivations above it choose a path by hash: SHA-256 and
 * SHA-384 run on PadHmac, other hashes on a MAC context kept per thread. The stateful types need
 * an order of calls: a Transcript takes SetHash before it can give a sum, and an Aead takes a
 * successful Init before Nonce, Seal or Open. Failure is mostly a false, null or empty result that
 * the caller has to check, but a failed random generator ends the process.
 */
#include "component/tls/crypto.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "component/tls/constants.h"
#include "component/tls/mlkem.h"
#include "component/tls/quic_keys.h"

namespace vantorel::tls {

namespace {
// A fetched algorithm (kept for the process), or the legacy one when the fetch fails.
const EVP_MD* fetchMD(const char* name, const EVP_MD* legacy) {
  // In OpenSSL 3 the objects from EVP_sha256() and its like are resolved to an implementation
  // again at each init, while a fetched one is already resolved. The fetched reference is not
  // released here, so call this from a static initialiser, as the accessors below do.
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : legacy;
}
const EVP_CIPHER* fetchCipher(const char* name, const EVP_CIPHER* legacy) {
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return c ? c : legacy;
}
}  // namespace

// The static makes the fetch happen once, even with several threads, and gives the same pointer
// every time. Code below relies on that identity: hmacContext finds its slot by pointer, and
// Aead::Init compares against ChaCha20Poly1305().
const EVP_MD* Sha256() {
  static const EVP_MD* md = fetchMD("SHA256", EVP_sha256());
  return md;
}
const EVP_MD* Sha384() {
  static const EVP_MD* md = fetchMD("SHA384", EVP_sha384());
  return md;
}
const EVP_CIPHER* Aes128Gcm() {
  static const EVP_CIPHER* c = fetchCipher("AES-128-GCM", EVP_aes_128_gcm());
  return c;
}
const EVP_CIPHER* Aes256Gcm() {
  static const EVP_CIPHER* c = fetchCipher("AES-256-GCM", EVP_aes_256_gcm());
  return c;
}
const EVP_CIPHER* ChaCha20Poly1305() {
  static const EVP_CIPHER* c = fetchCipher("ChaCha20-Poly1305", EVP_chacha20_poly1305());
  return c;
}
const EVP_CIPHER* Aes128Ecb() {
  static const EVP_CIPHER* c = fetchCipher("AES-128-ECB", EVP_aes_128_ecb());
  return c;
}
const EVP_CIPHER* Aes256Ecb() {
  static const EVP_CIPHER* c = fetchCipher("AES-256-ECB", EVP_aes_256_ecb());
  return c;
}
const EVP_CIPHER* ChaCha20() {
  static const EVP_CIPHER* c = fetchCipher("ChaCha20", EVP_chacha20());
  return c;
}

// Null for a suite outside the table; IsTLS12Suite uses that as its test for a known suite.
const EVP_MD* SuiteHash(uint16_t s) {
  switch (s) {
    case kTLS_AES_128_GCM_SHA256:
    case kTLS_CHACHA20_POLY1305_SHA256:
    case kECDHE_ECDSA_AES_128_GCM_SHA256:
    case kECDHE_RSA_AES_128_GCM_SHA256:
    case kECDHE_ECDSA_CHACHA20_POLY1305:
    case kECDHE_RSA_CHACHA20_POLY1305: return Sha256();
    case kTLS_AES_256_GCM_SHA384:
    case kECDHE_ECDSA_AES_256_GCM_SHA384:
    case kECDHE_RSA_AES_256_GCM_SHA384: return Sha384();
  }
  return nullptr;
}

bool IsTLS13Suite(uint16_t s) { return s >= 0x1301 && s <= 0x1303; }
// Any suite in the SuiteHash table outside 0x1301 to 0x1303 counts as TLS 1.2. 0x1304 is neither:
// it is past the range above and has no hash in the table.
bool IsTLS12Suite(uint16_t s) { return SuiteHash(s) && !IsTLS13Suite(s); }

Bytes Hash(const EVP_MD* md, Span data) {
  Bytes out(size_t(EVP_MD_get_size(md)));
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

namespace {

// HMAC over the block functions of SHA-256 and SHA-384, whose states are plain structures: the key's
// padded blocks are hashed once per key and the states copied for every message, with no lookup,
// context or allocation of libcrypto's MAC layer (which cost more than the hashing for the short
// messages of a key schedule). Other hashes take the MAC layer.
template <class Ctx, int (*Init)(Ctx*), int (*Update)(Ctx*, const void*, size_t), int (*Final)(unsigned char*, Ctx*),
          size_t kBlock, size_t kOut>
class PadHmac {
 public:
  static constexpr size_t kSize = kOut;
  explicit PadHmac(Span key) {
    uint8_t k[kBlock] = {};
    // HMAC's key rule: a key longer than a block is replaced by its hash, a shorter one is padded
    // with zeros. An empty key leaves the block all zero and skips the memcpy, whose source could
    // be null.
    if (key.size() > kBlock) {
      Ctx c;
      Init(&c);
      Update(&c, key.data(), key.size());
      Final(k, &c);
      OPENSSL_cleanse(&c, sizeof c);
    } else if (!key.empty()) {
      std::memcpy(k, key.data(), key.size());
    }
    uint8_t pad[kBlock];
    for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
    Init(&inner_);
    Update(&inner_, pad, kBlock);
    for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
    Init(&outer_);
    Update(&outer_, pad, kBlock);
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(pad, sizeof pad);
  }
  ~PadHmac() {
    // These states stand in for the key: whoever holds both can compute a MAC. They are wiped like
    // a key for that reason.
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
  }
  PadHmac(const PadHmac&) = delete;
  PadHmac& operator=(const PadHmac&) = delete;

  // HMAC of the concatenation of the pieces, into out (kOut bytes).
  void Mac(std::initializer_list<Span> pieces, uint8_t* out) const {
    // Works on a copy, so the keyed states stay as the constructor left them and one object can
    // serve many messages.
    Ctx c = inner_;
    for (Span p : pieces)
      if (!p.empty()) Update(&c, p.data(), p.size());
    uint8_t h[kOut];
    Final(h, &c);
    c = outer_;
    Update(&c, h, kOut);
    // The first write to out, after all the pieces have been read, so out may overlap a piece.
    // padExpand depends on this when it passes t as both input and output.
    Final(out, &c);
    OPENSSL_cleanse(&c, sizeof c);
    OPENSSL_cleanse(h, sizeof h);
  }

 private:
  Ctx inner_, outer_;
};

// The block-level hash functions are marked deprecated in OpenSSL 3, not removed. They are called
// only through these wrappers, compiled here with the warning off: a template calling them would
// be warned about wherever it is instantiated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
int sha256Init(SHA256_CTX* c) { return SHA256_Init(c); }
int sha256Update(SHA256_CTX* c, const void* p, size_t n) { return SHA256_Update(c, p, n); }
int sha256Final(unsigned char* out, SHA256_CTX* c) { return SHA256_Final(out, c); }
int sha384Init(SHA512_CTX* c) { return SHA384_Init(c); }
int sha384Update(SHA512_CTX* c, const void* p, size_t n) { return SHA384_Update(c, p, n); }
int sha384Final(unsigned char* out, SHA512_CTX* c) { return SHA384_Final(out, c); }
#pragma GCC diagnostic pop
using HmacSha256 = PadHmac<SHA256_CTX, sha256Init, sha256Update, sha256Final, 64, 32>;
using HmacSha384 = PadHmac<SHA512_CTX, sha384Init, sha384Update, sha384Final, 128, 48>;

enum class PadHash { kNone, kSha256, kSha384 };
// Compares the algorithm number and not the pointer, so a fetched digest and the legacy object for
// the same hash take the same path.
PadHash padHash(const EVP_MD* md) {
  switch (EVP_MD_get_type(md)) {
    case NID_sha256: return PadHash::kSha256;
    case NID_sha384: return PadHash::kSha384;
    default: return PadHash::kNone;
  }
}

// A keyed HMAC context per hash and thread, made once: the one-shot HMAC of libcrypto 3 looks the
// algorithms up again on every call. Re-keying a context reuses its digest.
EVP_MAC_CTX* hmacContext(const EVP_MD* md) {
  struct Entry {
    const EVP_MD* md = nullptr;
    EVP_MAC_CTX* ctx = nullptr;
  };
  struct Cache {
    std::array<Entry, 4> e{};
    ~Cache() {
      for (auto& x : e) EVP_MAC_CTX_free(x.ctx);
    }
  };
  // A MAC context changes with each message, so every thread has its own and no lock is needed.
  // The contexts are freed when the thread ends.
  thread_local Cache cache;
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // Slots fill from the front, so the first empty one means the hash is not cached yet. With one
  // hash in slot 0, a second passes over it and is set up in slot 1. A fifth distinct hash finds
  // no slot and gets null, which sends macLayerHmac to the one-shot HMAC.
  for (auto& x : cache.e) {
    if (x.md == md) return x.ctx;
    if (x.md) continue;
    EVP_MAC_CTX* c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    if (!c) return nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
        OSSL_PARAM_construct_end()};
    // The slot is filled only after this succeeds, so a failed setup is not remembered and the
    // next call tries again.
    if (EVP_MAC_CTX_set_params(c, params) != 1) {
      EVP_MAC_CTX_free(c);
      return nullptr;
    }
    x = {md, c};
    return c;
  }
  return nullptr;
}

// HMAC through libcrypto's MAC layer, for the hashes PadHmac does not cover.
Bytes macLayerHmac(const EVP_MD* md, Span key, Span data) {
  Bytes out(size_t(EVP_MD_get_size(md)));
  static const uint8_t zero = 0;
  size_t n = 0;
  EVP_MAC_CTX* c = hmacContext(md);
  // A null key tells EVP_MAC_init to keep the key already in the context, which here would be that
  // of an earlier message. An empty key is therefore passed as a real pointer with length 0.
  if (c && EVP_MAC_init(c, key.empty() ? &zero : key.data(), key.size(), nullptr) == 1 &&
      EVP_MAC_update(c, data.data(), data.size()) == 1 && EVP_MAC_final(c, out.data(), &n, out.size()) == 1 &&
      n == out.size()) {
    return out;
  }
  unsigned m = 0;
  HMAC(md, key.empty() ? &zero : key.data(), int(key.size()), data.empty() ? &zero : data.data(), data.size(),
       out.data(), &m);
  return out;
}

// HKDF-Expand (RFC 5869) into out with one keyed PadHmac: T(i) = HMAC(prk, T(i-1) | info | i).
template <class H>
void padExpand(Span prk, Span info, std::span<uint8_t> out) {
  H mac(prk);
  uint8_t t[H::kSize];
  size_t have = 0;
  // For 80 bytes with SHA-256 this runs three times and copies 32, 32 and 16 bytes. The counter is
  // a single byte, so the caller must keep out within 255 blocks, as HkdfExpandInto does.
  for (uint8_t counter = 1; have < out.size(); ++counter) {
    // There is no T(0): the first round passes an empty piece, so t is not read before it has been
    // written.
    Span prev(t, counter == 1 ? 0 : H::kSize);
    mac.Mac({prev, info, Span(&counter, 1)}, t);
    size_t k = std::min(H::kSize, out.size() - have);
    std::memcpy(out.data() + have, t, k);
    have += k;
  }
  OPENSSL_cleanse(t, sizeof t);
}

}  // namespace

// The size of out must equal the digest size exactly; a truncated MAC is not offered. On a
// mismatch the result is false and out is left unwritten.
bool HmacInto(const EVP_MD* md, Span key, Span data, std::span<uint8_t> out) {
  switch (padHash(md)) {
    case PadHash::kSha256:
      if (out.size() != HmacSha256::kSize) return false;
      HmacSha256(key).Mac({data}, out.data());
      return true;
    case PadHash::kSha384:
      if (out.size() != HmacSha384::kSize) return false;
      HmacSha384(key).Mac({data}, out.data());
      return true;
    case PadHash::kNone: break;
  }
  Bytes r = macLayerHmac(md, key, data);
  bool ok = r.size() == out.size();
  if (ok) std::memcpy(out.data(), r.data(), r.size());
  OPENSSL_cleanse(r.data(), r.size());
  return ok;
}

bool HkdfExpandInto(const EVP_MD* md, Span prk, Span info, std::span<uint8_t> out) {
  const size_t hashLen = size_t(EVP_MD_get_size(md));
  // RFC 5869 stops at 255 blocks because the counter is one byte: 8160 bytes for SHA-256, 12240
  // for SHA-384.
  if (out.size() > 255 * hashLen) return false;
  switch (padHash(md)) {
    case PadHash::kSha256: padExpand<HmacSha256>(prk, info, out); return true;
    case PadHash::kSha384: padExpand<HmacSha384>(prk, info, out); return true;
    case PadHash::kNone: break;
  }
  // This does not loop back: HkdfExpand calls HkdfExpandInto only for the two PadHmac hashes, and
  // this line is reached only for the others.
  Bytes r = HkdfExpand(md, prk, info, out.size());
  std::memcpy(out.data(), r.data(), out.size());
  OPENSSL_cleanse(r.data(), r.size());
  return true;
}

Bytes Hmac(const EVP_MD* md, Span key, Span data) {
  if (padHash(md) == PadHash::kNone) return macLayerHmac(md, key, data);
  Bytes out(size_t(EVP_MD_get_size(md)));
  (void)HmacInto(md, key, data, out);
  return out;
}

Bytes HkdfExtract(const EVP_MD* md, Span salt, Span ikm) {
  // An absent salt is a string of HashLen zeros, which HMAC pads to the same key as none.
  return Hmac(md, salt, ikm);
}

Bytes HkdfExpand(const EVP_MD* md, Span prk, Span info, size_t len) {
  if (padHash(md) != PadHash::kNone) {
    Bytes out(len);
    // An empty result reports a length beyond the HKDF limit, so a caller that asked for bytes
    // must check for it.
    if (!HkdfExpandInto(md, prk, info, out)) out.clear();
    return out;
  }
  Bytes out, t;
  uint8_t counter = 1;
  while (out.size() < len) {
    Bytes in(t);
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(counter++);
    t = macLayerHmac(md, prk, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

Bytes HkdfExpandLabel(const EVP_MD* md, Span secret, std::string_view label, Span context, size_t len) {
  // TLS 1.3's hashes: the QUIC key schedule's form, which builds the label on the stack (a
  // handshake derives some twenty secrets, and a vector grown for each label cost several
  // allocations) and writes into the result.
  if (PadHash ph = padHash(md); ph != PadHash::kNone) {
    Bytes out(len);
    auto h = ph == PadHash::kSha384 ? quic::Hash::kSha384 : quic::Hash::kSha256;
    if (!quic::HkdfExpandLabel(h, secret, label, context, out)) out.clear();
    return out;
  }
  // Builds the HkdfLabel structure of RFC 8446: the output length, then the prefixed label and the
  // context, each behind a one-byte length. For label "key", no context and 16 bytes, that is 00
  // 10, 09, "tls13 key", 00.
  Writer w;
  w.U16(uint16_t(len));
  auto l = w.Open(1);
  w.Raw(std::string_view("tls13 "));
  w.Raw(label);
  w.Close(l);
  auto c = w.Open(1);
  w.Raw(context);
  w.Close(c);
  return HkdfExpand(md, secret, w.Out(), len);
}

Bytes PRF12(const EVP_MD* md, Span secret, std::string_view label, Span seed, size_t len) {
  Bytes ls(label.begin(), label.end());
  ls.insert(ls.end(), seed.begin(), seed.end());
  // A(1) of the P_hash function in RFC 5246, where label and seed joined serve as the seed. Each
  // round outputs HMAC(secret, A(i) | seed). A 48-byte result with SHA-256 takes two rounds, 64
  // bytes, cut to 48 at the end.
  Bytes out, a = Hmac(md, secret, ls);
  while (out.size() < len) {
    Bytes in(a);
    in.insert(in.end(), ls.begin(), ls.end());
    Bytes p = Hmac(md, secret, in);
    out.insert(out.end(), p.begin(), p.end());
    // The chain advances from A(i) alone, not from the output block, so this must stay separate
    // from p.
    a = Hmac(md, secret, a);
  }
  out.resize(len);
  return out;
}

// --- transcript ---

Transcript::Transcript() = default;
Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

void Transcript::SetHash(const EVP_MD* md) {
  // The first hash stays for the life of the transcript; a later call is ignored, even with a
  // different hash.
  if (md_) return;
  md_ = md;
  ctx_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx_, md, nullptr);
  // Messages can be added before the cipher suite, and so the hash, is known. They wait in
  // pending_ and are hashed here in the order they came.
  EVP_DigestUpdate(ctx_, pending_.data(), pending_.size());
}

void Transcript::Add(Span msg) {
  if (ctx_) EVP_DigestUpdate(ctx_, msg.data(), msg.size());
  // Kept even once hashing has begun, so pending_ holds the raw bytes of every message added since
  // the last Restart.
  pending_.insert(pending_.end(), msg.begin(), msg.end());
}

Bytes Transcript::Sum() const { return SumWith({}); }

// The digest of the messages so far followed by more, which does not become part of the
// transcript. Needs SetHash first.
Bytes Transcript::SumWith(Span more) const {
  Bytes out(size_t(EVP_MD_get_size(md_)));
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  // Finalising ends a digest context, so a copy is finalised and ctx_ can go on taking messages.
  EVP_MD_CTX_copy_ex(c, ctx_);
  EVP_DigestUpdate(c, more.data(), more.size());
  unsigned n = 0;
  EVP_DigestFinal_ex(c, out.data(), &n);
  EVP_MD_CTX_free(c);
  return out;
}

// Forgets the messages but keeps the chosen hash, so SetHash need not be called again.
void Transcript::Restart() {
  pending_.clear();
  if (ctx_) EVP_DigestInit_ex(ctx_, md_, nullptr);
}

void Transcript::ResetToMessageHash() {
  // For a HelloRetryRequest, RFC 8446 replaces the first ClientHello in the transcript with a
  // synthetic message holding its hash. Call this when only that ClientHello has been added. The
  // sum must be taken before the next line clears the context.
  Bytes h = Sum();
  EVP_DigestInit_ex(ctx_, md_, nullptr);
  // A handshake header: the type and a three-byte length. Digests are at most 64 bytes, so the
  // last byte is enough: 00 00 20 for SHA-256. pending_ is not changed by any of this.
  uint8_t head[4] = {kMessageHash, 0, 0, uint8_t(h.size())};
  EVP_DigestUpdate(ctx_, head, 4);
  EVP_DigestUpdate(ctx_, h.data(), h.size());
}

// --- AEAD ---

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

bool Aead::Init(uint16_t suite, Span key, Span iv, bool encrypt) {
  const EVP_CIPHER* c = nullptr;
  switch (suite) {
    case kTLS_AES_128_GCM_SHA256:
    case kECDHE_ECDSA_AES_128_GCM_SHA256:
    case kECDHE_RSA_AES_128_GCM_SHA256: c = Aes128Gcm(); break;
    case kTLS_AES_256_GCM_SHA384:
    case kECDHE_ECDSA_AES_256_GCM_SHA384:
    case kECDHE_RSA_AES_256_GCM_SHA384: c = Aes256Gcm(); break;
    case kTLS_CHACHA20_POLY1305_SHA256:
    case kECDHE_ECDSA_CHACHA20_POLY1305:
    case kECDHE_RSA_CHACHA20_POLY1305: c = ChaCha20Poly1305(); break;
    default: return false;
  }
  if (key.size() != size_t(EVP_CIPHER_get_key_length(c))) return false;
  // TLS 1.2 GCM has a 4-byte fixed part and sends the other 8 nonce bytes in each record. TLS 1.3,
  // and ChaCha20-Poly1305 in both versions, derive the whole nonce from a 12-byte IV.
  explicitNonce_ = !IsTLS13Suite(suite) && c != ChaCha20Poly1305();
  if (iv.size() != (explicitNonce_ ? 4u : 12u)) return false;
  iv_.fill(0);
  std::copy(iv.begin(), iv.end(), iv_.begin());
  // Init may be called again for new keys; the old context goes first.
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = EVP_CIPHER_CTX_new();
  encrypt_ = encrypt;
  // Sets only the cipher and the key. The nonce comes with each record in Seal or Open, which
  // avoids repeating the key setup.
  return EVP_CipherInit_ex(ctx_, c, nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1;
}

void Aead::Nonce(uint64_t seq, uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  // The sequence number goes in big-endian over the last 8 bytes. For seq 0x0102 the explicit form
  // ends in 00 00 00 00 00 00 01 02, while the other form XORs 01 into byte 10 and 02 into byte 11
  // of the IV.
  if (explicitNonce_) {
    for (int i = 0; i < 8; ++i) out[4 + i] = uint8_t(seq >> (56 - 8 * i));
  } else {
    for (int i = 0; i < 8; ++i) out[4 + i] ^= uint8_t(seq >> (56 - 8 * i));
  }
}

// Encrypts n bytes in place and puts the tag right behind them, so data needs room for n + kTagLen
// bytes. Nonce reuse under one key breaks both ciphers and is not detected here; the caller must
// advance the sequence number for each record.
bool Aead::Seal(const uint8_t nonce[12], Span aad, uint8_t* data, size_t n) {
  int len = 0;
  // Null cipher and key keep those set by Init; only the nonce changes.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) != 1) return false;
  if (EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), int(aad.size())) != 1) return false;
  if (n && EVP_CipherUpdate(ctx_, data, &len, data, int(n)) != 1) return false;
  if (EVP_CipherFinal_ex(ctx_, data + n, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, int(kTagLen), data + n) == 1;
}

bool Aead::Open(const uint8_t nonce[12], Span aad, uint8_t* data, size_t n) {
  // n counts the tag, so exactly kTagLen bytes is a valid empty message and anything shorter
  // cannot be one.
  if (n < kTagLen) return false;
  size_t m = n - kTagLen;
  int len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
  if (EVP_CipherUpdate(ctx_, nullptr, &len, aad.data(), int(aad.size())) != 1) return false;
  if (m && EVP_CipherUpdate(ctx_, data, &len, data, int(m)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, int(kTagLen), data + m) != 1) return false;
  // The tag is compared only here, after the data has been decrypted in place. On false the
  // ciphertext is already overwritten and the bytes in data must not be used.
  return EVP_CipherFinal_ex(ctx_, data + m, &len) == 1;
}

// --- key shares ---

namespace {

const char* curveName(uint16_t group) {
  switch (group) {
    case kSecp256r1: return "P-256";
    case kSecp384r1: return "P-384";
    case kSecp521r1: return "P-521";
  }
  return nullptr;
}

// Length of an uncompressed point: the byte 04 and two coordinates. P-256 gives 1 + 2 * 32 = 65;
// P-521 needs 66 bytes per coordinate, so 133.
size_t pointLen(uint16_t group) {
  switch (group) {
    case kSecp256r1: return 65;
    case kSecp384r1: return 97;
    case kSecp521r1: return 133;
  }
  return 0;
}

bool sodiumReady() {
  // sodium_init returns 0 the first time and 1 when it was already done; only a negative value is
  // a failure.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// A fresh X25519 scalar and its public key.
bool newX25519(std::array<uint8_t, 32>& priv, Bytes& pub) {
  // Any 32 random bytes will do as a scalar, since libsodium fixes the required bits itself when
  // it multiplies.
  RandomBytes(priv.data(), priv.size());
  return X25519PublicKey(priv, pub);
}

}  // namespace

KeyShareKey::~KeyShareKey() {
  EVP_PKEY_free(ecdh_);
  OPENSSL_cleanse(x25519_.data(), x25519_.size());
  OPENSSL_cleanse(mlkemDK_.data(), mlkemDK_.size());
}

// Null means an unsupported group or failed key generation. A returned key can still be a
// placeholder that only fills a place in the ClientHello; usable_ is set only where a private key
// exists.
std::unique_ptr<KeyShareKey> KeyShareKey::Generate(uint16_t group) {
  std::unique_ptr<KeyShareKey> k(new KeyShareKey());
  k->group_ = group;
  if (group == kX25519) {
    if (!newX25519(k->x25519_, k->public_)) return nullptr;
    k->hasX25519_ = true;
    k->usable_ = true;
  } else if (const char* curve = curveName(group)) {
    k->ecdh_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
    if (!k->ecdh_) return nullptr;
    unsigned char* pub = nullptr;
    size_t n = EVP_PKEY_get1_encoded_public_key(k->ecdh_, &pub);
    // The call returns 0 on failure, which matches no point length, so this one test covers errors
    // as well as an unexpected encoding.
    if (n != pointLen(group)) {
      OPENSSL_free(pub);
      return nullptr;
    }
    k->public_.assign(pub, pub + n);
    OPENSSL_free(pub);
    k->usable_ = true;
  } else if (group == kX25519MLKEM768) {
    // The ML-KEM encapsulation key first, then the X25519 share.
    MLKEMKeyPair kp = MLKEM768Generate();
    Bytes x;
    if (!newX25519(k->x25519_, x)) return nullptr;
    k->hasX25519_ = true;
    // The order is fixed by the hybrid group: 1184 bytes of ML-KEM key and 32 of X25519, 1216 in
    // all.
    k->public_.assign(kp.ek.begin(), kp.ek.end());
    k->public_.insert(k->public_.end(), x.begin(), x.end());
    k->mlkemDK_.assign(kp.dk.begin(), kp.dk.end());
    k->usable_ = true;
  } else if (group == kX25519Kyber768Draft00) {
    // Listed by some styles but not implemented: a share of the right shape, never used.
    k->public_.resize(1184 + 32);
    RandomBytes(k->public_.data(), k->public_.size());
  } else if (IsGREASE(group)) {
    // A GREASE share needs only a non-empty body. usable_ stays false, so Shared refuses if the
    // server selects it.
    k->public_ = {0};
  } else {
    return nullptr;
  }
  return k;
}

bool ECDH(EVP_PKEY* priv, uint16_t group, Span peer, Bytes& out) {
  EVP_PKEY* pk = nullptr;
  if (group == kX25519 || group == kX25519MLKEM768) {
    if (peer.size() != 32) return false;
    pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  } else {
    // Only the uncompressed form of the exact length is allowed.
    if (peer.size() != pointLen(group) || peer[0] != 4) return false;
    pk = EVP_PKEY_new();
    // The empty key takes its curve from our private key before the peer's point is decoded, and
    // decoding fails for a point that is not on that curve.
    if (pk && (EVP_PKEY_copy_parameters(pk, priv) != 1 ||
               EVP_PKEY_set1_encoded_public_key(pk, peer.data(), peer.size()) != 1)) {
      EVP_PKEY_free(pk);
      pk = nullptr;
    }
  }
  if (!pk) return false;
  bool ok = false;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(priv, nullptr);
  size_t n = 0;
  if (c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, pk) == 1 &&
      EVP_PKEY_derive(c, nullptr, &n) == 1) {
    // The first derive call gave the size to reserve; the second writes the secret and the actual
    // length, to which out is then cut.
    out.resize(n);
    ok = EVP_PKEY_derive(c, out.data(), &n) == 1;
    out.resize(n);
  }
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(pk);
  // An all-zero X25519 result means a low-order point.
  if (ok && std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; })) ok = false;
  return ok;
}

bool ECDH(Span x25519Private, uint16_t group, Span peer, Bytes& out) {
  // For a raw scalar, so only groups with an X25519 part qualify. In the hybrid group peer is the
  // 32-byte X25519 part alone, without the ML-KEM ciphertext.
  if (group != kX25519 && group != kX25519MLKEM768) return false;
  return X25519Shared(x25519Private, peer, out);
}

bool X25519Shared(Span priv, Span peer, Bytes& out) {
  if (priv.size() != 32 || peer.size() != 32 || !sodiumReady()) return false;
  out.resize(32);
  // libsodium refuses an all-zero result itself (-1); checked here too, so that the refusal does
  // not depend on the library's version.
  bool ok = crypto_scalarmult_curve25519(out.data(), priv.data(), peer.data()) == 0 &&
            sodium_is_zero(out.data(), out.size()) == 0;
  if (!ok) {
    // On a failed multiplication out ends up wiped and empty, so a caller cannot take leftover
    // bytes for a secret.
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
  }
  return ok;
}

bool X25519PublicKey(Span priv, Bytes& pub) {
  if (priv.size() != 32 || !sodiumReady()) return false;
  pub.resize(32);
  return crypto_scalarmult_curve25519_base(pub.data(), priv.data()) == 0;
}

bool KeyShareKey::Shared(Span peer, Bytes& out) const {
  if (!usable_) return false;
  if (group_ == kX25519MLKEM768) {
    // Server share: ML-KEM ciphertext, then X25519; secret: ML-KEM secret, then X25519 secret.
    if (peer.size() != kMLKEM768CiphertextSize + 32) return false;
    // The two secrets are 32 bytes each and are joined to 64. Both halves must succeed; out is not
    // touched otherwise.
    std::array<uint8_t, 32> ss;
    if (!MLKEM768Decapsulate(mlkemDK_, peer.first(kMLKEM768CiphertextSize), ss)) return false;
    Bytes x;
    if (!X25519Shared(x25519_, peer.subspan(kMLKEM768CiphertextSize), x)) return false;
    out.assign(ss.begin(), ss.end());
    out.insert(out.end(), x.begin(), x.end());
    OPENSSL_cleanse(ss.data(), ss.size());
    return true;
  }
  if (group_ == kX25519) return X25519Shared(x25519_, peer, out);
  // Only the NIST curves get this far, since Generate leaves the other remaining groups unusable;
  // ecdh_ is therefore set.
  return ECDH(ecdh_, group_, peer, out);
}

// --- signatures ---

namespace {

struct SchemeInfo {
  // Null for Ed25519, which hashes the message itself and takes no separate digest.
  const EVP_MD* md;
  int keyType;  // EVP_PKEY_EC, EVP_PKEY_RSA, EVP_PKEY_RSA_PSS, EVP_PKEY_ED25519
  // With keyType this separates the RSA variants: EVP_PKEY_RSA without pss is PKCS #1 v1.5, which
  // VerifySignature refuses for TLS 1.3.
  bool pss;
  const char* curve;  // TLS 1.3 binds ECDSA schemes to one curve
};

bool schemeInfo(uint16_t s, SchemeInfo& i) {
  switch (s) {
    case kPKCS1WithSHA256: i = {Sha256(), EVP_PKEY_RSA, false, nullptr}; return true;
    case kPKCS1WithSHA384: i = {Sha384(), EVP_PKEY_RSA, false, nullptr}; return true;
    case kPKCS1WithSHA512: i = {EVP_sha512(), EVP_PKEY_RSA, false, nullptr}; return true;
    case kECDSAWithP256AndSHA256: i = {Sha256(), EVP_PKEY_EC, false, "prime256v1"}; return true;
    case kECDSAWithP384AndSHA384: i = {Sha384(), EVP_PKEY_EC, false, "secp384r1"}; return true;
    case kECDSAWithP521AndSHA512: i = {EVP_sha512(), EVP_PKEY_EC, false, "secp521r1"}; return true;
    case kPSSWithSHA256: i = {Sha256(), EVP_PKEY_RSA, true, nullptr}; return true;
    case kPSSWithSHA384: i = {Sha384(), EVP_PKEY_RSA, true, nullptr}; return true;
    case kPSSWithSHA512: i = {EVP_sha512(), EVP_PKEY_RSA, true, nullptr}; return true;
    case kPSSPSSWithSHA256: i = {Sha256(), EVP_PKEY_RSA_PSS, true, nullptr}; return true;
    case kPSSPSSWithSHA384: i = {Sha384(), EVP_PKEY_RSA_PSS, true, nullptr}; return true;
    case kPSSPSSWithSHA512: i = {EVP_sha512(), EVP_PKEY_RSA_PSS, true, nullptr}; return true;
    case kEd25519: i = {nullptr, EVP_PKEY_ED25519, false, nullptr}; return true;
  }
  return false;
}

bool curveIs(EVP_PKEY* k, const char* want) {
  char name[64] = {0};
  size_t n = 0;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &n) != 1) return false;
  // OpenSSL may report a curve by its SEC name or its NIST name, depending on how the key was
  // made, so both are accepted.
  return std::strcmp(name, want) == 0 || (std::strcmp(want, "prime256v1") == 0 && std::strcmp(name, "P-256") == 0) ||
         (std::strcmp(want, "secp384r1") == 0 && std::strcmp(name, "P-384") == 0) ||
         (std::strcmp(want, "secp521r1") == 0 && std::strcmp(name, "P-521") == 0);
}

}  // namespace

// When why is given it receives the reason for a false result and is left alone on success.
bool VerifySignature(EVP_PKEY* pub, uint16_t scheme, Span data, Span sig, bool tls13, std::string* why) {
  SchemeInfo si;
  if (!schemeInfo(scheme, si) || (tls13 && si.keyType == EVP_PKEY_RSA && !si.pss)) {
    if (why) *why = "unsupported signature algorithm";
    return false;
  }
  int kt = EVP_PKEY_get_base_id(pub);
  if (kt != si.keyType) {
    if (why) *why = "signature algorithm does not match the certificate's key";
    return false;
  }
  // In TLS 1.2 these code points name only ECDSA and a hash, so a P-384 key may sign with SHA-256
  // there. TLS 1.3 ties each of them to one curve.
  if (tls13 && si.curve && !curveIs(pub, si.curve)) {
    if (why) *why = "ECDSA curve does not match the signature algorithm";
    return false;
  }
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pc = nullptr;
  // pc belongs to m and is released with it; it must not be freed separately.
  bool ok = EVP_DigestVerifyInit(m, &pc, si.md, nullptr, pub) == 1;
  if (ok && si.pss) {
    // TLS fixes the PSS salt at the digest length, such as 32 bytes for SHA-256, so a signature
    // with another salt length is rejected.
    ok = EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  if (ok) ok = EVP_DigestVerify(m, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(m);
  if (!ok && why) *why = "invalid signature";
  return ok;
}

// The scheme has to fit the key, as one chosen by PickClientScheme does; only unknown schemes are
// refused before libcrypto is called.
bool SignData(EVP_PKEY* key, uint16_t scheme, Span data, Bytes& sig) {
  SchemeInfo si;
  if (!schemeInfo(scheme, si)) return false;
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pc = nullptr;
  bool ok = EVP_DigestSignInit(m, &pc, si.md, nullptr, key) == 1;
  if (ok && si.pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  size_t n = 0;
  // Without a buffer this returns the largest possible size. An ECDSA signature is DER and varies
  // in length, for P-256 up to 72 bytes, so sig is cut to the real size after signing.
  if (ok) ok = EVP_DigestSign(m, nullptr, &n, data.data(), data.size()) == 1;
  if (ok) {
    sig.resize(n);
    ok = EVP_DigestSign(m, sig.data(), &n, data.data(), data.size()) == 1;
    sig.resize(n);
  }
  EVP_MD_CTX_free(m);
  return ok;
}

uint16_t PickClientScheme(EVP_PKEY* key, std::span<const uint16_t> accepted, bool tls13) {
  std::vector<uint16_t> mine;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC:
      if (curveIs(key, "prime256v1")) mine = {kECDSAWithP256AndSHA256};
      if (curveIs(key, "secp384r1")) mine = {kECDSAWithP384AndSHA384};
      if (curveIs(key, "secp521r1")) mine = {kECDSAWithP521AndSHA512};
      break;
    case EVP_PKEY_RSA:
      mine = {kPSSWithSHA256, kPSSWithSHA384, kPSSWithSHA512};
      if (!tls13) mine.insert(mine.end(), {kPKCS1WithSHA256, kPKCS1WithSHA384, kPKCS1WithSHA512});
      break;
    case EVP_PKEY_ED25519: mine = {kEd25519}; break;
  }
  // Our order decides, not the peer's. An RSA key facing a list of PKCS #1 SHA-256 then PSS
  // SHA-384 gets PSS SHA-384, because the PSS schemes come first in mine.
  for (uint16_t s : mine) {
    if (std::find(accepted.begin(), accepted.end(), s) != accepted.end()) return s;
  }
  // 0 means there is no common scheme, or a key type the switch does not handle.
  return 0;
}

void RandomBytes(uint8_t* p, size_t n) {
  // The function has no way to report failure, and going on would leave a caller using predictable
  // bytes as a key or nonce.
  if (RAND_bytes(p, int(n)) != 1) std::abort();
}

}  // namespace vantorel::tls
