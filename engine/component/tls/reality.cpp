#include "component/tls/reality.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <cstring>
#include <random>

#include "common/asio.h"
#include "common/log/log.h"
#include "component/ca/config.h"
#include "component/ca/fingerprint.h"
#include "component/tls/constants.h"
#include "component/tls/mlkem.h"
#include "ntp/clock.h"

namespace vantorel::tls {

namespace {

// 4 + 2 + 32 + 1 = 39, so the length byte itself sits at index 38, where OpenRealityToken checks
// it.
constexpr size_t kSessionIDAt = 39;  // in the encoded hello: 4-byte header, version, random, length

// The authentication key of one hello: HKDF-SHA256 over the X25519 secret, salted with the first
// 20 bytes of the random.
Bytes authKeyOf(Span shared, const std::array<uint8_t, 32>& random) {
  // Bytes 0 to 19 of the random are the salt here and bytes 20 to 31 are the nonce in gcm, so the
  // two uses don't overlap.
  Bytes prk = HkdfExtract(EVP_sha256(), Span(random.data(), 20), shared);
  Bytes k = HkdfExpand(EVP_sha256(), prk, AsSpan("REALITY"), 32);
  OPENSSL_cleanse(prk.data(), prk.size());
  return k;
}

// On success out holds the ciphertext plus tag when sealing (16 bytes in give 32 out) and the bare
// plaintext when opening. After false its content must not be used.
bool gcm(bool seal, const Bytes& key, const uint8_t nonce[12], Span aad, Span in, Bytes& out) {
  Aead a;
  // TLS_AES_256_GCM_SHA384's record cipher is AES-256-GCM with a 12-byte nonce: the same AEAD.
  if (!a.Init(kTLS_AES_256_GCM_SHA384, key, Span(nonce, 12), seal)) return false;
  out.assign(in.begin(), in.end());
  if (seal) {
    out.resize(in.size() + Aead::kTagLen);
    return a.Seal(nonce, aad, out.data(), in.size());
  }
  if (!a.Open(nonce, aad, out.data(), out.size())) return false;
  out.resize(in.size() - Aead::kTagLen);
  return true;
}

// Serves X25519 and Ed25519 keys alike, as both have 32-byte raw public keys. A null key or
// another key type gives an empty result.
Bytes rawPublic(EVP_PKEY* k) {
  Bytes b(32);
  size_t n = 32;
  if (!k || EVP_PKEY_get_raw_public_key(k, b.data(), &n) != 1 || n != 32) return {};
  return b;
}

// sig points into the certificate and stays owned by it, so the bytes are copied out.
Bytes certificateSignature(X509* x) {
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x);
  if (!sig) return {};
  return Bytes(ASN1_STRING_get0_data(sig), ASN1_STRING_get0_data(sig) + ASN1_STRING_length(sig));
}

// Lives in both the config's callback and GetRealityConn, which reads verified after the
// handshake. The connection is held weakly because a strong reference from the callback back to it
// could keep both alive for ever.
struct Verifier {
  std::string serverName;
  Bytes authKey;
  // Stays false when a genuine site passes the chain check; this is how GetRealityConn tells that
  // case from the expected server.
  bool verified = false;
  std::weak_ptr<Conn> conn;

  Result<void> VerifyConnection(const ca::ConnectionState& st) {
    if (auto c = conn.lock()) {
      log::Debugln("REALITY localAddr: %v is using X25519MLKEM768 for TLS' communication: %v", c->LocalAddr().String(),
                   c->Handshake().Result_().group == kX25519MLKEM768);
    }
    if (st.PeerCertificates.empty()) return Fail(Error::New("tls: server sent no certificates"));
    X509* leaf = st.PeerCertificates[0].get();
    EVP_PKEY* pub = X509_get0_pubkey(leaf);
    if (pub && EVP_PKEY_get_base_id(pub) == EVP_PKEY_ED25519) {
      // HMAC-SHA512 gives 64 bytes, the length of an Ed25519 signature, so the two can be compared
      // directly. The size test must come first because CRYPTO_memcmp reads the full length of
      // both buffers.
      Bytes mac = Hmac(EVP_sha512(), authKey, rawPublic(pub));
      Bytes sig = certificateSignature(leaf);
      if (sig.size() == mac.size() && CRYPTO_memcmp(sig.data(), mac.data(), mac.size()) == 0) {
        // Name, dates and issuer are not looked at on this path: the matching HMAC stands in for
        // the chain.
        verified = true;
        return {};
      }
    }
    // Not our server: the real site's certificate must hold up as any browser would check it.
    std::vector<ca::X509Ptr> intermediates(st.PeerCertificates.begin() + 1, st.PeerCertificates.end());
    // Success here lets the handshake finish with verified still false, which leads to the
    // fallback. An error ends the handshake, and no request is sent.
    return ca::VerifyChain(ca::GetCertPool()->Store(), leaf, intermediates, serverName, ntp::Now());
  }
};

std::mt19937& rng() {
  // One generator per thread needs no lock. It feeds the padding length and the time on the page,
  // not keys.
  thread_local std::mt19937 r{std::random_device{}()};
  return r;
}
int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng()); }

// HPACK: a literal header field without indexing and with a new name, no Huffman coding.
void hpackInt(Bytes& b, size_t v) {
  // Lengths have a 7-bit prefix whose top bit, zero here, would announce Huffman coding. Values
  // below 127 fit in one byte. For 300 the bytes are 127, then 173 (the rest 173 as 45 + 128),
  // then 1, since 127 + 45 + 128 = 300.
  size_t max = (size_t(1) << 7) - 1;
  if (v < max) {
    b.push_back(uint8_t(v));
    return;
  }
  b.push_back(uint8_t(max));
  v -= max;
  while (v >= 128) {
    b.push_back(uint8_t(v % 128 + 128));
    v /= 128;
  }
  b.push_back(uint8_t(v));
}
void hpackField(Bytes& b, std::string_view name, std::string_view value) {
  b.push_back(0);
  hpackInt(b, name.size());
  b.insert(b.end(), name.begin(), name.end());
  hpackInt(b, value.size());
  b.insert(b.end(), value.begin(), value.end());
}

void frame(Bytes& out, uint8_t type, uint8_t flags, uint32_t stream, Span payload) {
  size_t n = payload.size();
  uint8_t h[9] = {uint8_t(n >> 16),      uint8_t(n >> 8),       uint8_t(n),           type,           flags,
                  uint8_t(stream >> 24), uint8_t(stream >> 16), uint8_t(stream >> 8), uint8_t(stream)};
  out.insert(out.end(), h, h + 9);
  out.insert(out.end(), payload.begin(), payload.end());
}

// b is taken by reference and must outlive the await; the callers pass locals of their own
// coroutine.
Task<Result<void>> writeAll(Conn& c, const Bytes& b) {
  auto w = co_await c.Write(std::as_bytes(std::span(b)));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

// What a browser does on a page it opened: one HTTP/2 GET of the root (prior knowledge over the
// finished TLS connection), a few seconds on the page, then away. The connection is closed in
// every case.
Task<void> fallback(ConnPtr conn, std::string serverName, std::string clientName) {
  std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  Bytes out(preface.begin(), preface.end());
  const uint8_t settings[] = {0, 1, 0, 0,    0x10, 0,   // header table size 65536
                              0, 2, 0, 0,    0,    0,   // no push
                              0, 4, 0, 0x60, 0,    0,   // initial window 6291456
                              0, 6, 0, 4,    0,    0};  // max header list 262144
  frame(out, 4, 0, 0, settings);
  const uint8_t window[] = {0, 0xee, 0xff, 0x01};  // connection window +15663105
  frame(out, 8, 0, 0, window);
  Bytes block;
  hpackField(block, ":method", "GET");
  hpackField(block, ":authority", serverName);
  hpackField(block, ":scheme", "https");
  hpackField(block, ":path", "/");
  hpackField(block, "user-agent", clientName);
  hpackField(block, "cookie", "padding=" + std::string(size_t(30 + uniform(0, 31)), '0'));
  frame(out, 1, 0x05, 1, block);  // END_STREAM | END_HEADERS
  if (auto r = co_await writeAll(*conn, out); !r) {
    (void)conn->Close();
    co_return;
  }
  // Stay: answer the server's SETTINGS and PINGs, read nothing of the page itself.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5 + uniform(0, 9));
  (void)conn->SetReadDeadline(deadline);
  Bytes in;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n) break;
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    in.insert(in.end(), p, p + *n);
    while (in.size() >= 9) {
      size_t len = size_t(in[0]) << 16 | size_t(in[1]) << 8 | in[2];
      if (in.size() < 9 + len) break;
      uint8_t type = in[3], flags = in[4];
      Bytes reply;
      if (type == 4 && !(flags & 1)) frame(reply, 4, 1, 0, {});
      if (type == 6 && !(flags & 1) && len == 8) frame(reply, 6, 1, 0, Span(in.data() + 9, 8));
      in.erase(in.begin(), in.begin() + long(9 + len));
      if (!reply.empty() && !co_await writeAll(*conn, reply)) break;
    }
    if (in.size() > 1 << 20) break;
  }
  if (std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer t(conn->Executor());
    t.expires_at(deadline);
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  (void)conn->Close();
}

}  // namespace

Task<Result<ConnPtr>> GetRealityConn(const Context& ctx, net::ConnPtr conn, const Fingerprint& fp,
                                     std::string serverName, RealityConfigPtr config) {
  if (!config || !config->PublicKey) co_return Fail(Error::New("REALITY: no server public key"));
  Bytes serverKey = rawPublic(config->PublicKey.get());
  ConnPtr uconn;
  std::shared_ptr<Verifier> verifier;
  for (int attempt = 1;; ++attempt) {
    verifier = std::make_shared<Verifier>();
    verifier->serverName = serverName;
    auto cfg = std::make_shared<Config>();
    cfg->Base.ServerName = serverName;
    cfg->Base.InsecureSkipVerify = true;  // the verifier checks instead
    cfg->Base.Time = [] { return ntp::Now(); };
    cfg->Base.VerifyConnection = [v = verifier](const ca::ConnectionState& st) { return v->VerifyConnection(st); };
    cfg->AcceptEd25519Signature = true;
    // The session ID is rewritten after the hello is built, which a ticket's binder would cover.
    cfg->SessionTicketsDisabled = true;
    uconn = UClient(conn, cfg, fp);
    verifier->conn = uconn;
    if (auto r = uconn->BuildHandshakeState(); !r) co_return Fail(r.error());
    if (!config->SupportX25519MLKEM768) {
      if (auto r = BuildRemovedX25519MLKEM768HandshakeState(*uconn); !r) co_return Fail(r.error());
    }
    HelloState& hello = uconn->Handshake().Hello();
    if (hello.sessionID.size() != 32 || hello.raw.size() < kSessionIDAt + 32) {
      co_return Fail(Error::New("REALITY needs a hello with a 32-byte session ID"));
    }
    std::fill(hello.raw.begin() + kSessionIDAt, hello.raw.begin() + kSessionIDAt + 32, 0);
    Bytes& sid = hello.sessionID;
    uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count());
    for (int i = 0; i < 8; ++i) sid[size_t(i)] = uint8_t(now >> (56 - 8 * i));
    std::copy(config->ShortID.begin(), config->ShortID.end(), sid.begin() + 8);
    sid[0] = 1;
    sid[1] = 8;
    sid[2] = 2;
    Span priv;
    if (auto* k = hello.ShareFor(kX25519)) {
      priv = k->X25519Key();
    } else if (auto* h = hello.ShareFor(kX25519MLKEM768)) {
      priv = h->X25519Key();
    }
    if (hello.keyShares.empty() || priv.empty()) {
      if (attempt < 4) continue;
      co_return Fail(Error::New(hello.keyShares.empty() ? "nil keyShareKeys" : "nil ecdheKey"));
    }
    Bytes shared;
    if (!ECDH(priv, kX25519, serverKey, shared))
      co_return Fail(Error::New("REALITY: X25519 with the server key failed"));
    if (shared.empty()) co_return Fail(Error::New("nil auth_key"));
    verifier->authKey = authKeyOf(shared, hello.random);
    OPENSSL_cleanse(shared.data(), shared.size());
    Bytes sealed;
    if (!gcm(true, verifier->authKey, hello.random.data() + 20, hello.raw, Span(sid.data(), 16), sealed)) {
      co_return Fail(Error::New("REALITY: sealing the session ID failed"));
    }
    sid = std::move(sealed);
    std::copy(sid.begin(), sid.end(), hello.raw.begin() + kSessionIDAt);
    break;
  }
  if (auto r = co_await uconn->HandshakeContext(ctx); !r) co_return Fail(r.error());
  log::Debugln("REALITY Authentication: %v, AEAD: %T", verifier->verified, SuiteName(uconn->State().CipherSuite));
  if (verifier->verified) co_return uconn;
  asio::co_spawn(uconn->Executor(), fallback(uconn, serverName, fp.Client), asio::detached);
  co_return Fail(Error::New("REALITY authentication failed"));
}

std::optional<RealityClientToken> OpenRealityToken(View helloMessage, EVP_PKEY* serverPrivateKey) {
  // The size test comes first, so a message under 71 bytes is refused before index 38 is read.
  if (helloMessage.size() < kSessionIDAt + 32 || helloMessage[kSessionIDAt - 1] != 32) return std::nullopt;
  ClientHelloInfo info;
  if (ParseClientHello(helloMessage.subspan(4), info)) return std::nullopt;
  // A view into helloMessage, valid as long as the caller keeps that buffer.
  View clientKey;
  for (const auto& k : info.keyShares) {
    if (k.group == kX25519 && k.data.size() == 32) clientKey = k.data;
  }
  if (clientKey.empty()) {
    // A hybrid share is the ML-KEM encapsulation key followed by 32 bytes of X25519, which are the
    // part the token's key comes from.
    for (const auto& k : info.keyShares) {
      if (k.group == kX25519MLKEM768 && k.data.size() == kMLKEM768EncapsKeySize + 32) clientKey = k.data.last(32);
    }
  }
  if (clientKey.empty()) return std::nullopt;
  Bytes shared;
  if (!ECDH(serverPrivateKey, kX25519, clientKey, shared)) return std::nullopt;
  RealityClientToken t;
  t.authKey = authKeyOf(shared, info.random);
  OPENSSL_cleanse(shared.data(), shared.size());
  Bytes aad(helloMessage.begin(), helloMessage.end());
  std::fill(aad.begin() + kSessionIDAt, aad.begin() + kSessionIDAt + 32, 0);
  Bytes plain;
  // The tag fails to verify for another server key, a changed hello or an ordinary random session
  // ID, and each simply yields no token.
  if (!gcm(false, t.authKey, info.random.data() + 20, aad, helloMessage.subspan(kSessionIDAt, 32), plain)) {
    return std::nullopt;
  }
  // The time and short ID are returned as found; whether they are acceptable is for the caller to
  // decide.
  std::copy(plain.begin(), plain.begin() + 3, t.version.begin());
  t.unixTime = uint32_t(plain[4]) << 24 | uint32_t(plain[5]) << 16 | uint32_t(plain[6]) << 8 | plain[7];
  std::copy(plain.begin() + 8, plain.begin() + 16, t.shortID.begin());
  return t;
}

Result<ca::KeyPairPtr> RealityCertificate(const Bytes& authKey, const std::string& name) {
  ca::PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  ca::X509Ptr x(X509_new(), X509_free);
  if (!key || !x) return Fail(Error::New("REALITY: cannot make a key"));
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // Valid from one hour ago to one hour ahead, which leaves room for clocks that differ.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* n = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), n);
  // Ed25519 takes no separate digest, hence the null. Signing is needed although the signature is
  // replaced below: it fills in the algorithm fields and creates the 64-byte slot.
  if (X509_sign(x.get(), key.get(), nullptr) <= 0) return Fail(Error::New("REALITY: cannot sign the certificate"));
  // The signature field carries the proof instead of a signature: both are 64 bytes.
  Bytes mac = Hmac(EVP_sha512(), authKey, rawPublic(key.get()));
  unsigned char* der = nullptr;
  int len = i2d_X509(x.get(), &der);
  if (len < 64) return Fail(Error::New("REALITY: cannot encode the certificate"));
  // The signature is the last element of an encoded certificate, so the final 64 bytes are exactly
  // it. The length stays the same and no length field needs changing.
  std::memcpy(der + len - 64, mac.data(), 64);
  const unsigned char* p = der;
  // The proof exists in the encoded bytes alone, so the certificate is parsed anew. d2i_X509
  // advances p, which is why der is kept apart for freeing.
  X509* proven = d2i_X509(nullptr, &p, len);
  OPENSSL_free(der);
  if (!proven) return Fail(Error::New("REALITY: cannot encode the certificate"));
  auto kp = std::make_shared<ca::KeyPair>();
  kp->Leaf = ca::X509Ptr(proven, X509_free);
  kp->Certificate = {kp->Leaf};
  // Matches the public key in the certificate, because the server still has to sign the handshake
  // with it.
  kp->PrivateKey = key;
  return ca::KeyPairPtr(kp);
}

}  // namespace vantorel::tls
