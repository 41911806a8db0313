#include "component/ca/tls_conn.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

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
    : inner_(inner), ssl_(std::move(ssl)), verify_(std::move(verify)), stream_(AsioStream(inner), *ssl_) {
  SSL_set_ex_data(stream_.native_handle(), verifyIndex(), verify_.get());
}

TLSConn::~TLSConn() { SSL_set_ex_data(stream_.native_handle(), verifyIndex(), nullptr); }

ConnectionState TLSConn::State() const {
  ConnectionState st;
  SSL* ssl = const_cast<asio::ssl::stream<AsioStream>&>(stream_).native_handle();
  if (verify_) {
    st.ServerName = verify_->serverName;
  } else if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
    st.ServerName = sni;  // a server connection: the name the client asked for
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) st.PeerCertificates.push_back(ShareX509(sk_X509_value(chain, i)));
  }
  st.NegotiatedProtocol = alpnOf(ssl);
  return st;
}

Error TLSConn::ioError(error_code ec) const {
  if (closed_.load(std::memory_order_acquire)) return net::ErrClosed();
  if (ec == asio::error::connection_aborted) {
    if (auto e = stream_.next_layer().LastError()) return *e;
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return net::ErrEOF();
  return Errorf("tls: %s", ec.message());
}

Task<Result<void>> TLSConn::handshake(const Context& ctx, bool server) {
  if (!net::InThread(Executor())) {
    // Named first: g++ 12 destroys some temporaries of a co_await expression twice.
    auto ex = Executor();
    auto self = shared_from_this();
    auto task = handshake(ctx, server);
    co_return co_await net::RunOn(std::move(ex), std::move(self), std::move(task));
  }
  // A handshake interrupted by its context leaves nothing usable: closing the transport ends it.
  auto reg = ctx.OnCancel([inner = inner_](const Error&) { (void)inner->Close(); });
  auto [ec] = co_await stream_.async_handshake(
      server ? asio::ssl::stream_base::server : asio::ssl::stream_base::client, kUseTuple);
  reg.Stop();
  if (!ec) co_return Result<void>{};
  if (verify_ && verify_->err) co_return Fail(*verify_->err);
  if (auto e = ctx.Err()) co_return Fail(*e);
  co_return Fail(ioError(ec));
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
  auto [ec, n] = co_await stream_.async_read_some(asio::buffer(b.data(), b.size()), kUseTuple);
  if (n > 0) co_return n + moreRecords(b.subspan(n));
  if (ec) co_return Fail(ioError(ec));
  co_return n;
}

// A read returns one record; peers that write small records would cost a read (and a relayed
// write) each. Records that arrived with the same read from below are decrypted here at once.
// It stops where a record needs more bytes from the connection (the next read through the stream
// goes on from there), at a failing record (the next read reports it), and after a record that
// made the engine queue output, such as the answer to a key update: that leaves with the next
// write, ahead of its data, as the protocol asks.
size_t TLSConn::moreRecords(std::span<std::byte> b) {
  SSL* ssl = stream_.native_handle();
  BIO* bio = SSL_get_rbio(ssl);
  size_t n = 0;
  while (n < b.size() && (SSL_pending(ssl) > 0 || BIO_ctrl_pending(bio) > 0)) {
    size_t out = BIO_ctrl_wpending(SSL_get_wbio(ssl));
    ERR_clear_error();
    size_t got = 0;
    if (SSL_read_ex(ssl, b.data() + n, b.size() - n, &got) != 1 || got == 0) {
      ERR_clear_error();
      break;
    }
    n += got;
    if (BIO_ctrl_wpending(SSL_get_wbio(ssl)) != out) break;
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
  if (b.empty()) co_return 0;
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(b.data(), b.size()), kUseTuple);
  if (ec) co_return Fail(ioError(ec));
  co_return n;
}

Result<void> TLSConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  return inner_->Close();
}

Task<Result<TLSConnPtr>> Client(const Context& ctx, net::ConnPtr conn, TLSConfigPtr config) {
  if (!config) config = std::make_shared<TLSConfig>();
  if (config->ServerName.empty() && !config->InsecureSkipVerify) {
    co_return Fail(Error::New("tls: either ServerName or InsecureSkipVerify must be specified"));
  }
  auto ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* sc = ssl->native_handle();
  SSL_CTX_set_min_proto_version(sc, TLS1_2_VERSION);
  CertPoolPtr roots = config->RootCAs ? config->RootCAs : SystemCertPool();
  SSL_CTX_set1_cert_store(sc, roots->Store());
  SSL_CTX_set_verify(sc, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(sc, verifyCallback, nullptr);
  SSL_CTX_set_cert_cb(sc, certCallback, nullptr);

  auto verify = std::make_shared<TLSConn::Verify>();
  verify->config = config;
  verify->serverName = config->ServerName;
  auto tls = std::make_shared<TLSConn>(conn, std::move(ssl), verify);

  SSL* s = tls->stream_.native_handle();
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
