// The client side of VLESS encryption: the value, the instance with its held ticket, and the
// handshake (full, or 0-RTT with a ticket put in front of the first record).

#include <cstring>
#include <mutex>

#include "common/sync.h"
#include "component/tls/mlkem.h"
#include "ntp/clock.h"
#include "protocol/vless/encryption/encryption.h"
#include "protocol/vless/encryption/keys.h"
#include "transport/socks5/socks5.h"

namespace vantorel::vless::encryption {

using namespace detail;

const Error& ErrUninitialized() {
  static const Error* e = new Error(Error::New("uninitialized"));
  return *e;
}

// Writes msg in the pieces of a padding draw: the first piece is the `head` bytes plus the first
// drawn length, each further piece the next length; gap i follows piece i.
Task<Result<void>> detail::WritePieces(net::Conn& c, std::span<const std::byte> msg, size_t head,
                                       const PaddingDraw& d) {
  size_t off = 0;
  for (size_t i = 0; i < d.lens.size(); ++i) {
    // With lens {100, 50}, one gap and head 2000, this writes 2100 bytes, waits, then writes 50. A
    // zero length skips the write, but its gap is still waited for.
    size_t n = d.lens[i] + (i == 0 ? head : 0);
    if (n) {
      auto w = co_await c.Write(msg.subspan(off, n));
      if (!w) co_return Fail(w.error());
      off += n;
    }
    if (i < d.gaps.size() && d.gaps[i].count() > 0) co_await Sleep(d.gaps[i]);
  }
  // Whatever the drawn lengths do not cover goes out in one last write, so the peer still gets the
  // full message.
  if (off < msg.size()) {
    auto w = co_await c.Write(msg.subspan(off));
    if (!w) co_return Fail(w.error());
  }
  co_return Result<void>{};
}

// Appends Seal(length P - 18) and Seal(P - 34 zero bytes) to out.
void detail::AppendPadding(AEAD& a, std::vector<std::byte>& out, size_t total) {
  size_t at = out.size();
  out.resize(at + total);
  // For total 100 the length field says 82 and the body is 66 zero bytes plus a 16-byte tag. total
  // must be at least 34, or the unsigned subtractions wrap, and at most 65553, or the field no
  // longer fits 16 bits.
  auto len = BE16(total - kLengthRecord);
  a.Seal(out.data() + at, nullptr, len, {});
  std::byte* body = out.data() + at + kLengthRecord;
  size_t n = total - kLengthRecord - kTagSize;
  std::memset(body, 0, n);
  a.Seal(body, nullptr, std::span<const std::byte>(body, n), {});
}

ClientInstance::~ClientInstance() {
  Wipe(pfsKey_);
  Wipe(ticket_);
}

Result<void> ClientInstance::Init(std::vector<std::vector<std::byte>> keys, XorMode mode, int seconds,
                                  std::string_view padding) {
  if (!keys_.empty()) return Fail(Error::New("already initialized"));
  if (keys.empty()) return Fail(Error::New("empty nfsPKeysBytes"));
  std::vector<RelayKey> parsed;
  size_t relays = 0;
  for (auto& k : keys) {
    RelayKey rk;
    // An X25519 hop takes a 32-byte public key and an ML-KEM hop a 1088-byte ciphertext, each
    // followed by the next key's 32-byte hash. The last hop has no successor, hence the 32
    // subtracted below: one of each gives 64 + 1120 - 32 = 1152.
    if (k.size() == kX25519Size) {
      relays += 64;
    } else {
      if (!ValidEncapsKey(k)) return Fail(ErrBadEncapsKey());
      rk.mlkem = true;
      relays += 1120;
    }
    rk.hash = Blake3Hash(k);
    rk.publicBytes = std::move(k);
    parsed.push_back(std::move(rk));
  }
  auto pad = ParsePadding(padding);
  if (!pad) return Fail(pad.error());
  // Members change only once the keys and the padding have all parsed, so a failed Init leaves
  // keys_ empty and Handshake still reports "uninitialized".
  keys_ = std::move(parsed);
  relaysLength_ = relays - 32;
  mode_ = mode;
  seconds_ = seconds;
  padding_ = std::move(*pad);
  useAES_ = HasAESGCMHardware();
  return {};
}

bool ClientInstance::HasUsableTicket() const {
  std::shared_lock lk(mu_);
  return seconds_ == 1 && ntp::Now() < expire_;
}

void ClientInstance::ExpireTicket(std::span<const std::byte> unitedKey) {
  std::unique_lock lk(mu_);
  // Only the ticket this connection used is dropped; one stored meanwhile by another handshake has
  // a different PFS key and stays. A ticket is usable while Now() < expire_, so setting the
  // current time ends it at once.
  if (unitedKey.size() >= kPfsKeySize && std::memcmp(unitedKey.data(), pfsKey_.data(), kPfsKeySize) == 0) {
    expire_ = ntp::Now();
  }
}

namespace {

// The relay section toward the configured keys; returns the last hop's secret (the relay key K).
Result<Bytes32> buildRelays(const std::vector<RelayKey>& keys, XorMode mode, std::span<const std::byte, 16> r,
                            const RandomSource& rand, std::byte* out) {
  Bytes32 secret{};
  std::unique_ptr<CTR> prev;
  for (size_t j = 0; j < keys.size(); ++j) {
    const auto& k = keys[j];
    size_t n;
    if (!k.mlkem) {
      Bytes32 priv;
      FillRandom(rand, priv);
      auto pub = X25519Public(priv);
      auto ss = X25519(priv, std::span<const std::byte, 32>(k.publicBytes.data(), 32));
      // The ephemeral key is wiped ahead of the error checks, so the early returns leave no copy
      // behind either.
      Wipe(priv);
      if (!pub) return Fail(pub.error());
      if (!ss) return Fail(ss.error());
      std::memcpy(out, pub->data(), kX25519Size);
      secret = *ss;
      n = kX25519Size;
    } else {
      Bytes32 m;
      FillRandom(rand, m);
      auto e = Encapsulate(k.publicBytes, m);
      Wipe(m);
      if (!e) return Fail(e.error());
      std::memcpy(out, e->ct.data(), kMLKEMCtSize);
      secret = e->secret;
      Wipe(e->secret);
      n = kMLKEMCtSize;
    }
    std::span<std::byte> material(out, n);
    // This mask is keyed by the hop's public key with R as IV, so whoever knows that key can take
    // it off before using the material.
    if (mode != XorMode::Native) NewCTR(k.publicBytes, r)->XORKeyStream(material);
    if (prev) prev->XORKeyStream(material.first(32));  // bytes 32..63 of the previous hop's stream
    out += n;
    if (j + 1 < keys.size()) {
      prev = NewCTR(secret, r);
      // The stream keyed by this hop's secret covers the next key's hash with its bytes 0..31 and
      // continues over the next hop's material, so the receiver has to undo the hops in order.
      std::memcpy(out, keys[j + 1].hash.data(), 32);
      prev->XORKeyStream(std::span<std::byte>(out, 32));
      out += 32;
    }
  }
  return secret;
}

}  // namespace

Task<Result<std::shared_ptr<CommonConn>>> ClientInstance::Handshake(net::ConnPtr conn) {
  if (keys_.empty()) co_return Fail(ErrUninitialized());
  auto c = std::make_shared<CommonConn>(conn, useAES_);
  auto draw = CreatPadding(padding_);

  // R and the relay section start both messages.
  std::vector<std::byte> msg(kRandomSize + relaysLength_);
  std::array<std::byte, kRandomSize> r;
  FillRandom(rand_, r);
  std::memcpy(msg.data(), r.data(), kRandomSize);
  auto k = buildRelays(keys_, mode_, r, rand_, msg.data() + kRandomSize);
  if (!k) co_return Fail(k.error());
  Bytes32 relayKey = *k;
  Wipe(*k);
  // R has three uses: it is sent in clear at the front, it is the IV of the relay masks, and it is
  // the context of this AEAD.
  auto relay = NewAEAD(r, relayKey, useAES_);

  if (seconds_ == 1) {
    // The lock is held until both pfsKey_ and ticket_ have been read; otherwise a handshake
    // finishing in parallel could replace the pair between the two reads.
    std::shared_lock lk(mu_);
    if (ntp::Now() < expire_) {
      c->client_ = shared_from_this();
      std::memcpy(c->unitedKey_.data(), pfsKey_.data(), kPfsKeySize);
      std::memcpy(c->unitedKey_.data() + kPfsKeySize, relayKey.data(), 32);
      size_t at = msg.size();
      msg.resize(at + kLengthRecord + kTicketRecord);
      auto len = BE16(kTicketRecord);
      relay->Seal(msg.data() + at, nullptr, len, {});
      relay->Seal(msg.data() + at + kLengthRecord, nullptr, ticket_, {});
      lk.unlock();
      Wipe(relayKey);
      std::span<const std::byte> sealedTicket(msg.data() + at + kLengthRecord, kTicketRecord);
      c->aead_ = NewAEAD(sealedTicket, c->unitedKey_, useAES_);
      if (mode_ == XorMode::Random) {
        // Outbound masking starts after the handshake message, so msg.size() must be read before
        // msg is moved into preWrite_. Inbound, the first 16 bytes are skipped.
        auto x = std::make_shared<XorConn>(conn, NewCTR(c->unitedKey_, r), nullptr, msg.size(), kRandomSize);
        c->SetConn(std::move(x));
      }
      c->preWrite_ = std::move(msg);
      co_return c;
    }
  }

  // Full handshake: fresh ML-KEM-768 and X25519 keys for forward secrecy.
  std::array<std::byte, 64> seed;
  FillRandom(rand_, seed);
  auto kem = KeyGen(seed);
  Wipe(seed);
  Bytes32 xpriv;
  FillRandom(rand_, xpriv);
  auto xpub = X25519Public(xpriv);
  if (!xpub) co_return Fail(xpub.error());

  size_t head = msg.size() + kLengthRecord + kFreshKeysRecord;
  msg.reserve(head + draw.total);
  size_t at = msg.size();
  msg.resize(head);
  auto len = BE16(kFreshKeysRecord);
  relay->Seal(msg.data() + at, nullptr, len, {});
  std::byte* fresh = msg.data() + at + kLengthRecord;
  std::memcpy(fresh, kem.ek.data(), kMLKEMEkSize);
  std::memcpy(fresh + kMLKEMEkSize, xpub->data(), kX25519Size);
  // The connection's own AEAD is keyed by the fresh keys as they were before sealing.
  std::vector<std::byte> freshPlain(fresh, fresh + kFreshKeys);
  relay->Seal(fresh, nullptr, std::span<const std::byte>(fresh, kFreshKeys), {});
  AppendPadding(*relay, msg, draw.total);
  if (auto w = co_await WritePieces(*conn, msg, head, draw); !w) co_return Fail(w.error());

  std::array<std::byte, kServerKeysRecord> reply;
  if (auto rr = co_await socks5::ReadFull(*conn, reply); !rr) co_return Fail(rr.error());
  // Opening in place leaves the plaintext in reply, which the decapsulation, the X25519 step and
  // the peer AEAD's context below all read.
  if (auto o = relay->Open(reply.data(), &kAllOnesNonce, reply, {}); !o) co_return Fail(o.error());
  auto kemSecret = Decapsulate(kem, std::span<const std::byte>(reply.data(), kMLKEMCtSize));
  kem.Wipe();
  auto xs = X25519(xpriv, std::span<const std::byte, 32>(reply.data() + kMLKEMCtSize, 32));
  Wipe(xpriv);
  if (!kemSecret) co_return Fail(kemSecret.error());
  if (!xs) co_return Fail(xs.error());
  std::memcpy(c->unitedKey_.data(), kemSecret->data(), 32);
  std::memcpy(c->unitedKey_.data() + 32, xs->data(), 32);
  // The layout is ML-KEM secret at 0..31, X25519 secret at 32..63, relay key at 64..95. Only the
  // first 64 bytes are kept with a ticket, since each handshake builds a new relay key.
  std::memcpy(c->unitedKey_.data() + kPfsKeySize, relayKey.data(), 32);
  Wipe(*kemSecret);
  Wipe(*xs);
  Wipe(relayKey);

  // Both directions share the united key and differ by context: the client's fresh public keys
  // here, the server's opened reply for the peer.
  c->aead_ = NewAEAD(freshPlain, c->unitedKey_, useAES_);
  c->peerAEAD_ = NewAEAD(std::span<const std::byte>(reply.data(), kServerKeys), c->unitedKey_, useAES_);

  std::array<std::byte, kTicketRecord> t;
  if (auto rr = co_await socks5::ReadFull(*conn, t); !rr) co_return Fail(rr.error());
  if (auto o = c->peerAEAD_->Open(t.data(), nullptr, t, {}); !o) co_return Fail(o.error());
  // The first two ticket bytes are the lifetime in seconds, 0x0258 for 600; with 0 nothing is
  // stored.
  size_t lifetime = ReadBE16(t.data());
  if (seconds_ == 1 && lifetime != 0) {
    std::unique_lock lk(mu_);
    expire_ = ntp::Now() + std::chrono::seconds(lifetime);
    std::memcpy(pfsKey_.data(), c->unitedKey_.data(), kPfsKeySize);
    std::memcpy(ticket_.data(), t.data(), kTicketSize);
  }

  std::array<std::byte, kLengthRecord> pl;
  if (auto rr = co_await socks5::ReadFull(*conn, pl); !rr) co_return Fail(rr.error());
  if (auto o = c->peerAEAD_->Open(pl.data(), nullptr, pl, {}); !o) co_return Fail(o.error());
  size_t peerPad = ReadBE16(pl.data());
  // Only the length is known at this point: the buffer is sized and Handshake returns without
  // waiting for the padding bytes.
  c->peerPadding_.resize(peerPad);
  c->hasPeerPadding_ = true;

  if (mode_ == XorMode::Random) {
    // R is the outbound IV and the opened ticket the inbound one. The client's handshake bytes are
    // already written, so the outbound skip is 0, while the peer's padding is still to come and
    // passes unmasked.
    auto x = std::make_shared<XorConn>(conn, NewCTR(c->unitedKey_, r),
                                       NewCTR(c->unitedKey_, std::span<const std::byte, 16>(t.data(), 16)), 0, peerPad);
    c->SetConn(std::move(x));
  }
  co_return c;
}

Result<ClientInstancePtr> NewClient(std::string_view value) {
  if (value.empty() || value == "none") return ClientInstancePtr{};
  static constexpr size_t kSizes[] = {kX25519Size, kMLKEMEkSize};
  auto v = ParseValue(value, kSizes);
  if (!v || (v->third != "0rtt" && v->third != "1rtt")) {
    return Fail(Errorf("invaild vless encryption value: %s", RedactValue(value)));
  }
  auto c = std::make_shared<ClientInstance>();
  if (auto r = c->Init(std::move(v->keys), v->mode, v->third == "0rtt" ? 1 : 0, v->padding); !r) {
    return Fail(Errorf("failed to use encryption: %w", r.error()));
  }
  return c;
}

}  // namespace vantorel::vless::encryption
