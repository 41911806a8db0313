/*
 * Seals IP packets into OpenVPN data packets and opens them again. New checks the key material and
 * builds one keyed context per direction; each later call borrows a copy from a pool, so calls
 * need not wait for one another during the cryptography. EncryptTo and DecryptTo check the buffers
 * and branch on aead_ to the AEAD or the CBC path, while Encrypt and Decrypt wrap them with
 * buffers of their own. Sending takes a fresh packet id first; receiving authenticates first and
 * only then consults the replay window. Both id states are guarded by mu_.
 */
#include "protocol/openvpn/data.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <functional>

namespace vantorel::openvpn {

// The object is never destroyed, so the reference stays valid even while the program shuts down.
const Error& ErrPacketIDExhausted() {
  static const Error& e = *new Error(Error::New("openvpn packet id space exhausted"));
  return e;
}

namespace {

// A few reusable instances of an OpenSSL object, each handed to one call at a time.
template <class T, void (*Free)(T*)>
class pool {
 public:
  explicit pool(std::function<T*()> make) : make_(std::move(make)) {}
  ~pool() {
    for (T* t : free_) Free(t);
  }
  // Creation runs outside the lock, so a slow copy does not hold up other callers. The result is
  // null when make_ fails, and callers must test for it.
  T* get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        T* t = free_.back();
        free_.pop_back();
        return t;
      }
    }
    return make_();
  }
  // Takes null as well, so a lease around a failed get needs no special case. At most 8 idle
  // objects are kept; a ninth is freed at once.
  void put(T* t) {
    if (!t) return;
    std::lock_guard lk(mu_);
    if (free_.size() < 8) {
      free_.push_back(t);
      return;
    }
    Free(t);
  }

 private:
  std::function<T*()> make_;
  std::mutex mu_;
  std::vector<T*> free_;
};

using cipherPool = pool<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using macPool = pool<EVP_MAC_CTX, EVP_MAC_CTX_free>;

// Returns the object to its pool on every way out of the scope, early error returns included. The
// pool must outlive the lease.
template <class P, class T>
struct lease {
  P& p;
  T* t;
  ~lease() { p.put(t); }
};

// Null means "not an AEAD name"; New uses that to choose between the two packet formats.
const EVP_CIPHER* aeadCipher(std::string_view name) {
  if (name == "AES-128-GCM") return EVP_aes_128_gcm();
  if (name == "AES-192-GCM") return EVP_aes_192_gcm();
  if (name == "AES-256-GCM") return EVP_aes_256_gcm();
  if (name == "CHACHA20-POLY1305") return EVP_chacha20_poly1305();
  return nullptr;
}
const EVP_CIPHER* cbcCipher(std::string_view name) {
  if (name == "AES-128-CBC") return EVP_aes_128_cbc();
  if (name == "AES-192-CBC") return EVP_aes_192_cbc();
  if (name == "AES-256-CBC") return EVP_aes_256_cbc();
  return nullptr;
}
// Gives both the length of the HMAC on the wire and the length of the HMAC key used; 0 marks an
// unsupported name.
int digestSize(std::string_view auth) {
  if (auth == "MD5") return 16;
  if (auth == "SHA1") return 20;
  if (auth == "SHA256") return 32;
  if (auth == "SHA384") return 48;
  if (auth == "SHA512") return 64;
  return 0;
}

}  // namespace

struct DataChannel::Impl {
  const EVP_CIPHER* cipher = nullptr;
  std::vector<uint8_t> sendKey, recvKey;
  std::array<uint8_t, 12> sendIV{}, recvIV{};
  std::vector<uint8_t> sendHMACKey, recvHMACKey;
  std::string digest;
  size_t authSize = 0;
  EVP_MAC* mac = nullptr;
  // Contexts keyed once; each call works on a copy taken from the pool.
  EVP_CIPHER_CTX* sendProto = nullptr;
  EVP_CIPHER_CTX* recvProto = nullptr;
  EVP_MAC_CTX* sendMACProto = nullptr;
  EVP_MAC_CTX* recvMACProto = nullptr;
  // The lambdas read the prototype only when a pool runs empty, so New can fill the prototypes in
  // after construction. They capture this, so an Impl must stay at its address.
  cipherPool sendCiphers{[this] { return dupCipher(sendProto); }};
  cipherPool recvCiphers{[this] { return dupCipher(recvProto); }};
  macPool sendMACs{[this] { return EVP_MAC_CTX_dup(sendMACProto); }};
  macPool recvMACs{[this] { return EVP_MAC_CTX_dup(recvMACProto); }};

  static EVP_CIPHER_CTX* dupCipher(EVP_CIPHER_CTX* proto) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (c && EVP_CIPHER_CTX_copy(c, proto) != 1) {
      EVP_CIPHER_CTX_free(c);
      return nullptr;
    }
    return c;
  }
  // Frees whatever New had set up, also when it failed half way: the pointers start as null, which
  // the OpenSSL free functions accept. The pooled copies are freed afterwards by the pools' own
  // destructors.
  ~Impl() {
    EVP_CIPHER_CTX_free(sendProto);
    EVP_CIPHER_CTX_free(recvProto);
    EVP_MAC_CTX_free(sendMACProto);
    EVP_MAC_CTX_free(recvMACProto);
    EVP_MAC_free(mac);
    for (auto* v : {&sendKey, &recvKey, &sendHMACKey, &recvHMACKey})
      if (!v->empty()) OPENSSL_cleanse(v->data(), v->size());
  }
};

DataChannel::~DataChannel() {
  if (!randBuf_.empty()) OPENSSL_cleanse(randBuf_.data(), randBuf_.size());
}

Result<std::unique_ptr<DataChannel>> DataChannel::New(const KeyMaterial& keys, std::string_view cipher,
                                                      std::string_view auth, uint32_t peerID) {
  std::unique_ptr<DataChannel> d(new DataChannel);
  d->impl_ = std::make_unique<Impl>();
  auto& m = *d->impl_;
  // Makes a context with cipher, key and direction set but no IV; the packet paths supply that for
  // each packet. The cipher's own key length must match exactly, so AES-256-GCM with a 16-byte key
  // fails here.
  auto keyed = [&](const EVP_CIPHER* c, const std::vector<uint8_t>& key, bool enc) -> Result<EVP_CIPHER_CTX*> {
    if (static_cast<size_t>(EVP_CIPHER_get_key_length(c)) != key.size()) {
      if (c == EVP_chacha20_poly1305()) return Fail(Error::New("chacha20poly1305: bad key length"));
      return Fail(Errorf("crypto/aes: invalid key size %d", static_cast<int>(key.size())));
    }
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    if (!x || EVP_CipherInit_ex(x, c, nullptr, key.data(), nullptr, enc ? 1 : 0) != 1) {
      EVP_CIPHER_CTX_free(x);
      return Fail(Error::New("cipher set-up failed"));
    }
    // encryptCBC and decryptCBC handle the padding themselves. With OpenSSL's padding on, a
    // decrypting update would hold back the last block until a final call, which decryptCBC does
    // not make.
    if (!IsAEADCipher(cipher)) EVP_CIPHER_CTX_set_padding(x, 0);
    return x;
  };
  if (const EVP_CIPHER* c = aeadCipher(cipher)) {
    d->aead_ = true;
    m.cipher = c;
    auto s = keyed(c, keys.SendCipherKey, true);
    if (!s) return Fail(Errorf("create send cipher: %w", s.error()));
    m.sendProto = *s;
    auto r = keyed(c, keys.RecvCipherKey, false);
    if (!r) return Fail(Errorf("create recv cipher: %w", r.error()));
    m.recvProto = *r;
    // In AEAD mode no HMAC is computed; the first 8 bytes of each HMAC key become the fixed part
    // of the nonce.
    if (keys.SendHMACKey.size() < 8 || keys.RecvHMACKey.size() < 8)
      return Fail(Error::New("openvpn implicit IV keys are too short"));
    // Bytes 4 to 11 are fixed here, and bytes 0 to 3 are left for the packet id.
    std::copy_n(keys.SendHMACKey.begin(), 8, m.sendIV.begin() + 4);
    std::copy_n(keys.RecvHMACKey.begin(), 8, m.recvIV.begin() + 4);
  } else {
    const EVP_CIPHER* cbc = cbcCipher(cipher);
    if (!cbc)
      return Fail(Errorf("create send cipher: %w", Errorf("unsupported openvpn cipher %q", std::string(cipher))));
    m.cipher = cbc;
    auto s = keyed(cbc, keys.SendCipherKey, true);
    if (!s) return Fail(Errorf("create send cipher: %w", s.error()));
    m.sendProto = *s;
    auto r = keyed(cbc, keys.RecvCipherKey, false);
    if (!r) return Fail(Errorf("create recv cipher: %w", r.error()));
    m.recvProto = *r;
    int size = digestSize(auth);
    if (size == 0) return Fail(Errorf("unsupported openvpn auth %q", std::string(auth)));
    m.authSize = static_cast<size_t>(size);
    m.digest = auth == "SHA1" ? "SHA1" : std::string(auth);
    if (keys.SendHMACKey.size() < m.authSize || keys.RecvHMACKey.size() < m.authSize)
      return Fail(Error::New("openvpn HMAC keys are too short"));
    // Only the first digest-size bytes are used, for example 20 of a 64-byte key with SHA1.
    m.sendHMACKey.assign(keys.SendHMACKey.begin(), keys.SendHMACKey.begin() + size);
    m.recvHMACKey.assign(keys.RecvHMACKey.begin(), keys.RecvHMACKey.begin() + size);
    m.mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!m.mac) return Fail(Error::New("HMAC is unavailable"));
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, m.digest.data(), 0),
                           OSSL_PARAM_construct_end()};
    m.sendMACProto = EVP_MAC_CTX_new(m.mac);
    m.recvMACProto = EVP_MAC_CTX_new(m.mac);
    if (!m.sendMACProto || !m.recvMACProto ||
        EVP_MAC_init(m.sendMACProto, m.sendHMACKey.data(), m.sendHMACKey.size(), params) != 1 ||
        EVP_MAC_init(m.recvMACProto, m.recvHMACKey.data(), m.recvHMACKey.size(), params) != 1)
      return Fail(Error::New("HMAC set-up failed"));
  }
  // The opcode sits in the upper five bits and the low three stay 0. With a peer id the header
  // grows to four bytes: id 0x010203 is appended as 01 02 03, and bits above the 24th are dropped.
  if (peerID == kNoPeerID) {
    d->header_ = {static_cast<uint8_t>(static_cast<uint8_t>(Opcode::DataV1) << 3)};
  } else {
    d->header_ = {static_cast<uint8_t>(static_cast<uint8_t>(Opcode::DataV2) << 3), static_cast<uint8_t>(peerID >> 16),
                  static_cast<uint8_t>(peerID >> 8), static_cast<uint8_t>(peerID)};
  }
  return d;
}

void DataChannel::SetSendPacketID(uint32_t id) {
  std::lock_guard lk(mu_);
  sendPacketID_ = id;
}

// Counts up under the lock, so concurrent senders get different ids. The first id is 1 and the
// last is kMaxSendPacketID; after that each call fails and the counter stays put.
Result<uint32_t> DataChannel::nextPacketID() {
  std::lock_guard lk(mu_);
  if (sendPacketID_ >= kMaxSendPacketID) return Fail(ErrPacketIDExhausted());
  return ++sendPacketID_;
}

// Bit d of recvWindow_ records that id recvHighest_ - d was seen. After 100, id 103 shifts the
// window by 3 to binary 1001. Id 101 then has d = 2, finds its bit clear and is accepted, giving
// 1101; a second 100 has d = 3 and is refused. Call this only for authenticated packets, since a
// forged high id would push genuine ones out of the window.
Result<void> DataChannel::acceptPacketID(uint32_t x) {
  std::lock_guard lk(mu_);
  if (!recvSeen_) {
    recvHighest_ = x;
    recvWindow_ = 1;
    recvSeen_ = true;
    return {};
  }
  if (x > recvHighest_) {
    uint32_t d = x - recvHighest_;
    // Shifting a 64-bit value by 64 or more is undefined, so a jump that large restarts the window
    // with just the new id.
    recvWindow_ = d < 64 ? (recvWindow_ << d) | 1 : 1;
    recvHighest_ = x;
    return {};
  }
  uint32_t d = recvHighest_ - x;
  // An id 64 or more behind can no longer be tracked and is refused even if it never arrived.
  if (d >= 64 || (recvWindow_ >> d) & 1) return Fail(Errorf("openvpn replayed data packet id %d", x));
  recvWindow_ |= uint64_t(1) << d;
  return {};
}

// Draws random bytes in blocks of 32768, enough for 2048 IVs of 16 bytes, to save a call to the
// random source per packet. randMu_ keeps two senders from taking the same bytes.
Result<void> DataChannel::fillCBCIV(std::span<uint8_t> iv) {
  if (ivSource_) {
    ivSource_(iv);
    return {};
  }
  std::lock_guard lk(randMu_);
  if (randBuf_.empty() || randOffset_ + iv.size() > randBuf_.size()) {
    randBuf_.resize(32768);
    if (RAND_bytes(randBuf_.data(), static_cast<int>(randBuf_.size())) != 1)
      return Fail(Error::New("crypto/rand: random source failed"));
    randOffset_ = 0;
  }
  std::copy_n(randBuf_.begin() + randOffset_, iv.size(), iv.begin());
  randOffset_ += iv.size();
  return {};
}

// Exact for AEAD, an upper bound for CBC. With a 4-byte header, SHA1 and n = 100 it gives 160,
// while the packet takes 152 because the padding is only 8 bytes.
size_t DataChannel::SealedSize(size_t n) const {
  // AEAD: head, packet id and tag; CBC: head, HMAC, IV, packet id and at most a block of padding.
  return header_.size() + (aead_ ? 20 + n : impl_->authSize + 16 + n + 4 + 16);
}

Result<std::vector<uint8_t>> DataChannel::Encrypt(std::span<const uint8_t> packet) {
  std::vector<uint8_t> out(SealedSize(packet.size()));
  auto n = EncryptTo(packet, out);
  if (!n) return Fail(n.error());
  out.resize(*n);
  return out;
}

// The size check comes before a packet id is taken, so a short buffer uses up no id.
Result<size_t> DataChannel::EncryptTo(std::span<const uint8_t> packet, std::span<uint8_t> out) {
  if (out.size() < SealedSize(packet.size())) return Fail(Error::New("short buffer"));
  return aead_ ? encryptAEAD(packet, out) : encryptCBC(packet, out);
}

// Layout: header, packet id (4), tag (16), ciphertext. The ciphertext is as long as the payload.
Result<size_t> DataChannel::encryptAEAD(std::span<const uint8_t> p, std::span<uint8_t> out) {
  auto id = nextPacketID();
  if (!id) return Fail(id.error());
  auto& m = *impl_;
  size_t h = header_.size();
  std::copy(header_.begin(), header_.end(), out.begin());
  PutU32(out.data() + h, *id);
  // The id makes the nonce differ from packet to packet under the same key; repeating one would
  // break the AEAD's protection.
  std::array<uint8_t, 12> nonce = m.sendIV;
  PutU32(nonce.data(), *id);
  lease<cipherPool, EVP_CIPHER_CTX> c{m.sendCiphers, m.sendCiphers.get()};
  int n = 0;
  // The null cipher and key keep the pooled context's key and change only the nonce. The first
  // update has no output buffer, so header and packet id are authenticated but not encrypted. The
  // tag can be read only after the final call.
  if (!c.t || EVP_EncryptInit_ex(c.t, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(c.t, nullptr, &n, out.data(), static_cast<int>(h + 4)) != 1 ||
      EVP_EncryptUpdate(c.t, out.data() + h + 20, &n, p.data(), static_cast<int>(p.size())) != 1 ||
      EVP_EncryptFinal_ex(c.t, out.data() + h + 20 + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.t, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + h + 4) != 1)
    return Fail(Error::New("openvpn data packet encryption failed"));
  return h + 20 + p.size();
}

// Layout: header, HMAC, IV (16), then the encrypted packet id, payload and padding.
Result<size_t> DataChannel::encryptCBC(std::span<const uint8_t> p, std::span<uint8_t> out) {
  auto id = nextPacketID();
  if (!id) return Fail(id.error());
  auto& m = *impl_;
  size_t h = header_.size(), a = m.authSize;
  // Padding is 1 to 16 bytes, each holding the count. A 10-byte payload plus the id makes 14, so 2
  // are added; a 12-byte one already makes 16 and gets a whole block, so that the receiver always
  // finds a count.
  size_t pad = 16 - ((p.size() + 4) % 16);
  size_t ctLen = p.size() + 4 + pad;
  std::copy(header_.begin(), header_.end(), out.begin());
  uint8_t* iv = out.data() + h + a;
  if (auto r = fillCBCIV(std::span(iv, 16)); !r) return Fail(r.error());
  uint8_t* ct = iv + 16;
  // The plaintext is laid out in place and encrypted there.
  PutU32(ct, *id);
  std::copy(p.begin(), p.end(), ct + 4);
  std::fill(ct + 4 + p.size(), ct + ctLen, static_cast<uint8_t>(pad));
  {
    lease<cipherPool, EVP_CIPHER_CTX> c{m.sendCiphers, m.sendCiphers.get()};
    int n = 0;
    if (!c.t || EVP_EncryptInit_ex(c.t, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_EncryptUpdate(c.t, ct, &n, ct, static_cast<int>(ctLen)) != 1)
      return Fail(Error::New("openvpn data packet encryption failed"));
  }
  // Encryption comes first because the HMAC covers the IV and the ciphertext. The init without a
  // key starts a new message under the key already held.
  lease<macPool, EVP_MAC_CTX> mac{m.sendMACs, m.sendMACs.get()};
  size_t outl = 0;
  if (!mac.t || EVP_MAC_init(mac.t, nullptr, 0, nullptr) != 1 || EVP_MAC_update(mac.t, iv, 16 + ctLen) != 1 ||
      EVP_MAC_final(mac.t, out.data() + h, &outl, a) != 1)
    return Fail(Error::New("openvpn data packet authentication failed"));
  return h + a + 16 + ctLen;
}

Result<std::vector<uint8_t>> DataChannel::Decrypt(std::span<const uint8_t> packet) {
  std::vector<uint8_t> out(packet.size());
  auto ip = DecryptTo(packet, out);
  if (!ip) return Fail(ip.error());
  size_t at = static_cast<size_t>(ip->data() - out.data()), n = ip->size();
  // In CBC mode the payload begins 4 bytes into the buffer, behind the packet id, and is moved to
  // the front; the ranges may overlap, hence memmove.
  if (at) std::memmove(out.data(), out.data() + at, n);
  out.resize(n);
  return out;
}

// Settles the header length h from the opcode: 1 for DataV1, 4 for DataV2 with its peer id. The
// chosen path checks the remaining length against h.
Result<std::span<uint8_t>> DataChannel::DecryptTo(std::span<const uint8_t> packet, std::span<uint8_t> out) {
  if (packet.empty()) return Fail(Error::New("empty openvpn data packet"));
  if (out.size() < packet.size()) return Fail(Error::New("short buffer"));
  auto op = static_cast<Opcode>(packet[0] >> 3);
  size_t h;
  if (op == Opcode::DataV1) {
    h = 1;
  } else if (op == Opcode::DataV2) {
    if (packet.size() <= 3) return Fail(Error::New("openvpn P_DATA_V2 packet missing peer id"));
    h = 4;
  } else {
    return Fail(Errorf("not an openvpn data packet: %s", String(op)));
  }
  return aead_ ? decryptAEAD(packet, h, out) : decryptCBC(packet, h, out);
}

Result<std::span<uint8_t>> DataChannel::decryptAEAD(std::span<const uint8_t> p, size_t h, std::span<uint8_t> out) {
  // 4 bytes of id, 16 of tag and at least one of ciphertext.
  if (p.size() < h + 21) return Fail(Error::New("openvpn data packet too short"));
  auto& m = *impl_;
  uint32_t id = GetU32(p.data() + h);
  std::array<uint8_t, 12> nonce = m.recvIV;
  PutU32(nonce.data(), id);
  auto ct = p.subspan(h + 20);
  {
    lease<cipherPool, EVP_CIPHER_CTX> c{m.recvCiphers, m.recvCiphers.get()};
    int n = 0;
    // Mirrors encryptAEAD: the same header and id go in as associated data, and the final call
    // compares the tag. The plaintext is already in out by then, so on failure its contents must
    // not be used.
    if (!c.t || EVP_DecryptInit_ex(c.t, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_DecryptUpdate(c.t, nullptr, &n, p.data(), static_cast<int>(h + 4)) != 1 ||
        EVP_DecryptUpdate(c.t, out.data(), &n, ct.data(), static_cast<int>(ct.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.t, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(p.data() + h + 4)) != 1 ||
        EVP_DecryptFinal_ex(c.t, out.data() + n, &n) != 1)
      return Fail(Error::New("cipher: message authentication failed"));
  }
  // The id is trusted only now that the tag has vouched for it.
  if (auto r = acceptPacketID(id); !r) return Fail(r.error());
  return out.first(ct.size());
}

Result<std::span<uint8_t>> DataChannel::decryptCBC(std::span<const uint8_t> p, size_t h, std::span<uint8_t> out) {
  auto& m = *impl_;
  size_t a = m.authSize;
  // Room for the HMAC, the IV and one cipher block.
  if (p.size() < h + a + 32) return Fail(Error::New("openvpn CBC data packet too short"));
  // 64 bytes hold the largest supported digest, SHA512.
  std::array<uint8_t, 64> want{};
  {
    lease<macPool, EVP_MAC_CTX> mac{m.recvMACs, m.recvMACs.get()};
    size_t outl = 0;
    if (!mac.t || EVP_MAC_init(mac.t, nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(mac.t, p.data() + h + a, p.size() - h - a) != 1 ||
        EVP_MAC_final(mac.t, want.data(), &outl, want.size()) != 1 || outl != a)
      return Fail(Error::New("openvpn CBC data packet HMAC authentication failed"));
  }
  // The comparison takes the same time wherever the bytes differ. It precedes decryption, so the
  // padding errors below arise only for packets that passed the HMAC.
  if (CRYPTO_memcmp(want.data(), p.data() + h, a) != 0)
    return Fail(Error::New("openvpn CBC data packet HMAC authentication failed"));
  const uint8_t* iv = p.data() + h + a;
  auto ct = p.subspan(h + a + 16);
  if (ct.empty() || ct.size() % 16 != 0) return Fail(Error::New("invalid openvpn CBC ciphertext length"));
  {
    lease<cipherPool, EVP_CIPHER_CTX> c{m.recvCiphers, m.recvCiphers.get()};
    int n = 0;
    if (!c.t || EVP_DecryptInit_ex(c.t, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_DecryptUpdate(c.t, out.data(), &n, ct.data(), static_cast<int>(ct.size())) != 1)
      return Fail(Error::New("invalid openvpn CBC ciphertext length"));
  }
  auto pt = out.first(ct.size());
  // The last byte gives the padding length, and every padding byte must repeat it.
  uint8_t pad = pt.back();
  if (pad < 1 || pad > 16 || pad > pt.size()) return Fail(Error::New("invalid openvpn CBC padding"));
  for (size_t i = pt.size() - pad; i < pt.size(); i++)
    if (pt[i] != pad) return Fail(Error::New("invalid openvpn CBC padding"));
  pt = pt.first(pt.size() - pad);
  if (pt.size() < 4) return Fail(Error::New("openvpn CBC plaintext missing packet id"));
  // The packet id was encrypted with the payload, so it can be checked only at this point; the
  // returned span starts behind it.
  if (auto r = acceptPacketID(GetU32(pt.data())); !r) return Fail(r.error());
  return pt.subspan(4);
}

}  // namespace vantorel::openvpn
