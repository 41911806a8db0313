/*
 * Runs libssl with no socket: records from the server are put into one memory buffer, and records
 * for it are taken from another. New builds the context and joins the two buffers to the SSL
 * object. Handshake, Write and Read each call libssl, then use flush to move its output to the
 * ControlConn, and feed to fetch input when libssl asks for more. Handshake must succeed before
 * Write or Read is used.
 */
#include "protocol/openvpn/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vantorel::openvpn {

struct TLSSession::Impl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // records from the server, owned by ssl
  BIO* out = nullptr;  // records to the server, owned by ssl
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

// Takes the oldest queued error, normally the one nearest the cause, and drops the rest so that a
// later call does not report them.
std::string lastSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "tls failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares it.
TLSSession::~TLSSession() = default;

Result<std::unique_ptr<TLSSession>> TLSSession::New(const ClientConfig& cfg, ControlConn& conn) {
  std::unique_ptr<TLSSession> s(new TLSSession);
  // Only the address is kept, so the ControlConn must outlive the session.
  s->conn_ = &conn;
  s->impl_ = std::make_unique<Impl>();
  auto& m = *s->impl_;
  m.ctx = SSL_CTX_new(TLS_client_method());
  if (!m.ctx) return Fail(Error::New("tls: " + lastSSLError()));
  // The CA of the configuration is the only root: the system's store is never loaded.
  X509_STORE* store = SSL_CTX_get_cert_store(m.ctx);
  int cas = 0;
  {
    BIO* b = BIO_new_mem_buf(cfg.CA.data(), static_cast<int>(cfg.CA.size()));
    // The loop ends when no further certificate can be read, which leaves an error in the queue;
    // it is cleared below. The store takes its own reference, so x is freed either way.
    while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, x) == 1) cas++;
      X509_free(x);
    }
    BIO_free(b);
    ERR_clear_error();
  }
  if (cas == 0) return Fail(Error::New("parse openvpn ca certificate"));
  SSL_CTX_set_verify(m.ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_purpose(m.ctx, X509_PURPOSE_SSL_SERVER);
  auto cert = TrimSpace(cfg.Cert), key = TrimSpace(cfg.Key);
  // With either one blank, both are ignored and the client offers no certificate.
  if (!cert.empty() && !key.empty()) {
    auto bad = [](std::string why) { return Fail(Errorf("parse client certificate/key: %w", Error::New(why))); };
    BIO* cb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
    X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    if (!leaf) {
      BIO_free(cb);
      return bad("tls: failed to find any PEM data in certificate input");
    }
    // The first certificate is the leaf and the rest are its chain. Ownership differs: this call
    // takes its own reference, so leaf is freed here, while SSL_CTX_add_extra_chain_cert takes
    // over extra on success, so extra is freed only on failure.
    int ok = SSL_CTX_use_certificate(m.ctx, leaf);
    X509_free(leaf);
    while (X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) {
      if (SSL_CTX_add_extra_chain_cert(m.ctx, extra) != 1) X509_free(extra);
    }
    BIO_free(cb);
    ERR_clear_error();
    if (ok != 1) return bad("tls: " + lastSSLError());
    BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    EVP_PKEY* pk = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!pk) return bad("tls: failed to find any PEM data in key input");
    ok = SSL_CTX_use_PrivateKey(m.ctx, pk);
    EVP_PKEY_free(pk);
    if (ok != 1 || SSL_CTX_check_private_key(m.ctx) != 1) return bad("tls: private key does not match public key");
  }
  m.ssl = SSL_new(m.ctx);
  m.in = BIO_new(BIO_s_mem());
  m.out = BIO_new(BIO_s_mem());
  if (!m.ssl || !m.in || !m.out) return Fail(Error::New("tls: " + lastSSLError()));
  // Hands both BIOs over to ssl, the first for reading and the second for writing.
  SSL_set_bio(m.ssl, m.in, m.out);
  SSL_set_connect_state(m.ssl);
  return s;
}

// Prefers the certificate verdict, which says why the chain was refused, to libssl's general
// error. After a good handshake the verdict is X509_V_OK, so read and write failures take the
// second path.
Error TLSSession::sslError(const char* what) const {
  long v = SSL_get_verify_result(impl_->ssl);
  if (v != X509_V_OK) {
    ERR_clear_error();
    return Errorf("%s: x509: %s", what, X509_verify_cert_error_string(v));
  }
  return Errorf("%s: %s", what, lastSSLError());
}

// Empties the outgoing buffer into the ControlConn, which splits it into messages: 2,500 pending
// bytes leave as 1,100, 1,100 and 300. Bytes are out of the buffer before they are sent, so a
// failed write is not repeated by the next flush.
Task<Result<void>> TLSSession::flush(const Context& ctx) {
  auto& m = *impl_;
  while (size_t pending = BIO_ctrl_pending(m.out)) {
    std::vector<uint8_t> b(pending);
    int n = BIO_read(m.out, b.data(), static_cast<int>(b.size()));
    if (n <= 0) break;
    b.resize(static_cast<size_t>(n));
    auto w = conn_->Write(ctx, b);
    if (auto r = co_await std::move(w); !r) co_return Fail(r.error());
  }
  co_return Result<void>{};
}

// One read may bring only part of a record; libssl then asks for more and the caller's loop comes
// back here.
Task<Result<void>> TLSSession::feed(const Context& ctx) {
  std::vector<uint8_t> b(16384);
  auto rd = conn_->Read(ctx, b);
  auto n = co_await std::move(rd);
  if (!n) co_return Fail(n.error());
  BIO_write(impl_->in, b.data(), static_cast<int>(*n));
  co_return Result<void>{};
}

Task<Result<void>> TLSSession::Handshake(const Context& ctx) {
  auto& m = *impl_;
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(m.ssl);
    // Read before any co_await, because SSL_get_error consults the current thread's error queue,
    // which other work could change.
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(m.ssl, r);
    // Whatever libssl produced goes out first, an alert included.
    auto f = flush(ctx);
    auto fr = co_await std::move(f);
    if (r == 1) {
      if (!fr) co_return fr;
      established_ = true;
      co_return Result<void>{};
    }
    // A TLS failure is reported ahead of a failed flush, since it is the root cause. Flushing
    // before feed matters too: the server answers only once it has our records.
    if (err != SSL_ERROR_WANT_READ) co_return Fail(sslError("tls"));
    if (!fr) co_return fr;
    auto fd = feed(ctx);
    if (auto x = co_await std::move(fd); !x) co_return x;
  }
}

Task<Result<void>> TLSSession::Write(const Context& ctx, std::span<const uint8_t> b) {
  ERR_clear_error();
  // SSL_write is not defined for zero bytes, so an empty b only flushes.
  if (!b.empty() && SSL_write(impl_->ssl, b.data(), static_cast<int>(b.size())) <= 0)
    co_return Fail(sslError("tls write"));
  auto f = flush(ctx);
  co_return co_await std::move(f);
}

Task<Result<size_t>> TLSSession::Read(const Context& ctx, std::span<uint8_t> b) {
  auto& m = *impl_;
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(m.ssl, b.data(), static_cast<int>(b.size()));
    // May be fewer bytes than b holds. Plaintext libssl already has is returned without touching
    // the link.
    if (n > 0) co_return static_cast<size_t>(n);
    int err = SSL_get_error(m.ssl, n);
    // Post-handshake messages may want an answer.
    auto f = flush(ctx);
    if (auto r = co_await std::move(f); !r) co_return Fail(r.error());
    // The server's closing alert is a normal end of stream; a link that fails without one shows up
    // as feed's error instead.
    if (err == SSL_ERROR_ZERO_RETURN) co_return Fail(net::ErrEOF());
    if (err != SSL_ERROR_WANT_READ) co_return Fail(sslError("tls read"));
    auto fd = feed(ctx);
    if (auto x = co_await std::move(fd); !x) co_return Fail(x.error());
  }
}

void TLSSession::Close() {
  // The closing alert is left unsent: the link closes with the session anyway.
  if (established_) SSL_shutdown(impl_->ssl);
  (void)conn_->Close();
}

}  // namespace vantorel::openvpn
