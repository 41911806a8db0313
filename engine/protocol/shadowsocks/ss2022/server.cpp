/*
 * Serves the server side of the 2022 stream and datagram methods by wrapping a plain connection in
 * one that opens and seals. NewServerCipher checks the method and its single key, then builds one
 * shared Keys object that the streams use together, salt pool included. A stream must be read
 * before it is written, because the answer echoes the salt that the first read stores. Datagrams
 * follow the same order: ServerSessions::Open learns which session belongs to a client address,
 * and Seal looks that address up for the answer.
 */
#include "protocol/shadowsocks/ss2022/server.h"

#include <cstring>

#include "common/net/forward_conn.h"
#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"
#include "protocol/shadowsocks/shadowaead/reader.h"

namespace vantorel::shadowsocks::ss2022 {
namespace {

// Handed around as a pointer to const, so the salt pool is mutable; it carries its own lock, and
// the other fields stay as they were set in NewServerCipher.
struct Keys {
  const Method* m;
  Bytes key;
  Clock now;
  mutable SaltPool salts;  // request salts seen lately, shared by the server's streams
};

class ServerConn final : public net::ForwardConn<> {
 public:
  ServerConn(net::ConnPtr c, std::shared_ptr<const Keys> k)
      : ForwardConn(std::move(c)), k_(std::move(k)), r_(2 * 65536) {}

  // The request headers are parsed lazily on the first call. After that the bytes kept in first_
  // go out before the reader is touched: with 21 bytes kept and an 8-byte buffer, calls return 8,
  // 8 and 5, and the next one reads chunks.
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!r_.Started()) {
      if (auto h = co_await readRequest(); !h) co_return Fail(h.error());
    }
    if (at_ < first_.size()) {
      size_t n = std::min(b.size(), first_.size() - at_);
      std::memcpy(b.data(), first_.data() + at_, n);
      at_ += n;
      // Swapping with an empty vector releases the storage, which clear() would keep for the life
      // of the connection.
      if (at_ == first_.size()) Bytes().swap(first_), at_ = 0;
      co_return n;
    }
    co_return co_await r_.Read(*conn_, b);
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (!w_) co_return co_await writeResponse(b);
    co_return co_await WriteChunks(*conn_, *w_, b);
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  // A 32 KiB read would go out as a chunk of 32,734 bytes and one of 34.
  size_t WriteUnit() const override { return ss2022::kWriteChunk; }

 private:
  // Opens the two header messages with one opener and leaves the reader ready for chunks. With a
  // 16-byte key the first fill waits for 16 + 11 + 16 = 43 bytes: salt, fixed header and tag.
  Task<Result<void>> readRequest() {
    const Method& m = *k_->m;
    const size_t ks = m.keySize;
    if (auto f = co_await r_.Fill(*conn_, ks + kRequestFixed + 16); !f) co_return Fail(f.error());
    auto salt = r_.Buffered().first(ks);
    auto aead = SessionAead(m, k_->key, salt);
    if (!aead) co_return Fail(aead.error());
    shadowaead::ChunkOpener opener(std::move(*aead), false);
    std::byte* h = salt.data() + ks;
    if (!opener.OpenMessage(h, kRequestFixed + 16)) co_return Fail(shadowaead::ErrAuthentication());
    int64_t now = UnixSeconds(k_->now);
    auto varLen = ParseRequestFixed({h, kRequestFixed}, now);
    if (!varLen) co_return Fail(varLen.error());
    // Only a header that opened and is in time may fill the pool.
    if (!k_->salts.CheckAndAdd(salt, now)) co_return Fail(ErrSaltNotUnique());
    // The salt is a view into the reader's buffer, so it is copied before Consume gives those
    // bytes up.
    requestSalt_.assign(salt.begin(), salt.end());
    r_.Consume(ks + kRequestFixed + 16);
    if (auto f = co_await r_.Fill(*conn_, *varLen + 16); !f) co_return Fail(f.error());
    std::byte* v = r_.Buffered().data();
    if (!opener.OpenMessage(v, *varLen + 16)) co_return Fail(shadowaead::ErrAuthentication());
    auto var = ParseRequestVariable({v, *varLen});
    if (!var) co_return Fail(var.error());
    first_.assign(v, v + var->addrLen);
    first_.insert(first_.end(), var->payload.begin(), var->payload.end());
    r_.Consume(*varLen + 16);
    // The opener moves with its nonce count, which the two header messages have advanced; a new
    // opener would start over and fail on the first chunk.
    r_.Start(std::move(opener));
    co_return Result<void>{};
  }

  // Sends salt, sealed header and first payload in a single write. Until readRequest has stored a
  // request salt there is nothing to echo, so the call fails.
  Task<Result<size_t>> writeResponse(std::span<const std::byte> b) {
    if (requestSalt_.empty()) co_return Fail(Error::New("shadowsocks 2022: answer before the request"));
    const Method& m = *k_->m;
    const size_t ks = m.keySize;
    const size_t fixed = ResponseFixedSize(m);
    // The header gives this length in two bytes, hence the cap: a write of 70,000 bytes puts
    // 65,535 here and leaves 4,465 for the chunks.
    size_t first = std::min(b.size(), kMaxChunk);
    auto out = buf::Buffer::New(ks + fixed + 16 + first + 16);
    std::byte* p = out.Raw();
    crypto::RandomBytes({p, ks});
    auto aead = SessionAead(m, k_->key, {p, ks});
    if (!aead) co_return Fail(aead.error());
    w_.emplace(std::move(*aead), kWriteChunk);
    PutResponseFixed(p + ks, UnixSeconds(k_->now), requestSalt_, first);
    w_->SealMessage(p + ks, fixed);
    size_t n = ks + fixed + 16;
    if (first > 0) {
      std::memcpy(p + n, b.data(), first);
      w_->SealMessage(p + n, first);
      n += first + 16;
    }
    auto r = co_await conn_->Write({p, n});
    if (!r) co_return Fail(r.error());
    if (first < b.size()) {
      // w_ is set by now, so this call takes the WriteChunks branch and does not come back here.
      auto rest = co_await Write(b.subspan(first));
      if (!rest) co_return Fail(rest.error());
    }
    co_return b.size();
  }

  std::shared_ptr<const Keys> k_;
  shadowaead::StreamReader r_;
  std::optional<shadowaead::ChunkSealer> w_;
  Bytes requestSalt_;
  Bytes first_;  // the address and initial payload, handed out before the chunks
  size_t at_ = 0;
};

class ServerPacketConn final : public net::ForwardPacketConn {
 public:
  ServerPacketConn(net::PacketConnPtr pc, std::shared_ptr<ServerSessions> s)
      : ForwardPacketConn(std::move(pc)), s_(std::move(s)) {}

  // Datagrams that do not open are skipped silently, so one bad packet cannot end the read loop;
  // an error from the socket does.
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    for (;;) {
      auto r = co_await pc_->ReadFrom(b);
      if (!r) co_return Fail(r.error());
      auto body = s_->Open(b.first(r->first), r->second);
      if (!body) continue;
      // The opened body lies inside b itself, behind the headers, so the ranges can overlap and
      // memcpy would not do.
      std::memmove(b.data(), body->data(), body->size());
      co_return std::pair<size_t, NetAddr>{body->size(), std::move(r->second)};
    }
  }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    size_t head = s_->Headroom();
    auto out = buf::Buffer::WithHeadroom(head, head + b.size() + kPacketTailroom);
    out.Write(b);
    if (auto s = s_->Seal(out, to); !s) co_return Fail(s.error());
    auto w = co_await pc_->WriteTo(out.Bytes(), to);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

 private:
  std::shared_ptr<ServerSessions> s_;
};

class ServerCipher final : public core::Cipher {
 public:
  explicit ServerCipher(std::shared_ptr<const Keys> k) : k_(std::move(k)) {}
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return std::make_shared<ServerConn>(std::move(c), k_); }
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) const override {
    return std::make_shared<ServerPacketConn>(std::move(pc),
                                              std::make_shared<ServerSessions>(*k_->m, k_->key, k_->now));
  }

 private:
  std::shared_ptr<const Keys> k_;
};

}  // namespace

Result<core::CipherPtr> NewServerCipher(std::string_view method, std::string_view password, Clock now) {
  const Method* m = FindMethod(method);
  if (m == nullptr) return Fail(Errorf("unknown method: %s", method));
  auto keys = ParseKeys(*m, password);
  if (!keys) return Fail(keys.error());
  if (keys->size() != 1) {
    return Fail(Errorf("shadowsocks 2022 server (%s): takes one key, got %d", method, keys->size()));
  }
  auto k = std::make_shared<Keys>();
  k->m = m;
  k->key = std::move(keys->front());
  k->now = std::move(now);
  return core::CipherPtr(std::make_shared<ServerCipher>(std::move(k)));
}

ServerSessions::ServerSessions(const Method& m, Bytes key, Clock now, size_t maxSessions, int64_t idle)
    : m_(m), key_(std::move(key)), now_(std::move(now)), max_(maxSessions), idle_(idle) {}

Result<std::span<std::byte>> ServerSessions::Open(std::span<std::byte> pkt, const NetAddr& from) {
  int64_t now = UnixSeconds(now_);
  // Opening comes before the lock and the table, so a forged or stale datagram neither creates a
  // session nor refreshes one.
  auto p = OpenPacket(m_, key_, pkt, kClientType, now);
  if (!p) return Fail(p.error());
  std::string addr = from.String();
  std::lock_guard lk(mu_);
  auto it = byClient_.find(p->session);
  if (it == byClient_.end()) {
    // Idle sessions are swept just when a new one meets a full table. With idle at 300, a session
    // last seen 301 seconds ago goes and one seen 300 seconds ago stays.
    if (byClient_.size() >= max_) {
      std::erase_if(byClient_, [&](const auto& kv) {
        if (now - kv.second.lastSeen <= idle_) return false;
        // The address may have passed to a newer session, whose entry must survive this removal.
        if (auto a = byAddr_.find(kv.second.addr); a != byAddr_.end() && a->second == kv.first) byAddr_.erase(a);
        return true;
      });
      if (byClient_.size() >= max_) return Fail(Error::New("shadowsocks 2022: too many udp sessions"));
    }
    Session s;
    crypto::RandomBytes({s.serverSession, 8});
    Put64(s.clientSession, p->session);
    it = byClient_.emplace(p->session, std::move(s)).first;
  }
  Session& s = it->second;
  if (!s.window.Check(p->packetID)) return Fail(ErrPacketIDNotUnique());
  s.lastSeen = now;
  // When a client moves to a new address its old entry goes, unless another session owns it by
  // now. This keeps each entry of byAddr_ pointing at a live session, which Seal relies on.
  if (s.addr != addr) {
    if (auto a = byAddr_.find(s.addr); a != byAddr_.end() && a->second == p->session) byAddr_.erase(a);
    s.addr = addr;
  }
  byAddr_[addr] = p->session;
  return p->body;
}

Result<void> ServerSessions::Seal(buf::Buffer& b, const NetAddr& to) {
  PacketHeader h;
  std::byte server[8], client[8];
  {
    // The ids are copied and the packet number taken under the lock, since Open on another thread
    // may drop the session while the sealing runs.
    std::lock_guard lk(mu_);
    auto a = byAddr_.find(to.String());
    if (a == byAddr_.end()) return Fail(Error::New("shadowsocks 2022: no udp session for the client"));
    Session& s = byClient_.at(a->second);
    std::memcpy(server, s.serverSession, 8);
    std::memcpy(client, s.clientSession, 8);
    h.packetID = s.nextPacket++;
  }
  h.session = server;
  h.clientSession = client;
  h.type = kServerType;
  h.time = UnixSeconds(now_);
  return SealPacket(m_, key_, {}, b, h);
}

}  // namespace vantorel::shadowsocks::ss2022
