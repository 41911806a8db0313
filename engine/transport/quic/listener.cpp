/*
 * Takes the datagrams an endpoint could not match to a connection, answers some of them without
 * keeping state, and turns a client's genuine Initial into a server connection. OnUnrouted sorts
 * them by header; newConnection opens the Initial, applies the bounds and registers the
 * connection. onHandshake then releases its handshake counts and queues it for Accept, and
 * onTerminated removes what is left of it. A Retry stores nothing here: the sealed token brings
 * its data back with the client's next Initial. The tables and counters have no lock and belong to
 * the endpoint's executor, so Start, Accept and Close move their work there.
 */
#include "transport/quic/listener.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/log/log.h"
#include "common/net/waiters.h"
#include "common/pool/alloc.h"
#include "common/runtime.h"
#include "common/utils/random.h"

namespace vantorel::quic {

namespace {

// 12 bytes is OpenSSL's default GCM nonce length, which is why gcm() sets no length of its own.
constexpr size_t kNonceLen = 12, kTagLen = 16;

// The associated data: the kind, then the client's IP (16 bytes, v4 mapped) and, for Retry
// tokens, its port.
std::array<uint8_t, 19> tokenAAD(TokenKind kind, const NetAddr& a) {
  // Zeroed because the two port bytes stay 0 for a NewToken, which must open from whatever port
  // the client uses next.
  std::array<uint8_t, 19> out{};
  out[0] = uint8_t(kind);
  auto ip = a.ap.addr.Unmap().As16();
  std::copy(ip.begin(), ip.end(), out.begin() + 1);
  if (kind == TokenKind::Retry) {
    // High byte first: port 4433 (0x1151) gives 0x11, 0x51.
    out[17] = uint8_t(a.ap.port >> 8);
    out[18] = uint8_t(a.ap.port);
  }
  return out;
}

// AES-128-GCM in one call. `tag` is written when sealing and read when opening. Opening writes
// plaintext to `out` before the tag is checked, so a caller must ignore `out` unless the result is
// true. Each failure breaks out of the do block, so the context is freed on one path.
bool gcm(bool seal, const std::array<uint8_t, 16>& key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
         std::span<const uint8_t> in, uint8_t* out, uint8_t* tag) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return false;
  bool ok = false;
  int len = 0;
  do {
    if (seal) {
      if (EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) != 1) break;
      // A null output pointer tells OpenSSL that these bytes are associated data: authenticated,
      // not encrypted.
      if (EVP_EncryptUpdate(c, nullptr, &len, aad.data(), int(aad.size())) != 1) break;
      if (!in.empty() && EVP_EncryptUpdate(c, out, &len, in.data(), int(in.size())) != 1) break;
      if (EVP_EncryptFinal_ex(c, out + in.size(), &len) != 1) break;
      if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagLen, tag) != 1) break;
    } else {
      if (EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) != 1) break;
      if (EVP_DecryptUpdate(c, nullptr, &len, aad.data(), int(aad.size())) != 1) break;
      if (!in.empty() && EVP_DecryptUpdate(c, out, &len, in.data(), int(in.size())) != 1) break;
      // The tag has to be set before the final call, which is the one that compares it and fails
      // on a mismatch.
      if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) != 1) break;
      if (EVP_DecryptFinal_ex(c, out + in.size(), &len) != 1) break;
    }
    ok = true;
  } while (false);
  EVP_CIPHER_CTX_free(c);
  return ok;
}

int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The key is the first 16 bytes of the 32-byte HMAC-SHA256 of a fixed label under the reset key.
// Listeners with the same reset key therefore accept each other's tokens, also across a restart.
// Changing the label voids the tokens already handed out.
TokenSealer::TokenSealer(std::span<const uint8_t> resetKey) {
  static constexpr char kLabel[] = "vantorel quic address validation";
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), resetKey.data(), int(resetKey.size()), reinterpret_cast<const uint8_t*>(kLabel),
       sizeof(kLabel) - 1, mac, &len);
  std::copy_n(mac, key_.size(), key_.begin());
}

Bytes TokenSealer::Seal(TokenKind kind, const NetAddr& client, const ConnectionID& odcid,
                        std::chrono::system_clock::time_point now) const {
  // kind | nonce | sealed(time (8 bytes, ms), odcid length, odcid) | tag
  uint8_t plain[8 + 1 + kMaxCIDLen];
  uint64_t ms = uint64_t(unixMillis(now));
  // Big-endian, as Open reads it back: 0x0102 ms puts 1 in plain[6] and 2 in plain[7].
  for (int i = 0; i < 8; ++i) plain[i] = uint8_t(ms >> (56 - 8 * i));
  // A NewToken carries no connection ID, whatever the caller passes: its length byte is 0 and the
  // token is 38 bytes long. A Retry token for an 8-byte ID has 46.
  uint8_t cidLen = kind == TokenKind::Retry ? odcid.len : 0;
  plain[8] = cidLen;
  std::copy_n(odcid.bytes.data(), cidLen, plain + 9);
  size_t plen = 9 + cidLen;
  Bytes out(1 + kNonceLen + plen + kTagLen);
  out[0] = uint8_t(kind);
  // Fresh for each token: repeating a GCM nonce under one key breaks both its secrecy and its
  // authentication.
  utils::PooledRandomBytes(out.data() + 1, kNonceLen);
  auto aad = tokenAAD(kind, client);
  if (!gcm(true, key_, {out.data() + 1, kNonceLen}, aad, {plain, plen}, out.data() + 1 + kNonceLen,
           out.data() + 1 + kNonceLen + plen))
    return {};
  return out;
}

std::optional<TokenSealer::Opened> TokenSealer::Open(std::span<const uint8_t> token, const NetAddr& client,
                                                     std::chrono::system_clock::time_point now) const {
  // The size of a token with an empty connection ID: 1 + 12 + 9 + 16 = 38. Checking both ends
  // first keeps the subtraction below from wrapping and the plaintext within its buffer.
  constexpr size_t kMin = 1 + kNonceLen + 9 + kTagLen;
  if (token.size() < kMin || token.size() > kMin + kMaxCIDLen || token[0] > uint8_t(TokenKind::NewToken))
    return std::nullopt;
  auto kind = TokenKind(token[0]);
  size_t plen = token.size() - 1 - kNonceLen - kTagLen;
  uint8_t plain[9 + kMaxCIDLen];
  uint8_t tag[kTagLen];
  std::copy_n(token.data() + 1 + kNonceLen + plen, kTagLen, tag);
  auto aad = tokenAAD(kind, client);
  // The kind and the client's address enter through the associated data, so a token with its kind
  // changed or sent from another address fails here like a corrupted one.
  if (!gcm(false, key_, token.subspan(1, kNonceLen), aad, token.subspan(1 + kNonceLen, plen), plain, tag))
    return std::nullopt;
  uint64_t ms = 0;
  for (int i = 0; i < 8; ++i) ms = (ms << 8) | plain[i];
  // The length byte must account for the rest exactly: a 46-byte token has plen 17, so it must say
  // 8.
  if (plain[8] != plen - 9) return std::nullopt;
  auto maxAge = kind == TokenKind::Retry ? std::chrono::milliseconds(kRetryLifetime)
                                         : std::chrono::milliseconds(kNewTokenLifetime);
  int64_t age = unixMillis(now) - int64_t(ms);
  // A stamp up to one second ahead is accepted, which tolerates a wall clock set back slightly: an
  // age of -900 ms passes, -1100 ms does not.
  if (age < -1000 || age > maxAge.count()) return std::nullopt;
  auto odcid = ConnectionID::From({plain + 9, plain[8]});
  if (!odcid) return std::nullopt;
  return Opened{kind, *odcid};
}

// Members initialize in the order they are declared, so ep_ must stay ahead of ex_ and addr_, and
// config_ ahead of sealer_, which read them.
ListenerImpl::ListenerImpl(EndpointPtr ep, tls::ServerConfigPtr tls, ConfigPtr config)
    : ep_(std::move(ep)),
      ex_(ep_->Executor()),
      tls_(std::move(tls)),
      config_(std::move(config)),
      sealer_(config_->StatelessResetKey),
      addr_(ep_->Sock()->LocalAddr()) {
  // Announced to every client: what each of the sockets takes whole.
  for (size_t i = 0; i < ep_->Sockets(); ++i) {
    size_t lim = ep_->Sock(i)->ReceivePayloadLimit();
    // The first socket sets the value, since a minimum taken with the initial 0 would stay 0.
    // Limits of 1500 and 1400 give 1400.
    maxReceivePayload_ = i == 0 ? lim : std::min(maxReceivePayload_, lim);
  }
}

ListenerImpl::~ListenerImpl() {
  // Dropped without Close: the endpoint and the connections still go.
  auto ep = ep_;
  // shared_from_this no longer works in a destructor, so the posted work owns the containers
  // instead of the listener. The connections' callbacks hold weak pointers that have expired by
  // now and do nothing.
  auto conns = std::move(conns_);
  auto queue = std::move(queue_);
  PostUnlessStopped(ex_, [ep, conns = std::move(conns), queue = std::move(queue)] {
    for (auto& c : conns) (void)c->CloseWithError(0, "");
    ep->StopWhenIdle();
  });
}

// Kept out of the constructor because shared_from_this needs an owning shared_ptr. The handler is
// set before the endpoint starts, so the first datagram already finds it.
void ListenerImpl::Start() {
  auto self = shared_from_this();
  asio::post(ex_, [self] {
    self->ep_->SetHandler(self);
    self->ep_->Start();
  });
}

size_t ListenerImpl::SourceKeyHash::operator()(const SourceKey& k) const noexcept {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

ListenerImpl::SourceKey ListenerImpl::sourceOf(const NetAddr& a) {
  // Unmapped first so that an IPv4 client on a dual-stack socket counts as IPv4. Taken as IPv6,
  // its distinguishing low bytes would be cleared and all such clients would share one bound.
  auto ip = a.ap.addr.Unmap();
  SourceKey k = ip.As16();
  // An IPv6 host usually has a /64 of its own: one source.
  if (!ip.Is4()) std::fill(k.begin() + 8, k.end(), uint8_t(0));
  return k;
}

// Sends the first n bytes of scratch_; 0 means the writer produced no packet. `to` is used by
// reference across the wait, so the caller must await this task and keep the address alive.
Task<> ListenerImpl::sendOne(size_t n, const NetAddr& to, size_t via) {
  if (n == 0) co_return;
  // Sent from a copy: while the send waits for a full socket, the read loop of another of the
  // endpoint's sockets may write its own answer into the scratch.
  const std::vector<uint8_t> out(scratch_.begin(), scratch_.begin() + std::ptrdiff_t(n));
  SendBatch b{std::as_bytes(std::span<const uint8_t>(out)), 0, &to};
  (void)co_await ep_->Send(std::span<const SendBatch>(&b, 1), via);
}

Task<> ListenerImpl::OnUnrouted(MonoTime now, const RecvDatagram& d, size_t via) {
  auto self = shared_from_this();
  auto u8 = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data.data()), d.data.size());
  Header h;
  auto st = ParseHeader(u8, kOurConnectionIDLength, h);
  if (st == ParseStatus::kUnsupportedVersion) {
    // Only datagrams that could be a client's first flight get an answer, so it is never larger.
    if (u8.size() < kMinInitialDatagramSize || closed_) co_return;
    uint32_t versions[] = {kVersion1};
    uint8_t unused = 0;
    RAND_bytes(&unused, 1);
    // The IDs go back swapped, so the client finds its own source ID as the destination. The seven
    // unused bits of the first byte are random.
    size_t n = WriteVersionNegotiation(scratch_, h.scid, h.dcid, versions, unused & 0x7f);
    co_await sendOne(n, d.from, via);
    co_return;
  }
  if (st != ParseStatus::kOk) co_return;
  if (h.type == PacketType::kOneRTT) {
    // A connection we no longer know: a stateless reset, smaller than what triggered it so that two
    // endpoints never ping-pong, and never more than kResetsPerSecond.
    if (u8.size() <= kMinStatelessResetSize || h.dcid.Size() != kOurConnectionIDLength) co_return;
    int64_t sec = now / 1'000'000'000;
    // A fixed one-second window: the count restarts when the second changes, the 64th reset goes
    // out and the 65th is dropped.
    if (sec != resetSecond_) {
      resetSecond_ = sec;
      resetsThisSecond_ = 0;
    }
    if (++resetsThisSecond_ > kResetsPerSecond) co_return;
    auto token = MakeStatelessResetToken(config_->StatelessResetKey, h.dcid);
    // A 60-byte packet gets a reset of 43 bytes, a 30-byte one gets 29.
    size_t size = std::min<size_t>(u8.size() - 1, 43);
    size_t n = WriteStatelessReset(scratch_, size, token);
    co_await sendOne(n, d.from, via);
    co_return;
  }
  if (h.type != PacketType::kInitial || h.version != kVersion1) co_return;
  // A closed listener takes no new connections, but the branch above still answers with resets.
  if (u8.size() < kMinInitialDatagramSize || closed_) co_return;
  if (h.dcid.Size() < 8) co_return;  // a client's first DCID has at least 8 bytes
  co_await newConnection(now, d, h, via);
}

// Initial keys follow from the client's destination ID alone, so opening the packet shows that its
// sender built it for this ID, not that its address is real. The server's keys are set up last,
// once the packet has opened.
std::optional<tls::quic::InitialKeys> ListenerImpl::initialOpens(std::span<const uint8_t> datagram, const Header& h) {
  namespace qk = tls::quic;
  qk::InitialSecrets secrets;
  qk::InitialKeys keys;
  bool keyed = qk::DeriveInitialSecrets(kVersion1, h.dcid.Span(), secrets) &&
               keys.client.InitFromSecret(qk::Aead::kAes128Gcm, std::span<const uint8_t>(secrets.client));
  // Opened in a copy: the connection made from it reads the datagram as it came.
  Unmasked u;
  std::span<uint8_t> plain;
  if (keyed) {
    // Only the first packet is copied, up to packetLen; others coalesced behind it in the datagram
    // are left out.
    openScratch_.assign(datagram.begin(), datagram.begin() + std::ptrdiff_t(h.packetLen));
    keyed = RemoveHeaderProtection(openScratch_, h.pnOffset, kNoPacketNumber, keys.client.header, u) &&
            OpenPayload(openScratch_, u, keys.client.packet, plain) &&
            keys.server.InitFromSecret(qk::Aead::kAes128Gcm, std::span<const uint8_t>(secrets.server));
  }
  // Reached on success and failure alike, so the secrets never stay on the stack.
  OPENSSL_cleanse(&secrets, sizeof(secrets));
  if (!keyed) return std::nullopt;
  return keys;
}

// The original destination ID travels in the token and the new source ID in the packet. The client
// returns both in its next Initial, where newConnection reads them.
Task<> ListenerImpl::sendRetry(const RecvDatagram& d, const Header& h, size_t via) {
  auto token = sealer_.Seal(TokenKind::Retry, d.from, h.dcid, std::chrono::system_clock::now());
  auto scid = RandomConnectionID();
  size_t n = WriteRetry(scratch_, kVersion1, h.scid, scid, token, h.dcid);
  if (n) ++retries_;
  co_await sendOne(n, d.from, via);
}

Task<> ListenerImpl::newConnection(MonoTime now, const RecvDatagram& d, const Header& h, size_t via) {
  auto self = shared_from_this();
  // Checked before any key is derived, so that a full listener spends no cryptography on an
  // Initial.
  if (handshaking_.size() >= kMaxHandshaking || queue_.size() >= kAcceptQueue) {
    flooded_ = true;
    co_return;
  }
  auto u8 = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data.data()), d.data.size());
  // Nothing is kept, nor answered, for what is not an Initial of this DCID.
  auto initialKeys = initialOpens(u8, h);
  if (!initialKeys) co_return;
  ServerOptions o;
  o.TLS = tls_;
  o.Config = config_;
  o.Local = ep_->Sock(via)->LocalAddr();
  o.Remote = d.from;
  o.ClientSourceCID = h.scid;
  o.OriginalDestinationCID = h.dcid;
  auto wall = std::chrono::system_clock::now();
  // A token that does not open is treated as none: the client counts as unvalidated instead of
  // being refused.
  if (!h.token.empty()) {
    if (auto t = sealer_.Open(h.token, d.from, wall)) {
      if (t->kind == TokenKind::Retry) {
        // After a Retry the client addresses the ID that the Retry gave it, so h.dcid is that one
        // and the first ID comes from the token.
        o.OriginalDestinationCID = t->odcid;
        o.RetrySourceCID = h.dcid;
      }
      o.AddressValidated = true;
    }
  }
  const SourceKey source = sourceOf(d.from);
  auto counted = sources_.find(source);
  const SourceCount have = counted == sources_.end() ? SourceCount{} : counted->second;
  if (!o.AddressValidated) {
    // With 8 unvalidated handshakes from a source, its ninth Initial gets a Retry: twelve in a row
    // make 8 handshakes and 4 Retries.
    bool busy = unvalidated_ >= kMaxUnvalidated || have.unvalidated >= kMaxUnvalidatedPerSource;
    if (busy) flooded_ = true;
    // A client at its address answers the Retry at once and is validated; a forged one never.
    if (config_->RequireAddressValidation || busy) co_return co_await sendRetry(d, h, via);
  }
  // This holds for validated clients too, so a valid token does not let one source fill the table.
  if (have.all >= kMaxHandshakingPerSource) {
    flooded_ = true;
    co_return;
  }
  // A token for the client's next connection, sent once the handshake is confirmed.
  auto sealer = std::make_shared<const TokenSealer>(sealer_);
  // Captures a shared sealer and a copy of the address, not the listener or the datagram, since
  // the connection can outlive both.
  o.MakeToken = [sealer, client = d.from] {
    return sealer->Seal(TokenKind::NewToken, client, ConnectionID{}, std::chrono::system_clock::now());
  };
  o.MaxReceivePayload = maxReceivePayload_;
  // Read now, because `o` is moved from on the next line.
  const bool validated = o.AddressValidated;
  auto core = ConnectionCore::NewServer(now, std::move(o), std::move(initialKeys));
  if (!core) {
    log::Debugln("[QUIC] refuse a connection from %s: %s", d.from.String(), core.error().Message());
    co_return;
  }
  auto c = std::make_shared<ConnImpl>(ep_, std::move(*core), config_, std::string());
  // conns_ owns the connection, so a strong pointer in its callbacks would make a cycle that keeps
  // both alive.
  std::weak_ptr<ListenerImpl> weak = self;
  c->OnHandshake = [weak](const std::shared_ptr<ConnImpl>& c) {
    if (auto l = weak.lock()) l->onHandshake(c);
  };
  c->OnTerminated = [weak](const std::shared_ptr<ConnImpl>& c) {
    if (auto l = weak.lock()) l->onTerminated(c);
  };
  // Registered before Start and the first datagram, so a callback raised by either finds the
  // entries it has to remove. Nothing suspends between the bound checks and here, so the counts
  // are still those checked.
  conns_.insert(c);
  handshaking_[c.get()] = Handshake{source, validated};
  auto& count = sources_[source];
  ++count.all;
  if (!validated) {
    ++count.unvalidated;
    ++unvalidated_;
  }
  // Initials that follow before the client learns our connection ID carry the same DCID.
  c->AddRoute(h.dcid);
  c->NotePath(d.from, via);
  c->Start();
  c->OnDatagram(now, d.from, d.data, via);
}

// Called at the end of the handshake and again at termination. The first call removes the entry
// and the second finds none, so each connection is subtracted once.
void ListenerImpl::handshakeEnded(const ConnImpl* c) {
  auto it = handshaking_.find(c);
  if (it == handshaking_.end()) return;
  auto src = sources_.find(it->second.source);
  if (src != sources_.end()) {
    --src->second.all;
    if (!it->second.validated) --src->second.unvalidated;
    if (src->second.all == 0) sources_.erase(src);
  }
  // Must come before the erase, which invalidates `it`.
  if (!it->second.validated) --unvalidated_;
  handshaking_.erase(it);
  if (handshaking_.empty() && flooded_) {
    // The flood's connections are gone; what the buffer pool and the allocator keep of them goes
    // back to the system. Trimming walks every arena: off the I/O thread.
    flooded_ = false;
    pool::ReleaseIdle();
#if defined(__GLIBC__)
    asio::post(Runtime::Default().Blocking(), [] { ::malloc_trim(0); });
#endif
  }
}

void ListenerImpl::onHandshake(const std::shared_ptr<ConnImpl>& c) {
  // Done before the checks below, so the counts also drop for a connection that is then refused or
  // arrives after closing.
  handshakeEnded(c.get());
  if (closed_) return;
  if (queue_.size() >= kAcceptQueue) {
    (void)c->CloseWithError(0x2, "");  // CONNECTION_REFUSED-like: the server is too busy to take it
    return;
  }
  queue_.push_back(c);
  acceptSig_.Notify();
}

void ListenerImpl::onTerminated(const std::shared_ptr<ConnImpl>& c) {
  conns_.erase(c);
  handshakeEnded(c.get());
  std::erase(queue_, c);
}

// Leaves queue_ alone, unlike closeOn: Accept still hands out the connections that were ready
// before it reports the listener closed.
void ListenerImpl::OnEndpointDone(const Error& err) {
  if (!endErr_) endErr_ = err;
  closed_ = true;
  acceptSig_.Notify();
}

Task<Result<ConnectionPtr>> ListenerImpl::Accept(const Context& ctx) {
  // The lambda captures nothing and takes self and ctx as parameters, which are copied into the
  // coroutine frame. Captures would live in the lambda object and not in the frame.
  auto body = [](std::shared_ptr<ListenerImpl> self, Context ctx) -> Task<Result<ConnectionPtr>> {
    CancelRegistration reg = ctx.OnCancel([weak = std::weak_ptr<ListenerImpl>(self)](const Error&) {
      // Cancellation may come from another thread, so the wake-up is posted to the executor that
      // owns the signal.
      if (auto s = weak.lock()) asio::post(s->ex_, [s] { s->acceptSig_.Notify(); });
    });
    for (;;) {
      if (!self->queue_.empty()) {
        auto c = std::move(self->queue_.front());
        self->queue_.pop_front();
        // A connection may have ended while it waited in the queue; it is skipped and the next one
        // tried.
        if (c->Ended()) continue;
        co_return ConnectionPtr(std::move(c));
      }
      if (self->closed_) co_return Fail(ErrServerClosed());
      if (ctx.Done()) co_return Fail(*ctx.Err());
      co_await self->acceptSig_.Wait();
    }
  };
  auto self = shared_from_this();
  auto t = body(self, ctx);
  if (net::InThread(ex_)) co_return co_await std::move(t);
  co_return co_await net::RunOn(ex_, self, std::move(t));
}

// Closes every connection still in conns_, those already accepted included. A second call, or one
// after the endpoint has ended, does nothing.
void ListenerImpl::closeOn() {
  if (closed_) return;
  closed_ = true;
  acceptSig_.Notify();
  queue_.clear();
  // Iterates over a copy, because closing a connection may lead to onTerminated, which erases from
  // conns_.
  auto conns = conns_;
  for (auto& c : conns) (void)c->CloseWithError(0, "");
  ep_->StopWhenIdle();
}

// From another thread this returns before the closing has happened; the posted work keeps the
// listener alive until then.
Result<void> ListenerImpl::Close() {
  auto self = shared_from_this();
  if (net::InThread(ex_)) {
    closeOn();
  } else {
    asio::post(ex_, [self] { self->closeOn(); });
  }
  return {};
}

}  // namespace vantorel::quic
