#include "component/tls/server.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "component/ca/x509.h"
#include "component/ech/echparser.h"
#include "component/tls/hpke.h"
#include "component/tls/mlkem.h"

namespace vantorel::tls {

namespace {

// The server's share and the shared secret for the client's share of group.
bool serverShare(uint16_t group, View client, Bytes& share, Bytes& secret) {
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
  auto k = KeyShareKey::Generate(group);
  if (!k || !k->Usable() || !k->Shared(client, secret)) return false;
  share = k->Public();
  return true;
}

Bytes signedContent13(const Bytes& hash) { return SignedContent13(true, hash); }

const ExtensionView* findExt(const ClientHelloInfo& h, uint16_t type) {
  for (const auto& e : h.extensions) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

// The end of a ClientHello body at the start of b (what follows is the inner hello's padding).
bool helloLength(View b, size_t& n) {
  Reader r(b), v;
  View skip;
  if (!r.Take(34, skip) || !r.Vec8(v) || !r.Vec16(v) || !r.Vec8(v) || !r.Vec16(v)) return false;
  n = b.size() - r.Left();
  return true;
}

}  // namespace

bool EarlyDataReplayGuard::Admit(const Bytes& id, std::chrono::system_clock::time_point expires) {
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  if (now >= nextSweep_ || seen_.size() >= max_) {
    std::erase_if(seen_, [&](const auto& e) { return e.second <= now; });
    nextSweep_ = now + std::chrono::minutes(1);
  }
  // A full record refuses early data rather than forget a ticket that may still be replayed.
  if (seen_.size() >= max_) return false;
  return seen_.emplace(std::string(id.begin(), id.end()), expires).second;
}

size_t EarlyDataReplayGuard::Size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

const EarlyDataReplayGuardPtr& DefaultReplayGuard() {
  static const auto* g = new EarlyDataReplayGuardPtr(std::make_shared<EarlyDataReplayGuard>());
  return *g;
}

ServerHandshake::ServerHandshake(ServerConfigPtr config) : config_(std::move(config)) {}
ServerHandshake::~ServerHandshake() {
  OPENSSL_cleanse(masterSecret_.data(), masterSecret_.size());
}

Error ServerHandshake::fail(uint8_t alert, Error e) {
  alert_ = alert;
  state_ = State::Done;
  return e;
}

TrafficKeys ServerHandshake::keys13(const Bytes& secret) const { return Keys13(md_, result_.suite, secret); }

Result<Bytes> ServerHandshake::ExportKeyingMaterial(std::string_view label, View context, size_t length) const {
  if (!completed_) return Fail(Error::New("tls: keying material is exported after the handshake only"));
  if (length > 255 * size_t(EVP_MD_get_size(md_))) return Fail(Error::New("tls: exporter length too large"));
  return ExportKeyingMaterial13(md_, exporterSecret_, label, context, length);
}

TrafficKeys ServerHandshake::NextTrafficKeys(bool write) {
  return NextKeys13(md_, result_.suite, write ? serverAP_ : clientAP_);
}

Result<void> ServerHandshake::HandleChangeCipherSpec() {
  // Middlebox compatibility: one may arrive before the client's Finished.
  if (state_ == State::WaitFinished) return {};
  return Fail(fail(kAlertUnexpectedMessage, Error::New("tls: unexpected change cipher spec")));
}

Result<void> ServerHandshake::Handle(uint8_t type, View whole, View body) {
  if (state_ == State::WaitClientHello && type == kClientHello) return clientHello(whole, body);
  if (state_ == State::WaitFinished && type == kFinished) {
    size_t hl = size_t(EVP_MD_get_size(md_));
    Bytes fk = HkdfExpandLabel(md_, clientHS_, "finished", {}, hl);
    Bytes want = Hmac(md_, fk, transcript_.Sum());
    if (body.size() != want.size() || CRYPTO_memcmp(body.data(), want.data(), want.size()) != 0) {
      return Fail(fail(kAlertDecryptError, Error::New("tls: invalid client finished hash")));
    }
    transcript_.Add(whole);
    transcript_.Release();
    keys(Action::ReadKeys, Level::Application, keys13(clientAP_));
    state_ = State::Done;
    return {};
  }
  return Fail(fail(kAlertUnexpectedMessage, Errorf("tls: unexpected handshake message of type %d", int(type))));
}

Result<bool> ServerHandshake::openECH(const ClientHelloInfo& outer, View body, Bytes& inner) {
  const ExtensionView* ext = findExt(outer, kExtEncryptedClientHello);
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
  ECHKeyList keys = config_->GetEncryptedClientHelloKeys();
  if (!keys) return false;
  // The additional data is the outer hello with the payload zeroed; the payload ends the extension.
  Bytes aad(body.begin(), body.end());
  size_t payloadAt = size_t(payload.Rest().data() - body.data());
  std::fill(aad.begin() + long(payloadAt), aad.begin() + long(payloadAt + payload.Left()), 0);
  for (const auto& k : *keys) {
    bool skip = false;
    auto cfg = ech::ParseECHConfig(k.Config, skip);
    if (!cfg || skip || cfg->ConfigID != configID) continue;
    bool offered = std::any_of(cfg->SymmetricCipherSuite.begin(), cfg->SymmetricCipherSuite.end(),
                               [&](const auto& c) { return c.KDFID == kdf && c.AEADID == aead; });
    if (!offered) continue;
    Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), cfg->raw.begin(), cfg->raw.end());
    hpke::Suite suite{cfg->KemID, kdf, aead};
    auto ctx = k.Key ? hpke::SetupBaseR(suite, enc.Rest(), k.Key.get(), cfg->PublicKey, info)
                     : hpke::SetupBaseR(suite, enc.Rest(), k.PrivateKey, info, cfg->PublicKey);
    if (!ctx) continue;
    auto plain = ctx->Open(aad, payload.Rest());
    if (!plain) continue;
    // EncodedClientHelloInner: the hello without its session ID, then zero padding.
    size_t n = 0;
    if (!helloLength(*plain, n) || !std::all_of(plain->begin() + long(n), plain->end(), [](uint8_t b) { return b == 0; })) {
      return Fail(fail(kAlertIllegalParameter, Error::New("tls: malformed encrypted inner hello")));
    }
    if ((*plain)[34] != 0) return Fail(fail(kAlertIllegalParameter, Error::New("tls: inner hello carries a session ID")));
    Bytes b(plain->begin(), plain->begin() + 34);
    b.push_back(uint8_t(outer.sessionID.size()));
    b.insert(b.end(), outer.sessionID.begin(), outer.sessionID.end());
    b.insert(b.end(), plain->begin() + 35, plain->begin() + long(n));
    inner = HandshakeMessage(kClientHello, b);
    return true;
  }
  return false;
}

Result<void> ServerHandshake::clientHello(View whole, View body) {
  ClientHelloInfo hello;
  if (auto e = ParseClientHello(body, hello)) return Fail(fail(kAlertDecodeError, Errorf("tls: malformed %s", e)));
  Bytes inner;
  auto opened = openECH(hello, body, inner);
  if (!opened) return Fail(opened.error());
  Bytes outerSessionID(hello.sessionID.begin(), hello.sessionID.end());
  if (*opened) {
    ClientHelloInfo in;
    if (auto e = ParseClientHello(View(inner).subspan(4), in)) {
      return Fail(fail(kAlertIllegalParameter, Errorf("tls: malformed encrypted inner hello: %s", e)));
    }
    const ExtensionView* marker = findExt(in, kExtEncryptedClientHello);
    if (!marker || marker->data.size() != 1 || marker->data[0] != 1) {
      return Fail(fail(kAlertIllegalParameter, Error::New("tls: inner hello without its ECH marker")));
    }
    if (findExt(in, 0xfd00)) {
      return Fail(fail(kAlertIllegalParameter, Error::New("tls: compressed outer extensions are not built yet")));
    }
    hello = std::move(in);
    whole = inner;
    result_.echAccepted = true;
  } else if (result_.echOffered && config_->GetEncryptedClientHelloKeys) {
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
  result_.serverName = hello.serverName;

  if (!Contains(hello.versions, kVersionTLS13)) {
    return Fail(fail(kAlertProtocolVersion, Error::New("tls: client does not offer TLS 1.3 (the only version served)")));
  }
  uint16_t suite = 0;
  for (uint16_t s : config_->CipherSuites) {
    if (Contains(hello.cipherSuites, s)) {
      suite = s;
      break;
    }
  }
  if (!suite) return Fail(fail(kAlertHandshakeFailure, Error::New("tls: no cipher suite in common")));
  const KeyShareEntry* share = nullptr;
  for (uint16_t g : config_->Groups) {
    for (const auto& k : hello.keyShares) {
      if (k.group == g && Contains(hello.groups, g)) share = &k;
    }
    if (share) break;
  }
  if (!share) {
    return Fail(fail(kAlertHandshakeFailure,
                     Error::New("tls: no key share in common (HelloRetryRequest is not built yet)")));
  }
  std::string alpn;
  if (!config_->NextProtos.empty() && !hello.alpn.empty()) {
    for (const auto& p : config_->NextProtos) {
      if (std::find(hello.alpn.begin(), hello.alpn.end(), p) != hello.alpn.end()) {
        alpn = p;
        break;
      }
    }
    if (alpn.empty()) return Fail(fail(kAlertNoApplicationProtocol, Error::New("tls: client offered no served protocol")));
  }
  ca::KeyPairPtr cert = config_->Certificate;
  if (config_->GetCertificate) {
    auto c = config_->GetCertificate(ClientHelloRequest{hello, whole});
    if (!c) return Fail(fail(kAlertInternalError, c.error()));
    if (*c) cert = *c;
  }
  if (!cert || cert->Certificate.empty() || !cert->PrivateKey) {
    return Fail(fail(kAlertInternalError, Error::New("tls: no certificate to serve")));
  }
  uint16_t scheme = PickClientScheme(cert->PrivateKey.get(), hello.signatureSchemes, true);
  if (!scheme && config_->SignEd25519Unoffered && EVP_PKEY_get_base_id(cert->PrivateKey.get()) == EVP_PKEY_ED25519) {
    scheme = kEd25519;
  }
  if (!scheme) return Fail(fail(kAlertHandshakeFailure, Error::New("tls: no signature scheme in common")));

  Bytes serverShareBytes, shared;
  if (!serverShare(share->group, share->data, serverShareBytes, shared)) {
    return Fail(fail(kAlertIllegalParameter, Error::New("tls: invalid client key share")));
  }
  result_.version = kVersionTLS13;
  result_.suite = suite;
  result_.group = share->group;
  result_.alpn = alpn;
  md_ = SuiteHash(suite);
  transcript_.SetHash(md_);
  transcript_.Add(whole);

  // ServerHello; with ECH accepted the last 8 bytes of its random confirm it.
  Writer sh;
  sh.U16(kVersionTLS12);
  std::array<uint8_t, 32> random;
  RandomBytes(random.data(), random.size());
  sh.Raw(random);
  auto sid = sh.Open(1);
  sh.Raw(outerSessionID);
  sh.Close(sid);
  sh.U16(suite);
  sh.U8(0);
  auto exts = sh.Open(2);
  sh.U16(kExtSupportedVersions);
  sh.U16(2);
  sh.U16(kVersionTLS13);
  sh.U16(kExtKeyShare);
  auto ks = sh.Open(2);
  sh.U16(share->group);
  auto ksd = sh.Open(2);
  sh.Raw(serverShareBytes);
  sh.Close(ksd);
  sh.Close(ks);
  sh.Close(exts);
  Bytes shMsg = HandshakeMessage(kServerHello, sh.Out());
  size_t hl = size_t(EVP_MD_get_size(md_));
  if (result_.echAccepted) {
    std::fill(shMsg.begin() + 30, shMsg.begin() + 38, 0);
    Transcript t;
    t.SetHash(md_);
    t.Add(whole);
    t.Add(shMsg);
    Bytes prk = HkdfExtract(md_, Bytes(hl, 0), hello.random);
    Bytes conf = HkdfExpandLabel(md_, prk, "ech accept confirmation", t.Sum(), 8);
    std::copy(conf.begin(), conf.end(), shMsg.begin() + 30);
  }
  transcript_.Add(shMsg);
  send(Level::Initial, shMsg);
  if (!outerSessionID.empty()) actions_.push_back({Action::SendChangeCipherSpec, Level::Initial, {}, {}});

  Bytes zeros(hl, 0);
  Bytes early = HkdfExtract(md_, {}, zeros);
  Bytes emptyHash = Hash(md_, {});
  Bytes hs = HkdfExtract(md_, HkdfExpandLabel(md_, early, "derived", emptyHash, hl), shared);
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
  if (!retryConfigs_.empty()) {
    ee.U16(kExtEncryptedClientHello);
    auto r = ee.Open(2);
    ee.Raw(retryConfigs_);
    ee.Close(r);
  }
  ee.Close(eel);
  add(kEncryptedExtensions, ee.Out());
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
  Bytes fk = HkdfExpandLabel(md_, serverHS, "finished", {}, hl);
  add(kFinished, Hmac(md_, fk, transcript_.Sum()));
  send(Level::Handshake, std::move(flight));
  th = transcript_.Sum();
  clientAP_ = HkdfExpandLabel(md_, masterSecret_, "c ap traffic", th, hl);
  serverAP_ = HkdfExpandLabel(md_, masterSecret_, "s ap traffic", th, hl);
  keys(Action::WriteKeys, Level::Application, keys13(serverAP_));
  keys(Action::ReadKeys, Level::Handshake, keys13(clientHS_));
  state_ = State::WaitFinished;
  return {};
}

}  // namespace vantorel::tls
