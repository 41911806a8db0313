// The 2022 edition: keys are given in base64 (identity keys, then the user key); each direction
// of a stream has a session subkey derived with BLAKE3 from the key and its salt; the request
// carries a timestamp and random padding, the response must echo the request salt within 30
// seconds of our clock, and response salts are remembered for a minute so a replayed answer is
// refused. Datagrams carry a session id and a packet counter.
#include "protocol/shadowsocks/client/ss2022.h"

#include <openssl/evp.h>

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>

#include "common/net/forward_conn.h"
#include "protocol/shadowsocks/client/packet_conn.h"
#include "component/crypto/blake3.h"
#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"
#include "protocol/shadowsocks/shadowaead/reader.h"

namespace vantorel::shadowsocks::client {
namespace {

using Bytes = std::vector<std::byte>;
constexpr int64_t kTimeWindow = 30;     // seconds either way
constexpr int64_t kSaltWindow = 60;     // how long a seen salt is refused
constexpr size_t kMaxPadding = 900;
constexpr size_t kMaxChunk2022 = 0xFFFF;
constexpr size_t kWriteChunk = 32734;   // what the client puts in one chunk after the header

const char kSessionSubkey[] = "shadowsocks 2022 session subkey";
const char kIdentitySubkey[] = "shadowsocks 2022 identity subkey";

const Error& errBadHeaderType() {
  static const Error& e = *new Error(Error::New("bad header type"));
  return e;
}
const Error& errBadTimestamp() {
  static const Error& e = *new Error(Error::New("bad timestamp"));
  return e;
}
const Error& errBadRequestSalt() {
  static const Error& e = *new Error(Error::New("bad request salt"));
  return e;
}
const Error& errSaltNotUnique() {
  static const Error& e = *new Error(Error::New("salt not unique"));
  return e;
}
const Error& errPacketIDNotUnique() {
  static const Error& e = *new Error(Error::New("packet id not unique"));
  return e;
}
const Error& errSessionChanged() {
  static const Error& e = *new Error(Error::New("server session changed more than once during the last minute"));
  return e;
}

struct Row2022 {
  std::string_view name;
  size_t keySize;
  crypto::AeadKind kind;
  bool aes;
};
// The datagram AEAD of a ChaCha row: the 24-byte-nonce form of the stream's cipher.
crypto::AeadKind packetKind(const Row2022& row) {
  return row.kind == crypto::AeadKind::ChaCha8Poly1305 ? crypto::AeadKind::XChaCha8Poly1305
                                                       : crypto::AeadKind::XChaCha20Poly1305;
}

const Row2022 kRows2022[] = {
    {"2022-blake3-aes-128-gcm", 16, crypto::AeadKind::AesGcm, true},
    {"2022-blake3-aes-256-gcm", 32, crypto::AeadKind::AesGcm, true},
    {"2022-blake3-aes-128-ccm", 16, crypto::AeadKind::AesCcm, true},
    {"2022-blake3-aes-256-ccm", 32, crypto::AeadKind::AesCcm, true},
    {"2022-blake3-chacha20-poly1305", 32, crypto::AeadKind::ChaCha20Poly1305, false},
    {"2022-blake3-chacha8-poly1305", 32, crypto::AeadKind::ChaCha8Poly1305, false},
};

int64_t unixSeconds(const TimeFunc& now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}
void put64(std::byte* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = std::byte(v & 0xFF);
}
uint64_t get64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | uint8_t(p[i]);
  return v;
}
size_t randomPadding(size_t max) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(1, max)(rng);
}

Result<Bytes> decodeKey(std::string_view text) {
  Bytes out(text.size() / 4 * 3 + 3);
  if (text.size() % 4 != 0 || text.empty()) return Fail(Error::New("decode key: illegal base64 data"));
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Fail(Error::New("decode key: illegal base64 data"));
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// One AES block under `key` (16 or 32 bytes), in place.
void aesBlock(std::span<const std::byte> key, std::byte* block, bool decrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr,
                    reinterpret_cast<const unsigned char*>(key.data()), nullptr, decrypt ? 0 : 1);
  EVP_CIPHER_CTX_set_padding(c, 0);
  int l = 0;
  auto* p = reinterpret_cast<unsigned char*>(block);
  EVP_CipherUpdate(c, p, &l, p, 16);
  EVP_CIPHER_CTX_free(c);
}

// Salts seen in answers, refused again for a minute.
class SaltPool {
 public:
  bool CheckAndAdd(std::span<const std::byte> salt, int64_t now) {
    std::lock_guard lk(mu_);
    if (seen_.size() > 1024) std::erase_if(seen_, [&](const auto& kv) { return kv.second < now; });
    std::string k(reinterpret_cast<const char*>(salt.data()), salt.size());
    auto it = seen_.find(k);
    if (it != seen_.end() && it->second >= now) return false;
    seen_[std::move(k)] = now + kSaltWindow;
    return true;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> seen_;
};

struct Shared {
  std::string name;
  const Row2022* row;
  Bytes userKey;
  std::vector<Bytes> identityKeys;
  TimeFunc now;
  mutable SaltPool salts;  // shared by the connections, guarded by its own lock

  Result<crypto::AeadPtr> sessionAead(std::span<const std::byte> key, std::span<const std::byte> salt) const {
    Bytes material(key.begin(), key.end());
    material.insert(material.end(), salt.begin(), salt.end());
    std::byte sub[32];
    vantorel::crypto::Blake3DeriveKey(kSessionSubkey, material, {sub, row->keySize});
    return crypto::NewAead(row->kind, {sub, row->keySize});
  }
};

class Conn2022 final : public net::ForwardConn<> {
 public:
  Conn2022(net::ConnPtr c, std::shared_ptr<const Shared> s, Bytes addr)
      : ForwardConn(std::move(c)), s_(std::move(s)), addr_(std::move(addr)), r_(2 * 65536) {}

  bool NeedHandshake() const override { return !w_ || ForwardConn::NeedHandshake(); }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (!w_) co_return co_await writeRequest(b);
    size_t total = b.size();
    while (!b.empty()) {
      size_t take = std::min(b.size(), 3 * kWriteChunk);
      auto out = buf::Buffer::New(shadowaead::SealedSize(take, kWriteChunk));
      std::span<const std::byte> parts[1] = {b.first(take)};
      size_t n = w_->Seal(parts, out.Raw());
      auto r = co_await conn_->Write({out.Raw(), n});
      if (!r) co_return Fail(r.error());
      b = b.subspan(take);
    }
    co_return total;
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!r_.Started()) {
      if (auto h = co_await readResponseHeader(); !h) co_return Fail(h.error());
    }
    co_return co_await r_.Read(*conn_, b);
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  Task<Result<size_t>> writeRequest(std::span<const std::byte> b) {
    const size_t ks = s_->row->keySize;
    size_t initial = std::min(b.size(), kMaxChunk2022 - addr_.size() - 2);
    size_t padding = initial < kMaxPadding ? randomPadding(kMaxPadding) : 0;
    size_t varLen = addr_.size() + 2 + padding + initial;
    size_t eih = s_->identityKeys.size() * 16;
    auto out = buf::Buffer::New(ks + eih + 11 + 16 + varLen + 16);
    std::byte* p = out.Raw();
    salt_.resize(ks);
    crypto::RandomBytes(salt_);
    std::memcpy(p, salt_.data(), ks);
    size_t at = ks;
    // Identity headers: each names the next key, under a subkey of its own key and the salt.
    for (size_t i = 0; i < s_->identityKeys.size(); ++i) {
      const Bytes& next = i + 1 < s_->identityKeys.size() ? s_->identityKeys[i + 1] : s_->userKey;
      vantorel::crypto::Blake3 h;
      h.Update(next);
      h.Finalize({p + at, 16});
      Bytes material = s_->identityKeys[i];
      material.insert(material.end(), salt_.begin(), salt_.end());
      std::byte sub[32];
      vantorel::crypto::Blake3DeriveKey(kIdentitySubkey, material, {sub, ks});
      aesBlock({sub, ks}, p + at, false);
      at += 16;
    }
    auto aead = s_->sessionAead(s_->userKey, salt_);
    if (!aead) co_return Fail(aead.error());
    w_.emplace(std::move(*aead), kWriteChunk);
    std::byte* fixed = p + at;
    fixed[0] = std::byte{0};
    put64(fixed + 1, static_cast<uint64_t>(unixSeconds(s_->now)));
    fixed[9] = std::byte(varLen >> 8);
    fixed[10] = std::byte(varLen & 0xFF);
    w_->SealMessage(fixed, 11);
    std::byte* var = fixed + 11 + 16;
    std::memcpy(var, addr_.data(), addr_.size());
    var[addr_.size()] = std::byte(padding >> 8);
    var[addr_.size() + 1] = std::byte(padding & 0xFF);
    crypto::RandomBytes({var + addr_.size() + 2, padding});
    if (initial) std::memcpy(var + addr_.size() + 2 + padding, b.data(), initial);
    w_->SealMessage(var, varLen);
    auto r = co_await conn_->Write({p, ks + eih + 11 + 16 + varLen + 16});
    if (!r) co_return Fail(r.error());
    addr_.clear();
    if (initial < b.size()) {
      auto rest = co_await Write(b.subspan(initial));
      if (!rest) co_return Fail(rest.error());
    }
    co_return b.size();
  }

  Task<Result<void>> readResponseHeader() {
    const size_t ks = s_->row->keySize;
    size_t fixedLen = 1 + 8 + ks + 2;
    if (auto f = co_await r_.Fill(*conn_, ks + fixedLen + 16); !f) co_return Fail(f.error());
    auto salt = r_.Buffered().first(ks);
    auto aead = s_->sessionAead(s_->userKey, salt);
    if (!aead) co_return Fail(aead.error());
    shadowaead::ChunkOpener opener(std::move(*aead), false);
    std::byte* h = salt.data() + ks;
    if (!opener.OpenMessage(h, fixedLen + 16)) co_return Fail(shadowaead::ErrAuthentication());
    if (uint8_t(h[0]) != 1) co_return Fail(Errorf("%w: expected %d, got %d", errBadHeaderType(), 1, int(uint8_t(h[0]))));
    int64_t ts = static_cast<int64_t>(get64(h + 1));
    int64_t diff = unixSeconds(s_->now) - ts;
    if (diff > kTimeWindow || diff < -kTimeWindow) {
      co_return Fail(Errorf("%w: received %d, diff %ds", errBadTimestamp(), ts, diff));
    }
    if (salt_.empty() || std::memcmp(h + 9, salt_.data(), ks) != 0) co_return Fail(errBadRequestSalt());
    if (!s_->salts.CheckAndAdd(salt, unixSeconds(s_->now))) co_return Fail(errSaltNotUnique());
    size_t first = (size_t(uint8_t(h[9 + ks])) << 8) | uint8_t(h[10 + ks]);
    r_.Consume(ks + fixedLen + 16);
    if (first > 0) opener.ExpectPayload(first);
    r_.Start(std::move(opener));
    co_return Result<void>{};
  }

  std::shared_ptr<const Shared> s_;
  Bytes addr_;
  Bytes salt_;
  std::optional<shadowaead::ChunkSealer> w_;
  shadowaead::StreamReader r_;
};

// Duplicate packets are refused by a sliding window over the packet counter of each server
// session; a server session may change at most once a minute.
class ReplayWindow {
 public:
  bool Check(uint64_t id) {
    if (id > last_) {
      uint64_t shift = id - last_;
      bits_ = shift >= 64 ? 0 : bits_ << shift;
      bits_ |= 1;
      last_ = id;
      return true;
    }
    uint64_t back = last_ - id;
    if (back >= 64 || (bits_ >> back) & 1) return false;
    bits_ |= uint64_t(1) << back;
    return true;
  }

 private:
  uint64_t last_ = 0, bits_ = 0;
};

class Codec2022 final : public PacketCodec {
 public:
  explicit Codec2022(std::shared_ptr<const Shared> s) : s_(std::move(s)) {
    crypto::RandomBytes({sessionID_, 8});
  }
  size_t Headroom() const override {
    return (s_->row->aes ? 16 + s_->identityKeys.size() * 16 : 24 + 16) + 1 + 8 + 2 + kMaxPadding;
  }
  size_t Tailroom() const override { return 16; }

  Result<void> Seal(buf::Buffer& b, uint16_t port) const override {
    size_t payload = b.Len();
    size_t padding = 0;
    if (port == 53 && payload < kMaxPadding) padding = randomPadding(kMaxPadding - payload);
    // Main header in front of the address, then the separate header.
    std::byte* m = b.ExtendHeader(1 + 8 + 2 + padding).data();
    m[0] = std::byte{0};
    put64(m + 1, static_cast<uint64_t>(unixSeconds(s_->now)));
    m[9] = std::byte(padding >> 8);
    m[10] = std::byte(padding & 0xFF);
    crypto::RandomBytes({m + 11, padding});
    uint64_t pid = packetID_++;
    if (s_->row->aes) {
      size_t bodyLen = b.Len();
      std::byte* sep = b.ExtendHeader(16 + s_->identityKeys.size() * 16).data();
      std::memcpy(sep, sessionID_, 8);
      put64(sep + 8, pid);
      auto aead = s_->sessionAead(s_->userKey, {sessionID_, 8});
      if (!aead) return Fail(aead.error());
      std::byte* body = sep + 16 + s_->identityKeys.size() * 16;
      (*aead)->Seal(reinterpret_cast<const uint8_t*>(sep + 4), body, bodyLen);
      b.Extend(16);
      // Identity headers: the hash of the next key XOR the plain separate header, each under its
      // identity key.
      for (size_t i = 0; i < s_->identityKeys.size(); ++i) {
        const Bytes& next = i + 1 < s_->identityKeys.size() ? s_->identityKeys[i + 1] : s_->userKey;
        std::byte* e = sep + 16 + 16 * i;
        vantorel::crypto::Blake3 h;
        h.Update(next);
        h.Finalize({e, 16});
        for (int k = 0; k < 16; ++k) e[k] ^= sep[k];
        aesBlock(s_->identityKeys[i], e, false);
      }
      aesBlock(s_->identityKeys.empty() ? std::span<const std::byte>(s_->userKey) : s_->identityKeys[0], sep, false);
      return {};
    }
    std::byte* sep = b.ExtendHeader(16).data();
    std::memcpy(sep, sessionID_, 8);
    put64(sep + 8, pid);
    size_t bodyLen = b.Len();
    std::byte* nonce = b.ExtendHeader(24).data();
    crypto::RandomBytes({nonce, 24});
    auto aead = crypto::NewAead(packetKind(*s_->row), s_->userKey);
    if (!aead) return Fail(aead.error());
    (*aead)->Seal(reinterpret_cast<const uint8_t*>(nonce), sep, bodyLen);
    b.Extend(16);
    return {};
  }

  Result<std::span<std::byte>> Open(std::span<std::byte> pkt) const override {
    std::byte* body;
    size_t bodyLen;
    std::byte sep[16];
    if (s_->row->aes) {
      if (pkt.size() < 16 + 16 + 1 + 8 + 8 + 2) return Fail(shadowaead::ErrShortPacket());
      std::memcpy(sep, pkt.data(), 16);
      aesBlock(s_->userKey, sep, true);
      auto aead = s_->sessionAead(s_->userKey, {sep, 8});
      if (!aead) return Fail(aead.error());
      body = pkt.data() + 16;
      bodyLen = pkt.size() - 16;
      if (!(*aead)->Open(reinterpret_cast<const uint8_t*>(sep + 4), body, bodyLen)) {
        return Fail(shadowaead::ErrAuthentication());
      }
      bodyLen -= 16;
    } else {
      if (pkt.size() < 24 + 16 + 16 + 1 + 8 + 8 + 2) return Fail(shadowaead::ErrShortPacket());
      auto aead = crypto::NewAead(packetKind(*s_->row), s_->userKey);
      if (!aead) return Fail(aead.error());
      std::byte* p = pkt.data() + 24;
      if (!(*aead)->Open(reinterpret_cast<const uint8_t*>(pkt.data()), p, pkt.size() - 24)) {
        return Fail(shadowaead::ErrAuthentication());
      }
      std::memcpy(sep, p, 16);
      body = p + 16;
      bodyLen = pkt.size() - 24 - 16 - 16;
    }
    if (bodyLen < 1 + 8 + 8 + 2) return Fail(shadowaead::ErrShortPacket());
    if (uint8_t(body[0]) != 1) return Fail(Errorf("%w: expected %d, got %d", errBadHeaderType(), 1, int(uint8_t(body[0]))));
    int64_t ts = static_cast<int64_t>(get64(body + 1));
    int64_t now = unixSeconds(s_->now);
    if (now - ts > kTimeWindow || ts - now > kTimeWindow) {
      return Fail(Errorf("%w: received %d, diff %ds", errBadTimestamp(), ts, now - ts));
    }
    if (std::memcmp(body + 9, sessionID_, 8) != 0) return Fail(Error::New("bad client session id"));
    size_t padding = (size_t(uint8_t(body[17])) << 8) | uint8_t(body[18]);
    if (19 + padding > bodyLen) return Fail(shadowaead::ErrShortPacket());
    if (auto r = checkPacket(get64(sep), get64(sep + 8), now); !r) return Fail(r.error());
    return std::span<std::byte>(body + 19 + padding, bodyLen - 19 - padding);
  }

 private:
  // Reading is done by one task, so the window needs no lock.
  Result<void> checkPacket(uint64_t session, uint64_t id, int64_t now) const {
    if (!haveSession_ || session != session_) {
      if (haveSession_ && session == prevSession_) {
        if (!prevWindow_.Check(id)) return Fail(errPacketIDNotUnique());
        return {};
      }
      if (haveSession_ && now - lastSwitch_ < kSaltWindow && switched_) return Fail(errSessionChanged());
      switched_ = haveSession_;
      prevSession_ = session_;
      prevWindow_ = window_;
      session_ = session;
      window_ = ReplayWindow{};
      lastSwitch_ = now;
      haveSession_ = true;
    }
    if (!window_.Check(id)) return Fail(errPacketIDNotUnique());
    return {};
  }

  std::shared_ptr<const Shared> s_;
  std::byte sessionID_[8];
  mutable std::atomic<uint64_t> packetID_{0};
  mutable bool haveSession_ = false, switched_ = false;
  mutable uint64_t session_ = 0, prevSession_ = 0;
  mutable int64_t lastSwitch_ = 0;
  mutable ReplayWindow window_, prevWindow_;
};

class Method2022 final : public Method {
 public:
  explicit Method2022(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  const std::string& Name() const override { return s_->name; }
  net::ConnPtr DialEarlyConn(net::ConnPtr conn, const socks5::Addr& d) const override {
    return std::make_shared<Conn2022>(std::move(conn), s_, Bytes(d.Bytes().begin(), d.Bytes().end()));
  }
  net::PacketConnPtr DialPacketConn(net::PacketConnPtr pc, const NetAddr& server) const override {
    return NewClientPacketConn(std::move(pc), server, std::make_shared<Codec2022>(s_));
  }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace

bool Is2022Method(std::string_view name) {
  for (const auto& r : kRows2022)
    if (r.name == name) return true;
  return false;
}

Result<MethodPtr> New2022Method(std::string_view name, std::string_view password, TimeFunc now) {
  const Row2022* row = nullptr;
  for (const auto& r : kRows2022)
    if (r.name == name) row = &r;
  if (row == nullptr) return Fail(Errorf("%w: %s", ErrUnknownMethod(), name));
  if (password.empty()) return Fail(ErrMissingPassword());
  std::vector<Bytes> keys;
  for (size_t start = 0;;) {
    size_t colon = password.find(':', start);
    auto k = decodeKey(password.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (!k) return Fail(k.error());
    if (k->size() != row->keySize) {
      return Fail(Errorf("bad key length, required %d, got %d", row->keySize, k->size()));
    }
    keys.push_back(std::move(*k));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (keys.size() > 1 && !row->aes) return Fail(Error::New("Shadowsocks 2022 EIH support only available in AES ciphers"));
  auto s = std::make_shared<Shared>();
  s->name = std::string(name);
  s->row = row;
  s->userKey = std::move(keys.back());
  keys.pop_back();
  s->identityKeys = std::move(keys);
  s->now = std::move(now);
  return MethodPtr(std::make_shared<Method2022>(std::move(s)));
}

}  // namespace vantorel::shadowsocks::client
