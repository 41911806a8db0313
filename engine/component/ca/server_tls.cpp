/*
 * Builds one OpenSSL server context from the options and runs handshakes over it. The callbacks
 * find the key-pair loader and the protocol list through a State pointer stored in the context, so
 * New must store it before the context serves a connection. During a handshake one callback
 * installs the current certificate, another picks the ALPN protocol, and a verify callback chosen
 * by the client-certificate mode judges the client's chain. Accept wraps a connection in a TLSConn
 * that shares the context.
 */
#include "component/ca/server_tls.h"

#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/log/log.h"
#include "component/ca/tls_conn.h"
#include "ntp/clock.h"

namespace vantorel::ca {

// What the TLS callbacks reach through the context's ex_data.
struct ServerTLS::State {
  KeyPairLoader loader;
  std::string alpn;  // the server's protocols in wire form, in its order
};

namespace {

int stateIndex() {
  // The slot is requested once, on first use: a second request would return another index, and
  // state stored under the first would not be found there.
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

ServerTLS::State* stateOf(SSL* ssl) {
  return static_cast<ServerTLS::State*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), stateIndex()));
}

// Every handshake takes the loader's current pair.
int serverCertCallback(SSL* ssl, void*) {
  auto* st = stateOf(ssl);
  if (!st) return 0;
  auto pair = st->loader();
  // Returning 0 fails the handshake, so a loader error or an incomplete pair stops this connection
  // only.
  if (!pair || !*pair || (*pair)->Certificate.empty() || !(*pair)->PrivateKey) return 0;
  const auto& kp = **pair;
  // The certificate goes in before the key, because OpenSSL checks a key against the certificate
  // already set. The chain calls below then apply to this certificate.
  if (SSL_use_certificate(ssl, kp.Certificate.front().get()) != 1) return 0;
  if (SSL_use_PrivateKey(ssl, kp.PrivateKey.get()) != 1) return 0;
  SSL_clear_chain_certs(ssl);
  // The leaf at index 0 is already installed, so a chain of three adds indices 1 and 2. Each call
  // takes its own reference, and the pair may be dropped after a reload.
  for (size_t i = 1; i < kp.Certificate.size(); ++i) SSL_add1_chain_cert(ssl, kp.Certificate[i].get());
  return 1;
}

// The first of the server's protocols that the client offers; a client that offers none goes on
// without a protocol.
int alpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void*) {
  auto* st = stateOf(ssl);
  if (!st) return SSL_TLSEXT_ERR_NOACK;
  const std::string& ours = st->alpn;
  // The outer loop walks the server's list, so its order wins: a client offering http/1.1 before
  // h2 still gets h2 if the server lists that first. For "h2" and "http/1.1", j goes 0, 3, 12 and
  // ends at the size. The cast keeps lengths above 127 from turning negative.
  for (size_t j = 0; j < ours.size(); j += 1 + uint8_t(ours[j])) {
    std::string_view want(ours.data() + j + 1, uint8_t(ours[j]));
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      // A length that runs past the client's list ends the walk before any byte beyond it is read.
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// "request" and "require-any": a certificate is taken as it is.
int acceptAnyCert(X509_STORE_CTX*, void*) { return 1; }

// The verifying modes check chains at the engine's clock.
int verifyAtEngineTime(X509_STORE_CTX* x, void*) {
  X509_STORE_CTX_set_time(x, 0, std::chrono::system_clock::to_time_t(ntp::Now()));
  // X509_verify_cert can also return a negative value on internal errors; that counts as a refusal
  // too.
  return X509_verify_cert(x) == 1 ? 1 : 0;
}

}  // namespace

std::string ALPNWire(const std::vector<std::string>& protos) {
  std::string out;
  for (const auto& p : protos) {
    // The length prefix is a single byte, so 255 is the longest name it can carry, and ALPN
    // forbids empty names. {"h2", "", "http/1.1"} becomes 3 + 9 = 12 bytes.
    if (p.empty() || p.size() > 255) continue;
    out.push_back(char(p.size()));
    out += p;
  }
  return out;
}

ClientAuthType EffectiveClientAuth(std::string_view clientAuthType, std::string_view clientAuthCert) {
  auto mode = ClientAuthTypeFromString(clientAuthType);
  // An unrecognised mode text together with a certificate also ends up here and gets the strictest
  // mode, while an explicit "request" stays as it is.
  if (mode == ClientAuthType::NoClientCert && !clientAuthCert.empty())
    mode = ClientAuthType::RequireAndVerifyClientCert;
  return mode;
}

ServerTLS::~ServerTLS() = default;

Result<std::shared_ptr<const ServerTLS>> ServerTLS::New(const ServerTLSOptions& o) {
  auto loader = NewTLSKeyPairLoader(o.Certificate, o.PrivateKey);
  if (!loader) return Fail(loader.error());
  auto mode = EffectiveClientAuth(o.ClientAuthType, o.ClientAuthCert);
  CertPoolPtr pool;
  // The other modes never read ClientAuthCert, so a bad value there does not fail the set-up.
  if (mode == ClientAuthType::VerifyClientCertIfGiven || mode == ClientAuthType::RequireAndVerifyClientCert) {
    auto p = LoadCertificates(o.ClientAuthCert);
    if (!p) return Fail(p.error());
    // A readable file without certificates gives an empty pool rather than an error, so the count
    // is checked here.
    if (!*p || (*p)->Len() == 0) return Fail(Error::New("client-auth-cert: no certificates"));
    pool = *p;
  }

  std::shared_ptr<ServerTLS> s(new ServerTLS());
  s->mode_ = mode;
  s->state_ = std::make_shared<State>();
  s->state_->loader = std::move(*loader);
  s->state_->alpn = ALPNWire(o.NextProtos);
  // The context owns the callbacks' state: connections may outlive this object.
  s->ssl_ = std::shared_ptr<asio::ssl::context>(new asio::ssl::context(asio::ssl::context::tls_server),
                                                [state = s->state_](asio::ssl::context* c) { delete c; });
  SSL_CTX* sc = s->ssl_->native_handle();
  SSL_CTX_set_min_proto_version(sc, TLS1_2_VERSION);
  SSL_CTX_set_ex_data(sc, stateIndex(), s->state_.get());
  SSL_CTX_set_cert_cb(sc, serverCertCallback, nullptr);
  // Without configured protocols no callback is set, and a client's ALPN offer goes unanswered.
  if (!s->state_->alpn.empty()) SSL_CTX_set_alpn_select_cb(sc, alpnSelect, nullptr);
  switch (mode) {
    case ClientAuthType::NoClientCert: SSL_CTX_set_verify(sc, SSL_VERIFY_NONE, nullptr); break;
    case ClientAuthType::RequestClientCert:
    case ClientAuthType::RequireAnyClientCert:
      log::Warnln("[TLS] client-auth-type %s: client certificates are accepted without verification",
                  mode == ClientAuthType::RequestClientCert ? "request" : "require-any");
      // SSL_VERIFY_PEER is what makes the server ask for a certificate; the second flag fails the
      // handshake when the client sends none.
      SSL_CTX_set_verify(
          sc, SSL_VERIFY_PEER | (mode == ClientAuthType::RequireAnyClientCert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
          nullptr);
      SSL_CTX_set_cert_verify_callback(sc, acceptAnyCert, nullptr);
      break;
    case ClientAuthType::VerifyClientCertIfGiven:
    case ClientAuthType::RequireAndVerifyClientCert: {
      // The context takes its own reference to the store, so the pool may go when New returns.
      SSL_CTX_set1_verify_cert_store(sc, pool->Store());
      // The names a client may choose its certificate by.
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(pool->Store());
      for (int i = 0; names && i < sk_X509_OBJECT_num(objs); ++i) {
        // A store can hold revocation lists as well, for which this returns null.
        if (X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i))) {
          // The name belongs to the certificate, so the list gets a copy of its own.
          sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c)));
        }
      }
      // Ownership of the list passes to the context, so it is not freed here.
      if (names) SSL_CTX_set0_CA_list(sc, names);
      int flags = SSL_VERIFY_PEER;
      if (mode == ClientAuthType::RequireAndVerifyClientCert) flags |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      SSL_CTX_set_verify(sc, flags, nullptr);
      SSL_CTX_set_cert_verify_callback(sc, verifyAtEngineTime, nullptr);
      break;
    }
  }
  return std::shared_ptr<const ServerTLS>(std::move(s));
}

Task<Result<std::shared_ptr<TLSConn>>> ServerTLS::Accept(const Context& ctx, net::ConnPtr conn) const {
  // The null argument means no client-side checks: the context's callbacks do the verifying. A
  // failed handshake leaves conn open, except when ctx ended it, which closes the transport.
  auto tls = std::make_shared<TLSConn>(conn, ssl_, nullptr);
  auto r = co_await tls->ServerHandshake(ctx);
  if (!r) co_return Fail(r.error());
  co_return tls;
}

}  // namespace vantorel::ca
