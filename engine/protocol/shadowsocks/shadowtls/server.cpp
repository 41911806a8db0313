#include "protocol/shadowsocks/shadowtls/server.h"

#include <openssl/crypto.h>

#include <cstring>
#include <deque>

#include "common/asio.h"
#include "common/net/relay.h"
#include "common/net/waiters.h"
#include "common/net/wrappers.h"
#include "common/netip.h"
#include "component/tls/constants.h"
#include "component/tls/messages.h"
#include "protocol/shadowsocks/shadowtls/records.h"
#include "protocol/shadowsocks/shadowtls/wire.h"

namespace vantorel::shadowtls {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kV2CheckedRecords = 3;
// Version 2: the client's tag covers what it had read when its handshake ended. The handshake
// server may send more after that (TLS 1.3 session tickets, once it has the client's Finished),
// and those records can be relayed before the client's first data record is read here. So a tag
// matching the HMAC at any of the last this many record boundaries counts. Our choice: the
// published notes leave open when the server stops adding to its HMAC.
constexpr size_t kV2TagBoundaries = 8;
constexpr uint8_t kRecordChangeCipherSpec = 20;
constexpr uint8_t kClientHello = 1, kServerHello = 2;

std::span<const std::byte> bytesOf(const Bytes& b) { return std::as_bytes(std::span(b)); }

// A handshake message (after the 4-byte handshake header) of type t in a record, or none.
std::optional<tls::View> handshakeBody(const Bytes& rec, uint8_t t) {
  if (rec.size() < kRecordHeader + 4 || rec[0] != kRecordHandshake || rec[kRecordHeader] != t) return std::nullopt;
  size_t n = (size_t(rec[kRecordHeader + 1]) << 16) | (size_t(rec[kRecordHeader + 2]) << 8) | rec[kRecordHeader + 3];
  if (rec.size() < kRecordHeader + 4 + n) return std::nullopt;
  return tls::View(rec.data() + kRecordHeader + 4, n);
}

struct Candidate {
  std::string name, password;
};

// One connection while it is relayed: the client, the handshake server, and what the two
// directions share. Both directions run on the client's executor.
struct Relay {
  net::ConnPtr client, hs;
  int version = 0;
  std::vector<Candidate> users;
  bool strict = false;
  net::AsyncMutex clientWrite;  // whole records towards the client
  bool switched = false;        // no record from the handshake server reaches the client any more
  bool ended = false;           // the handshake server's side ended before any switch
  // Version 2: each candidate's HMAC over everything relayed to the client, and its tags at the
  // last record boundaries (the newest last).
  std::vector<RunningMac> sent;
  std::vector<std::deque<std::array<uint8_t, 20>>> tags;
  // Version 3, for the user whose hello tag checked: the server random and what follows from it.
  std::string password;
  Bytes random;
  std::optional<RunningMac> sr;
  std::array<uint8_t, 32> key{};
  bool refused = false;  // strict mode and a handshake server without TLS 1.3: no switch

  // Takes the record towards the client (version 3 masks and tags application data). Version 1
  // switches once the record after the server's ChangeCipherSpec (its Finished) has been sent.
  Task<> fromHandshake(std::shared_ptr<Relay> self) {
    bool serverCCS = false;
    for (;;) {
      auto r = co_await ReadRecord(*hs);
      if (!r) break;
      Bytes& rec = *r;
      bool last = false;
      if (version == 1) {
        last = serverCCS;
        if (rec[0] == kRecordChangeCipherSpec) serverCCS = true;
      } else if (version == 3) {
        process3(rec);
      }
      co_await clientWrite.Lock();
      if (switched) {
        clientWrite.Unlock();
        co_return;
      }
      if (last) switched = true;
      // Taken in before the write: the client may have the record, and answer it, before the
      // write returns here.
      if (version == 2) {
        for (size_t i = 0; i < sent.size(); ++i) {
          sent[i].Update(rec);
          tags[i].push_back(sent[i].Sum());
          if (tags[i].size() > kV2TagBoundaries) tags[i].pop_front();
        }
      }
      auto w = co_await client->Write(bytesOf(rec));
      clientWrite.Unlock();
      if (!w) break;
      if (last) {
        (void)hs->Close();
        co_return;
      }
    }
    bool was = false;
    {
      co_await clientWrite.Lock();
      was = switched;
      if (!was) ended = true;
      clientWrite.Unlock();
    }
    // The handshake server went: a client still with it goes too.
    if (!was) (void)client->Close();
    (void)self;
  }

  void process3(Bytes& rec) {
    if (random.empty()) {
      auto body = handshakeBody(rec, kServerHello);
      if (!body) return;
      tls::ServerHello sh;
      if (tls::ParseServerHello(*body, sh) != nullptr || sh.retry) return;
      random.assign(sh.random.begin(), sh.random.end());
      refused = strict && sh.supportedVersion != tls::kVersionTLS13;
      sr.emplace(password);
      sr->Update(random);
      key = MaskKey(password, random);
      return;
    }
    if (rec[0] != kRecordApplicationData) return;
    Bytes frag(rec.begin() + kRecordHeader, rec.end());
    Mask(frag, key);
    sr->Update(frag);
    auto tag = sr->Sum();
    size_t n = frag.size() + kV3TagSize;
    Bytes out{kRecordApplicationData, rec[1], rec[2], uint8_t(n >> 8), uint8_t(n & 0xFF)};
    out.insert(out.end(), tag.begin(), tag.begin() + kV3TagSize);
    out.insert(out.end(), frag.begin(), frag.end());
    rec = std::move(out);
  }

  // Ends the relay: nothing more of the handshake server reaches the client. False when the
  // handshake server's side had already ended the connection.
  Task<bool> switchOver() {
    co_await clientWrite.Lock();
    bool ok = !ended;
    switched = true;
    clientWrite.Unlock();
    (void)hs->Close();
    co_return ok;
  }
};

}  // namespace

Result<std::shared_ptr<const Server>> Server::New(ServerOptions o) {
  if (o.Version < 1 || o.Version > 3) return Fail(Errorf("unknown protocol version: %d", o.Version));
  if (o.Version == 1) o.HandshakeForServerName.clear();
  if (o.Version != 3) o.Wildcard = WildcardSNI::Off;
  // With wildcard SNI for everyone a hello's server name is enough.
  if (!o.Handshake.Dial || (o.Handshake.Address.empty() && o.Wildcard != WildcardSNI::All)) {
    return Fail(Error::New("shadow-tls: handshake server required"));
  }
  if (o.Version > 1 && o.Password.empty() && o.Users.empty()) return Fail(Error::New("shadow-tls: no password"));
  std::shared_ptr<Server> s(new Server());
  s->o_ = std::move(o);
  return std::shared_ptr<const Server>(std::move(s));
}

Task<std::optional<Accepted>> Server::Serve(net::ConnPtr conn) const {
  const ServerOptions& o = o_;
  std::vector<Candidate> users;
  if (!o.Password.empty()) users.push_back({"", o.Password});
  for (const auto& u : o.Users) users.push_back({u.Name, u.Password});

  // The first record: the hello, which names the server (and, from version 3 on, proves the user).
  auto hello = co_await ReadRecord(*conn);
  if (!hello) {
    (void)conn->Close();
    co_return std::nullopt;
  }
  // A read deadline of the caller bounded the wait for the hello; a relay has none.
  (void)conn->SetReadDeadline(net::kNoDeadline);
  std::string serverName;
  std::optional<size_t> user;  // version 3: the candidate whose tag the hello carries
  if (auto body = handshakeBody(*hello, kClientHello)) {
    tls::ClientHelloInfo info;
    if (tls::ParseClientHello(*body, info) == nullptr) serverName = info.serverName;
    tls::View message(hello->data() + kRecordHeader, hello->size() - kRecordHeader);
    if (o.Version == 3 && info.sessionID.size() == 32 && message.size() >= kSessionIDAt + 32) {
      for (size_t i = 0; i < users.size() && !user; ++i) {
        auto tag = HelloTag(users[i].password, message);
        if (CRYPTO_memcmp(tag.data(), message.data() + kSessionIDAt + 28, kV3TagSize) == 0) user = i;
      }
    }
  }
  const HandshakeServer* target = &o.Handshake;
  std::string address = o.Handshake.Address;
  if (auto it = o.HandshakeForServerName.find(serverName);
      !serverName.empty() && it != o.HandshakeForServerName.end()) {
    target = &it->second;
    address = it->second.Address;
  } else if (!serverName.empty() &&
             (o.Wildcard == WildcardSNI::All || (o.Wildcard == WildcardSNI::Authed && user.has_value()))) {
    address = JoinHostPort(serverName, "443");
  }
  if (address.empty()) {
    (void)conn->Close();
    co_return std::nullopt;
  }
  auto hs = co_await target->Dial(Context::Background(), address);
  if (!hs) {
    (void)conn->Close();
    co_return std::nullopt;
  }
  if (auto w = co_await (*hs)->Write(bytesOf(*hello)); !w) {
    (void)conn->Close();
    (void)(*hs)->Close();
    co_return std::nullopt;
  }
  if (o.Version == 3 && !user) {
    // Not our client: from now on the handshake server's, byte for byte.
    co_await net::Relay(conn, *hs);
    co_return std::nullopt;
  }

  auto st = std::make_shared<Relay>();
  st->client = conn;
  st->hs = *hs;
  st->version = o.Version;
  st->strict = o.StrictMode;
  if (o.Version == 2) {
    // The challenge: what the server relays to the client from now on.
    for (const auto& u : users) st->sent.emplace_back(u.password);
    st->tags.resize(users.size());
  }
  if (user) st->password = users[*user].password;
  asio::co_spawn(conn->Executor(), st->fromHandshake(st), asio::detached);
  auto fail = [&]() -> std::optional<Accepted> {
    (void)conn->Close();
    (void)st->hs->Close();
    return std::nullopt;
  };

  if (o.Version == 1) {
    // Records of the client's handshake go on to the handshake server until the switch; what
    // the client sends after it is its stream.
    Bytes buf;
    std::array<std::byte, 16384> chunk;
    for (;;) {
      auto n = co_await conn->Read(chunk);
      if (!n) co_return fail();
      auto got = std::span(reinterpret_cast<const uint8_t*>(chunk.data()), *n);
      buf.insert(buf.end(), got.begin(), got.end());
      if (st->switched) break;
      size_t at = 0;
      while (buf.size() - at >= kRecordHeader) {
        size_t len = kRecordHeader + ((size_t(buf[at + 3]) << 8) | buf[at + 4]);
        if (buf.size() - at < len) break;
        at += len;
      }
      if (at > 0) {
        if (!co_await st->hs->Write(std::as_bytes(std::span(buf).first(at)))) co_return fail();
        buf.erase(buf.begin(), buf.begin() + long(at));
      }
    }
    if (!co_await st->switchOver()) co_return fail();
    co_return Accepted{net::NewCachedConn(conn, std::as_bytes(std::span(buf))), ""};
  }

  size_t appRecords = 0;
  for (;;) {
    auto r = co_await ReadRecord(*conn);
    if (!r) co_return fail();
    Bytes& rec = *r;
    std::span<const uint8_t> frag(rec.data() + kRecordHeader, rec.size() - kRecordHeader);
    if (rec[0] == kRecordApplicationData && o.Version == 2 && appRecords++ < kV2CheckedRecords &&
        frag.size() >= kV2ResponseSize) {
      for (size_t i = 0; i < st->tags.size(); ++i) {
        bool match = false;
        for (const auto& want : st->tags[i]) match |= CRYPTO_memcmp(want.data(), frag.data(), kV2ResponseSize) == 0;
        if (!match) continue;
        if (!co_await st->switchOver()) co_return fail();
        Bytes first(frag.begin() + kV2ResponseSize, frag.end());
        co_return Accepted{NewServerV2Conn(conn, std::move(first)), users[i].name};
      }
    }
    if (rec[0] == kRecordApplicationData && o.Version == 3 && !st->random.empty() && !st->refused &&
        frag.size() >= kV3TagSize) {
      if (auto data = NewServerV3Conn(conn, st->password, st->random, frag)) {
        if (!co_await st->switchOver()) co_return fail();
        co_return Accepted{std::move(*data), users[*user].name};
      }
    }
    if (!co_await st->hs->Write(bytesOf(rec))) co_return fail();
  }
}

}  // namespace vantorel::shadowtls
