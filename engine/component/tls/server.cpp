#include "component/tls/server.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/utils/random.h"
#include "component/ca/x509.h"
#include "component/tls/ech_config.h"
#include "component/tls/ech_inner.h"
#include "component/tls/hpke.h"
#include "component/tls/mlkem.h"

namespace vantorel::tls {

namespace {

// The server's share and the shared secret for the client's share of group.
bool serverShare(uint16_t group, View client, Bytes& share, Bytes& secret) {
  // The client sends its ML-KEM key followed by 32 bytes of X25519. The answer is the ML-KEM
  // ciphertext followed by our X25519 key, 1088 + 32 bytes, and the secret joins the two 32-byte
  // results in the same order. Swapping the halves would give the client another secret.
  if (group == kX25519MLKEM768) {
    if (client.size() != kMLKEM768EncapsKeySize + 32) return false;
    std::array<uint8_t, kMLKEM768CiphertextSize> ct;
    std::array<uint8_t, 32> ss;
    if (!MLKEM768EncapsulateRandom(client.first(kMLKEM768EncapsKeySize), ct, ss)) return false;
    auto x = KeyShareKey::Generate(kX25519);
    Bytes xs;
    if (!x || !x->Shared(client.subspan(kMLKEM768EncapsKeySize), xs)) return false;
    share.assign(ct.begin(), ct.end());
    share.insert(share.end(), x->Public().begin(), x->Public().end());
    secret.assign(ss.begin(), ss.end());
    secret.insert(secret.end(), xs.begin(), xs.end());
    OPENSSL_cleanse(ss.data(), ss.size());
    OPENSSL_cleanse(xs.data(), xs.size());
    return true;
  }
  // Every other group goes through a fresh key pair. False means that the client's share can't be
  // used, which the caller reports as an illegal parameter.
  auto k = KeyShareKey::Generate(group);
  if (!k || !k->Usable() || !k->Shared(client, secret)) return false;
  share = k->Public();
  return true;
}

// True selects the server's context for the signed text. The client's signature is checked with
// false, so neither can stand in for the other.
Bytes signedContent13(const Bytes& hash) { return SignedContent13(true, hash); }

const ExtensionView* findExt(const ClientHelloInfo& h, uint16_t type) {
  // The result points into h.extensions and is lost when the hello is replaced, as happens after
  // ECH is opened. Null means absent.
  for (const auto& e : h.extensions) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

// What a ticket carries, sealed under the server's ticket key.
struct Ticket {
  // Zero means no suite; resume refuses such a ticket.
  uint16_t suite = 0;
  uint64_t createdMs = 0;  // Unix time
  uint32_t lifetime = 0;   // seconds
  // A random number the client adds to the ticket's age, modulo 2^32, so that an observer can't
  // read the age.
  uint32_t ageAdd = 0;
  uint32_t maxEarlyData = 0;
  Bytes psk;
  std::string alpn, serverName;
  Bytes context;  // QUICTicketContext
  Bytes id;       // the seal's nonce: unique per ticket (the replay record's key)
  // Wipes the key whenever a ticket goes out of scope, including on the early returns of resume.
  ~Ticket() { OPENSSL_cleanse(psk.data(), psk.size()); }
};

// The first plaintext byte. Changing the layout calls for a new value, so that tickets sealed
// earlier under a configured key are refused instead of misread.
constexpr uint8_t kTicketFormat = 1;
constexpr size_t kTicketNonce = 12;
constexpr std::string_view kTicketAAD = "vantorel tls ticket";
// How far the client's idea of a ticket's age may be from ours for early data.
constexpr int64_t kMaxTicketAgeSkewMs = 10'000;

uint64_t nowMs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

Result<Bytes> ticketKey(const ServerConfig& c) {
  if (!c.SessionTicketKey.empty()) {
    if (c.SessionTicketKey.size() != 32) return Fail(Error::New("tls: the session ticket key must be 32 bytes"));
    return c.SessionTicketKey;
  }
  // Without a configured key one random key serves the whole process, made on first use and left
  // allocated until exit. Tickets sealed with it are worthless after a restart.
  static const Bytes* key = [] {
    auto* k = new Bytes(32);
    RandomBytes(k->data(), k->size());
    return k;
  }();
  return *key;
}

Bytes sealTicket(const Bytes& key, const Ticket& t) {
  Writer w;
  w.U8(kTicketFormat);
  w.U16(t.suite);
  w.U32(uint32_t(t.createdMs >> 32));
  w.U32(uint32_t(t.createdMs));
  w.U32(t.lifetime);
  w.U32(t.ageAdd);
  w.U32(t.maxEarlyData);
  auto l = w.Open(1);
  w.Raw(t.psk);
  w.Close(l);
  l = w.Open(1);
  w.Raw(t.alpn);
  w.Close(l);
  l = w.Open(2);
  w.Raw(t.serverName);
  w.Close(l);
  l = w.Open(2);
  w.Raw(t.context);
  w.Close(l);
  Bytes plain = std::move(w.Out());
  Bytes out(kTicketNonce + plain.size() + Aead::kTagLen);
  utils::PooledRandomBytes(out.data(), kTicketNonce);
  std::copy(plain.begin(), plain.end(), out.begin() + kTicketNonce);
  OPENSSL_cleanse(plain.data(), plain.size());
  Aead a;
  Bytes iv(12, 0);
  if (!a.Init(kTLS_AES_256_GCM_SHA384, key, iv, true) ||
      !a.Seal(out.data(), AsSpan(kTicketAAD), out.data() + kTicketNonce, out.size() - kTicketNonce - Aead::kTagLen)) {
    return {};
  }
  return out;
}

// The ticket sealed in b; false when it is not one of ours (or was changed).
bool openTicket(const Bytes& key, View b, Ticket& t) {
  if (b.size() < kTicketNonce + Aead::kTagLen + 1) return false;
  Bytes buf(b.begin() + kTicketNonce, b.end());
  Aead a;
  Bytes iv(12, 0);
  if (!a.Init(kTLS_AES_256_GCM_SHA384, key, iv, false) ||
      !a.Open(b.data(), AsSpan(kTicketAAD), buf.data(), buf.size())) {
    return false;
  }
  buf.resize(buf.size() - Aead::kTagLen);
  Reader r(buf), psk, alpn, name, ctx;
  uint8_t format = 0;
  uint32_t hi = 0, lo = 0;
  bool ok = r.U8(format) && format == kTicketFormat && r.U16(t.suite) && r.U32(hi) && r.U32(lo) && r.U32(t.lifetime) &&
            r.U32(t.ageAdd) && r.U32(t.maxEarlyData) && r.Vec8(psk) && r.Vec8(alpn) && r.Vec16(name) && r.Vec16(ctx) &&
            r.Empty();
  if (ok) {
    t.createdMs = uint64_t(hi) << 32 | lo;
    t.psk.assign(psk.Rest().begin(), psk.Rest().end());
    t.alpn.assign(alpn.Rest().begin(), alpn.Rest().end());
    t.serverName.assign(name.Rest().begin(), name.Rest().end());
    t.context.assign(ctx.Rest().begin(), ctx.Rest().end());
    t.id.assign(b.begin(), b.begin() + kTicketNonce);
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  return ok;
}

// The pre-shared key extension of a hello: the first identity, its obfuscated age, the first
// binder, and the length of the binders list (what the binder does not cover at the hello's end).
struct PSKOffer {
  // identity and binder are views into the hello and mustn't outlive it.
  View identity;
  uint32_t obfuscatedAge = 0;
  View binder;
  size_t bindersLen = 0;
};

bool parsePSK(View ext, PSKOffer& o) {
  Reader r(ext), ids, binders;
  // The extension is exactly two non-empty lists, identities and then binders, with nothing after
  // them.
  if (!r.Vec16(ids) || ids.Empty() || !r.Vec16(binders) || binders.Empty() || !r.Empty()) return false;
  Reader id, b;
  if (!ids.Vec16(id) || id.Empty() || !ids.U32(o.obfuscatedAge)) return false;
  while (!ids.Empty()) {  // the other identities are not used, but must be well formed
    Reader x;
    uint32_t age;
    if (!ids.Vec16(x) || !ids.U32(age)) return false;
  }
  // Taken before the first binder is read, because reading shortens the list. The 2 is the list's
  // own length field: one 32-byte binder occupies 1 + 32 bytes, giving 35.
  o.bindersLen = 2 + binders.Left();
  if (!binders.Vec8(b) || b.Left() < 32) return false;
  while (!binders.Empty()) {
    Reader x;
    if (!binders.Vec8(x) || x.Left() < 32) return false;
  }
  o.identity = id.Rest();
  o.binder = b.Rest();
  return true;
}

// A ServerHello or HelloRetryRequest up to the key share extension's body; returns the mark of
// the extensions list.
size_t helloHead(Writer& w, View random, View sessionID, uint16_t suite) {
  // TLS 1.3 keeps 1.2 in this old field and announces the true version in the supported versions
  // extension.
  w.U16(kVersionTLS12);
  w.Raw(random);
  auto sid = w.Open(1);
  w.Raw(sessionID);
  w.Close(sid);
  w.U16(suite);
  w.U8(0);
  // Left open on purpose, with the key share's type as the last thing written. The caller must
  // write that extension's length and body next and then close this mark: a retry has just a
  // group, a ServerHello a group and a key.
  auto exts = w.Open(2);
  w.U16(kExtSupportedVersions);
  w.U16(2);
  w.U16(kVersionTLS13);
  w.U16(kExtKeyShare);
  return exts;
}

// Whether the hello lists the psk_dhe_ke mode (tickets are of use to it).
bool offersDHE(const ClientHelloInfo& hello) {
  const ExtensionView* modes = findExt(hello, kExtPSKModes);
  if (!modes) return false;
  Reader r(modes->data), l;
  uint8_t m;
  bool dhe = false;
  // An unreadable list counts as not offering the mode, so no ticket is used or sent.
  if (r.Vec8(l)) {
    while (l.U8(m)) dhe |= m == 1;
  }
  return dhe;
}

}  // namespace

bool EarlyDataReplayGuard::Admit(const Bytes& id, std::chrono::system_clock::time_point expires) {
  auto now = std::chrono::system_clock::now();
  // Lookup and insertion happen under one lock, so two hellos with the same ticket arriving
  // together can't both be admitted.
  std::lock_guard lock(mu_);
  if (now >= nextSweep_ || seen_.size() >= max_) {
    // Dropping expired entries is harmless because resume refuses expired tickets before asking
    // here. The sweep runs about once a minute, or at once when the record is full.
    std::erase_if(seen_, [&](const auto& e) { return e.second <= now; });
    nextSweep_ = now + std::chrono::minutes(1);
  }
  // A full record refuses early data rather than forget a ticket that may still be replayed.
  if (seen_.size() >= max_) return false;
  // The insertion fails if the identity is already there, so false reports a replay.
  return seen_.emplace(std::string(id.begin(), id.end()), expires).second;
}

size_t EarlyDataReplayGuard::Size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

const EarlyDataReplayGuardPtr& DefaultReplayGuard() {
  // Shared by all servers without a guard of their own, and left allocated so that it stays usable
  // during shutdown.
  static const auto* g = new EarlyDataReplayGuardPtr(std::make_shared<EarlyDataReplayGuard>());
  return *g;
}

struct ServerHandshake::ECHState {
  // Kept between the two hellos because the HPKE context counts messages: the second hello must be
  // opened as the next one, not with a new context.
  hpke::Context ctx;
  uint8_t configID = 0;
  uint16_t kdf = 0, aead = 0;
};

ServerHandshake::ServerHandshake(ServerConfigPtr config) : config_(std::move(config)) {}
ServerHandshake::~ServerHandshake() {
  for (Bytes* b : {&masterSecret_, &exporterSecret_, &clientHS_, &clientAP_, &serverAP_, &psk_, &resumptionSecret_}) {
    OPENSSL_cleanse(b->data(), b->size());
  }
}

Error ServerHandshake::fail(uint8_t alert, Error e) {
  // Ends the handshake for good. Handle accepts no message in Done, and completed_ stays false, so
  // no keying material can be exported.
  alert_ = alert;
  state_ = State::Done;
  return e;
}

TrafficKeys ServerHandshake::keys13(const Bytes& secret) const { return Keys13(md_, result_.suite, secret); }

Result<Bytes> ServerHandshake::ExportKeyingMaterial(std::string_view label, View context, size_t length) const {
  if (!completed_) return Fail(Error::New("tls: keying material is exported after the handshake only"));
  if (length > 255 * size_t(EVP_MD_get_size(md_))) return Fail(Error::New("tls: exporter length too large"));
  // The label goes into an HKDF label (with "tls13 ", at most 255 bytes).
  if (label.size() > 249) return Fail(Error::New("tls: exporter label too long"));
  return ExportKeyingMaterial13(md_, exporterSecret_, label, context, length);
}

TrafficKeys ServerHandshake::NextTrafficKeys(bool write) {
  // Each direction has its own secret, so one can move to new keys while the other stays.
  return NextKeys13(md_, result_.suite, write ? serverAP_ : clientAP_);
}

Result<void> ServerHandshake::HandleChangeCipherSpec() {
  // Middlebox compatibility: one may arrive before the second hello or the client's Finished.
  if (!config_->QUIC &&
      (state_ == State::WaitFinished || state_ == State::WaitClientCert || state_ == State::WaitSecondHello))
    return {};
  return Fail(fail(kAlertUnexpectedMessage, Error::New("tls: unexpected change cipher spec")));
}

Result<void> ServerHandshake::Handle(uint8_t type, View whole, View body) {
  // Each state takes a single message type, and anything else is fatal. The handlers rely on this:
  // for example, clientCertificateVerify runs only after a certificate was stored.
  if ((state_ == State::WaitClientHello || state_ == State::WaitSecondHello) && type == kClientHello) {
    return clientHello(whole, body);
  }
  if (state_ == State::WaitClientCert && type == kCertificate) return clientCertificate(whole, body);
  if (state_ == State::WaitClientCertVerify && type == kCertificateVerify) return clientCertificateVerify(whole, body);
  if (state_ == State::WaitFinished && type == kFinished) return clientFinished(whole, body);
  return Fail(fail(kAlertUnexpectedMessage, Errorf("tls: unexpected handshake message of type %d", int(type))));
}

Result<void> ServerHandshake::clientFinished(View whole, View body) {
  size_t hl = size_t(EVP_MD_get_size(md_));
  Bytes fk = HkdfExpandLabel(md_, clientHS_, "finished", {}, hl);
  // The client computed its value over everything before this message, so the sum has to be taken
  // before the message is added.
  Bytes want = Hmac(md_, fk, transcript_.Sum());
  if (body.size() != want.size() || CRYPTO_memcmp(body.data(), want.data(), want.size()) != 0) {
    return Fail(fail(kAlertDecryptError, Error::New("tls: invalid client finished hash")));
  }
  transcript_.Add(whole);
  transcript_.Release();
  // Application data becomes readable only after the Finished has been checked.
  keys(Action::ReadKeys, Level::Application, keys13(clientAP_));
  state_ = State::Done;
  completed_ = true;
  if (config_->QUIC && ticketsWanted_) {
    // Comes after the client's Finished was added, since the resumption secret covers it. Over a
    // stream clientHello already sent the ticket.
    resumptionSecret_ = HkdfExpandLabel(md_, masterSecret_, "res master", transcript_.Sum(), hl);
    sendTicket();
  }
  OPENSSL_cleanse(masterSecret_.data(), masterSecret_.size());
  return {};
}

// The schemes a client certificate may sign with (TLS 1.3 CertificateVerify).
const uint16_t kClientCertSchemes[] = {
    kECDSAWithP256AndSHA256, kECDSAWithP384AndSHA384, kECDSAWithP521AndSHA512, kEd25519,
    kPSSWithSHA256,          kPSSWithSHA384,          kPSSWithSHA512};

Result<void> ServerHandshake::clientCertificate(View whole, View body) {
  CertificateMsg cm;
  if (auto e = ParseCertificate(body, true, cm)) return Fail(fail(kAlertDecodeError, Errorf("tls: malformed %s", e)));
  // The request went out with an empty context, so the answer must carry an empty one too.
  if (!cm.context.empty()) {
    return Fail(fail(kAlertIllegalParameter, Error::New("tls: client certificate with a request context")));
  }
  transcript_.Add(whole);
  // An empty list is a client's regular way to decline. It proves nothing with a signature then,
  // so the next message is its Finished.
  if (cm.certificates.empty()) {
    auto m = config_->ClientAuth;
    if (m == ca::ClientAuthType::RequireAnyClientCert || m == ca::ClientAuthType::RequireAndVerifyClientCert) {
      return Fail(fail(kAlertCertificateRequired, Error::New("tls: client didn't provide a certificate")));
    }
    state_ = State::WaitFinished;
    return {};
  }
  for (auto der : cm.certificates) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    // p has moved to the end of what was parsed, so trailing bytes after the certificate are
    // refused too. X509_free accepts null.
    if (!x || p != der.data() + der.size()) {
      X509_free(x);
      return Fail(fail(kAlertBadCertificate, Error::New("tls: failed to parse client certificate")));
    }
    result_.peerCertificates.push_back(ca::AdoptX509(x));
  }
  state_ = State::WaitClientCertVerify;
  return {};
}

Result<void> ServerHandshake::clientCertificateVerify(View whole, View body) {
  CertificateVerifyMsg cv;
  if (auto e = ParseCertificateVerify(body, cv)) return Fail(fail(kAlertDecodeError, Errorf("tls: malformed %s", e)));
  if (std::find(std::begin(kClientCertSchemes), std::end(kClientCertSchemes), cv.scheme) ==
      std::end(kClientCertSchemes)) {
    return Fail(fail(kAlertIllegalParameter, Error::New("tls: client used an unoffered signature algorithm")));
  }
  EVP_PKEY* pub = X509_get0_pubkey(result_.peerCertificates[0].get());
  std::string why;
  if (!pub || !VerifySignature(pub, cv.scheme, SignedContent13(false, transcript_.Sum()), cv.signature, true, &why)) {
    return Fail(fail(kAlertDecryptError, Errorf("tls: invalid signature by the client certificate: %s", why)));
  }
  // Checked only once the client proved that it holds the key.
  if (config_->VerifyClientCertificate) {
    if (auto r = config_->VerifyClientCertificate(result_.peerCertificates); !r) {
      return Fail(fail(kAlertAccessDenied, r.error()));
    }
  } else if (config_->ClientAuth == ca::ClientAuthType::VerifyClientCertIfGiven ||
             config_->ClientAuth == ca::ClientAuthType::RequireAndVerifyClientCert) {
    return Fail(fail(kAlertInternalError, Error::New("tls: no client certificate check configured")));
  }
  transcript_.Add(whole);
  state_ = State::WaitFinished;
  return {};
}

Result<bool> ServerHandshake::openECH(const ClientHelloInfo& outer, View body, Bytes& inner) {
  const ExtensionView* ext = findExt(outer, kExtEncryptedClientHello);
  if (ech_ && !ext) {
    return Fail(fail(kAlertIllegalParameter, Error::New("tls: the second hello lacks the ECH extension")));
  }
  if (!ext || !config_->GetEncryptedClientHelloKeys) return false;
  Reader r(ext->data), enc, payload;
  uint8_t kind = 0, configID = 0;
  uint16_t kdf = 0, aead = 0;
  if (!r.U8(kind)) return Fail(fail(kAlertDecodeError, Error::New("tls: malformed ECH extension")));
  if (kind != 0) return Fail(fail(kAlertIllegalParameter, Error::New("tls: inner ECH extension in an outer hello")));
  if (!r.U16(kdf) || !r.U16(aead) || !r.U8(configID) || !r.Vec16(enc) || !r.Vec16(payload) || !r.Empty() ||
      payload.Empty()) {
    return Fail(fail(kAlertDecodeError, Error::New("tls: malformed ECH extension")));
  }
  result_.echOffered = true;
  // The additional data is the outer hello with the payload zeroed; the payload ends the extension.
  Bytes aad(body.begin(), body.end());
  size_t payloadAt = size_t(payload.Rest().data() - body.data());
  std::fill(aad.begin() + long(payloadAt), aad.begin() + long(payloadAt + payload.Left()), 0);
  auto expand = [&](const Bytes& plain) -> Result<bool> {
    if (auto e = DecodeClientHelloInner(plain, outer, inner)) {
      return Fail(fail(kAlertIllegalParameter, Errorf("tls: %s", e)));
    }
    return true;
  };
  if (ech_) {
    // After a retry: the same configuration and suite, no new encapsulated key, the next message
    // of the first hello's context.
    if (configID != ech_->configID || kdf != ech_->kdf || aead != ech_->aead || !enc.Empty()) {
      return Fail(fail(kAlertIllegalParameter, Error::New("tls: the second hello changed its ECH parameters")));
    }
    auto plain = ech_->ctx.Open(aad, payload.Rest());
    if (!plain) return Fail(fail(kAlertDecryptError, Error::New("tls: the second hello's ECH payload does not open")));
    return expand(*plain);
  }
  ECHKeyList keys = config_->GetEncryptedClientHelloKeys();
  if (!keys) return false;
  for (const auto& k : *keys) {
    bool skip = false;
    auto cfg = tls::ParseECHConfig(k.Config, skip);
    if (!cfg || skip || cfg->ConfigID != configID) continue;
    bool offered = std::any_of(cfg->SymmetricCipherSuite.begin(), cfg->SymmetricCipherSuite.end(),
                               [&](const auto& c) { return c.KDFID == kdf && c.AEADID == aead; });
    if (!offered) continue;
    Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), cfg->raw.begin(), cfg->raw.end());
    hpke::Suite suite{cfg->KemID, kdf, aead};
    auto ctx = hpke::SetupBaseR(suite, enc.Rest(), k.PrivateKey, info, cfg->PublicKey);
    if (!ctx) continue;
    auto plain = ctx->Open(aad, payload.Rest());
    if (!plain) continue;
    ech_ = std::make_unique<ECHState>(ECHState{std::move(*ctx), configID, kdf, aead});
    return expand(*plain);
  }
  return false;
}

Result<void> ServerHandshake::clientHello(View whole, View body) {
  bool second = state_ == State::WaitSecondHello;
  ClientHelloInfo hello;
  if (auto e = ParseClientHello(body, hello)) return Fail(fail(kAlertDecodeError, Errorf("tls: malformed %s", e)));
  if (config_->Allow0RTT && !config_->QUIC) {
    return Fail(fail(kAlertInternalError, Error::New("tls: early data over TCP is not built yet")));
  }
  if (!config_->SessionTicketsDisabled) {
    if (auto k = ticketKey(*config_); !k) return Fail(fail(kAlertInternalError, k.error()));
  }
  Bytes inner;
  Bytes sentSessionID(hello.sessionID.begin(), hello.sessionID.end());
  // A second hello is opened only when the first one was: a server that rejected ECH goes on
  // with the outer hellos.
  bool opened = false;
  if (!second || ech_) {
    auto o = openECH(hello, body, inner);
    if (!o) return Fail(o.error());
    opened = *o;
  }
  if (opened) {
    ClientHelloInfo in;
    if (auto e = ParseClientHello(View(inner).subspan(4), in)) {
      return Fail(fail(kAlertIllegalParameter, Errorf("tls: malformed encrypted inner hello: %s", e)));
    }
    const ExtensionView* marker = findExt(in, kExtEncryptedClientHello);
    if (!marker || marker->data.size() != 1 || marker->data[0] != 1) {
      return Fail(fail(kAlertIllegalParameter, Error::New("tls: inner hello without its ECH marker")));
    }
    hello = std::move(in);
    whole = inner;
    result_.echAccepted = true;
  }
  if (!second) {
    firstSessionID_ = sentSessionID;
    if (!opened) {
      if (result_.echOffered && config_->GetEncryptedClientHelloKeys) {
        // Rejected: the configurations marked for retry go to the client.
        Writer w;
        auto l = w.Open(2);
        if (auto keys = config_->GetEncryptedClientHelloKeys()) {
          for (const auto& k : *keys) {
            if (k.SendAsRetry) w.Raw(k.Config);
          }
        }
        w.Close(l);
        if (w.Size() > 2) retryConfigs_ = std::move(w.Out());
      }
    }
  } else if (sentSessionID != firstSessionID_) {
    return Fail(fail(kAlertIllegalParameter, Error::New("tls: the second hello changed the session ID")));
  }
  const Bytes& outerSessionID = firstSessionID_;
  result_.serverName = hello.serverName;

  if (!Contains(hello.versions, kVersionTLS13)) {
    return Fail(
        fail(kAlertProtocolVersion, Error::New("tls: client does not offer TLS 1.3 (the only version served)")));
  }
  if (config_->QUIC) {
    if (!outerSessionID.empty()) {
      return Fail(fail(kAlertIllegalParameter, Error::New("tls: a QUIC client hello carries a session ID")));
    }
    const ExtensionView* tp = findExt(hello, kExtQUICTransportParameters);
    if (!tp)
      return Fail(fail(kAlertMissingExtension, Error::New("tls: client did not send QUIC transport parameters")));
    result_.quicTransportParameters.assign(tp->data.begin(), tp->data.end());
  }
  uint16_t suite = 0;
  for (uint16_t s : config_->CipherSuites) {
    if (Contains(hello.cipherSuites, s)) {
      suite = s;
      break;
    }
  }
  if (!suite) return Fail(fail(kAlertHandshakeFailure, Error::New("tls: no cipher suite in common")));
  if (second && suite != retrySuite_) {
    return Fail(fail(kAlertIllegalParameter, Error::New("tls: the second hello changed the cipher suites")));
  }
  const KeyShareEntry* share = nullptr;
  for (uint16_t g : config_->Groups) {
    for (const auto& k : hello.keyShares) {
      if (k.group == g && Contains(hello.groups, g)) share = &k;
    }
    if (share) break;
  }
  if (second && (!share || share->group != retryGroup_ || hello.keyShares.size() != 1)) {
    return Fail(fail(kAlertIllegalParameter, Error::New("tls: the second hello lacks the key share asked for")));
  }
  if (!share) {
    // A group in common without a share: ask for one.
    for (uint16_t g : config_->Groups) {
      if (!Contains(hello.groups, g)) continue;
      return helloRetry(hello, whole, suite, g);
    }
    return Fail(fail(kAlertHandshakeFailure, Error::New("tls: no key exchange group in common")));
  }
  std::string alpn;
  if (!config_->NextProtos.empty() && !hello.alpn.empty()) {
    for (const auto& p : config_->NextProtos) {
      if (std::find(hello.alpn.begin(), hello.alpn.end(), p) != hello.alpn.end()) {
        alpn = p;
        break;
      }
    }
    if (alpn.empty())
      return Fail(fail(kAlertNoApplicationProtocol, Error::New("tls: client offered no served protocol")));
  }
  if (config_->QUIC && alpn.empty()) {
    return Fail(fail(kAlertNoApplicationProtocol, Error::New("tls: QUIC needs an application protocol in common")));
  }
  md_ = SuiteHash(suite);
  if (!second) transcript_.SetHash(md_);
  bool offersEarly = findExt(hello, kExtEarlyData) != nullptr;
  if (second && offersEarly) {
    return Fail(fail(kAlertIllegalParameter, Error::New("tls: early data offered after a HelloRetryRequest")));
  }
  if (!second) result_.earlyDataOffered = offersEarly;
  auto early = resume(hello, whole, suite, alpn);
  if (!early) return Fail(early.error());
  ca::KeyPairPtr cert;
  uint16_t scheme = 0;
  if (psk_.empty()) {
    cert = config_->Certificate;
    if (config_->GetCertificate) {
      auto c = config_->GetCertificate(ClientHelloRequest{hello, whole});
      if (!c) return Fail(fail(kAlertInternalError, c.error()));
      if (*c) cert = *c;
    }
    if (!cert || cert->Certificate.empty() || !cert->PrivateKey) {
      return Fail(fail(kAlertInternalError, Error::New("tls: no certificate to serve")));
    }
    scheme = PickClientScheme(cert->PrivateKey.get(), hello.signatureSchemes, true);
    if (!scheme && config_->SignEd25519Unoffered && EVP_PKEY_get_base_id(cert->PrivateKey.get()) == EVP_PKEY_ED25519) {
      scheme = kEd25519;
    }
    if (!scheme) return Fail(fail(kAlertHandshakeFailure, Error::New("tls: no signature scheme in common")));
  }

  Bytes serverShareBytes, shared;
  if (!serverShare(share->group, share->data, serverShareBytes, shared)) {
    return Fail(fail(kAlertIllegalParameter, Error::New("tls: invalid client key share")));
  }
  result_.version = kVersionTLS13;
  result_.suite = suite;
  result_.group = share->group;
  result_.alpn = alpn;
  result_.didResume = !psk_.empty();
  transcript_.Add(whole);
  size_t hl = size_t(EVP_MD_get_size(md_));
  Bytes zeros(hl, 0);
  Bytes earlySecret = HkdfExtract(md_, {}, psk_.empty() ? zeros : psk_);
  if (*early) {
    // 0-RTT: the client's early data is read with keys from the ticket and the hello.
    Bytes cet = HkdfExpandLabel(md_, earlySecret, "c e traffic", transcript_.Sum(), hl);
    keys(Action::ReadKeys, Level::Early, keys13(cet));
    OPENSSL_cleanse(cet.data(), cet.size());
    result_.earlyDataAccepted = true;
  }

  // ServerHello; with ECH accepted the last 8 bytes of its random confirm it.
  Writer sh;
  std::array<uint8_t, 32> random;
  utils::PooledRandomBytes(random.data(), random.size());
  auto exts = helloHead(sh, random, outerSessionID, suite);
  auto ks = sh.Open(2);
  sh.U16(share->group);
  auto ksd = sh.Open(2);
  sh.Raw(serverShareBytes);
  sh.Close(ksd);
  sh.Close(ks);
  if (!psk_.empty()) {
    sh.U16(kExtPreSharedKey);
    sh.U16(2);
    sh.U16(0);  // the first identity
  }
  sh.Close(exts);
  Bytes shMsg = HandshakeMessage(kServerHello, sh.Out());
  if (result_.echAccepted) {
    // Over the transcript so far (the inner hello, or after a retry its message hash, the retry
    // and the second inner hello) and this ServerHello with the 8 bytes zeroed.
    std::fill(shMsg.begin() + 30, shMsg.begin() + 38, 0);
    Bytes prk = HkdfExtract(md_, Bytes(hl, 0), hello.random);
    Bytes conf = HkdfExpandLabel(md_, prk, "ech accept confirmation", transcript_.SumWith(shMsg), 8);
    std::copy(conf.begin(), conf.end(), shMsg.begin() + 30);
  }
  transcript_.Add(shMsg);
  send(Level::Initial, shMsg);
  // Middlebox compatibility (once: after a retry it followed the HelloRetryRequest).
  if (!outerSessionID.empty() && !second) actions_.push_back({Action::SendChangeCipherSpec, Level::Initial, {}, {}});

  Bytes emptyHash = Hash(md_, {});
  Bytes hs = HkdfExtract(md_, HkdfExpandLabel(md_, earlySecret, "derived", emptyHash, hl), shared);
  OPENSSL_cleanse(earlySecret.data(), earlySecret.size());
  OPENSSL_cleanse(shared.data(), shared.size());
  Bytes th = transcript_.Sum();
  clientHS_ = HkdfExpandLabel(md_, hs, "c hs traffic", th, hl);
  Bytes serverHS = HkdfExpandLabel(md_, hs, "s hs traffic", th, hl);
  masterSecret_ = HkdfExtract(md_, HkdfExpandLabel(md_, hs, "derived", emptyHash, hl), zeros);
  OPENSSL_cleanse(hs.data(), hs.size());
  keys(Action::WriteKeys, Level::Handshake, keys13(serverHS));

  Bytes flight;
  auto add = [&](uint8_t type, const Bytes& b) {
    Bytes m = HandshakeMessage(type, b);
    transcript_.Add(m);
    flight.insert(flight.end(), m.begin(), m.end());
  };
  Writer ee;
  auto eel = ee.Open(2);
  if (!alpn.empty()) {
    ee.U16(kExtALPN);
    auto a = ee.Open(2);
    auto l = ee.Open(2);
    auto p = ee.Open(1);
    ee.Raw(alpn);
    ee.Close(p);
    ee.Close(l);
    ee.Close(a);
  }
  if (config_->QUIC) {
    ee.U16(kExtQUICTransportParameters);
    auto t = ee.Open(2);
    ee.Raw(config_->QUICTransportParameters);
    ee.Close(t);
  }
  if (result_.earlyDataAccepted) {
    ee.U16(kExtEarlyData);
    ee.U16(0);
  }
  if (!retryConfigs_.empty()) {
    ee.U16(kExtEncryptedClientHello);
    auto r = ee.Open(2);
    ee.Raw(retryConfigs_);
    ee.Close(r);
  }
  ee.Close(eel);
  add(kEncryptedExtensions, ee.Out());
  if (cert && clientAuth()) {
    Writer cr;
    cr.U8(0);  // no request context
    auto el = cr.Open(2);
    cr.U16(kExtSignatureAlgorithms);
    auto x = cr.Open(2);
    auto l = cr.Open(2);
    for (uint16_t sc : kClientCertSchemes) cr.U16(sc);
    cr.Close(l);
    cr.Close(x);
    cr.Close(el);
    add(kCertificateRequest, cr.Out());
  }
  if (cert) {
    Writer cm;
    cm.U8(0);  // no request context
    auto list = cm.Open(3);
    for (const auto& x : cert->Certificate) {
      auto e = cm.Open(3);
      cm.Raw(ca::CertificateDER(x.get()));
      cm.Close(e);
      cm.U16(0);
    }
    cm.Close(list);
    add(kCertificate, cm.Out());
    Bytes sig;
    if (!SignData(cert->PrivateKey.get(), scheme, signedContent13(transcript_.Sum()), sig)) {
      return Fail(fail(kAlertInternalError, Error::New("tls: cannot sign with the server certificate's key")));
    }
    Writer cv;
    cv.U16(scheme);
    auto s = cv.Open(2);
    cv.Raw(sig);
    cv.Close(s);
    add(kCertificateVerify, cv.Out());
  }
  Bytes fk = HkdfExpandLabel(md_, serverHS, "finished", {}, hl);
  add(kFinished, Hmac(md_, fk, transcript_.Sum()));
  OPENSSL_cleanse(serverHS.data(), serverHS.size());
  send(Level::Handshake, std::move(flight));
  th = transcript_.Sum();
  clientAP_ = HkdfExpandLabel(md_, masterSecret_, "c ap traffic", th, hl);
  serverAP_ = HkdfExpandLabel(md_, masterSecret_, "s ap traffic", th, hl);
  exporterSecret_ = HkdfExpandLabel(md_, masterSecret_, "exp master", th, hl);
  keys(Action::WriteKeys, Level::Application, keys13(serverAP_));
  ticketsWanted_ = !config_->SessionTicketsDisabled && !clientAuth() && offersDHE(hello);
  if (!config_->QUIC && ticketsWanted_) {
    // Over a stream the ticket follows the first flight, its secret from the client's Finished as
    // it must be (no client certificate is asked for): a server that waited for that Finished
    // would block on an unbuffered transport while the client writes its first data.
    Bytes cfk = HkdfExpandLabel(md_, clientHS_, "finished", {}, hl);
    Bytes fin = HandshakeMessage(kFinished, Hmac(md_, cfk, th));
    resumptionSecret_ = HkdfExpandLabel(md_, masterSecret_, "res master", transcript_.SumWith(fin), hl);
    OPENSSL_cleanse(cfk.data(), cfk.size());
    sendTicket();
  }
  keys(Action::ReadKeys, Level::Handshake, keys13(clientHS_));
  state_ = clientAuth() ? State::WaitClientCert : State::WaitFinished;
  return {};
}

Result<void> ServerHandshake::helloRetry(const ClientHelloInfo& hello, View whole, uint16_t suite, uint16_t group) {
  // Remembered so that the second hello can be held to the same suite and to the group asked for.
  retrySuite_ = suite;
  retryGroup_ = group;
  result_.didHelloRetry = true;
  md_ = SuiteHash(suite);
  transcript_.SetHash(md_);
  transcript_.Add(whole);
  // TLS 1.3 replaces the first hello by a message holding its hash when a retry follows, so later
  // sums start from that.
  transcript_.ResetToMessageHash();
  Writer sh;
  auto exts = helloHead(sh, kHelloRetryRandom, firstSessionID_, suite);
  // A retry's key share body is the 2-byte group alone.
  sh.U16(2);
  sh.U16(group);
  size_t confirmationAt = 0;
  if (result_.echAccepted) {
    // Tells the client that its inner hello was taken: 8 bytes over the inner hello's message
    // hash and this retry with those bytes zeroed.
    sh.U16(kExtEncryptedClientHello);
    sh.U16(8);
    // The position within the finished message: the bytes written so far plus the 4-byte header
    // that HandshakeMessage puts in front.
    confirmationAt = 4 + sh.Size();
    sh.Out().resize(sh.Size() + 8, 0);
  }
  sh.Close(exts);
  Bytes m = HandshakeMessage(kServerHello, sh.Out());
  if (result_.echAccepted) {
    size_t hl = size_t(EVP_MD_get_size(md_));
    Bytes prk = HkdfExtract(md_, Bytes(hl, 0), hello.random);
    Bytes conf = HkdfExpandLabel(md_, prk, "hrr ech accept confirmation", transcript_.SumWith(m), 8);
    std::copy(conf.begin(), conf.end(), m.begin() + long(confirmationAt));
  }
  // The retry is hashed with its confirmation filled in, exactly as it is sent.
  transcript_.Add(m);
  send(Level::Initial, std::move(m));
  if (!hello.sessionID.empty() && !config_->QUIC) {
    actions_.push_back({Action::SendChangeCipherSpec, Level::Initial, {}, {}});
  }
  state_ = State::WaitSecondHello;
  return {};
}

Result<bool> ServerHandshake::resume(const ClientHelloInfo& hello, View whole, uint16_t suite,
                                     const std::string& alpn) {
  const ExtensionView* ext = findExt(hello, kExtPreSharedKey);
  if (!ext) return false;
  if (&hello.extensions.back() != ext) {
    return Fail(fail(kAlertIllegalParameter, Error::New("tls: the pre-shared key extension is not last")));
  }
  PSKOffer offer;
  if (!parsePSK(ext->data, offer))
    return Fail(fail(kAlertDecodeError, Error::New("tls: malformed pre-shared key extension")));
  // Only psk_dhe_ke is served: the handshake always has a fresh key exchange.
  if (!offersDHE(hello) || config_->SessionTicketsDisabled || clientAuth()) return false;
  auto key = ticketKey(*config_);
  if (!key) return Fail(fail(kAlertInternalError, key.error()));
  Ticket t;
  if (!openTicket(*key, offer.identity, t)) return false;  // not ours: a full handshake
  uint64_t now = nowMs();
  if (t.suite == 0 || SuiteHash(t.suite) != md_ || now < t.createdMs ||
      now - t.createdMs >= uint64_t(t.lifetime) * 1000 || t.serverName != hello.serverName ||
      t.psk.size() != size_t(EVP_MD_get_size(md_))) {
    return false;
  }
  // The binder proves the client holds the ticket's key; it covers the hello up to the binders.
  size_t hl = size_t(EVP_MD_get_size(md_));
  if (offer.binder.size() != hl || offer.bindersLen > whole.size()) {
    return Fail(fail(kAlertIllegalParameter, Error::New("tls: invalid pre-shared key binder")));
  }
  View truncated = whole.first(whole.size() - offer.bindersLen);
  Bytes th = transcript_.SumWith(truncated);
  Bytes early = HkdfExtract(md_, {}, t.psk);
  Bytes binderKey = HkdfExpandLabel(md_, early, "res binder", Hash(md_, {}), hl);
  Bytes finishedKey = HkdfExpandLabel(md_, binderKey, "finished", {}, hl);
  Bytes want = Hmac(md_, finishedKey, th);
  for (Bytes* b : {&early, &binderKey, &finishedKey}) OPENSSL_cleanse(b->data(), b->size());
  if (CRYPTO_memcmp(want.data(), offer.binder.data(), hl) != 0) {
    return Fail(fail(kAlertDecryptError, Error::New("tls: invalid pre-shared key binder")));
  }
  psk_ = t.psk;
  // Early data: offered in the first hello, allowed by the ticket, for the same suite, protocol
  // and QUIC context, within the ticket's age, once per ticket.
  if (!result_.earlyDataOffered) return false;
  if (!config_->Allow0RTT || !config_->QUIC || state_ == State::WaitSecondHello || t.maxEarlyData == 0 ||
      t.suite != suite || t.alpn != alpn || t.context != config_->QUICTicketContext) {
    return false;
  }
  int64_t clientAge = int64_t(uint32_t(offer.obfuscatedAge - t.ageAdd));
  int64_t serverAge = int64_t(now - t.createdMs);
  if (std::abs(clientAge - serverAge) > kMaxTicketAgeSkewMs) return false;
  auto guard = config_->ReplayGuard ? config_->ReplayGuard : DefaultReplayGuard();
  auto expires =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(t.createdMs)) + std::chrono::seconds(t.lifetime);
  return guard->Admit(t.id, expires);
}

void ServerHandshake::sendTicket() {
  auto key = ticketKey(*config_);
  if (!key) return;  // refused at the hello already
  size_t hl = size_t(EVP_MD_get_size(md_));
  Ticket t;
  t.suite = result_.suite;
  t.createdMs = nowMs();
  t.lifetime = uint32_t(std::clamp<int64_t>(config_->TicketLifetime.count(), 1, 7 * 24 * 3600));
  utils::PooledRandomBytes(reinterpret_cast<uint8_t*>(&t.ageAdd), sizeof t.ageAdd);
  t.maxEarlyData = config_->Allow0RTT && config_->QUIC ? 0xffffffff : 0;
  static constexpr uint8_t nonce[1] = {0};
  t.psk = HkdfExpandLabel(md_, resumptionSecret_, "resumption", nonce, hl);
  t.alpn = result_.alpn;
  t.serverName = result_.serverName;
  t.context = config_->QUICTicketContext;
  Bytes sealed = sealTicket(*key, t);
  OPENSSL_cleanse(resumptionSecret_.data(), resumptionSecret_.size());
  if (sealed.empty()) return;
  Writer w;
  w.U32(t.lifetime);
  w.U32(t.ageAdd);
  w.U8(1);
  w.U8(nonce[0]);
  auto l = w.Open(2);
  w.Raw(sealed);
  w.Close(l);
  auto e = w.Open(2);
  if (t.maxEarlyData) {
    w.U16(kExtEarlyData);
    w.U16(4);
    w.U32(t.maxEarlyData);
  }
  w.Close(e);
  send(Level::Application, HandshakeMessage(kNewSessionTicket, w.Out()));
}

}  // namespace vantorel::tls
