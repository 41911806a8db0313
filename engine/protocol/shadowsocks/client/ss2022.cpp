// The 2022 edition: keys are given in base64 (identity keys, then the user key); each direction
// of a stream has a session subkey derived with BLAKE3 from the key and its salt; the request
// carries a timestamp and random padding, the response must echo the request salt within 30
// seconds of our clock, and response salts are remembered for a minute so a replayed answer is
// refused. Datagrams carry a session id and a packet counter.
#include "protocol/shadowsocks/client/ss2022.h"

#include <cstring>
#include <mutex>

#include "common/net/forward_conn.h"
#include "protocol/shadowsocks/client/packet_conn.h"
#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"
#include "protocol/shadowsocks/shadowaead/reader.h"
#include "protocol/shadowsocks/ss2022/framing.h"

namespace vantorel::shadowsocks::client {
namespace {

using ss2022::Bytes;
using ss2022::kMaxPadding;
using ss2022::kWriteChunk;
constexpr size_t kMaxChunk2022 = ss2022::kMaxChunk;

// One of these exists per configured method. Method2022, its connections and its codecs hold it by
// shared_ptr, so the keys and the salt pool outlive the method object while a connection is still
// open. Apart from the pool, nothing in it changes once New2022Method has filled it.
struct Shared {
  std::string name;
  const ss2022::Method* row;
  Bytes userKey;
  std::vector<Bytes> identityKeys;
  TimeFunc now;
  mutable ss2022::SaltPool salts;  // shared by the connections, guarded by its own lock

  Result<crypto::AeadPtr> sessionAead(std::span<const std::byte> key, std::span<const std::byte> salt) const {
    return ss2022::SessionAead(*row, key, salt);
  }
};

// The handshake is lazy in both directions. An empty w_ means the request has not been sent, and
// an r_ that has not started means the response header has not been read. The first Write settles
// the one and the first Read the other, after which both only move chunks.
class Conn2022 final : public net::ForwardConn<> {
 public:
  Conn2022(net::ConnPtr c, std::shared_ptr<const Shared> s, Bytes addr)
      : ForwardConn(std::move(c)), s_(std::move(s)), addr_(std::move(addr)), r_(2 * 65536) {}

  bool NeedHandshake() const override { return !w_ || ForwardConn::NeedHandshake(); }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (!w_) co_return co_await writeRequest(b);
    co_return co_await ss2022::WriteChunks(*conn_, *w_, b);
  }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // The response is checked against salt_, which the first write fills, so an answer can only be
    // accepted once the request has been built.
    if (!r_.Started()) {
      if (auto h = co_await readResponseHeader(); !h) co_return Fail(h.error());
    }
    co_return co_await r_.Read(*conn_, b);
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  // A 32 KiB read would go out as a chunk of 32,734 bytes and one of 34.
  size_t WriteUnit() const override { return ss2022::kWriteChunk; }

 private:
  // Builds the whole opening message in one buffer: salt, 16 bytes per identity key, the sealed
  // fixed part (11 + 16) and the sealed variable part (varLen + 16). With a 32-byte key and one
  // identity key, the variable part starts at 32 + 16 + 27 = 75. Returns b.size() only when all of
  // b has been sent.
  Task<Result<size_t>> writeRequest(std::span<const std::byte> b) {
    const size_t ks = s_->row->keySize;
    // The variable part is one sealed message, so the address, the two padding length bytes and
    // the payload share its limit. A 7-byte IPv4 address leaves kMaxChunk2022 - 9 bytes for
    // payload. Padding is added only when that payload is short.
    size_t initial = std::min(b.size(), kMaxChunk2022 - addr_.size() - 2);
    size_t padding = initial < kMaxPadding ? ss2022::RandomPadding(kMaxPadding) : 0;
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
      // With identity keys A and B and user key U, the header under A names B and the header under
      // B names U.
      const Bytes& next = i + 1 < s_->identityKeys.size() ? s_->identityKeys[i + 1] : s_->userKey;
      ss2022::IdentityHeader(*s_->row, s_->identityKeys[i], next, salt_, p + at);
      at += 16;
    }
    auto aead = s_->sessionAead(s_->userKey, salt_);
    if (!aead) co_return Fail(aead.error());
    // The two header parts and all later chunks use this one sealer, whose nonce advances with
    // each message. The fixed part must therefore be sealed before the variable part, in the order
    // the server opens them.
    w_.emplace(std::move(*aead), kWriteChunk);
    std::byte* fixed = p + at;
    // The 11 bytes are a type byte, an 8-byte timestamp and a 2-byte length. The length is varLen
    // without its tag, and the server needs it to know how much to read next.
    ss2022::PutRequestFixed(fixed, ss2022::UnixSeconds(s_->now), varLen);
    w_->SealMessage(fixed, 11);
    std::byte* var = fixed + 11 + 16;
    std::memcpy(var, addr_.data(), addr_.size());
    // The padding length is big-endian: 300 is written as 0x01 0x2C. It is written even when it is
    // zero.
    var[addr_.size()] = std::byte(padding >> 8);
    var[addr_.size() + 1] = std::byte(padding & 0xFF);
    crypto::RandomBytes({var + addr_.size() + 2, padding});
    if (initial) std::memcpy(var + addr_.size() + 2 + padding, b.data(), initial);
    w_->SealMessage(var, varLen);
    auto r = co_await conn_->Write({p, ks + eih + 11 + 16 + varLen + 16});
    if (!r) co_return Fail(r.error());
    addr_.clear();
    // w_ is set by now, so this call goes to WriteChunks and does not send a second header.
    if (initial < b.size()) {
      auto rest = co_await Write(b.subspan(initial));
      if (!rest) co_return Fail(rest.error());
    }
    co_return b.size();
  }

  Task<Result<void>> readResponseHeader() {
    const size_t ks = s_->row->keySize;
    // Type, timestamp, echoed request salt and the length of the first payload. With 32-byte keys
    // this is 43 bytes, so Fill waits for 32 + 43 + 16 = 91.
    size_t fixedLen = 1 + 8 + ks + 2;
    if (auto f = co_await r_.Fill(*conn_, ks + fixedLen + 16); !f) co_return Fail(f.error());
    // This is a view into the reader's buffer, and the header is opened in place right behind it.
    // Both must be used before Consume gives the bytes up.
    auto salt = r_.Buffered().first(ks);
    auto aead = s_->sessionAead(s_->userKey, salt);
    if (!aead) co_return Fail(aead.error());
    shadowaead::ChunkOpener opener(std::move(*aead), false);
    std::byte* h = salt.data() + ks;
    if (!opener.OpenMessage(h, fixedLen + 16)) co_return Fail(shadowaead::ErrAuthentication());
    int64_t now = ss2022::UnixSeconds(s_->now);
    auto first = ss2022::ParseResponseFixed({h, fixedLen}, salt_, now);
    if (!first) co_return Fail(first.error());
    // The salt is recorded only after the header has opened and parsed, so a forged or stale
    // answer leaves no entry in the pool.
    if (!s_->salts.CheckAndAdd(salt, now)) co_return Fail(ss2022::ErrSaltNotUnique());
    r_.Consume(ks + fixedLen + 16);
    // The fixed header already gave the first payload's length, so the opener must expect that
    // payload directly and not a length chunk. With a length of zero, it starts with an ordinary
    // length chunk.
    if (*first > 0) opener.ExpectPayload(*first);
    r_.Start(std::move(opener));
    co_return Result<void>{};
  }

  std::shared_ptr<const Shared> s_;
  Bytes addr_;
  Bytes salt_;
  std::optional<shadowaead::ChunkSealer> w_;
  shadowaead::StreamReader r_;
};

using ss2022::ReplayWindow;

// DialPacketConn makes one codec per packet connection, so each has its own random session id and
// a packet counter that starts at 0. The state is mutable because Seal and Open are const in
// PacketCodec.
class Codec2022 final : public PacketCodec {
 public:
  explicit Codec2022(std::shared_ptr<const Shared> s) : s_(std::move(s)) { crypto::RandomBytes({sessionID_, 8}); }
  size_t Headroom() const override { return ss2022::PacketHeadroom(*s_->row, s_->identityKeys.size()); }
  size_t Tailroom() const override { return ss2022::kPacketTailroom; }

  Result<void> Seal(buf::Buffer& b, uint16_t port) const override {
    size_t payload = b.Len();
    ss2022::PacketHeader h;
    // Only datagrams to port 53 are padded. The payload counted here includes the address, and the
    // longer it is, the smaller the limit given to RandomPadding.
    if (port == 53 && payload < kMaxPadding) h.padding = ss2022::RandomPadding(kMaxPadding - payload);
    h.session = sessionID_;
    // The atomic increment gives concurrent senders different packet ids within the session.
    h.packetID = packetID_++;
    h.type = ss2022::kClientType;
    h.time = ss2022::UnixSeconds(s_->now);
    return ss2022::SealPacket(*s_->row, s_->userKey, s_->identityKeys, b, h);
  }

  Result<std::span<std::byte>> Open(std::span<std::byte> pkt) const override {
    int64_t now = ss2022::UnixSeconds(s_->now);
    // The datagram is authenticated first and the replay window comes last, so one that fails to
    // open or belongs to another client session cannot mark a packet id as seen.
    auto p = ss2022::OpenPacket(*s_->row, s_->userKey, pkt, ss2022::kServerType, now);
    if (!p) return Fail(p.error());
    if (*p->clientSession != ss2022::Get64(sessionID_)) return Fail(Error::New("bad client session id"));
    if (auto r = checkPacket(p->session, p->packetID, now); !r) return Fail(r.error());
    return p->body;
  }

 private:
  // Reading is done by one task, so the window needs no lock.
  Result<void> checkPacket(uint64_t session, uint64_t id, int64_t now) const {
    // Tracks the current server session and the one before it, each with its own window. If A is
    // followed by B, late packets of A are still checked against A's window. If C then appears
    // less than kSaltWindow after the switch to B, it is refused. Later it is accepted, B becomes
    // the previous session and A is forgotten.
    if (!haveSession_ || session != session_) {
      if (haveSession_ && session == prevSession_) {
        if (!prevWindow_.Check(id)) return Fail(ss2022::ErrPacketIDNotUnique());
        return {};
      }
      if (haveSession_ && now - lastSwitch_ < ss2022::kSaltWindow && switched_)
        return Fail(ss2022::ErrSessionChanged());
      // Stays false for the first session, since nothing was replaced. The first real change of
      // session is therefore allowed at once, and the time limit applies from the next one.
      switched_ = haveSession_;
      prevSession_ = session_;
      prevWindow_ = window_;
      session_ = session;
      window_ = ReplayWindow{};
      lastSwitch_ = now;
      haveSession_ = true;
    }
    if (!window_.Check(id)) return Fail(ss2022::ErrPacketIDNotUnique());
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
    // The address is copied because it is only sent with the first write, which may come long
    // after this call.
    return std::make_shared<Conn2022>(std::move(conn), s_, Bytes(d.Bytes().begin(), d.Bytes().end()));
  }
  net::PacketConnPtr DialPacketConn(net::PacketConnPtr pc, const NetAddr& server) const override {
    return NewClientPacketConn(std::move(pc), server, std::make_shared<Codec2022>(s_));
  }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace

bool Is2022Method(std::string_view name) { return ss2022::FindMethod(name) != nullptr; }

Result<MethodPtr> New2022Method(std::string_view name, std::string_view password, TimeFunc now) {
  const ss2022::Method* row = ss2022::FindMethod(name);
  if (row == nullptr) return Fail(Errorf("%w: %s", ErrUnknownMethod(), name));
  if (password.empty()) return Fail(ErrMissingPassword());
  auto keys = ss2022::ParseKeys(*row, password);
  if (!keys) return Fail(keys.error());
  auto s = std::make_shared<Shared>();
  s->name = std::string(name);
  s->row = row;
  // The last key is the user key and those before it stay in order as identity keys: A, B, U gives
  // the user key U and the identity keys A, B. A single key leaves the identity list empty.
  s->userKey = std::move(keys->back());
  keys->pop_back();
  s->identityKeys = std::move(*keys);
  s->now = std::move(now);
  return MethodPtr(std::make_shared<Method2022>(std::move(s)));
}

}  // namespace vantorel::shadowsocks::client
