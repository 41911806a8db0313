#include "protocol/shadowsocks/ss2022/framing.h"

#include <openssl/evp.h>

#include <cstring>
#include <random>

#include "component/crypto/blake3.h"
#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"
#include "transport/socks5/socks5.h"

namespace vantorel::shadowsocks::ss2022 {
namespace {

// Context strings for BLAKE3 key derivation. Because they differ, the same key and salt give
// unrelated subkeys for the two uses. Both peers must use identical strings.
const char kSessionSubkey[] = "shadowsocks 2022 session subkey";
const char kIdentitySubkey[] = "shadowsocks 2022 identity subkey";

// The number is the key size in bytes. The last flag picks the packet layout in SealPacket and
// OpenPacket and decides whether more than one key is allowed. FindMethod hands out pointers into
// this table, which lasts as long as the program.
const Method kMethods[] = {
    {"2022-blake3-aes-128-gcm", 16, crypto::AeadKind::AesGcm, true},
    {"2022-blake3-aes-256-gcm", 32, crypto::AeadKind::AesGcm, true},
    {"2022-blake3-aes-128-ccm", 16, crypto::AeadKind::AesCcm, true},
    {"2022-blake3-aes-256-ccm", 32, crypto::AeadKind::AesCcm, true},
    {"2022-blake3-chacha20-poly1305", 32, crypto::AeadKind::ChaCha20Poly1305, false},
    {"2022-blake3-chacha8-poly1305", 32, crypto::AeadKind::ChaCha8Poly1305, false},
};

Result<Bytes> decodeKey(std::string_view text) {
  Bytes out(text.size() / 4 * 3 + 3);
  if (text.size() % 4 != 0 || text.empty()) return Fail(Error::New("decode key: illegal base64 data"));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so those are taken off below. A 16-byte
  // key is 24 characters ending in "==": 18 decoded, less 2.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Fail(Error::New("decode key: illegal base64 data"));
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

Result<void> checkType(uint8_t got, uint8_t want) {
  // %w keeps ErrBadHeaderType in the chain, so callers can still test for it while the text shows
  // both values.
  if (got != want) return Fail(Errorf("%w: expected %d, got %d", ErrBadHeaderType(), int(want), int(got)));
  return {};
}

}  // namespace

// This and the errors below are allocated once and not freed, so the references hold even during
// shutdown.
const Error& ErrBadHeaderType() {
  static const Error& e = *new Error(Error::New("bad header type"));
  return e;
}
const Error& ErrBadTimestamp() {
  static const Error& e = *new Error(Error::New("bad timestamp"));
  return e;
}
const Error& ErrBadRequestSalt() {
  static const Error& e = *new Error(Error::New("bad request salt"));
  return e;
}
const Error& ErrSaltNotUnique() {
  static const Error& e = *new Error(Error::New("salt not unique"));
  return e;
}
const Error& ErrPacketIDNotUnique() {
  static const Error& e = *new Error(Error::New("packet id not unique"));
  return e;
}
const Error& ErrSessionChanged() {
  static const Error& e = *new Error(Error::New("server session changed more than once during the last minute"));
  return e;
}

const Method* FindMethod(std::string_view name) {
  for (const auto& m : kMethods)
    if (m.name == name) return &m;
  return nullptr;
}

// Meant for the methods without the aes flag; an AES method would come out as XChaCha20. The X
// variants take a 24-byte nonce, which SealPacket draws at random for each packet.
crypto::AeadKind PacketKind(const Method& m) {
  return m.kind == crypto::AeadKind::ChaCha8Poly1305 ? crypto::AeadKind::XChaCha8Poly1305
                                                     : crypto::AeadKind::XChaCha20Poly1305;
}

int64_t UnixSeconds(const Clock& now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}
// Highest byte first, the order Get64 reads back.
void Put64(std::byte* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = std::byte(v & 0xFF);
}
uint64_t Get64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | uint8_t(p[i]);
  return v;
}
// The result lies in 1 to max, both included, so max must be at least 1. One generator per thread
// avoids a lock.
size_t RandomPadding(size_t max) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(1, max)(rng);
}
Result<void> CheckTime(int64_t ts, int64_t now) {
  // A peer's timestamp may be anything: compare without forming a difference that overflows.
  if (ts >= now - kTimeWindow && ts <= now + kTimeWindow) return {};
  int64_t diff = 0;
  // The difference serves the message alone. If it does not fit, it is pinned to the end it ran
  // past: a hugely negative ts reads as INT64_MAX.
  if (__builtin_sub_overflow(now, ts, &diff)) diff = ts < 0 ? INT64_MAX : INT64_MIN;
  return Fail(Errorf("%w: received %d, diff %ds", ErrBadTimestamp(), ts, diff));
}

// Keys are separated by colons, which base64 does not use, and are returned in the order written.
// One bad key fails the whole password; a trailing colon does so too, because decodeKey refuses
// the empty part after it.
Result<std::vector<Bytes>> ParseKeys(const Method& m, std::string_view password) {
  std::vector<Bytes> keys;
  for (size_t start = 0;;) {
    size_t colon = password.find(':', start);
    auto k = decodeKey(password.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (!k) return Fail(k.error());
    if (k->size() != m.keySize) return Fail(Errorf("bad key length, required %d, got %d", m.keySize, k->size()));
    keys.push_back(std::move(*k));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (keys.size() > 1 && !m.aes) return Fail(Error::New("Shadowsocks 2022 EIH support only available in AES ciphers"));
  return keys;
}

// The subkey comes from the key followed by the salt. Packets pass the 8-byte session ID as the
// salt, so packets of one session share a subkey and must differ in their nonce.
Result<crypto::AeadPtr> SessionAead(const Method& m, std::span<const std::byte> key, std::span<const std::byte> salt) {
  Bytes material(key.begin(), key.end());
  material.insert(material.end(), salt.begin(), salt.end());
  std::byte sub[32];
  vantorel::crypto::Blake3DeriveKey(kSessionSubkey, material, {sub, m.keySize});
  return crypto::NewAead(m.kind, {sub, m.keySize});
}

// Encrypts or decrypts one 16-byte block in place. A key that is not 16 bytes long is read as 32.
void AesBlock(std::span<const std::byte> key, std::byte* block, bool decrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr,
                    reinterpret_cast<const unsigned char*>(key.data()), nullptr, decrypt ? 0 : 1);
  // With padding on, decryption would hold the block back for a final call that is not made here.
  EVP_CIPHER_CTX_set_padding(c, 0);
  int l = 0;
  auto* p = reinterpret_cast<unsigned char*>(block);
  EVP_CipherUpdate(c, p, &l, p, 16);
  EVP_CIPHER_CTX_free(c);
}

// Names the next key to whoever holds the identity key: the first 16 bytes of next's hash,
// encrypted under a subkey of identity and the salt. Packets use a different form, built in
// SealPacket.
void IdentityHeader(const Method& m, std::span<const std::byte> identity, std::span<const std::byte> next,
                    std::span<const std::byte> salt, std::byte* out) {
  vantorel::crypto::Blake3 h;
  h.Update(next);
  h.Finalize({out, 16});
  Bytes material(identity.begin(), identity.end());
  material.insert(material.end(), salt.begin(), salt.end());
  std::byte sub[32];
  vantorel::crypto::Blake3DeriveKey(kIdentitySubkey, material, {sub, m.keySize});
  AesBlock({sub, m.keySize}, out, false);
}

// Eleven bytes: type, time, then the length of the variable header in two bytes, so varLen must
// not exceed 65535. A length of 500 is written 0x01 0xF4.
void PutRequestFixed(std::byte* p, int64_t time, size_t varLen) {
  p[0] = std::byte{kClientType};
  Put64(p + 1, static_cast<uint64_t>(time));
  p[9] = std::byte(varLen >> 8);
  p[10] = std::byte(varLen & 0xFF);
}

Result<size_t> ParseRequestFixed(std::span<const std::byte> h, int64_t now) {
  if (h.size() < kRequestFixed) return Fail(shadowaead::ErrShortPacket());
  if (auto t = checkType(uint8_t(h[0]), kClientType); !t) return Fail(t.error());
  if (auto t = CheckTime(static_cast<int64_t>(Get64(h.data() + 1)), now); !t) return Fail(t.error());
  size_t n = (size_t(uint8_t(h[9])) << 8) | uint8_t(h[10]);
  // The variable header carries the address, so a request without one cannot be served.
  if (n == 0) return Fail(shadowaead::ErrZeroChunk());
  return n;
}

// Writes 11 bytes plus the salt: 27 for a 16-byte salt, 43 for a 32-byte one. Echoing the salt
// lets the client tie the response to its own request.
void PutResponseFixed(std::byte* p, int64_t time, std::span<const std::byte> requestSalt, size_t firstLen) {
  p[0] = std::byte{kServerType};
  Put64(p + 1, static_cast<uint64_t>(time));
  std::memcpy(p + 9, requestSalt.data(), requestSalt.size());
  p[9 + requestSalt.size()] = std::byte(firstLen >> 8);
  p[10 + requestSalt.size()] = std::byte(firstLen & 0xFF);
}

Result<size_t> ParseResponseFixed(std::span<const std::byte> h, std::span<const std::byte> requestSalt, int64_t now) {
  size_t ks = requestSalt.size();
  if (h.size() < 1 + 8 + ks + 2) return Fail(shadowaead::ErrShortPacket());
  if (auto t = checkType(uint8_t(h[0]), kServerType); !t) return Fail(t.error());
  if (auto t = CheckTime(static_cast<int64_t>(Get64(h.data() + 1)), now); !t) return Fail(t.error());
  // Comparing zero bytes would succeed against any response, so a missing salt is refused
  // outright.
  if (ks == 0 || std::memcmp(h.data() + 9, requestSalt.data(), ks) != 0) return Fail(ErrBadRequestSalt());
  // Unlike in a request, a length of 0 is passed on to the caller.
  return (size_t(uint8_t(h[9 + ks])) << 8) | uint8_t(h[10 + ks]);
}

// The address comes first, then a two-byte padding length, the padding and the first payload. With
// a 7-byte address and 10 bytes of padding the payload starts at 19. The result views h and may
// hold no payload.
Result<RequestVariable> ParseRequestVariable(std::span<const std::byte> h) {
  size_t alen = socks5::AddrLen(h);
  if (alen == 0 || alen + 2 > h.size()) return Fail(shadowaead::ErrShortPacket());
  size_t padding = (size_t(uint8_t(h[alen])) << 8) | uint8_t(h[alen + 1]);
  if (alen + 2 + padding > h.size()) return Fail(shadowaead::ErrShortPacket());
  return RequestVariable{alen, h.subspan(alen + 2 + padding)};
}

Task<Result<size_t>> WriteChunks(net::Conn& inner, shadowaead::ChunkSealer& w, std::span<const std::byte> b) {
  size_t total = b.size();
  while (!b.empty()) {
    // Up to three chunks are sealed into one buffer and sent with one write, which saves calls on
    // the connection below. Empty input writes nothing.
    size_t take = std::min(b.size(), 3 * kWriteChunk);
    auto out = buf::Buffer::New(shadowaead::SealedSize(take, kWriteChunk));
    std::span<const std::byte> parts[1] = {b.first(take)};
    size_t n = w.Seal(parts, out.Raw());
    auto r = co_await inner.Write({out.Raw(), n});
    if (!r) co_return Fail(r.error());
    b = b.subspan(take);
  }
  co_return total;
}

// Space the caller must leave in front of the address before SealPacket. It counts the 8-byte
// client session and the largest padding even where a packet uses less, so one figure fits both
// directions.
size_t PacketHeadroom(const Method& m, size_t identities) {
  return (m.aes ? kSeparateHeader + identities * 16 : 24 + kSeparateHeader) + 1 + 8 + 8 + 2 + kMaxPadding;
}

Result<void> SealPacket(const Method& m, std::span<const std::byte> userKey, std::span<const Bytes> identityKeys,
                        buf::Buffer& b, const PacketHeader& h) {
  bool server = h.type == kServerType;
  // Main header in front of the address, then the separate header.
  std::byte* main = b.ExtendHeader(1 + 8 + (server ? 8 : 0) + 2 + h.padding).data();
  main[0] = std::byte{h.type};
  Put64(main + 1, static_cast<uint64_t>(h.time));
  std::byte* pad = main + 9;
  if (server) {
    std::memcpy(pad, h.clientSession, 8);
    pad += 8;
  }
  pad[0] = std::byte(h.padding >> 8);
  pad[1] = std::byte(h.padding & 0xFF);
  crypto::RandomBytes({pad + 2, h.padding});
  if (m.aes) {
    size_t bodyLen = b.Len();
    std::byte* sep = b.ExtendHeader(kSeparateHeader + identityKeys.size() * 16).data();
    std::memcpy(sep, h.session, 8);
    Put64(sep + 8, h.packetID);
    auto aead = SessionAead(m, userKey, {sep, 8});
    if (!aead) return Fail(aead.error());
    std::byte* body = sep + kSeparateHeader + identityKeys.size() * 16;
    (*aead)->Seal(reinterpret_cast<const uint8_t*>(sep + 4), body, bodyLen);
    b.Extend(16);
    // Identity headers: the hash of the next key XOR the plain separate header, each under its
    // identity key.
    for (size_t i = 0; i < identityKeys.size(); ++i) {
      std::span<const std::byte> next =
          i + 1 < identityKeys.size() ? std::span<const std::byte>(identityKeys[i + 1]) : userKey;
      std::byte* e = sep + kSeparateHeader + 16 * i;
      vantorel::crypto::Blake3 hash;
      hash.Update(next);
      hash.Finalize({e, 16});
      for (int k = 0; k < 16; ++k) e[k] ^= sep[k];
      AesBlock(identityKeys[i], e, false);
    }
    AesBlock(identityKeys.empty() ? userKey : std::span<const std::byte>(identityKeys[0]), sep, false);
    return {};
  }
  std::byte* sep = b.ExtendHeader(kSeparateHeader).data();
  std::memcpy(sep, h.session, 8);
  Put64(sep + 8, h.packetID);
  size_t bodyLen = b.Len();
  std::byte* nonce = b.ExtendHeader(24).data();
  crypto::RandomBytes({nonce, 24});
  auto aead = crypto::NewAead(PacketKind(m), userKey);
  if (!aead) return Fail(aead.error());
  (*aead)->Seal(reinterpret_cast<const uint8_t*>(nonce), sep, bodyLen);
  b.Extend(16);
  return {};
}

// Decrypts inside pkt, and the returned body (address and payload) points into it, so pkt must
// outlive the result. Identity headers are not expected: the body must follow the separate header
// directly. Session and packet ID are returned for the caller to check.
Result<OpenedPacket> OpenPacket(const Method& m, std::span<const std::byte> userKey, std::span<std::byte> pkt,
                                uint8_t type, int64_t now) {
  std::byte* body;
  size_t bodyLen;
  std::byte sep[kSeparateHeader];
  // 11 bytes from a client, 19 from a server. The size checks below use it so that the fixed
  // fields can be read, and the 16-byte tag subtracted, without running past the packet.
  size_t minMain = 1 + 8 + (type == kServerType ? 8 : 0) + 2;
  if (m.aes) {
    if (pkt.size() < kSeparateHeader + 16 + minMain) return Fail(shadowaead::ErrShortPacket());
    std::memcpy(sep, pkt.data(), kSeparateHeader);
    // Decrypted in a copy, because the session ID and the nonce are needed in plain form before
    // the body can be opened.
    AesBlock(userKey, sep, true);
    auto aead = SessionAead(m, userKey, {sep, 8});
    if (!aead) return Fail(aead.error());
    body = pkt.data() + kSeparateHeader;
    bodyLen = pkt.size() - kSeparateHeader;
    if (!(*aead)->Open(reinterpret_cast<const uint8_t*>(sep + 4), body, bodyLen)) {
      return Fail(shadowaead::ErrAuthentication());
    }
    bodyLen -= 16;
  } else {
    if (pkt.size() < 24 + kSeparateHeader + 16 + minMain) return Fail(shadowaead::ErrShortPacket());
    auto aead = crypto::NewAead(PacketKind(m), userKey);
    if (!aead) return Fail(aead.error());
    std::byte* p = pkt.data() + 24;
    if (!(*aead)->Open(reinterpret_cast<const uint8_t*>(pkt.data()), p, pkt.size() - 24)) {
      return Fail(shadowaead::ErrAuthentication());
    }
    std::memcpy(sep, p, kSeparateHeader);
    body = p + kSeparateHeader;
    bodyLen = pkt.size() - 24 - kSeparateHeader - 16;
  }
  // Read only after authentication has passed, so the type and time are the ones the sender
  // sealed.
  if (auto t = checkType(uint8_t(body[0]), type); !t) return Fail(t.error());
  if (auto t = CheckTime(static_cast<int64_t>(Get64(body + 1)), now); !t) return Fail(t.error());
  OpenedPacket out;
  out.session = Get64(sep);
  out.packetID = Get64(sep + 8);
  size_t at = 9;
  if (type == kServerType) {
    out.clientSession = Get64(body + 9);
    at += 8;
  }
  size_t padding = (size_t(uint8_t(body[at])) << 8) | uint8_t(body[at + 1]);
  at += 2;
  // The padding length comes from the packet; without this check the subtraction below could wrap
  // round.
  if (at + padding > bodyLen) return Fail(shadowaead::ErrShortPacket());
  out.body = std::span<std::byte>(body + at + padding, bodyLen - at - padding);
  return out;
}

// Returns false for a salt still within its window. Lookup and insertion share one lock, so two
// connections bringing the same salt at once cannot both pass.
bool SaltPool::CheckAndAdd(std::span<const std::byte> salt, int64_t now) {
  std::lock_guard lk(mu_);
  // Expired salts are swept out only above 1024 entries. Below that they linger, which is why the
  // lookup compares the expiry as well, and an expired entry is simply overwritten.
  if (seen_.size() > 1024) std::erase_if(seen_, [&](const auto& kv) { return kv.second < now; });
  std::string k(reinterpret_cast<const char*>(salt.data()), salt.size());
  auto it = seen_.find(k);
  if (it != seen_.end() && it->second >= now) return false;
  seen_[std::move(k)] = now + kSaltWindow;
  return true;
}

// Bit k of bits_ stands for packet last_ - k. From last_ 10 with bits 1, ID 13 shifts by 3 and
// gives 1001; ID 11 then sets bit 2, giving 1101, and a second 11 is refused. A true result also
// marks the ID, so call this after OpenPacket succeeds, or a packet that fails authentication
// would use up its number.
bool ReplayWindow::Check(uint64_t id) {
  if (id > last_) {
    uint64_t shift = id - last_;
    // Shifting a 64-bit value by 64 or more is undefined, and after such a jump nothing in the old
    // window matters.
    bits_ = shift >= 64 ? 0 : bits_ << shift;
    bits_ |= 1;
    last_ = id;
    return true;
  }
  uint64_t back = last_ - id;
  // An ID 64 or more behind has left the window; whether it was seen is no longer known, so it is
  // refused.
  if (back >= 64 || (bits_ >> back) & 1) return false;
  bits_ |= uint64_t(1) << back;
  return true;
}

}  // namespace vantorel::shadowsocks::ss2022
