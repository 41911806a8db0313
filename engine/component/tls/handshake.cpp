/*
 * Runs the client side of a TLS 1.3 or TLS 1.2 handshake, over TCP or for QUIC, as a state machine
 * fed with whole messages. HandshakeReader cuts the incoming bytes of each level into messages;
 * Start builds and sends the hello, then Handle passes each message to the handler its state
 * expects. A handler checks the message, adds it to the shared transcript and moves the state on,
 * asking for sends, key changes and ChangeCipherSpecs in the order they must take effect. Secrets
 * and signatures depend on what the transcript holds at that moment, so the place of each
 * transcript_.Add among the derivations matters. Failures go through fail, which records the alert
 * and ends the handshake.
 */
#include "component/tls/handshake.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "component/ca/fingerprint.h"
#include "component/tls/certcompress.h"
#include "component/tls/constants.h"
#include "component/tls/ech_config.h"
#include "component/tls/ech_inner.h"
#include "component/tls/hpke.h"
#include "ntp/clock.h"

namespace vantorel::tls {

namespace {

// Length of the record key in bytes. The default covers the AES-256-GCM and ChaCha20-Poly1305
// suites; a new suite with a shorter key needs a case here, or Keys13 and keys12 would derive too
// many bytes for it.
size_t keyLen(uint16_t suite) {
  switch (suite) {
    case kTLS_AES_128_GCM_SHA256:
    case kECDHE_ECDSA_AES_128_GCM_SHA256:
    case kECDHE_RSA_AES_128_GCM_SHA256: return 16;
    default: return 32;
  }
}

// TLS 1.2 only: ChaCha20-Poly1305 takes a whole 12-byte IV from the key block, AES-GCM just the
// 4-byte salt, the other 8 nonce bytes travelling in each record. keys12 uses this to find its
// offsets in the key block.
size_t fixedIVLen12(uint16_t suite) {
  return suite == kECDHE_ECDSA_CHACHA20_POLY1305 || suite == kECDHE_RSA_CHACHA20_POLY1305 ? 12 : 4;
}

Bytes signedContent13(bool server, const Bytes& hash) { return SignedContent13(server, hash); }

}  // namespace

// Puts the 4-byte handshake header before a body: the type, then the length as 24 bits, high byte
// first. A 300-byte body gets the length bytes 00 01 2c. The length has no room for a body of 2^24
// bytes or more.
Bytes HandshakeMessage(uint8_t type, const Bytes& body) {
  Bytes m;
  m.reserve(4 + body.size());
  m.insert(m.end(), {type, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())});
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// What a TLS 1.3 CertificateVerify signs: 64 spaces, the label of the signing side, a zero byte
// and the transcript hash. With SHA-256 that is 64 + 33 + 1 + 32 = 130 bytes. The label differs by
// side, so a server's signature cannot pass for a client's.
Bytes SignedContent13(bool server, const Bytes& hash) {
  std::string_view label = server ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify";
  Bytes c;
  c.reserve(64 + label.size() + 1 + hash.size());
  c.resize(64, 0x20);
  for (char ch : label) c.push_back(uint8_t(ch));
  c.push_back(0);
  c.insert(c.end(), hash.begin(), hash.end());
  return c;
}

// Appends received bytes to the level's buffer after dropping the messages already handed out.
// Views that Next returned for this level point into that buffer, so they must not be used after
// another Add.
Result<void> HandshakeReader::Add(Level level, View data) {
  Buf& b = bufs_[size_t(level)];
  if (b.off) {
    b.data.erase(b.data.begin(), b.data.begin() + long(b.off));
    b.off = 0;
  }
  b.data.insert(b.data.end(), data.begin(), data.end());
  // With the offset back at zero, the buffer starts at a message header, so bytes 1 to 3 are the
  // length of the next message to be handed out. Checking it as soon as four bytes are there
  // refuses an oversized message before its body has been gathered.
  if (b.data.size() >= 4) {
    size_t declared = size_t(b.data[1]) << 16 | size_t(b.data[2]) << 8 | b.data[3];
    if (declared > max_) return Fail(Error::New("tls: handshake message too large"));
  }
  return {};
}

// Hands out the next complete message of a level, or returns false when the buffer holds none or
// only a part of one. Consuming moves just the offset, so several messages from one Add can be
// taken in turn without copying.
bool HandshakeReader::Next(Level level, uint8_t& type, View& whole, View& body) {
  Buf& b = bufs_[size_t(level)];
  View rest = View(b.data).subspan(b.off);
  if (!SplitHandshake(rest, type, whole, body)) {
    // Everything was consumed, so the buffer can start again empty. A partial message is left
    // where it is for the next Add to complete.
    if (b.off == b.data.size()) {
      b.data.clear();
      b.off = 0;
    }
    return false;
  }
  b.off += whole.size();
  return true;
}

// Bytes received but not yet taken as a message; anything but zero after Next returned false means
// that a message is incomplete.
size_t HandshakeReader::Pending(Level level) const {
  const Buf& b = bufs_[size_t(level)];
  return b.data.size() - b.off;
}

// The TLS 1.3 exporter in two steps: the label first gives a secret of its own, then the hash of
// the context is expanded from it to the wanted length. Both inputs of the second step have a
// fixed size, so the context may be of any length. An empty context gives the same result as none.
Bytes ExportKeyingMaterial13(const EVP_MD* md, const Bytes& exporterSecret, std::string_view label, View context,
                             size_t length) {
  size_t hl = size_t(EVP_MD_get_size(md));
  Bytes derived = HkdfExpandLabel(md, exporterSecret, label, Hash(md, {}), hl);
  Bytes out = HkdfExpandLabel(md, derived, "exporter", Hash(md, context), length);
  OPENSSL_cleanse(derived.data(), derived.size());
  return out;
}

struct ClientHandshake::ECHState {
  tls::ECHConfig config;
  hpke::Suite suite;
  std::string publicName;
  std::array<uint8_t, 32> innerRandom{}, outerRandom{};
  Bytes innerRaw;  // the inner hello as the transcript holds it
  // The HPKE context of the hello sent; after a HelloRetryRequest the second hello is sealed with
  // it again (its next nonce) and names no encapsulated key.
  hpke::Context ctx;
  // The encapsulated key that belongs to ctx. The two are replaced together on each encoding of
  // the first hello, as the server can open the payload only with the matching pair.
  Bytes enc;
  bool retried = false;
  bool retryAccepted = false;  // the HelloRetryRequest confirmed the inner hello
};

ClientHandshake::ClientHandshake(ConfigPtr config, HelloSpec spec)
    : config_(std::move(config)), spec_(std::move(spec)) {}
// Overwrites the secrets that outlive the handshake. OPENSSL_cleanse is used since a compiler may
// drop a plain memset of memory that is about to be freed.
ClientHandshake::~ClientHandshake() {
  for (Bytes* b : {&resumptionSecret_, &exporterSecret_, &clientAP_, &serverAP_, &clientHS_, &serverHS_, &master12_}) {
    OPENSSL_cleanse(b->data(), b->size());
  }
}

// Collects what changes between encodings of the same hello: the cookie of a retry, the ticket
// with its age at this moment, and early data. The binder length is the hash size of the ticket's
// suite, so that the encoder leaves the room writeBinder fills. Early data appears only once
// BuildHello has set earlyDataOffered and goes away after a retry.
HelloParams ClientHandshake::params() const {
  HelloParams p;
  p.serverName = config_->Base.ServerName;
  p.alpn = config_->Base.NextProtos;
  p.cookie = cookie_;
  if (config_->QUIC) p.quicTransportParameters = config_->QUICTransportParameters;
  if (session_) {
    p.psk = HelloParams::PSK{session_->ticket, session_->ObfuscatedAge(std::chrono::steady_clock::now()),
                             size_t(EVP_MD_get_size(SuiteHash(session_->suite)))};
    p.earlyData = result_.earlyDataOffered && !result_.didHelloRetry;
  }
  return p;
}

// Records the alert and moves to Done, so that a later handshake message is refused as unexpected.
// Done therefore stands for failure as well as success; completed_ is set only by the two finished
// handlers and tells them apart.
Error ClientHandshake::fail(uint8_t alert, Error e) {
  alert_ = alert;
  state_ = State::Done;
  return e;
}

Error ClientHandshake::fail(uint8_t alert, const char* what) { return fail(alert, Errorf("tls: %s", what)); }

// Prepares the hello without sending it. Once built_ is set, further calls do nothing, so a caller
// may build early and Start can still call it. The steps depend on their order: the version list
// and extensions are settled before PrepareHello, and a session is picked before the first
// encoding.
Result<void> ClientHandshake::BuildHello() {
  if (built_) return {};
  bool useECH = !config_->EncryptedClientHelloConfigList.empty();
  if (config_->Base.ServerName.empty() && !config_->Base.InsecureSkipVerify) {
    return Fail(Error::New("tls: either ServerName or InsecureSkipVerify must be specified"));
  }
  // Versions outside the configured range leave the hello's version list; QUIC is TLS 1.3 only.
  uint16_t minVersion = std::max(config_->MinVersion, config_->QUIC || useECH ? kVersionTLS13 : kVersionTLS12);
  // With QUIC or ECH the minimum is raised to TLS 1.3, so a configuration whose maximum is TLS 1.2
  // fails here instead of sending a hello no answer could satisfy.
  if (minVersion > config_->MaxVersion) return Fail(Error::New("tls: no usable protocol version"));
  if (auto* v = spec_.Find(ExtKind::SupportedVersions)) {
    // GREASE values stay in the list: they are no real versions, and removing them would change
    // the look of the hello's style.
    std::erase_if(v->u16s, [&](uint16_t x) { return !IsGREASE(x) && (x < minVersion || x > config_->MaxVersion); });
  }
  // QUIC connections keep tickets (0-RTT needs them) whatever the hello layout lists.
  if (config_->QUIC && !config_->SessionTicketsDisabled && !spec_.Find(ExtKind::PreSharedKey)) {
    if (!spec_.Find(ExtKind::PSKModes)) {
      spec_.extensions.push_back(HelloExtension{.kind = ExtKind::PSKModes, .raw = {1, 1}});
    }
    // Appended last, because TLS 1.3 requires the pre-shared key extension to end the hello and
    // writeBinder finds the binder by counting back from that end.
    spec_.extensions.push_back(HelloExtension{.kind = ExtKind::PreSharedKey});
  }
  PrepareHello(hello_, spec_, !config_->QUIC);
  built_ = true;
  if (useECH) {
    // A ticket would have to travel in the inner hello with a fake one outside: not offered.
    std::erase_if(spec_.extensions, [](const HelloExtension& e) { return e.kind == ExtKind::PreSharedKey; });
    return buildECH();
  }
  // Must come before Rebuild: params reads session_ to decide whether the hello carries a ticket.
  pickSession();
  if (auto r = Rebuild(); !r) return r;
  // 0-RTT (QUIC): the ticket allows it and the hello offers the protocol it was made for.
  if (session_ && config_->QUIC && config_->EnableEarlyData && session_->maxEarlyData == 0xffffffff &&
      !session_->alpn.empty() &&
      std::find(hello_.alpn.begin(), hello_.alpn.end(), session_->alpn) != hello_.alpn.end()) {
    // The hello was encoded once without early data. Setting this flag makes params ask for the
    // extension, and the second encoding also computes a new binder, since the old one covered
    // other bytes.
    result_.earlyDataOffered = true;
    result_.earlyTransportParameters = session_->quicTransportParameters;
    return Rebuild();
  }
  return {};
}

// Encodes the hello again from the current spec_ and params. It runs for the first hello, again
// when early data is added, and after a retry. The binder is written last because it authenticates
// the encoded bytes before it.
Result<void> ClientHandshake::Rebuild() {
  if (ech_) return encodeECH();
  if (!EncodeHello(hello_, spec_, params())) return Fail(Error::New("tls: cannot make a key share"));
  if (session_) writeBinder();
  return {};
}

SessionCache* ClientHandshake::sessionCache() const {
  return config_->ClientSessionCache ? config_->ClientSessionCache.get() : DefaultSessionCache().get();
}

// The name under which tickets are stored and looked up. An empty result, for a connection without
// a server name, turns resumption off in both pickSession and HandleNewSessionTicket.
std::string ClientHandshake::sessionKey() const {
  // A ticket of a QUIC connection is no good over TCP, and the other way round.
  const std::string& name = config_->Base.ServerName;
  if (name.empty()) return {};
  return config_->QUIC ? "quic " + name : name;
}

// Looks for a cached session this hello can resume and leaves session_ null when there is none.
// Sessions that do not fit are passed over until Take gives nothing more.
void ClientHandshake::pickSession() {
  if (config_->SessionTicketsDisabled || config_->MaxVersion < kVersionTLS13 || !spec_.Find(ExtKind::PreSharedKey)) {
    return;
  }
  std::string key = sessionKey();
  if (key.empty()) return;
  while (auto s = sessionCache()->Take(key)) {
    const EVP_MD* md = SuiteHash(s->suite);
    // A ticket is bound to the hash, not to the cipher: one from an AES-128-GCM session with
    // SHA-256 can resume under ChaCha20-Poly1305, which uses SHA-256 too. Early data is stricter
    // and needs the same suite, which encryptedExtensions checks.
    bool hashOffered = std::any_of(spec_.cipherSuites.begin(), spec_.cipherSuites.end(),
                                   [&](uint16_t x) { return IsTLS13Suite(x) && SuiteHash(x) == md; });
    // Resuming skips the certificate: the session's chain must pass this configuration's checks
    // (another configuration with the same name may trust less).
    if (!hashOffered || !checkPeer(s->peerCertificates, config_->Base.ServerName)) continue;
    session_ = std::move(s);
    return;
  }
}

void ClientHandshake::writeBinder() {
  // The binder ends the hello (the pre-shared key extension is last): it is an HMAC over the
  // transcript up to the binders list, keyed from the ticket's key (RFC 8446, 4.2.11.2).
  const EVP_MD* md = SuiteHash(session_->suite);
  size_t hl = size_t(EVP_MD_get_size(md));
  Bytes& raw = hello_.raw;
  // Cuts off the binders list: 2 bytes of list length, 1 byte of binder length and the binder
  // itself. With SHA-256 that is the last 35 bytes, and the binder is then copied over the last
  // 32. This holds only while a single ticket is offered and its extension is last.
  View truncated(raw.data(), raw.size() - (2 + 1 + hl));
  // md_ is null until a ServerHello or HelloRetryRequest arrives, so the first hello is hashed
  // alone. After a retry the binder also covers the hash of the first hello and the retry message,
  // which helloRetry has put into the transcript before calling Rebuild.
  Bytes th = md_ ? transcript_.SumWith(truncated) : Hash(md, truncated);
  Bytes early = HkdfExtract(md, {}, session_->psk);
  Bytes binderKey = HkdfExpandLabel(md, early, "res binder", Hash(md, {}), hl);
  Bytes finishedKey = HkdfExpandLabel(md, binderKey, "finished", {}, hl);
  Bytes binder = Hmac(md, finishedKey, th);
  std::copy(binder.begin(), binder.end(), raw.end() - long(hl));
  for (Bytes* b : {&early, &binderKey, &finishedKey}) OPENSSL_cleanse(b->data(), b->size());
}

// Turns a TLS 1.3 ticket into a cached session. resumptionSecret_ is filled only at the end of
// finished13, so a ticket handled when there is no such secret is ignored without an error.
Result<void> ClientHandshake::HandleNewSessionTicket(View body) {
  NewSessionTicketMsg m;
  if (auto e = ParseNewSessionTicket(body, true, m)) return Fail(Errorf("tls: malformed %s", e));
  // Only connections whose style resumes keep tickets; tickets that cannot be used are dropped.
  static constexpr size_t kMaxTicket = 16 * 1024;
  static constexpr uint32_t kMaxLifetime = 7 * 24 * 3600;
  std::string key = sessionKey();
  if (resumptionSecret_.empty() || key.empty() || m.lifetime == 0 || m.ticket.size() > kMaxTicket) return {};
  auto now = std::chrono::steady_clock::now();
  auto st = std::make_shared<ClientSession>();
  st->suite = result_.suite;
  st->ticket.assign(m.ticket.begin(), m.ticket.end());
  // The ticket's nonce goes into the derivation, so several tickets of one connection each get a
  // key of their own, while the resumption secret itself is not stored.
  st->psk = HkdfExpandLabel(md_, resumptionSecret_, "resumption", m.nonce, resumptionSecret_.size());
  st->ageAdd = m.ageAdd;
  st->received = now;
  // A server may claim a longer lifetime, but the session is kept for 7 days at most, the limit of
  // TLS 1.3: a claim of 1,000,000 seconds is cut to 604,800.
  st->expires = now + std::chrono::seconds(std::min(m.lifetime, kMaxLifetime));
  st->peerCertificates = result_.peerCertificates;
  st->maxEarlyData = m.maxEarlyData;
  // Kept for 0-RTT: the next connection may offer early data only if it offers this protocol
  // again, and it sends that data under these remembered transport parameters.
  st->alpn = result_.alpn;
  st->quicTransportParameters = result_.quicTransportParameters;
  sessionCache()->Put(key, std::move(st));
  return {};
}

// Picks the first configuration entry the engine can use, and in it the first supported symmetric
// suite, so the order of the list decides. Finding none is an error: the connection never falls
// back to a hello that shows the real name.
Result<void> ClientHandshake::buildECH() {
  auto list = tls::ParseECHConfigList(config_->EncryptedClientHelloConfigList);
  if (!list) return Fail(Errorf("tls: invalid ECH configuration list: %w", list.error()));
  auto st = std::make_unique<ECHState>();
  bool found = false;
  for (const auto& c : *list) {
    if (!hpke::KEMSupported(c.KemID) || c.PublicName.empty()) continue;
    // An extension marked mandatory (high bit) that we do not know makes the entry unusable.
    if (std::any_of(c.Extensions.begin(), c.Extensions.end(), [](const auto& e) { return e.Type & 0x8000; })) continue;
    for (const auto& cs : c.SymmetricCipherSuite) {
      if (hpke::SymmetricSupported(cs.KDFID, cs.AEADID)) {
        st->config = c;
        st->suite = {c.KemID, cs.KDFID, cs.AEADID};
        found = true;
        break;
      }
    }
    if (found) break;
  }
  if (!found) return Fail(Error::New("tls: no ECH configuration with a supported key exchange and cipher suite"));
  st->publicName.assign(st->config.PublicName.begin(), st->config.PublicName.end());
  // The random made by PrepareHello becomes the inner one and the outer hello gets another. The
  // inner random is also the key material of the acceptance signal, so it must not appear in the
  // outer hello.
  st->innerRandom = hello_.random;
  RandomBytes(st->outerRandom.data(), st->outerRandom.size());
  if (!spec_.Find(ExtKind::ECHGrease)) {
    // Before the padding and pre-shared key, which stay last.
    auto at = std::find_if(spec_.extensions.begin(), spec_.extensions.end(), [](const HelloExtension& e) {
      return e.kind == ExtKind::Padding || e.kind == ExtKind::PreSharedKey;
    });
    spec_.extensions.insert(at, HelloExtension{.kind = ExtKind::ECHGrease});
  }
  // Set before encoding, as encodeECH and every later Rebuild work on ech_.
  ech_ = std::move(st);
  result_.echOffered = true;
  return encodeECH();
}

// Encodes both hellos and seals the inner one into the outer. The outer hello is encoded twice:
// once to see which extensions the inner can refer to, and once with a payload field of the final
// size. On return hello_ describes the outer hello, and innerRaw holds the inner one for the
// transcript.
Result<void> ClientHandshake::encodeECH() {
  auto& st = *ech_;
  HelloParams p = params();
  const auto cantEncode = [] { return Fail(Error::New("tls: cannot make a key share")); };
  // The inner hello as the transcript holds it.
  hello_.echInner = true;
  hello_.random = st.innerRandom;
  if (!EncodeHello(hello_, spec_, p)) return cantEncode();
  st.innerRaw = hello_.raw;

  // The outer hello names the public name. A first hello gets a new HPKE context (the hello may be
  // encoded again before it is sent); the second one after a retry goes on with the first's.
  if (!st.retried) {
    // The HPKE info is the text "tls ech", a zero byte and the configuration exactly as received.
    // The server builds the same string from its copy, so parsing and encoding the configuration
    // anew could break decryption.
    Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), st.config.raw.begin(), st.config.raw.end());
    auto sender = hpke::SetupBaseS(st.suite, st.config.PublicKey, info);
    if (!sender) return Fail(Errorf("tls: ECH encryption failed: %w", sender.error()));
    st.ctx = std::move(sender->ctx);
    st.enc = std::move(sender->enc);
  }
  hello_.echInner = false;
  hello_.random = st.outerRandom;
  hello_.echConfigID = st.config.ConfigID;
  hello_.echKDF = st.suite.kdf;
  hello_.echAEAD = st.suite.aead;
  hello_.echEnc = st.retried ? Bytes{} : st.enc;
  p.serverName = st.publicName;
  // The outer extensions other than ECH and padding do not depend on the payload's size: a first
  // encoding tells which of them the inner hello can refer to instead of carrying (its key
  // shares above all).
  hello_.echPayload.assign(st.ctx.Overhead(), 0);
  if (!EncodeHello(hello_, spec_, p)) return cantEncode();
  Bytes encoded = EncodeClientHelloInner(st.innerRaw, hello_.raw);
  if (encoded.empty()) return cantEncode();
  // Padding hides the length of the real name, then rounds to 32 bytes.
  const std::string& name = config_->Base.ServerName;
  // Aims at the same length for every name the configuration allows for: with a maximum of 64, a
  // 20-byte name gets 44 bytes of padding, and one longer than 64 gets none. Without a name, 9
  // more bytes stand for the server name extension that is absent. The signed arithmetic keeps a
  // long name from wrapping around.
  size_t pad = name.empty() ? size_t(st.config.MaxNameLength) + 9
                            : size_t(std::max<int>(0, int(st.config.MaxNameLength) - int(name.size())));
  size_t total = encoded.size() + pad;
  // Rounds the total up to a multiple of 32. With 200 encoded bytes and 10 of padding the total is
  // 210, 209 % 32 is 17, so 14 more bytes are added and it becomes 224. A total that is already a
  // multiple gets nothing more.
  pad += 31 - (total - 1) % 32;
  encoded.resize(encoded.size() + pad, 0);

  // The payload is sealed over the outer hello with a zeroed payload of its length, then written
  // over the zeros (the payload ends the extension).
  hello_.echPayload.assign(encoded.size() + st.ctx.Overhead(), 0);
  if (!EncodeHello(hello_, spec_, p)) return cantEncode();
  ClientHelloInfo outer;
  if (ParseClientHello(View(hello_.raw).subspan(4), outer)) return cantEncode();
  size_t payloadEnd = 0;
  for (const auto& e : outer.extensions) {
    // The parsed extensions are views into hello_.raw, so the pointer difference gives the end of
    // the payload as an offset in the message. hello_.raw must not be encoded again between the
    // parsing and the copy below.
    if (e.type == kExtEncryptedClientHello) payloadEnd = size_t(e.data.data() + e.data.size() - hello_.raw.data());
  }
  // The associated data is the outer hello without its 4-byte handshake header, with zeros where
  // the payload goes. The server zeroes the same bytes before opening, so nothing but those bytes
  // may change after this call.
  Bytes sealed = st.ctx.Seal(View(hello_.raw).subspan(4), encoded);
  if (sealed.size() != hello_.echPayload.size() || payloadEnd < sealed.size()) {
    return Fail(Error::New("tls: ECH encryption failed"));
  }
  std::copy(sealed.begin(), sealed.end(), hello_.raw.begin() + long(payloadEnd - sealed.size()));
  hello_.echPayload = std::move(sealed);
  return {};
}

// Looks for the signal that the server took the inner hello: the last 8 bytes of its random. In
// the whole message the random starts at byte 6 (4 of header, 2 of version), so they are bytes 30
// to 37. The signal covers the ServerHello with these bytes zeroed, so this must run before the
// ServerHello itself is added to the transcript.
bool ClientHandshake::echAcceptConfirmed(View serverHello) const {
  if (serverHello.size() < 38) return false;
  Bytes sh(serverHello.begin(), serverHello.end());
  std::fill(sh.begin() + 30, sh.begin() + 38, 0);
  size_t hl = size_t(EVP_MD_get_size(md_));
  // The transcript holds the inner hello (or, after a retry, the first inner hello's message hash,
  // the retry and the second inner hello).
  Bytes prk = HkdfExtract(md_, Bytes(hl, 0), ech_->innerRandom);
  Bytes want = HkdfExpandLabel(md_, prk, "ech accept confirmation", transcript_.SumWith(sh), 8);
  return CRYPTO_memcmp(want.data(), serverHello.data() + 30, 8) == 0;
}

// The same question for a HelloRetryRequest, whose random has a fixed value, so the 8-byte signal
// comes in an extension instead. False means the outer hello was answered; an error means the
// extension has the wrong size.
Result<bool> ClientHandshake::echRetryAccepted(const ServerHello& sh, View whole) const {
  const ExtensionView* ext = nullptr;
  for (const auto& e : sh.extensions) {
    if (e.type == kExtEncryptedClientHello) ext = &e;
  }
  if (!ext) return false;  // the server answered the outer hello
  if (ext->data.size() != 8) return Fail(Error::New("tls: malformed ECH extension in a HelloRetryRequest"));
  // The extension data is a view into the message, which gives the place of the signal to zero in
  // the copy.
  size_t at = size_t(ext->data.data() - whole.data());
  Bytes hrr(whole.begin(), whole.end());
  std::fill(hrr.begin() + long(at), hrr.begin() + long(at + 8), 0);
  // Works on a transcript of its own, since the main one holds no hello yet with ECH. It reads
  // innerRaw as first sent, so it must run before Rebuild replaces it with the second inner hello.
  Transcript t;
  t.SetHash(md_);
  t.Add(ech_->innerRaw);
  t.ResetToMessageHash();
  size_t hl = size_t(EVP_MD_get_size(md_));
  Bytes prk = HkdfExtract(md_, Bytes(hl, 0), ech_->innerRandom);
  Bytes want = HkdfExpandLabel(md_, prk, "hrr ech accept confirmation", t.SumWith(hrr), 8);
  return CRYPTO_memcmp(want.data(), ext->data.data(), 8) == 0;
}

// Where the session ID sits in a hello message: type, length, version, random, its length byte.
constexpr size_t kSessionIDAt = 1 + 3 + 2 + 32 + 1;

// Sends the first hello, once: a second call returns without doing anything. The hello joins the
// transcript in its final form, after the session ID has been replaced.
Result<void> ClientHandshake::Start() {
  if (auto r = BuildHello(); !r) return r;
  if (started_) return {};
  started_ = true;
  if (hello_.keyShares.empty() ||
      !std::any_of(hello_.keyShares.begin(), hello_.keyShares.end(), [](const auto& k) { return k->Usable(); })) {
    // A hello without a usable share is still allowed when it offers only TLS 1.2, where the key
    // exchange happens later in keyExchange12.
    if (Contains(hello_.versions, kVersionTLS13)) return Fail(Error::New("tls: the hello offers no usable key share"));
  }
  if (config_->SessionIDGenerator && !ech_ && hello_.sessionID.size() == 32 && hello_.raw.size() >= kSessionIDAt + 32) {
    // The hello as sent (and as the transcript holds it) carries the generated session ID.
    Bytes sid = hello_.sessionID;
    config_->SessionIDGenerator(hello_.raw, sid);
    std::copy(sid.begin(), sid.end(), hello_.raw.begin() + long(kSessionIDAt));
    // The server must echo the ID it received, and serverHello13 and helloRetry compare that echo
    // with this field, so it has to follow the bytes that were sent.
    hello_.sessionID = std::move(sid);
  }
  // With ECH the transcript starts with the inner or the outer hello, as the server's answer shows.
  if (!ech_) transcript_.Add(hello_.raw);
  send(Level::Initial, hello_.raw);
  state_ = State::WaitServerHello;
  if (result_.earlyDataOffered) {
    // 0-RTT keys: from the ticket's key and the hello.
    const EVP_MD* md = SuiteHash(session_->suite);
    size_t hl = size_t(EVP_MD_get_size(md));
    Bytes early = HkdfExtract(md, {}, session_->psk);
    // Hashes the complete hello, binder included, so the early keys are tied to exactly this
    // message. They are asked for after the hello has been sent.
    Bytes cet = HkdfExpandLabel(md, early, "c e traffic", Hash(md, hello_.raw), hl);
    keys(Action::WriteKeys, Level::Early, Keys13(md, session_->suite, cet));
    OPENSSL_cleanse(early.data(), early.size());
    OPENSSL_cleanse(cet.data(), cet.size());
  }
  return {};
}

// Accepts a message only in the state that expects it, so a skipped, repeated or reordered message
// ends the handshake with unexpected_message. Most handlers set the next state themselves; whole
// goes into the transcript and body is parsed.
Result<void> ClientHandshake::Handle(uint8_t type, View whole, View body) {
  auto unexpected = [&] {
    return Fail(fail(kAlertUnexpectedMessage, Errorf("tls: unexpected handshake message of type %d", int(type))));
  };
  if (state_ == State::Done && type == kNewSessionTicket && result_.version == kVersionTLS13) {
    return HandleNewSessionTicket(body);
  }
  switch (state_) {
    case State::WaitServerHello:
      if (type != kServerHello) return unexpected();
      return serverHello(whole, body);
    case State::WaitEncryptedExtensions:
      if (type != kEncryptedExtensions) return unexpected();
      return encryptedExtensions(whole, body);
    case State::WaitCertOrRequest:
      // A CertificateRequest is optional. It moves the state to WaitCert, where a second one is
      // refused; without it the message is treated as the certificate right away.
      if (type == kCertificateRequest) return certificateRequest(whole, body, true);
      [[fallthrough]];
    case State::WaitCert:
      if (type == kCompressedCertificate) return compressedCertificate(whole, body);
      if (type != kCertificate) return unexpected();
      return certificate(whole, body, true);
    case State::WaitCertVerify:
      if (type != kCertificateVerify) return unexpected();
      return certificateVerify(whole, body);
    case State::WaitFinished:
      if (type != kFinished) return unexpected();
      return finished13(whole, body);
    case State::WaitCert12:
      if (type != kCertificate) return unexpected();
      return certificate(whole, body, false);
    case State::WaitKeyExchange12:
      if (type == kCertificateStatus) {
        transcript_.Add(whole);  // OCSP staple: not checked, but part of the transcript
        return {};
      }
      if (type != kServerKeyExchange) return unexpected();
      return keyExchange12(whole, body);
    case State::WaitDone12:
      // In TLS 1.2 the request leaves the state unchanged, so certRequested_ is what limits it to
      // one. A second falls through to the type check and is refused.
      if (type == kCertificateRequest && !certRequested_) return certificateRequest(whole, body, false);
      if (type != kServerHelloDone) return unexpected();
      return serverDone12(whole);
    case State::WaitCCS12:
      if (type == kNewSessionTicket) {
        // TLS 1.2 tickets are not kept: the styles resume TLS 1.3 sessions only.
        NewSessionTicketMsg nst;
        if (auto e = ParseNewSessionTicket(body, false, nst)) return Fail(fail(kAlertDecodeError, e));
        transcript_.Add(whole);
        return {};
      }
      return unexpected();
    case State::WaitFinished12:
      if (type != kFinished) return unexpected();
      return finished12(whole, body);
    default: return unexpected();
  }
}

// In TLS 1.2 this message switches the read side to the new keys, and only then can the server's
// Finished be read. In TLS 1.3 over TCP it means nothing and is dropped, also before the version
// is known; QUIC has no such message and refuses it.
Result<void> ClientHandshake::HandleChangeCipherSpec() {
  if (result_.version == kVersionTLS12 && state_ == State::WaitCCS12) {
    keys(Action::ReadKeys, Level::Application, keys12(false));
    state_ = State::WaitFinished12;
    return {};
  }
  // TLS 1.3 middlebox compatibility: one may arrive any time before the server's Finished.
  if (!config_->QUIC && result_.version != kVersionTLS12 && state_ != State::Done) return {};
  return Fail(fail(kAlertUnexpectedMessage, "unexpected change cipher spec"));
}

// --- ServerHello ---

Result<void> ClientHandshake::serverHello(View whole, View body) {
  ServerHello sh;
  if (auto e = ParseServerHello(body, sh)) return Fail(fail(kAlertDecodeError, Errorf("tls: malformed %s", e)));
  if (sh.compression != 0) return Fail(fail(kAlertIllegalParameter, "server selected compression"));
  // Every extension must answer one we sent.
  for (const auto& e : sh.extensions) {
    if (!Contains(hello_.extensionTypes, e.type)) {
      return Fail(fail(kAlertUnsupportedExtension, Errorf("tls: server sent unrequested extension %d", int(e.type))));
    }
  }
  // A zero supportedVersion means the extension is absent and the legacy field is the real
  // version. TLS 1.3 freezes that field at TLS 1.2, so with the extension present another value
  // there is refused.
  uint16_t version = sh.supportedVersion ? sh.supportedVersion : sh.legacyVersion;
  if (sh.supportedVersion && sh.legacyVersion != kVersionTLS12) {
    return Fail(fail(kAlertIllegalParameter, "server sent an invalid legacy version"));
  }
  if (!Contains(hello_.versions, version) || (version != kVersionTLS13 && version != kVersionTLS12)) {
    return Fail(fail(kAlertProtocolVersion, Errorf("tls: server selected unsupported protocol version %x", version)));
  }
  if (version == kVersionTLS12 && sh.supportedVersion) {
    return Fail(fail(kAlertIllegalParameter, "server negotiated TLS 1.2 through the supported versions extension"));
  }
  if (result_.version && result_.version != version) {
    return Fail(fail(kAlertIllegalParameter, "server changed the version after a retry"));
  }
  // Offered and implemented are separate questions, because a hello may list suites only for the
  // look of its style. A suite that was never offered is illegal; one that was offered but cannot
  // be run gets a handshake failure with its name.
  if (!Contains(hello_.suites, sh.suite)) {
    return Fail(fail(kAlertIllegalParameter, "server chose an unconfigured cipher suite"));
  }
  bool suiteOK = version == kVersionTLS13 ? IsTLS13Suite(sh.suite) : IsTLS12Suite(sh.suite);
  if (!suiteOK) {
    return Fail(fail(kAlertHandshakeFailure,
                     Errorf("tls: server chose cipher suite %s, which this client offers for its fingerprint but "
                            "does not implement",
                            SuiteName(sh.suite))));
  }
  if (result_.suite && result_.suite != sh.suite) {
    return Fail(fail(kAlertIllegalParameter, "server changed the cipher suite after a retry"));
  }
  result_.version = version;
  result_.suite = sh.suite;
  // The hash is set by the first server message and kept. After a retry it is still right, as a
  // changed suite has been refused above.
  if (!md_) {
    md_ = SuiteHash(sh.suite);
    transcript_.SetHash(md_);
  }
  if (version == kVersionTLS13) {
    if (sh.retry) return helloRetry(sh, whole);
    return serverHello13(sh, whole);
  }
  return serverHello12(sh, whole);
}

Result<void> ClientHandshake::helloRetry(const ServerHello& sh, View whole) {
  if (result_.didHelloRetry) return Fail(fail(kAlertUnexpectedMessage, "server sent two HelloRetryRequests"));
  // Set before Rebuild, so that params leaves early data out of the second hello, as TLS 1.3
  // requires.
  result_.didHelloRetry = true;
  if (sh.sessionID.size() != hello_.sessionID.size() ||
      !std::equal(sh.sessionID.begin(), sh.sessionID.end(), hello_.sessionID.begin())) {
    return Fail(fail(kAlertIllegalParameter, "server did not echo the legacy session ID"));
  }
  bool changes = sh.hasCookie;
  if (sh.hasKeyShare) {
    uint16_t g = sh.keyShareGroup;
    // The group must be one we listed, but not one the server already has a usable share for: a
    // retry for such a group would change nothing.
    if (!Contains(hello_.groups, g) || hello_.ShareFor(g)) {
      return Fail(fail(kAlertIllegalParameter, "server selected an unsupported group"));
    }
    auto k = KeyShareKey::Generate(g);
    if (!k || !k->Usable()) {
      return Fail(fail(
          kAlertHandshakeFailure,
          Errorf("tls: server asked for group %s, which this client offers but does not implement", GroupName(g))));
    }
    // The second hello carries exactly one share, of the requested group.
    hello_.keyShares.clear();
    hello_.keyShares.push_back(std::move(k));
    // The spec is narrowed as well, so that the new encoding matches the single key now held in
    // hello_.
    if (auto* ks = spec_.Find(ExtKind::KeyShare)) ks->u16s = {g};
    changes = true;
  }
  if (!changes) return Fail(fail(kAlertIllegalParameter, "server sent an unnecessary HelloRetryRequest"));
  if (sh.hasCookie) {
    cookie_.assign(sh.cookie.begin(), sh.cookie.end());
    if (!spec_.Find(ExtKind::Cookie)) {
      // Before the padding and pre-shared key, which stay last.
      auto at = std::find_if(spec_.extensions.begin(), spec_.extensions.end(), [](const HelloExtension& e) {
        return e.kind == ExtKind::Padding || e.kind == ExtKind::PreSharedKey;
      });
      spec_.extensions.insert(at, HelloExtension{.kind = ExtKind::Cookie});
    }
  }
  // A ticket whose hash is not the chosen suite's cannot be used (RFC 8446, 4.1.4).
  if (session_ && SuiteHash(session_->suite) != md_) session_.reset();
  if (ech_) {
    // The retry tells which hello the server took; the transcript goes on with that one, and
    // both are encoded anew (the server that took the outer hello ignores the second payload).
    auto accepted = echRetryAccepted(sh, whole);
    if (!accepted) return Fail(fail(kAlertDecodeError, accepted.error()));
    ech_->retryAccepted = *accepted;
    // With ECH nothing was added in Start, so the first hello enters the transcript here. It has
    // to be there before ResetToMessageHash, which replaces it by its hash.
    transcript_.Add(*accepted ? ech_->innerRaw : hello_.raw);
  }
  // The early ECH GREASE and other parts stay; the hello is encoded anew, its binder over the
  // restarted transcript.
  transcript_.ResetToMessageHash();
  transcript_.Add(whole);
  if (ech_) ech_->retried = true;
  if (auto r = Rebuild(); !r) return Fail(fail(kAlertInternalError, r.error()));
  // Added only after Rebuild, since the new binder covers the transcript up to, but not including,
  // this hello.
  transcript_.Add(ech_ && ech_->retryAccepted ? ech_->innerRaw : hello_.raw);
  if (!config_->QUIC && !sentCCS_) {
    actions_.push_back({Action::SendChangeCipherSpec, Level::Initial, {}, {}});
    // Remembered so that finished13 does not send a second one.
    sentCCS_ = true;
  }
  send(Level::Initial, hello_.raw);
  return {};
}

// Settles the key exchange, resumption and ECH, then derives the handshake secrets. ECH has to be
// decided before the ServerHello is added, because the decision may change which hello the
// transcript begins with.
Result<void> ClientHandshake::serverHello13(const ServerHello& sh, View whole) {
  if (sh.sessionID.size() != hello_.sessionID.size() ||
      !std::equal(sh.sessionID.begin(), sh.sessionID.end(), hello_.sessionID.begin())) {
    return Fail(fail(kAlertIllegalParameter, "server did not echo the legacy session ID"));
  }
  if (!sh.hasKeyShare) return Fail(fail(kAlertMissingExtension, "server did not send a key share"));
  for (const auto& e : sh.extensions) {
    if (e.type != kExtSupportedVersions && e.type != kExtKeyShare && e.type != kExtPreSharedKey) {
      return Fail(fail(kAlertIllegalParameter, Errorf("tls: server sent extension %d in its hello", int(e.type))));
    }
  }
  // ShareFor finds a share that can be used. When it finds none, the offered shares are searched
  // again just to tell a placeholder sent for the style from a group the server had no right to
  // choose.
  KeyShareKey* k = hello_.ShareFor(sh.keyShareGroup);
  if (!k) {
    bool offered = std::any_of(hello_.keyShares.begin(), hello_.keyShares.end(),
                               [&](const auto& x) { return x->Group() == sh.keyShareGroup; });
    if (offered && !IsGREASE(sh.keyShareGroup)) {
      return Fail(fail(kAlertHandshakeFailure,
                       Errorf("tls: server chose group %s, which this client offers for its fingerprint but does "
                              "not implement",
                              GroupName(sh.keyShareGroup))));
    }
    return Fail(fail(kAlertIllegalParameter, "server selected an unsupported group"));
  }
  if (sh.hasPreSharedKey) {
    // One ticket is offered, so index 0 is the only valid choice.
    if (!session_ || sh.selectedIdentity != 0) {
      return Fail(fail(kAlertIllegalParameter, "server selected an invalid PSK"));
    }
    if (SuiteHash(session_->suite) != md_) {
      return Fail(fail(kAlertIllegalParameter, "server selected a cipher suite incompatible with the PSK"));
    }
    result_.didResume = true;
    // A resumed handshake brings no certificate, so the result reports the chain of the original
    // session, which pickSession has checked against this configuration.
    result_.peerCertificates = session_->peerCertificates;
  }
  Bytes shared;
  if (!k->Shared(sh.keyShare, shared)) return Fail(fail(kAlertIllegalParameter, "invalid server key share"));
  result_.group = sh.keyShareGroup;
  if (ech_ && ech_->retried) {
    // Decided by the retry: a server that took the inner hello must confirm it again.
    if (ech_->retryAccepted && !echAcceptConfirmed(whole)) {
      return Fail(fail(kAlertIllegalParameter, "server did not confirm ECH after accepting it in its retry"));
    }
    result_.echAccepted = ech_->retryAccepted;
  } else if (ech_) {
    // The inner hello goes first, as the server usually takes it; a rejection starts again with
    // the outer one.
    transcript_.Add(ech_->innerRaw);
    result_.echAccepted = echAcceptConfirmed(whole);
    if (!result_.echAccepted) {
      transcript_.Restart();
      transcript_.Add(hello_.raw);
    }
  }
  transcript_.Add(whole);

  size_t hl = size_t(EVP_MD_get_size(md_));
  Bytes zeros(hl, 0);
  // The key schedule runs in a chain: the ticket's key or zeros gives the early secret, the shared
  // secret is mixed in for the handshake secret, and zeros for the master secret. Without
  // resumption the zeros keep the chain the same, so the later steps need no second case.
  Bytes early = HkdfExtract(md_, {}, result_.didResume ? session_->psk : zeros);
  Bytes emptyHash = Hash(md_, {});
  Bytes derived = HkdfExpandLabel(md_, early, "derived", emptyHash, hl);
  handshakeSecret_ = HkdfExtract(md_, derived, shared);
  OPENSSL_cleanse(shared.data(), shared.size());
  // Covers everything from the hello to the ServerHello. The handshake traffic secrets need
  // exactly this hash, so no later message may be added before it is taken.
  Bytes th = transcript_.Sum();
  clientHS_ = HkdfExpandLabel(md_, handshakeSecret_, "c hs traffic", th, hl);
  serverHS_ = HkdfExpandLabel(md_, handshakeSecret_, "s hs traffic", th, hl);
  Bytes derived2 = HkdfExpandLabel(md_, handshakeSecret_, "derived", emptyHash, hl);
  masterSecret_ = HkdfExtract(md_, derived2, zeros);
  keys(Action::ReadKeys, Level::Handshake, keys13(serverHS_));
  // QUIC acknowledges the server's Handshake packets long before our Finished: its Handshake
  // write keys are there from the ServerHello on. Over TCP they wait for the Finished (the
  // compatibility ChangeCipherSpec goes out unprotected before it).
  if (config_->QUIC) keys(Action::WriteKeys, Level::Handshake, keys13(clientHS_));
  state_ = State::WaitEncryptedExtensions;
  return {};
}

// Expands a traffic secret into the record key and a 12-byte IV; the key is 16 or 32 bytes as the
// suite needs. The secret travels along in the result.
TrafficKeys Keys13(const EVP_MD* md, uint16_t suite, const Bytes& secret) {
  TrafficKeys k;
  k.version = kVersionTLS13;
  k.suite = suite;
  k.secret = secret;
  k.key = HkdfExpandLabel(md, secret, "key", {}, keyLen(suite));
  k.iv = HkdfExpandLabel(md, secret, "iv", {}, 12);
  return k;
}

// Advances a secret by one generation in place and returns the keys made from it. The old secret
// is overwritten, so each call is one key update and must match one by the peer.
TrafficKeys NextKeys13(const EVP_MD* md, uint16_t suite, Bytes& secret) {
  secret = HkdfExpandLabel(md, secret, "traffic upd", {}, secret.size());
  return Keys13(md, suite, secret);
}

// Exports keys bound to this connection. The limit on the length is that of HKDF-Expand, 255 hash
// blocks: 8,160 bytes with SHA-256. It is applied to TLS 1.2 as well, although the PRF has no such
// bound.
Result<Bytes> ClientHandshake::ExportKeyingMaterial(std::string_view label, View context, size_t length) const {
  if (!completed_) {
    return Fail(Error::New("tls: keying material is exported after the handshake only"));
  }
  if (length > 255 * size_t(EVP_MD_get_size(md_))) return Fail(Error::New("tls: exporter length too large"));
  if (result_.version == kVersionTLS13) {
    // The label goes into an HKDF label (with "tls13 ", at most 255 bytes).
    if (label.size() > 249) return Fail(Error::New("tls: exporter label too long"));
    return ExportKeyingMaterial13(md_, exporterSecret_, label, context, length);
  }
  // RFC 5705: the PRF over the randoms, then the context with its length.
  static constexpr std::string_view reserved[] = {"client finished", "server finished", "master secret",
                                                  "key expansion", "extended master secret"};
  // These labels already produce the handshake's own TLS 1.2 secrets from the same master secret,
  // so exporting under one of them could reveal key material.
  for (auto r : reserved) {
    if (label == r) return Fail(Error::New("tls: reserved exporter label"));
  }
  if (context.size() > 0xffff) return Fail(Error::New("tls: exporter context too long"));
  Bytes seed(hello_.random.begin(), hello_.random.end());
  seed.insert(seed.end(), serverRandom_.begin(), serverRandom_.end());
  if (!context.empty()) {  // an empty context counts as none
    seed.push_back(uint8_t(context.size() >> 8));
    seed.push_back(uint8_t(context.size()));
    seed.insert(seed.end(), context.begin(), context.end());
  }
  return PRF12(md_, master12_, std::string(label), seed, length);
}

TrafficKeys ClientHandshake::keys13(const Bytes& secret) const { return Keys13(md_, result_.suite, secret); }

// Moves one direction to its next application keys; the other keeps its generation, as the two
// sides update independently.
TrafficKeys ClientHandshake::NextTrafficKeys(bool write) {
  return NextKeys13(md_, result_.suite, write ? clientAP_ : serverAP_);
}

// Takes the server's answers to extensions that are sent encrypted in TLS 1.3. Everything is
// checked before the message joins the transcript and the state moves on.
Result<void> ClientHandshake::encryptedExtensions(View whole, View body) {
  EncryptedExtensions ee;
  if (auto e = ParseEncryptedExtensions(body, ee)) return Fail(fail(kAlertDecodeError, Errorf("tls: malformed %s", e)));
  for (const auto& e : ee.extensions) {
    if (!Contains(hello_.extensionTypes, e.type)) {
      return Fail(fail(kAlertUnsupportedExtension, Errorf("tls: server sent unrequested extension %d", int(e.type))));
    }
    if (e.type == kExtQUICTransportParameters) result_.quicTransportParameters.assign(e.data.begin(), e.data.end());
    if (e.type == kExtEarlyData) {
      if (!e.data.empty()) return Fail(fail(kAlertDecodeError, "malformed early data extension"));
      if (!result_.didResume || result_.didHelloRetry) {
        return Fail(fail(kAlertIllegalParameter, "server accepted early data that was not offered"));
      }
      result_.earlyDataAccepted = true;
    }
    // Configurations to retry with count only after a rejection. They are parsed to check their
    // form but stored as received, so they can serve as the configuration list of a new
    // connection.
    if (e.type == kExtEncryptedClientHello && ech_ && !result_.echAccepted) {
      if (!tls::ParseECHConfigList(e.data)) return Fail(fail(kAlertDecodeError, "malformed ECH retry configurations"));
      result_.echRetryConfigs.assign(e.data.begin(), e.data.end());
    }
  }
  if (ee.hasALPN) {
    if (std::find(hello_.alpn.begin(), hello_.alpn.end(), ee.alpn) == hello_.alpn.end()) {
      return Fail(fail(kAlertIllegalParameter, "server selected an unadvertised ALPN protocol"));
    }
    result_.alpn = ee.alpn;
  }
  // session_ cannot be null here: early data is accepted only on a resumed handshake, and that
  // needs a session. The data was sent under the old protocol and suite, so a server that took it
  // must have settled on the same ones.
  if (result_.earlyDataAccepted && (result_.alpn != session_->alpn || result_.suite != session_->suite)) {
    return Fail(fail(kAlertIllegalParameter, "server accepted early data with another protocol or cipher suite"));
  }
  if (config_->QUIC && result_.quicTransportParameters.empty()) {
    return Fail(fail(kAlertMissingExtension, "server did not send QUIC transport parameters"));
  }
  transcript_.Add(whole);
  // A resumed session was authenticated by its ticket: no certificate follows.
  state_ = result_.didResume ? State::WaitFinished : State::WaitCertOrRequest;
  return {};
}

Result<void> ClientHandshake::certificateRequest(View whole, View body, bool tls13) {
  CertificateRequestMsg cr;
  if (auto e = ParseCertificateRequest(body, tls13, cr)) {
    return Fail(fail(kAlertDecodeError, Errorf("tls: malformed %s", e)));
  }
  certRequested_ = true;
  // The client's Certificate message must repeat this context. It is copied because the parsed
  // message only lasts for the call.
  certRequestContext_.assign(cr.context.begin(), cr.context.end());
  certRequestSchemes_ = std::move(cr.schemes);
  transcript_.Add(whole);
  if (tls13) state_ = State::WaitCert;
  return {};
}

// Parses the chain, leaf first, and verifies it at once, before the signature that proves
// possession of the key. For a compressed certificate, whole is the message as received and body
// the decompressed content, so the two need not overlap.
Result<void> ClientHandshake::certificate(View whole, View body, bool tls13) {
  CertificateMsg cm;
  if (auto e = ParseCertificate(body, tls13, cm)) return Fail(fail(kAlertDecodeError, Errorf("tls: malformed %s", e)));
  if (cm.certificates.empty()) return Fail(fail(kAlertDecodeError, "server sent no certificates"));
  if (!cm.context.empty()) return Fail(fail(kAlertIllegalParameter, "server sent a certificate request context"));
  for (auto der : cm.certificates) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    // d2i_X509 moves p past what it read, so the comparison refuses a certificate followed by
    // extra bytes. X509_free accepts the null of a failed parse.
    if (!x || p != der.data() + der.size()) {
      X509_free(x);
      return Fail(fail(kAlertBadCertificate, "failed to parse certificate from server"));
    }
    result_.peerCertificates.push_back(ca::AdoptX509(x));
  }
  transcript_.Add(whole);
  if (auto r = verifyPeer(); !r) return r;
  state_ = tls13 ? State::WaitCertVerify : State::WaitKeyExchange12;
  return {};
}

Result<void> ClientHandshake::verifyPeer() {
  // A server that rejected ECH answered the outer hello: it must prove the public name.
  const std::string& name = ech_ && !result_.echAccepted ? ech_->publicName : config_->Base.ServerName;
  if (auto r = checkPeer(result_.peerCertificates, name); !r) return Fail(fail(kAlertBadCertificate, r.error()));
  return {};
}

// The check shared by new chains and by sessions about to be resumed. InsecureSkipVerify drops
// only the chain and name check; the VerifyConnection callback still runs and can refuse the peer.
Result<void> ClientHandshake::checkPeer(const std::vector<ca::X509Ptr>& chain, const std::string& name) const {
  const ca::TLSConfig& c = config_->Base;
  if (chain.empty()) return Fail(Error::New("tls: no certificate"));
  if (!c.InsecureSkipVerify) {
    ca::CertPoolPtr roots = c.Roots();
    std::vector<ca::X509Ptr> intermediates(chain.begin() + 1, chain.end());
    auto now = c.Time ? c.Time() : ntp::Now();
    auto r = ca::VerifyChain(roots->Store(), chain[0].get(), intermediates, name, now);
    if (!r) return Fail(Errorf("tls: failed to verify certificate: %w", r.error()));
  }
  if (c.VerifyConnection) {
    ca::ConnectionState st{name, chain, result_.alpn};
    if (auto r = c.VerifyConnection(st); !r) return Fail(r.error());
  }
  return {};
}

// Unpacks the certificate and hands it to the ordinary handler. Only an algorithm listed in the
// hello is accepted, and the declared size is checked before any decompression.
Result<void> ClientHandshake::compressedCertificate(View whole, View body) {
  CompressedCertificateMsg cc;
  if (auto e = ParseCompressedCertificate(body, cc))
    return Fail(fail(kAlertDecodeError, Errorf("tls: malformed %s", e)));
  bool offered = false;
  for (const auto& e : spec_.extensions) {
    if (e.kind == ExtKind::CompressCertificate) offered = Contains(e.u16s, cc.algorithm);
  }
  if (!offered) return Fail(fail(kAlertIllegalParameter, "server used an unoffered certificate compression"));
  // Bounded like any handshake message, so that a small input cannot expand without limit.
  if (cc.uncompressedLength > kMaxCertificateMessage) {
    return Fail(fail(kAlertBadCertificate, "compressed certificate too large"));
  }
  Bytes plain;
  std::string why;
  if (!DecompressCertificate(cc.algorithm, cc.data, cc.uncompressedLength, plain, why)) {
    return Fail(fail(kAlertBadCertificate, Errorf("tls: cannot decompress the server certificate: %s", why)));
  }
  // The transcript holds the compressed message as sent.
  return certificate(whole, plain, true);
}

Result<void> ClientHandshake::certificateVerify(View whole, View body) {
  CertificateVerifyMsg cv;
  if (auto e = ParseCertificateVerify(body, cv)) return Fail(fail(kAlertDecodeError, Errorf("tls: malformed %s", e)));
  // Ed25519 may be accepted by configuration without being in the hello, as adding it there would
  // change the style's look.
  if (!Contains(hello_.schemes, cv.scheme) && !(config_->AcceptEd25519Signature && cv.scheme == kEd25519)) {
    return Fail(fail(kAlertIllegalParameter, "server used an unoffered signature algorithm"));
  }
  EVP_PKEY* pub = X509_get0_pubkey(result_.peerCertificates[0].get());
  std::string why;
  // The signature covers the transcript up to the certificate, so the hash is taken before this
  // message is added. Index 0 exists because certificate refuses an empty chain.
  if (!pub || !VerifySignature(pub, cv.scheme, signedContent13(true, transcript_.Sum()), cv.signature, true, &why)) {
    return Fail(fail(kAlertDecryptError, Errorf("tls: invalid signature by the server certificate: %s", why)));
  }
  transcript_.Add(whole);
  state_ = State::WaitFinished;
  return {};
}

// Writes the body of the client's Certificate message. With no pair configured, or a key that fits
// none of the server's schemes, the list is empty: the server then decides whether to go on.
// chosen stays null in that case, and the callers send no CertificateVerify.
Result<void> ClientHandshake::clientCertificate(bool tls13, Writer& out, ca::KeyPairPtr& chosen) {
  const auto& get = config_->Base.GetClientCertificate;
  if (get) {
    auto pair = get();
    if (!pair) return Fail(fail(kAlertInternalError, pair.error()));
    if (*pair && !(*pair)->Certificate.empty() && (*pair)->PrivateKey &&
        PickClientScheme((*pair)->PrivateKey.get(), certRequestSchemes_, tls13)) {
      chosen = *pair;
    }
  }
  if (tls13) {
    auto ctx = out.Open(1);
    out.Raw(certRequestContext_);
    out.Close(ctx);
  }
  auto list = out.Open(3);
  if (chosen) {
    for (const auto& x : chosen->Certificate) {
      auto e = out.Open(3);
      std::string der = ca::CertificateDER(x.get());
      out.Raw(der);
      out.Close(e);
      // Each TLS 1.3 entry ends with its own extension list, here empty.
      if (tls13) out.U16(0);
    }
  }
  out.Close(list);
  return {};
}

// Proves possession of the client key. The caller must have added our Certificate to the
// transcript first, as the signature covers it. TLS 1.2 signs the messages themselves, so this has
// to happen before Release drops them.
Result<void> ClientHandshake::clientCertificateVerify(const ca::KeyPair& pair, bool tls13, Bytes& flight) {
  uint16_t scheme = PickClientScheme(pair.PrivateKey.get(), certRequestSchemes_, tls13);
  // TLS 1.3 signs the transcript hash in a labelled block, TLS 1.2 the handshake messages themselves.
  Bytes content = tls13 ? signedContent13(false, transcript_.Sum()) : transcript_.All();
  Bytes sig;
  if (!scheme || !SignData(pair.PrivateKey.get(), scheme, content, sig)) {
    return Fail(fail(kAlertInternalError, "cannot sign with the client certificate's key"));
  }
  Writer cv;
  cv.U16(scheme);
  auto s = cv.Open(2);
  cv.Raw(sig);
  cv.Close(s);
  Bytes cm = HandshakeMessage(kCertificateVerify, cv.Out());
  transcript_.Add(cm);
  flight.insert(flight.end(), cm.begin(), cm.end());
  return {};
}

// Cuts one direction's keys from the TLS 1.2 key block. The seed has the server's random first,
// the other way round from ExportKeyingMaterial. For AES-128-GCM the block is 2 * 16 + 2 * 4 = 40
// bytes: keys at 0 and 16, IVs at 32 and 36, the client's first in each pair.
TrafficKeys ClientHandshake::keys12(bool client) const {
  TrafficKeys k;
  k.version = kVersionTLS12;
  k.suite = result_.suite;
  size_t kl = keyLen(k.suite), il = fixedIVLen12(k.suite);
  Bytes seed(serverRandom_.begin(), serverRandom_.end());
  seed.insert(seed.end(), hello_.random.begin(), hello_.random.end());
  // client key, server key, client IV, server IV
  Bytes block = PRF12(md_, master12_, "key expansion", seed, 2 * kl + 2 * il);
  size_t key = client ? 0 : kl, iv = 2 * kl + (client ? 0 : il);
  k.key.assign(block.begin() + long(key), block.begin() + long(key + kl));
  k.iv.assign(block.begin() + long(iv), block.begin() + long(iv + il));
  return k;
}

// Checks the server's Finished, derives the application secrets and sends the client's last
// flight. The expected value covers the transcript before this message, so it is computed before
// the Add.
Result<void> ClientHandshake::finished13(View whole, View body) {
  size_t hl = size_t(EVP_MD_get_size(md_));
  Bytes fk = HkdfExpandLabel(md_, serverHS_, "finished", {}, hl);
  Bytes want = Hmac(md_, fk, transcript_.Sum());
  if (body.size() != want.size() || CRYPTO_memcmp(body.data(), want.data(), want.size()) != 0) {
    return Fail(fail(kAlertDecryptError, "invalid server finished hash"));
  }
  transcript_.Add(whole);
  // The application and exporter secrets cover the transcript up to the server's Finished and
  // nothing of ours, so this hash is taken before the client's flight is added.
  Bytes th = transcript_.Sum();
  clientAP_ = HkdfExpandLabel(md_, masterSecret_, "c ap traffic", th, hl);
  serverAP_ = HkdfExpandLabel(md_, masterSecret_, "s ap traffic", th, hl);
  exporterSecret_ = HkdfExpandLabel(md_, masterSecret_, "exp master", th, hl);

  if (!config_->QUIC && !sentCCS_) {
    actions_.push_back({Action::SendChangeCipherSpec, Level::Initial, {}, {}});
    sentCCS_ = true;
  }
  // Over TCP the write keys change here, after the unprotected ChangeCipherSpec and before the
  // flight. With QUIC they were installed at the ServerHello.
  if (!config_->QUIC) keys(Action::WriteKeys, Level::Handshake, keys13(clientHS_));
  Bytes flight;
  if (certRequested_) {
    Writer w;
    ca::KeyPairPtr chosen;
    if (auto r = clientCertificate(true, w, chosen); !r) return r;
    Bytes m = HandshakeMessage(kCertificate, w.Out());
    transcript_.Add(m);
    flight.insert(flight.end(), m.begin(), m.end());
    if (chosen) {
      if (auto r = clientCertificateVerify(*chosen, true, flight); !r) return r;
    }
  }
  Bytes cfk = HkdfExpandLabel(md_, clientHS_, "finished", {}, hl);
  Bytes fin = HandshakeMessage(kFinished, Hmac(md_, cfk, transcript_.Sum()));
  transcript_.Add(fin);
  flight.insert(flight.end(), fin.begin(), fin.end());
  send(Level::Handshake, std::move(flight));
  if (!config_->SessionTicketsDisabled && spec_.Find(ExtKind::PreSharedKey)) {
    // Unlike the secrets above, this one also covers the client's Finished, so it comes after that
    // message was added. It stays empty when the hello offers no pre-shared key extension, which
    // makes later tickets be ignored.
    resumptionSecret_ = HkdfExpandLabel(md_, masterSecret_, "res master", transcript_.Sum(), hl);
  }
  // The application write keys come after the flight, which must still go out under the handshake
  // keys.
  keys(Action::WriteKeys, Level::Application, keys13(clientAP_));
  keys(Action::ReadKeys, Level::Application, keys13(serverAP_));
  OPENSSL_cleanse(handshakeSecret_.data(), handshakeSecret_.size());
  OPENSSL_cleanse(masterSecret_.data(), masterSecret_.size());
  transcript_.Release();
  state_ = State::Done;
  completed_ = true;
  return {};
}

// --- TLS 1.2 ---

Result<void> ClientHandshake::serverHello12(const ServerHello& sh, View whole) {
  if (result_.didHelloRetry) return Fail(fail(kAlertIllegalParameter, "server negotiated TLS 1.2 after a retry"));
  // A TLS 1.3 server that answers with 1.2 marks its random (RFC 8446, 4.1.3): an attacker
  // stripped the newer version.
  static constexpr uint8_t kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
  static constexpr uint8_t kDowngrade11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};
  if (Contains(hello_.versions, kVersionTLS13) && (std::memcmp(sh.random.data() + 24, kDowngrade12, 8) == 0 ||
                                                   std::memcmp(sh.random.data() + 24, kDowngrade11, 8) == 0)) {
    return Fail(fail(kAlertIllegalParameter,
                     "downgrade attempt detected, possibly due to a MitM attack or a broken "
                     "middlebox"));
  }
  // Without the extended master secret the keys would not be tied to the handshake's messages.
  // serverDone12 derives only that form, so a server without it cannot be served.
  if (!sh.extendedMasterSecret) {
    return Fail(fail(kAlertHandshakeFailure, "server does not support the extended master secret"));
  }
  if (sh.hasRenegotiationInfo && !sh.renegotiationInfo.empty()) {
    return Fail(fail(kAlertHandshakeFailure, "initial handshake had non-empty renegotiation extension"));
  }
  if (sh.hasKeyShare || sh.hasCookie) return Fail(fail(kAlertIllegalParameter, "TLS 1.3 extension in a TLS 1.2 hello"));
  if (sh.hasALPN) {
    if (std::find(hello_.alpn.begin(), hello_.alpn.end(), sh.alpn) == hello_.alpn.end()) {
      return Fail(fail(kAlertIllegalParameter, "server selected an unadvertised ALPN protocol"));
    }
    result_.alpn = sh.alpn;
  }
  serverRandom_ = sh.random;
  transcript_.Add(whole);
  state_ = State::WaitCert12;
  return {};
}

// Checks the server's ephemeral key and signature and computes the shared secret. Our own key is
// made now, for the group the server chose, since a TLS 1.2 hello carries no share that could be
// used.
Result<void> ClientHandshake::keyExchange12(View whole, View body) {
  if (auto e = ParseServerKeyExchange(body, ske_)) return Fail(fail(kAlertDecodeError, Errorf("tls: malformed %s", e)));
  skeBody_.assign(body.begin(), body.end());
  // Views into our own copy from here on.
  ParseServerKeyExchange(skeBody_, ske_);
  uint16_t g = ske_.group;
  // The hybrid groups are in the hello's list but are defined for TLS 1.3 only.
  if (!Contains(hello_.groups, g) || g == kX25519MLKEM768 || g == kX25519Kyber768Draft00) {
    return Fail(fail(kAlertIllegalParameter, "server selected an unsupported group"));
  }
  ecdhe12Own_ = KeyShareKey::Generate(g);
  if (!ecdhe12Own_ || !ecdhe12Own_->Usable()) {
    return Fail(
        fail(kAlertHandshakeFailure,
             Errorf("tls: server chose group %s, which this client offers but does not implement", GroupName(g))));
  }
  if (!Contains(hello_.schemes, ske_.scheme)) {
    return Fail(fail(kAlertIllegalParameter, "server used an unoffered signature algorithm"));
  }
  EVP_PKEY* pub = X509_get0_pubkey(result_.peerCertificates[0].get());
  int kt = pub ? EVP_PKEY_get_base_id(pub) : 0;
  bool ecdsaSuite = result_.suite == kECDHE_ECDSA_AES_128_GCM_SHA256 ||
                    result_.suite == kECDHE_ECDSA_AES_256_GCM_SHA384 || result_.suite == kECDHE_ECDSA_CHACHA20_POLY1305;
  // The suite's name fixes the kind of certificate in TLS 1.2. Ed25519 keys count with the ECDSA
  // suites, and RSA-PSS keys with the RSA ones.
  if (ecdsaSuite ? (kt != EVP_PKEY_EC && kt != EVP_PKEY_ED25519) : (kt != EVP_PKEY_RSA && kt != EVP_PKEY_RSA_PSS)) {
    return Fail(fail(kAlertIllegalParameter, "server's certificate key does not match the cipher suite"));
  }
  // The signature covers both randoms and the server's parameters, so a signed key exchange from
  // another connection does not verify here.
  Bytes signedData(hello_.random.begin(), hello_.random.end());
  signedData.insert(signedData.end(), serverRandom_.begin(), serverRandom_.end());
  signedData.insert(signedData.end(), ske_.params.begin(), ske_.params.end());
  std::string why;
  if (!VerifySignature(pub, ske_.scheme, signedData, ske_.signature, false, &why)) {
    return Fail(fail(kAlertDecryptError, Errorf("tls: invalid signature by the server certificate: %s", why)));
  }
  if (!ecdhe12Own_->Shared(ske_.point, preMaster_)) {
    return Fail(fail(kAlertIllegalParameter, "invalid server key share"));
  }
  result_.group = g;
  transcript_.Add(whole);
  state_ = State::WaitDone12;
  return {};
}

// Answers the server's first flight: an optional certificate, the client's public key, an optional
// signature, then ChangeCipherSpec and Finished. Each message joins the transcript as it is made,
// because the steps after it hash or sign what came before.
Result<void> ClientHandshake::serverDone12(View whole) {
  transcript_.Add(whole);
  Bytes flight;
  ca::KeyPairPtr chosen;
  if (certRequested_) {
    Writer w;
    if (auto r = clientCertificate(false, w, chosen); !r) return r;
    Bytes m = HandshakeMessage(kCertificate, w.Out());
    transcript_.Add(m);
    flight.insert(flight.end(), m.begin(), m.end());
  }
  Writer ckx;
  auto p = ckx.Open(1);
  ckx.Raw(ecdhe12Own_->Public());
  ckx.Close(p);
  Bytes cke = HandshakeMessage(kClientKeyExchange, ckx.Out());
  transcript_.Add(cke);
  flight.insert(flight.end(), cke.begin(), cke.end());
  // Extended master secret: bound to the whole handshake so far.
  master12_ = PRF12(md_, preMaster_, "extended master secret", transcript_.Sum(), 48);
  OPENSSL_cleanse(preMaster_.data(), preMaster_.size());
  if (chosen) {
    if (auto r = clientCertificateVerify(*chosen, false, flight); !r) return r;
  }
  send(Level::Initial, std::move(flight));
  actions_.push_back({Action::SendChangeCipherSpec, Level::Initial, {}, {}});
  // The keys change between the plain flight and the Finished, which is the first protected
  // message. Reading goes on unprotected until the server's own ChangeCipherSpec.
  keys(Action::WriteKeys, Level::Application, keys12(true));
  Bytes fin = HandshakeMessage(kFinished, PRF12(md_, master12_, "client finished", transcript_.Sum(), 12));
  transcript_.Add(fin);
  send(Level::Application, std::move(fin));
  state_ = State::WaitCCS12;
  return {};
}

// Completes TLS 1.2. The expected value covers the whole handshake so far, with our Finished and a
// ticket message if one came, which is why Handle adds tickets to the transcript even though they
// are not kept.
Result<void> ClientHandshake::finished12(View whole, View body) {
  Bytes want = PRF12(md_, master12_, "server finished", transcript_.Sum(), 12);
  if (body.size() != want.size() || CRYPTO_memcmp(body.data(), want.data(), want.size()) != 0) {
    return Fail(fail(kAlertDecryptError, "invalid server finished hash"));
  }
  transcript_.Add(whole);
  transcript_.Release();
  state_ = State::Done;
  completed_ = true;
  return {};
}

}  // namespace vantorel::tls
