#include "component/ca/tls_conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <new>

#include "common/asio.h"
#include "common/net/waiters.h"
#include "component/ca/server_tls.h"
#include "ntp/clock.h"

namespace vantorel::ca {

// What the handshake callbacks need; set on the SSL object while it lives.
struct TLSConn::Verify {
  TLSConfigPtr config;
  std::string serverName;
  std::optional<Error> err;  // the reason a callback failed the handshake
};

namespace {

int verifyIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

TLSConn::Verify* verifyOf(SSL* ssl) {
  return ssl ? static_cast<TLSConn::Verify*>(SSL_get_ex_data(ssl, verifyIndex())) : nullptr;
}

bool isIP(const std::string& s) {
  error_code ec;
  (void)asio::ip::make_address(s, ec);
  return !ec;
}

std::vector<X509Ptr> peerChain(X509_STORE_CTX* x) {
  std::vector<X509Ptr> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(x);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(x);
  int n = sent ? sk_X509_num(sent) : 0;
  int from = 0;
  if (leaf) {
    chain.push_back(ShareX509(leaf));
    if (n > 0 && X509_cmp(sk_X509_value(sent, 0), leaf) == 0) from = 1;
  }
  for (int i = from; i < n; ++i) chain.push_back(ShareX509(sk_X509_value(sent, i)));
  return chain;
}

std::string alpnOf(SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

// Replaces OpenSSL's chain check: the standard check at the engine's time unless verification is
// off, then the configuration's own connection check.
int verifyCallback(X509_STORE_CTX* x, void*) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  TLSConn::Verify* v = verifyOf(ssl);
  if (!v) return 0;
  const TLSConfig& cfg = *v->config;
  if (!cfg.InsecureSkipVerify) {
    auto now = cfg.Time ? cfg.Time() : ntp::Now();
    X509_STORE_CTX_set_time(x, 0, std::chrono::system_clock::to_time_t(now));
    if (X509_verify_cert(x) != 1) {
      v->err = Errorf("tls: failed to verify certificate: x509: %s",
                      X509_verify_cert_error_string(X509_STORE_CTX_get_error(x)));
      return 0;
    }
  }
  if (cfg.VerifyConnection) {
    ConnectionState st{v->serverName, peerChain(x), alpnOf(ssl)};
    if (auto r = cfg.VerifyConnection(st); !r) {
      v->err = r.error();
      X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  return 1;
}

// Called when the server asks for a client certificate: sends the loader's current pair.
int certCallback(SSL* ssl, void*) {
  TLSConn::Verify* v = verifyOf(ssl);
  if (!v || !v->config->GetClientCertificate) return 1;
  auto pair = v->config->GetClientCertificate();
  if (!pair) {
    v->err = pair.error();
    return 0;
  }
  if (!*pair || (*pair)->Certificate.empty() || !(*pair)->PrivateKey) return 1;
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (size_t i = 1; i < (*pair)->Certificate.size(); ++i) sk_X509_push(chain, (*pair)->Certificate[i].get());
  int ok = SSL_use_cert_and_key(ssl, (*pair)->Certificate[0].get(), (*pair)->PrivateKey.get(), chain, 1);
  sk_X509_free(chain);
  return ok == 1 ? 1 : 0;
}

}  // namespace

TLSConn::TLSConn(net::ConnPtr inner, std::shared_ptr<asio::ssl::context> ssl, std::shared_ptr<Verify> verify)
    : inner_(std::move(inner)), ssl_(std::move(ssl)), verify_(std::move(verify)) {
  s_ = SSL_new(ssl_->native_handle());
  if (!s_) throw std::bad_alloc();
  // The rings are allocated when first written to.
  if (BIO_new_bio_pair(&ssl_side_, kOutBuffer, &net_, kInBuffer) != 1) {
    SSL_free(s_);
    throw std::bad_alloc();
  }
  SSL_set_bio(s_, ssl_side_, ssl_side_);
  SSL_set_mode(s_, SSL_MODE_RELEASE_BUFFERS);
  // Renegotiation would have a write wait for the peer's reply; TLS 1.3 has none, and a TLS 1.2
  // peer that asks is refused.
  SSL_set_options(s_, SSL_OP_NO_RENEGOTIATION);
  SSL_set_ex_data(s_, verifyIndex(), verify_.get());
}

TLSConn::~TLSConn() {
  SSL_set_ex_data(s_, verifyIndex(), nullptr);
  SSL_free(s_);  // and its side of the pair
  BIO_free(net_);
}

ConnectionState TLSConn::State() const {
  ConnectionState st;
  if (verify_) {
    st.ServerName = verify_->serverName;
  } else if (const char* sni = SSL_get_servername(s_, TLSEXT_NAMETYPE_host_name)) {
    st.ServerName = sni;  // a server connection: the name the client asked for
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(s_)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) st.PeerCertificates.push_back(ShareX509(sk_X509_value(chain, i)));
  }
  st.NegotiatedProtocol = alpnOf(s_);
  return st;
}

// The reason OpenSSL gives for a failed call (its error queue, taken and cleared), as
// "tls: <reason>".
Error TLSConn::sslError(int rc, const char* what) {
  int kind = SSL_get_error(s_, rc);
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (kind == SSL_ERROR_ZERO_RETURN) return net::ErrEOF();
  if (code != 0) return Errorf("tls: %s", error_code(int(code), asio::error::get_ssl_category()).message());
  return Errorf("tls: %s failed (OpenSSL error %d)", what, kind);
}

Task<Result<void>> TLSConn::flush(bool wait) {
  std::unique_lock lk(mu_);
  if (sending_) {
    if (!wait) co_return Result<void>{};
    // The sender drains the ring to the end, these bytes included.
    while (sending_) co_await sendWaiters_.Wait(lk);
    if (sendErr_) co_return Fail(*sendErr_);
    if (queuedOut() == 0) co_return Result<void>{};
  }
  if (sendErr_) co_return Fail(*sendErr_);
  sending_ = true;
  lk.unlock();
  std::optional<Error> err;
  // What OpenSSL adds meanwhile lands in the ring's free part: the bytes being written stay put.
  for (;;) {
    char* p = nullptr;
    int n = BIO_nread0(net_, &p);
    if (n <= 0) break;
    auto w = co_await inner_->Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(p), size_t(n)));
    if (!w) {
      err = closed_.load(std::memory_order_acquire) ? net::ErrClosed() : w.error();
      break;
    }
    (void)BIO_nread(net_, &p, n);
  }
  lk.lock();
  sending_ = false;
  if (err) sendErr_ = err;
  sendWaiters_.NotifyAll();
  if (err) co_return Fail(*err);
  co_return Result<void>{};
}

Task<Result<void>> TLSConn::fill() {
  if (readErr_) co_return Fail(*readErr_);
  char* p = nullptr;
  int room = BIO_nwrite0(net_, &p);
  if (room <= 0) co_return Fail(Error::New("tls: input buffer full"));
  auto into = std::span<std::byte>(reinterpret_cast<std::byte*>(p), size_t(room));
  auto r = co_await inner_->Read(into);
  while (r && *r == 0) r = co_await inner_->Read(into);  // nothing yet is not the end
  if (!r) {
    // A passed read deadline ends this read only: nothing was taken from the stream, and reading
    // goes on once the deadline is moved (a peek cut short before a relay, say).
    if (r.error().Is(net::ErrDeadlineExceeded()) && !closed_.load(std::memory_order_acquire)) {
      co_return Fail(r.error());
    }
    // A peer that closes without close_notify ends the stream all the same, as most servers do.
    readErr_ = closed_.load(std::memory_order_acquire) ? net::ErrClosed() : r.error();
    co_return Fail(*readErr_);
  }
  (void)BIO_nwrite(net_, &p, int(*r));
  co_return Result<void>{};
}

Task<Result<void>> TLSConn::handshake(const Context& ctx, bool server) {
  if (!net::InThread(Executor())) {
    // Named first: g++ 12 destroys some temporaries of a co_await expression twice.
    auto ex = Executor();
    auto self = shared_from_this();
    auto task = handshake(ctx, server);
    co_return co_await net::RunOn(std::move(ex), std::move(self), std::move(task));
  }
  if (server) {
    SSL_set_accept_state(s_);
  } else {
    SSL_set_connect_state(s_);
  }
  // A handshake interrupted by its context leaves nothing usable: closing the transport ends it.
  auto reg = ctx.OnCancel([inner = inner_](const Error&) { (void)inner->Close(); });
  std::optional<Error> err;
  for (;;) {
    ERR_clear_error();
    int rc = SSL_do_handshake(s_);
    int kind = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(s_, rc);
    if (kind != SSL_ERROR_NONE && kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
      err = sslError(rc, "handshake");
    }
    // Our flight, or the alert that tells the peer why we give up.
    auto f = co_await flush(true);
    if (err) break;
    if (!f) {
      err = f.error();
      break;
    }
    if (kind == SSL_ERROR_NONE) break;
    if (kind == SSL_ERROR_WANT_WRITE) continue;  // the ring had no room: it has now
    if (auto r = co_await fill(); !r) {
      err = r.error();
      break;
    }
  }
  reg.Stop();
  if (!err) co_return Result<void>{};
  if (verify_ && verify_->err) co_return Fail(*verify_->err);
  if (auto e = ctx.Err()) co_return Fail(*e);
  co_return Fail(*err);
}

Task<Result<size_t>> TLSConn::Read(std::span<std::byte> b) {
  if (!net::InThread(Executor())) {
    // Named first: g++ 12 destroys some temporaries of a co_await expression twice.
    auto ex = Executor();
    auto self = shared_from_this();
    auto task = Read(b);
    co_return co_await net::RunOn(std::move(ex), std::move(self), std::move(task));
  }
  if (closed_.load(std::memory_order_acquire)) co_return Fail(net::ErrClosed());
  if (b.empty()) co_return 0;
  for (;;) {
    ERR_clear_error();
    size_t got = 0;
    int rc = SSL_read_ex(s_, b.data(), b.size(), &got);
    if (rc == 1) {
      size_t n = got + moreRecords(b.subspan(got));
      // What a record made OpenSSL queue (the answer to a key update) leaves now, or with the
      // write already on its way.
      if (queuedOut() > 0) (void)co_await flush(false);
      co_return n;
    }
    int kind = SSL_get_error(s_, rc);
    if (kind == SSL_ERROR_WANT_WRITE) {
      // An answer is due and the ring is full: it drains first.
      if (auto f = co_await flush(true); !f) co_return Fail(f.error());
      continue;
    }
    if (kind != SSL_ERROR_WANT_READ) {
      auto e = sslError(rc, "read");
      if (queuedOut() > 0) (void)co_await flush(false);
      if (closed_.load(std::memory_order_acquire)) co_return Fail(net::ErrClosed());
      co_return Fail(e);
    }
    if (queuedOut() > 0) (void)co_await flush(false);
    if (auto r = co_await fill(); !r) co_return Fail(r.error());
  }
}

Task<Result<void>> TLSConn::WaitReadable() {
  if (!net::InThread(Executor())) {
    auto ex = Executor();
    auto self = shared_from_this();
    auto task = WaitReadable();
    co_return co_await net::RunOn(std::move(ex), std::move(self), std::move(task));
  }
  if (closed_.load(std::memory_order_acquire) || readErr_ || !s_ || SSL_pending(s_) > 0 || unopenedIn() > 0)
    co_return Result<void>{};
  co_return co_await inner_->WaitReadable();
}

// A read returns one record; peers that write small records would cost a read (and a relayed
// write) each. Records already in the input buffer are opened into the same read. It stops where
// a record needs more bytes from the connection (the next read goes on from there), at a failing
// record (the next read reports it), and after a record that made OpenSSL queue output, such as
// the answer to a key update, which leaves at once.
size_t TLSConn::moreRecords(std::span<std::byte> b) {
  size_t n = 0;
  while (n < b.size() && (SSL_pending(s_) > 0 || unopenedIn() > 0)) {
    size_t out = queuedOut();
    ERR_clear_error();
    size_t got = 0;
    if (SSL_read_ex(s_, b.data() + n, b.size() - n, &got) != 1 || got == 0) {
      ERR_clear_error();
      break;
    }
    n += got;
    if (queuedOut() != out) break;
  }
  return n;
}

Task<Result<size_t>> TLSConn::Write(std::span<const std::byte> b) {
  if (!net::InThread(Executor())) {
    // Named first: g++ 12 destroys some temporaries of a co_await expression twice.
    auto ex = Executor();
    auto self = shared_from_this();
    auto task = Write(b);
    co_return co_await net::RunOn(std::move(ex), std::move(self), std::move(task));
  }
  if (closed_.load(std::memory_order_acquire)) co_return Fail(net::ErrClosed());
  size_t done = 0;
  while (done < b.size()) {
    size_t n = std::min(b.size() - done, kWriteSlice);
    ERR_clear_error();
    size_t put = 0;
    int rc = SSL_write_ex(s_, b.data() + done, n, &put);
    if (rc != 1 && SSL_get_error(s_, rc) == SSL_ERROR_WANT_WRITE) {
      // The ring is full: it drains, and the same slice is offered again.
      if (auto f = co_await flush(true); !f) co_return Fail(f.error());
      continue;
    }
    if (rc != 1) {
      auto e = sslError(rc, "write");
      (void)co_await flush(true);
      if (closed_.load(std::memory_order_acquire)) co_return Fail(net::ErrClosed());
      co_return Fail(e);
    }
    if (auto f = co_await flush(true); !f) co_return Fail(f.error());
    done += put;
  }
  co_return done;
}

Result<void> TLSConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  return inner_->Close();
}

Result<void> TLSConn::Abort() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  return inner_->Abort();
}

Task<Result<TLSConnPtr>> Client(const Context& ctx, net::ConnPtr conn, TLSConfigPtr config) {
  if (!config) config = std::make_shared<TLSConfig>();
  if (config->ServerName.empty() && !config->InsecureSkipVerify) {
    co_return Fail(Error::New("tls: either ServerName or InsecureSkipVerify must be specified"));
  }
  auto ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* sc = ssl->native_handle();
  SSL_CTX_set_min_proto_version(sc, TLS1_2_VERSION);
  CertPoolPtr roots = config->Roots();
  SSL_CTX_set1_cert_store(sc, roots->Store());
  SSL_CTX_set_verify(sc, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(sc, verifyCallback, nullptr);
  SSL_CTX_set_cert_cb(sc, certCallback, nullptr);

  auto verify = std::make_shared<TLSConn::Verify>();
  verify->config = config;
  verify->serverName = config->ServerName;
  auto tls = std::make_shared<TLSConn>(conn, std::move(ssl), verify);

  SSL* s = tls->s_;
  const std::string& name = config->ServerName;
  if (!name.empty()) {
    if (isIP(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), name.c_str());
    } else {
      SSL_set_tlsext_host_name(s, name.c_str());
      SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(s, name.c_str());
    }
  }
  if (auto wire = ALPNWire(config->NextProtos); !wire.empty()) {
    SSL_set_alpn_protos(s, reinterpret_cast<const unsigned char*>(wire.data()), unsigned(wire.size()));
  }

  auto r = co_await tls->handshake(ctx);
  if (!r) {
    (void)tls->Close();
    co_return Fail(r.error());
  }
  co_return tls;
}

}  // namespace vantorel::ca
