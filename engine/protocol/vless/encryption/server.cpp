// The server side of VLESS encryption: the value, the instance with its keys and ticket store,
// the handshake (full, or 0-RTT with replay detection), and the clean-up task of the store.

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "common/asio.h"
#include "component/tls/mlkem.h"
#include "ntp/clock.h"
#include "protocol/vless/encryption/encryption.h"
#include "protocol/vless/encryption/keys.h"

namespace vantorel::vless::encryption {

using namespace detail;

// Returned when a ticket arrives with a relay key it was already used with.
const Error& ErrReplayDetected() {
  static const Error* e = new Error(Error::New("replay detected"));
  return *e;
}
// Covers tickets past their lifetime and tickets the store does not know; the handshake does not
// tell them apart.
const Error& ErrExpiredTicket() {
  static const Error* e = new Error(Error::New("expired ticket"));
  return *e;
}
const Error& Err0RTTNotAllowed() {
  static const Error* e = new Error(Error::New("0-RTT is not allowed"));
  return *e;
}
const Error& ErrTooShortLength() {
  static const Error* e = new Error(Error::New("too short length"));
  return *e;
}
const Error& ErrUnexpectedHash32() {
  static const Error* e = new Error(Error::New("unexpected hash32"));
  return *e;
}
const Error& ErrX25519HighBit() {
  static const Error* e =
      new Error(Error::New("the highest bit of the last byte of the peer-sent X25519 public key is not 0"));
  return *e;
}

namespace {

using Ticket = std::array<std::byte, kTicketSize>;
using SysTime = std::chrono::system_clock::time_point;

// The key and expiry are set before the session enters the store and stay fixed. Holders keep it
// through a shared pointer, so pruning cannot free it in the middle of a handshake.
struct Session {
  std::array<std::byte, kPfsKeySize> pfsKey{};
  SysTime expiry;
  // Guards nfsKeys, so a 0-RTT handshake can record its relay key while holding no lock on the
  // whole store.
  std::mutex mu;
  std::set<Bytes32> nfsKeys;  // relay keys already used with this ticket
  ~Session() { Wipe(pfsKey); }
};

// The flag mlkem tells which private half is filled, x25519 or kem. The public bytes also key the
// masking of the client's relay section, and the hash is what the hop before must have announced.
struct ServerKey {
  bool mlkem = false;
  Bytes32 x25519{};
  KemPair kem{};
  std::vector<std::byte> publicBytes;
  Bytes32 hash{};
};

}  // namespace

// Init fills the keys, mode, lifetimes and padding, and Handshake reads them without a lock, so
// Init has to finish first. The mutex covers the session store, its order and the closed flag.
struct ServerInstance::Impl {
  asio::any_io_executor ex;
  std::vector<ServerKey> keys;
  XorMode mode = XorMode::Native;
  int64_t secondsFrom = 0, secondsTo = 0;
  PaddingSetting padding;

  std::shared_mutex mu;
  bool closed = false;
  bool tickets = false;
  std::map<Ticket, std::shared_ptr<Session>> sessions;
  // Holds each stored ticket once, because Handshake appends only after a successful insert. That
  // lets prune find the oldest without searching the map.
  std::deque<Ticket> order;  // issue order
  std::shared_ptr<asio::steady_timer> timer;

  ~Impl() {
    for (auto& k : keys) {
      Wipe(k.x25519);
      k.kem.Wipe();
    }
  }

  // Drops tickets whose lifetime has passed, and the oldest beyond the cap. Write lock held.
  void prune(SysTime now) {
    // Works from the oldest ticket and stops at the first that is live while the store is within
    // its cap. Lifetimes are drawn at random, so an expired ticket can sit behind a live one for a
    // while; Handshake therefore checks the expiry itself.
    while (!order.empty()) {
      auto it = sessions.find(order.front());
      if (it != sessions.end() && it->second->expiry > now && sessions.size() <= kMaxTickets) break;
      if (it != sessions.end()) sessions.erase(it);
      order.pop_front();
    }
  }
};

ServerInstance::ServerInstance(asio::any_io_executor ex) : impl_(std::make_unique<Impl>()) {
  impl_->ex = std::move(ex);
}

ServerInstance::~ServerInstance() { (void)Close(); }

// Everything is built in locals and moved in after the padding has parsed, so a failed call leaves
// the instance uninitialized. A key that is not 32 bytes long is read as a 64-byte seed, so
// callers must check lengths first, as NewServer does.
Result<void> ServerInstance::Init(std::vector<std::vector<std::byte>> keys, XorMode mode, int64_t secondsFrom,
                                  int64_t secondsTo, std::string_view padding) {
  auto& im = *impl_;
  if (!im.keys.empty()) return Fail(Error::New("already initialized"));
  if (keys.empty()) return Fail(Error::New("empty nfsSKeysBytes"));
  std::vector<ServerKey> built;
  size_t relays = 0;
  for (auto& k : keys) {
    ServerKey sk;
    if (k.size() == kX25519Size) {
      std::memcpy(sk.x25519.data(), k.data(), 32);
      auto pub = X25519Public(sk.x25519);
      if (!pub) return Fail(pub.error());
      sk.publicBytes.assign(pub->begin(), pub->end());
      // An X25519 hop takes 32 bytes of public key and 32 of hash for the next hop; an ML-KEM hop
      // takes 1088 + 32 = 1120.
      relays += 64;
    } else {
      sk.mlkem = true;
      sk.kem = KeyGen(std::span<const std::byte, kMLKEMSeedSize>(k.data(), kMLKEMSeedSize));
      sk.publicBytes.assign(sk.kem.ek.begin(), sk.kem.ek.end());
      relays += 1120;
    }
    Wipe(k);
    sk.hash = Blake3Hash(sk.publicBytes);
    built.push_back(std::move(sk));
  }
  auto pad = ParsePadding(padding);
  if (!pad) return Fail(pad.error());
  im.keys = std::move(built);
  // The last hop has no successor and so no hash. One X25519 key gives 64 - 32 = 32 bytes; X25519
  // followed by ML-KEM gives 64 + 1120 - 32 = 1152.
  relaysLength_ = relays - 32;
  im.mode = mode;
  im.secondsFrom = secondsFrom;
  im.secondsTo = secondsTo;
  im.padding = std::move(*pad);
  // With both lifetimes zero no ticket is stored, so no clean-up task is needed.
  if (secondsFrom > 0 || secondsTo > 0) {
    im.tickets = true;
    im.timer = std::make_shared<asio::steady_timer>(im.ex);
    // The task holds the instance weakly: dropping the last holder ends it (Close cancels the wait).
    std::weak_ptr<ServerInstance> weak = weak_from_this();
    auto timer = im.timer;
    asio::co_spawn(
        im.ex,
        [weak, timer]() -> Task<> {
          for (;;) {
            timer->expires_after(std::chrono::seconds(60));
            auto [ec] = co_await timer->async_wait(kUseTuple);
            // The strong reference lasts for one pass and is dropped before the next wait, so the
            // task does not keep the instance alive.
            auto self = weak.lock();
            if (ec || !self) co_return;
            // Declared after self, so the lock is released first. If self turns out to be the last
            // holder, its destructor calls Close, which takes this same mutex.
            std::unique_lock lk(self->impl_->mu);
            if (self->impl_->closed) co_return;
            self->impl_->prune(ntp::Now());
          }
        },
        asio::detached);
  }
  return {};
}

// Ends the clean-up task but neither empties the store nor refuses further handshakes. Calling it
// twice does no harm, which the destructor relies on.
Result<void> ServerInstance::Close() {
  std::shared_ptr<asio::steady_timer> t;
  {
    std::unique_lock lk(impl_->mu);
    impl_->closed = true;
    t = impl_->timer;
  }
  // A timer may not be used from two threads at once, so the cancel is posted to its executor. The
  // lambda's copy keeps the timer alive if the instance goes first.
  if (t) asio::post(impl_->ex, [t] { t->cancel(); });
  return {};
}

// May include expired tickets that prune has not reached yet.
size_t ServerInstance::TicketCount() const {
  std::shared_lock lk(impl_->mu);
  return impl_->sessions.size();
}

std::vector<std::vector<std::byte>> ServerInstance::PublicKeys() const {
  std::vector<std::vector<std::byte>> out;
  for (const auto& k : impl_->keys) out.push_back(k.publicBytes);
  return out;
}

namespace {

// Reads exactly b, appending what it read to `consumed` while that is given.
Task<Result<void>> readFull(net::Conn& c, std::span<std::byte> b, std::vector<std::byte>* consumed) {
  auto all = b;
  while (!b.empty()) {
    auto r = co_await c.Read(b);
    if (!r) {
      if (consumed) consumed->insert(consumed->end(), all.begin(), all.begin() + (all.size() - b.size()));
      co_return Fail(r.error());
    }
    b = b.subspan(*r);
  }
  if (consumed) consumed->insert(consumed->end(), all.begin(), all.end());
  co_return Result<void>{};
}

}  // namespace

Task<Result<std::shared_ptr<CommonConn>>> ServerInstance::Handshake(net::ConnPtr conn,
                                                                    std::vector<std::byte>* consumed) {
  auto& im = *impl_;
  if (im.keys.empty()) co_return Fail(ErrUninitialized());
  auto c = std::make_shared<CommonConn>(conn, true);

  // R and the relay section, undone hop by hop.
  std::vector<std::byte> head(kRandomSize + relaysLength_);
  if (auto r = co_await readFull(*conn, head, consumed); !r) co_return Fail(r.error());
  std::span<const std::byte, 16> r(head.data(), 16);
  std::byte* p = head.data() + kRandomSize;
  Bytes32 secret{};
  std::unique_ptr<CTR> prev;
  for (size_t i = 0; i < im.keys.size(); ++i) {
    const auto& k = im.keys[i];
    size_t n = k.mlkem ? kMLKEMCtSize : kX25519Size;
    std::span<std::byte> material(p, n);
    if (prev) prev->XORKeyStream(material.first(32));
    if (im.mode != XorMode::Native) NewCTR(k.publicBytes, r)->XORKeyStream(material);
    if (!k.mlkem) {
      if (std::to_integer<unsigned>(material[31]) & 0x80) co_return Fail(ErrX25519HighBit());
      auto ss = X25519(k.x25519, std::span<const std::byte, 32>(material.data(), 32));
      if (!ss) co_return Fail(ss.error());
      secret = *ss;
    } else {
      auto ss = Decapsulate(k.kem, material);
      if (!ss) co_return Fail(ss.error());
      secret = *ss;
    }
    p += n;
    if (i + 1 < im.keys.size()) {
      prev = NewCTR(secret, r);
      std::span<std::byte> h(p, 32);
      prev->XORKeyStream(h);
      if (std::memcmp(h.data(), im.keys[i + 1].hash.data(), 32) != 0) {
        co_return Fail(Errorf("%w: %v", ErrUnexpectedHash32(), DecimalList(h)));
      }
      p += 32;
    }
  }
  Bytes32 relayKey = secret;
  Wipe(secret);
  auto relay = NewAEAD(r, relayKey, true);

  // The length record tells 0-RTT from a full handshake and which cipher the client seals with.
  std::array<std::byte, kLengthRecord> lr;
  if (auto rr = co_await readFull(*conn, lr, consumed); !rr) co_return Fail(rr.error());
  std::array<std::byte, 2> lp;
  if (!relay->Open(lp.data(), nullptr, lr, {})) {
    c->useAES_ = false;
    relay = NewAEAD(r, relayKey, false);
    if (auto o = relay->Open(lp.data(), nullptr, lr, {}); !o) co_return Fail(o.error());
  }
  if (consumed) consumed->clear();
  size_t L = ReadBE16(lp.data());
  bool useAES = c->useAES_;

  if (L == kTicketRecord) {
    if (im.secondsFrom == 0 && im.secondsTo == 0) co_return Fail(Err0RTTNotAllowed());
    std::array<std::byte, kTicketRecord> sealed;
    if (auto rr = co_await readFull(*conn, sealed, nullptr); !rr) co_return Fail(rr.error());
    Ticket t;
    if (auto o = relay->Open(t.data(), nullptr, sealed, {}); !o) co_return Fail(o.error());
    std::shared_ptr<Session> s;
    {
      std::shared_lock lk(im.mu);
      auto it = im.sessions.find(t);
      if (it != im.sessions.end() && it->second->expiry > ntp::Now()) s = it->second;
    }
    if (s) {
      {
        std::lock_guard lk(s->mu);
        if (!s->nfsKeys.insert(relayKey).second) co_return Fail(ErrReplayDetected());
        std::memcpy(c->unitedKey_.data(), s->pfsKey.data(), kPfsKeySize);
      }
      std::memcpy(c->unitedKey_.data() + kPfsKeySize, relayKey.data(), 32);
      Wipe(relayKey);
      c->preWrite_.resize(kRandomSize);
      FillRandom(rand_, c->preWrite_);
      c->aead_ = NewAEAD(c->preWrite_, c->unitedKey_, useAES);
      c->peerAEAD_ = NewAEAD(sealed, c->unitedKey_, useAES);
      if (im.mode == XorMode::Random) {
        auto x = std::make_shared<XorConn>(
            conn, NewCTR(c->unitedKey_, std::span<const std::byte, 16>(c->preWrite_.data(), 16)),
            NewCTR(c->unitedKey_, r), kRandomSize, 0);
        c->SetConn(std::move(x));
      }
      co_return c;
    }
    // Unknown ticket: bytes that cannot pass for a record, so the client knows to start over.
    std::vector<std::byte> noise(static_cast<size_t>(RandBetween(1279, 2279)));
    do {
      FillRandom(rand_, noise);
    } while (DecodeHeader(std::span<const std::byte, kHeaderSize>(noise.data(), kHeaderSize)).has_value());
    (void)co_await conn->Write(noise);
    co_return Fail(ErrExpiredTicket());
  }
  if (L < kFreshKeysRecord) co_return Fail(ErrTooShortLength());

  // Full handshake.
  std::vector<std::byte> fresh(L);
  if (auto rr = co_await readFull(*conn, fresh, nullptr); !rr) co_return Fail(rr.error());
  if (auto o = relay->Open(fresh.data(), nullptr, fresh, {}); !o) co_return Fail(o.error());
  Bytes32 m;
  FillRandom(rand_, m);
  auto enc = Encapsulate(std::span<const std::byte>(fresh.data(), kMLKEMEkSize), m);
  Wipe(m);
  if (!enc) co_return Fail(enc.error());
  Bytes32 xpriv;
  FillRandom(rand_, xpriv);
  auto xpub = X25519Public(xpriv);
  auto xs = X25519(xpriv, std::span<const std::byte, 32>(fresh.data() + kMLKEMEkSize, 32));
  Wipe(xpriv);
  if (!xpub) co_return Fail(xpub.error());
  if (!xs) co_return Fail(xs.error());
  std::memcpy(c->unitedKey_.data(), enc->secret.data(), 32);
  std::memcpy(c->unitedKey_.data() + 32, xs->data(), 32);
  std::memcpy(c->unitedKey_.data() + kPfsKeySize, relayKey.data(), 32);
  Wipe(enc->secret);
  Wipe(*xs);
  Wipe(relayKey);

  // The reply: our keys under the relay AEAD's explicit all-ones nonce, then the ticket and the
  // padding under this side's record AEAD.
  auto draw = CreatPadding(im.padding);
  std::vector<std::byte> reply(kServerKeysRecord + kTicketRecord);
  reply.reserve(reply.size() + draw.total);
  std::memcpy(reply.data(), enc->ct.data(), kMLKEMCtSize);
  std::memcpy(reply.data() + kMLKEMCtSize, xpub->data(), kX25519Size);
  c->aead_ = NewAEAD(std::span<const std::byte>(reply.data(), kServerKeys), c->unitedKey_, useAES);
  c->peerAEAD_ = NewAEAD(std::span<const std::byte>(fresh.data(), kFreshKeys), c->unitedKey_, useAES);
  relay->Seal(reply.data(), &kAllOnesNonce, std::span<const std::byte>(reply.data(), kServerKeys), {});

  Ticket t;
  FillRandom(rand_, t);
  int64_t seconds =
      im.secondsTo != 0 ? RandBetween(im.secondsFrom, im.secondsTo) : RandBetween(50, 100) * im.secondsFrom / 100;
  auto life = BE16(static_cast<size_t>(seconds));
  t[0] = life[0];
  t[1] = life[1];
  if (seconds > 0) {
    auto s = std::make_shared<Session>();
    std::memcpy(s->pfsKey.data(), c->unitedKey_.data(), kPfsKeySize);
    auto now = ntp::Now();
    s->expiry = now + std::chrono::seconds(seconds);
    std::unique_lock lk(im.mu);
    if (im.sessions.emplace(t, std::move(s)).second) im.order.push_back(t);
    im.prune(now);
  }
  c->aead_->Seal(reply.data() + kServerKeysRecord, nullptr, t, {});
  AppendPadding(*c->aead_, reply, draw.total);
  if (auto w = co_await WritePieces(*conn, reply, kServerKeysRecord + kTicketRecord, draw); !w) {
    co_return Fail(w.error());
  }

  // The client's padding.
  if (auto rr = co_await readFull(*conn, lr, nullptr); !rr) co_return Fail(rr.error());
  if (auto o = relay->Open(lp.data(), nullptr, lr, {}); !o) co_return Fail(o.error());
  std::vector<std::byte> pad(ReadBE16(lp.data()));
  if (auto rr = co_await readFull(*conn, pad, nullptr); !rr) co_return Fail(rr.error());
  if (auto o = relay->Open(pad.data(), nullptr, pad, {}); !o) co_return Fail(o.error());

  if (im.mode == XorMode::Random) {
    auto x = std::make_shared<XorConn>(conn, NewCTR(c->unitedKey_, t), NewCTR(c->unitedKey_, r), 0, 0);
    c->SetConn(std::move(x));
  }
  co_return c;
}

// An empty value or "none" succeeds with a null pointer, so callers must test the pointer as well
// as the result.
Result<ServerInstancePtr> NewServer(std::string_view value, asio::any_io_executor ex) {
  if (value.empty() || value == "none") return ServerInstancePtr{};
  static constexpr size_t kSizes[] = {kX25519Size, kMLKEMSeedSize};
  auto v = ParseValue(value, kSizes);
  auto bad = [&] { return Fail(Errorf("invaild vless decryption value: %s", RedactValue(value))); };
  if (!v) return bad();
  std::string_view life = v->third;
  // One trailing "s" is dropped: "300-600s" gives 300 and 600, while "300s-600s" fails on the
  // inner letter.
  if (!life.empty() && life.back() == 's') life.remove_suffix(1);
  int64_t n = 0, m = 0;
  auto parseNum = [](std::string_view s, int64_t& out) {
    // Eighteen digits always fit in 64 bits, so the loop cannot overflow before the range check.
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char ch : s) {
      if (ch < '0' || ch > '9') return false;
      out = out * 10 + (ch - '0');
    }
    return true;
  };
  auto dash = life.find('-');
  if (dash == std::string_view::npos) {
    if (!parseNum(life, n)) return bad();
  } else if (!parseNum(life.substr(0, dash), n) || !parseNum(life.substr(dash + 1), m)) {
    return bad();
  }
  // The lifetime travels in 2 bytes of the ticket.
  if (n > 65535 || m > 65535) return bad();
  // Init takes a weak reference to the instance for its task, so a shared pointer must own it
  // before that call.
  auto s = std::make_shared<ServerInstance>(std::move(ex));
  if (auto r = s->Init(std::move(v->keys), v->mode, n, m, v->padding); !r) {
    return Fail(Errorf("failed to use decryption: %w", r.error()));
  }
  return s;
}

// A null source selects OpenSSL's generator. The private text comes first, 43 characters for 32
// bytes.
KeyPairText GenerateX25519Pair() {
  Bytes32 priv;
  FillRandom(nullptr, priv);
  auto pub = X25519Public(priv);
  KeyPairText out{EncodeBase64URL(priv), EncodeBase64URL(*pub)};
  Wipe(priv);
  return out;
}

// The private text is the 64-byte seed, not the expanded key; Init rebuilds the same pair from it
// through KeyGen.
KeyPairText GenerateMLKEM768Pair() {
  std::array<std::byte, kMLKEMSeedSize> seed;
  FillRandom(nullptr, seed);
  auto k = KeyGen(seed);
  KeyPairText out{EncodeBase64URL(seed), EncodeBase64URL(k.ek)};
  Wipe(seed);
  k.Wipe();
  return out;
}

}  // namespace vantorel::vless::encryption
