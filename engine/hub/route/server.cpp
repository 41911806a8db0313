// The three control servers (plain TCP, TLS, unix socket): listeners, slots and HTTP sessions.

#include <sys/stat.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/log/log.h"
#include "common/net/linger.h"
#include "common/net/tcp_conn.h"
#include "common/net/waiters.h"
#include "common/netip.h"
#include "common/runtime.h"
#include "component/ca/asio_stream.h"
#include "component/ca/keypair.h"
#include "component/ca/server_tls.h"
#include "component/ech/key.h"
#include "component/tls/client.h"
#include "component/tls/conn.h"
#include "component/tls/server.h"
#include "constant/path.h"
#include "frame/quic_tls.h"
#include "hub/route/h2.h"
#include "hub/route/http.h"
#include "inbound/listen.h"

namespace vantorel::route {

namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

// One running server: its listener and the HTTP connections it has not handed over.
class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(std::function<void()> closeListener) : closeListener_(std::move(closeListener)) {}
  // Registers a connection's closer; false when the server has already closed.
  bool Add(uint64_t& id, std::function<void()> closer) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    // Ids start at 1, so a session's default id of 0 never matches an entry.
    id = ++next_;
    sessions_.emplace(id, std::move(closer));
    return true;
  }
  // Erasing an id that is no longer there does nothing, so a session may call this after Close has
  // emptied the map.
  void Remove(uint64_t id) {
    std::lock_guard lk(mu_);
    sessions_.erase(id);
  }
  // Runs at most once: a second call sees closed_ and returns. The closers are moved out under the
  // lock but called after it is released, because the listener's closer blocks on another executor
  // and must not do so while Add or Remove wait for mu_.
  void Close() {
    std::map<uint64_t, std::function<void()>> s;
    std::function<void()> l;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      s.swap(sessions_);
      l = std::move(closeListener_);
    }
    // The listener goes first, so that new connections stop before the existing ones are told to
    // close.
    if (l) l();
    for (auto& [id, close] : s) close();
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  uint64_t next_ = 0;
  // Holds closers, not sessions: each closer has only a weak pointer, so an entry here does not
  // keep a finished connection alive.
  std::map<uint64_t, std::function<void()>> sessions_;
  std::function<void()> closeListener_;
};
using ServerPtr = std::shared_ptr<Server>;

// Process-wide state, with mu guarding every other field. The mutex is not recursive, so helpers
// that lock it (install, UIPath, replaceSlot) must not be called while it is held.
struct Slots {
  std::mutex mu;
  ServerPtr plain, tls, unix;
  Addresses addrs;
  // Re-creations asked for and finished (WaitStarted).
  uint64_t asked = 0, done = 0;
  std::condition_variable cv;
  std::string uiPath;
};
Slots& slots() {
  static Slots s;
  return s;
}

// For a TLS stream this is the TCP socket beneath it. A type without a next layer, such as a plain
// socket or EngineTLSStream, is returned itself, which is why EngineTLSStream has its own shutdown
// and close.
template <class Stream>
auto& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

// An accepted TCP socket under the engine's TLS 1.3 server, which serves Encrypted Client Hello
// (the platform's OpenSSL has no server side of it). The session runs the handshake first; then
// the HTTP code reads and writes the TLS connection as an Asio stream.
class EngineTLSStream {
 public:
  using executor_type = asio::any_io_executor;
  // Members are initialised in declaration order, so ex_ takes the executor before the socket is
  // moved into raw_. Keep ex_ declared ahead of raw_, and raw_ ahead of stream_, which is built
  // from it.
  EngineTLSStream(tcp::socket s, std::shared_ptr<const tls::ServerConfig> cfg)
      : ex_(s.get_executor()), raw_(net::TcpConn::Accepted(std::move(s))), cfg_(std::move(cfg)), stream_(raw_) {}

  executor_type get_executor() const { return ex_; }
  Task<bool> Handshake() {
    auto c = std::make_shared<tls::Conn>(raw_, cfg_);
    if (auto r = co_await c->HandshakeContext(Context::Background()); !r) co_return false;
    conn_ = c;
    stream_ = ca::AsioStream(c);
    co_return true;
  }
  std::string NegotiatedProtocol() const {
    return conn_ ? tls::GetTLSConnectionState(conn_.get()).NegotiatedProtocol : std::string();
  }
  // Ends the TLS stream's writing (close_notify, then FIN).
  void CloseWrite() {
    if (conn_) (void)conn_->CloseWrite();
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return stream_.async_read_some(b, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return stream_.async_write_some(b, std::forward<Token>(token));
  }
  void shutdown(asio::socket_base::shutdown_type, error_code&) {}
  void close(error_code&) { (void)(conn_ ? conn_->Close() : raw_->Close()); }

 private:
  asio::any_io_executor ex_;
  net::ConnPtr raw_;
  std::shared_ptr<const tls::ServerConfig> cfg_;
  net::ConnPtr conn_;
  ca::AsioStream stream_;
};

// The answer to a request that could not be read: none when its client left or the connection
// failed. A malformed head or body (two lengths, a length beside chunked coding, a bad chunk) is
// refused as such: the connection cannot be read on after it.
std::optional<http::status> refusalOf(error_code ec) {
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  static constexpr http::error kMalformed[] = {http::error::bad_line_ending,    http::error::bad_method,
                                               http::error::bad_target,         http::error::bad_version,
                                               http::error::bad_field,          http::error::bad_value,
                                               http::error::bad_content_length, http::error::bad_transfer_encoding,
                                               http::error::bad_chunk,          http::error::bad_chunk_extension,
                                               http::error::bad_obs_fold,       http::error::multiple_content_length};
  for (auto e : kMalformed)
    if (ec == e) return http::status::bad_request;
  return std::nullopt;
}

// The first bytes of an HTTP/2 connection (a client with prior knowledge sends them at once).
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// One accepted connection: HTTP/1.1 requests one after another, or one HTTP/2 session when TLS
// negotiated "h2" or the client opened with the HTTP/2 preface.
template <class Stream>
class Session final : public Exchange, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kEngineTLS = std::is_same_v<Stream, EngineTLSStream>;
  // True for what remains once the engine's stream and the two bare sockets are ruled out, that is
  // the Asio SSL stream. A new plain stream type must be added to this list, or Run will try an
  // SSL handshake on it.
  static constexpr bool kTLS =
      !kEngineTLS && !std::is_same_v<Stream, tcp::socket> && !std::is_same_v<Stream, unix_socket::socket>;

  explicit Session(Stream stream) : stream_(std::move(stream)) {}

  // HTTP/1.1 replies.
  Task<bool> Send(Response res) override {
    auto [ec, n] = co_await http::async_write(stream_, res, kUseTuple);
    co_return !ec;
  }
  Task<bool> BeginStream(Response head) override {
    // The body never ends on its own: nothing can follow it on this connection.
    closeAfter_ = true;
    chunked_ = head.version() >= 11;
    auto h = fmt::format("HTTP/1.{} {} {}\r\n", head.version() % 10, head.result_int(), head.reason());
    for (const auto& f : head) {
      auto name = f.name();
      if (name == http::field::connection || name == http::field::transfer_encoding ||
          name == http::field::content_length)
        continue;
      h += fmt::format("{}: {}\r\n", f.name_string(), f.value());
    }
    h += chunked_ ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
    co_return co_await Write(h);
  }
  Task<bool> WriteBody(std::string_view piece) override {
    if (!chunked_) co_return co_await Write(piece);
    auto size = fmt::format("{:x}\r\n", piece.size());
    const std::array<asio::const_buffer, 3> bufs{asio::buffer(size), asio::buffer(piece.data(), piece.size()),
                                                 asio::buffer("\r\n", 2)};
    auto [ec, n] = co_await asio::async_write(stream_, bufs, kUseTuple);
    co_return !ec;
  }
  Task<bool> Write(std::string_view bytes) override {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), kUseTuple);
    co_return !ec;
  }
  void TakeOver() override {
    takenOver_ = true;
    if (auto s = server_.lock()) s->Remove(id_);
  }
  void CloseAfter() override { closeAfter_ = true; }
  // On plain HTTP/1.1 a look at the socket while the handler runs tells a client that left (an
  // end or an error) from one that waits; bytes that come first (a request sent behind this one)
  // end the watch, as they hide whether an end follows. Under TLS the records hide it: only a
  // failed write tells.
  void OnGone(std::function<void()> f) override {
    if constexpr (kTLS || kEngineTLS) {
      (void)f;
    } else {
      onGone_ = std::move(f);
      if (onGone_ && !watching_) watchGone();
    }
  }
  // Something the connection's stream relies on (the TLS context and its callbacks' state).
  void Keep(std::shared_ptr<void> p) { keep_ = std::move(p); }

  Task<void> Run(ServerPtr server, std::shared_ptr<const RouterSettings> settings) {
    auto self = this->shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    std::weak_ptr<Session> weak = self;
    auto closer = [weak, ex] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->closeSocket();
      });
    };
    if (!server->Add(id_, closer)) co_return;
    server_ = server;
    server.reset();
    if constexpr (kEngineTLS) {
      if (!co_await stream_.Handshake()) co_return finish();
      if (stream_.NegotiatedProtocol() == "h2") {
        co_await serveH2({}, settings);
        co_return;
      }
    }
    if constexpr (kTLS) {
      auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kUseTuple);
      if (ec) co_return finish();
      const unsigned char* proto = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
      if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) == "h2") {
        co_await serveH2({}, settings);
        co_return;
      }
    }
    beast::flat_buffer buf;
    switch (co_await readOpening(buf)) {
      case Opening::kHttp2: co_await serveH2(beast::buffers_to_string(buf.data()), settings); co_return;
      case Opening::kGone: co_return finish();
      case Opening::kHttp1: break;
    }
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      auto [ec, n] = co_await http::async_read(stream_, buf, parser, kUseTuple);
      if (auto status = refusalOf(ec)) {
        Response res{*status, 11};
        res.keep_alive(false);
        res.prepare_payload();
        if (co_await Send(std::move(res))) co_await linger();
        break;
      }
      if (ec) break;
      Request req = parser.release();
      bool served = co_await ServeRequest(*this, req, *settings);
      onGone_ = nullptr;  // it may hold the finished handler's state
      if (!served) break;
      if (takenOver_ || closeAfter_ || !req.keep_alive()) break;
    }
    finish();
  }

 private:
  enum class Opening { kHttp1, kHttp2, kGone };
  // Whether the client opens with the HTTP/2 preface; what was read stays in buf. A client that
  // ends or fails before the bytes tell is gone: a further read of the socket would wait for a
  // readiness event that its end of file never sends again.
  Task<Opening> readOpening(beast::flat_buffer& buf) {
    for (;;) {
      std::string_view got(static_cast<const char*>(buf.data().data()), buf.size());
      auto n = std::min(got.size(), kH2Preface.size());
      if (got.substr(0, n) != kH2Preface.substr(0, n)) co_return Opening::kHttp1;
      if (n == kH2Preface.size()) co_return Opening::kHttp2;
      auto [ec, m] = co_await stream_.async_read_some(buf.prepare(4096), kUseTuple);
      if (ec) co_return Opening::kGone;
      buf.commit(m);
    }
  }

  // The HTTP/2 session on the engine's HTTP/2 layer, which takes the stream over (through a
  // connection that keeps this session) and closes it at its end.
  Task<void> serveH2(std::string initial, std::shared_ptr<const RouterSettings> settings) {
    // The connection object refers to stream_ inside this session, so it is also given a shared
    // pointer that keeps the session alive. The bytes already consumed by the sniffing are passed
    // in to be read first.
    auto conn = std::make_shared<AsioStreamConn<Stream>>(stream_, this->shared_from_this(), std::move(initial));
    co_await ServeH2(conn, std::move(settings));
    if (!takenOver_)
      if (auto s = server_.lock()) s->Remove(id_);
  }

  void watchGone() {
    watching_ = true;
    lowest(stream_).async_wait(asio::socket_base::wait_read, [weak = this->weak_from_this()](error_code ec) {
      auto s = weak.lock();
      if (!s) return;
      s->watching_ = false;
      if (ec || !s->onGone_) return;
      char b = 0;
      auto n = ::recv(lowest(s->stream_).native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return s->watchGone();
      std::exchange(s->onGone_, nullptr)();
    });
  }

  void closeSocket() {
    error_code ec;
    lowest(stream_).close(ec);
  }

  // After a refusal while the client is still sending its request: what comes of it is taken in
  // and dropped before the connection closes, as net::LingerClose does (the writing is ended
  // first, except under OpenSSL's TLS).
  Task<void> linger() {
    if constexpr (kEngineTLS) {
      stream_.CloseWrite();
    } else if constexpr (!kTLS) {
      error_code ec;
      lowest(stream_).shutdown(asio::socket_base::shutdown_send, ec);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, net::kLingerTimeout);
    timer.async_wait([weak = this->weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->closeSocket();
    });
    std::vector<char> scratch(16 << 10);
    for (size_t dropped = 0; dropped <= net::kLingerBytes;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kUseTuple);
      if (ec) break;
      dropped += n;
    }
    timer.cancel();
  }

  // Ends an HTTP/1.1 connection or a failed handshake. Errors from shutdown and close are ignored,
  // since the peer may already have gone.
  void finish() {
    if (!takenOver_)
      if (auto s = server_.lock()) s->Remove(id_);
    error_code ec;
    lowest(stream_).shutdown(asio::socket_base::shutdown_both, ec);
    lowest(stream_).close(ec);
  }

  Stream stream_;
  std::weak_ptr<Server> server_;
  uint64_t id_ = 0;
  bool takenOver_ = false;
  bool closeAfter_ = false;
  bool chunked_ = false;
  std::function<void()> onGone_;  // plain HTTP/1.1 only
  bool watching_ = false;
  std::shared_ptr<void> keep_;
};

std::shared_ptr<const RouterSettings> routerSettings(const Config& cfg) {
  auto s = std::make_shared<RouterSettings>();
  s->IsDebug = cfg.IsDebug;
  s->Secret = cfg.Secret;
  s->DohServer = cfg.DohServer;
  s->Cors = cfg.Cors;
  s->UIPath = UIPath();
  s->Listeners = cfg.Listeners;
  return s;
}

// Accepts until the acceptor is closed; each connection on the runtime's next context.
template <class Acceptor, class MakeSession>
Task<void> serve(std::shared_ptr<Acceptor> acc, ServerPtr server, std::shared_ptr<const RouterSettings> settings,
                 MakeSession make, std::string serveError) {
  for (;;) {
    // The context is picked before the accept, because the new socket is bound to it; the session
    // is then spawned on the same one.
    auto& ctx = Runtime::Default().NextContext();
    auto [ec, sock] = co_await acc->async_accept(ctx, kUseTuple);
    if (ec == asio::error::operation_aborted || !acc->is_open()) break;
    if (ec) {
      // Out of descriptors or buffers is a passing state, so the loop waits 100 ms and tries
      // again. Without the pause it would spin, as the pending connection makes the next accept
      // fail at once.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await t.async_wait(kUseTuple);
        continue;
      }
      log::Errorln(serveError, ec.message());
      break;
    }
    auto session = make(std::move(sock));
    Spawn(ctx, [session, server, settings]() -> Task<void> { co_await session->Run(server, settings); });
  }
}

template <class Acceptor>
std::function<void()> closerOf(const std::shared_ptr<Acceptor>& acc) {
  // Waits for the close: the next re-creation binds the same address right after.
  return [acc] {
    net::RunAndWait(acc->get_executor(), [acc] {
      error_code ec;
      acc->close(ec);
    });
  };
}

// Splits at the last colon, so "[::1]:9090" gives host "::1" and port "9090". Without a colon the
// whole text is the host and port is empty. The port is a view into addr and must not outlive it.
std::string hostOf(std::string_view addr, std::string_view& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    port = {};
    return std::string(addr);
  }
  port = addr.substr(colon + 1);
  auto host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// Without a secret the server is for this machine only: any other listen host becomes 127.0.0.1.
std::string guardedAddr(const Config& cfg, const std::string& addr) {
  if (!cfg.Secret.empty()) return addr;
  std::string_view port;
  auto host = hostOf(addr, port);
  if (host == "localhost") return addr;
  if (auto ip = IPAddr::Parse(host); ip && ip->IsLoopback()) return addr;
  log::Warnln("[API] external controller has no secret: listening on 127.0.0.1:%s instead of %s", port, addr);
  return "127.0.0.1:" + std::string(port);
}

Result<std::shared_ptr<tcp::acceptor>> listenTCP(const std::string& addr, asio::any_io_executor ex) {
  auto acc = inbound::Listen("tcp", addr, ex);
  if (!acc) return Fail(acc.error());
  return std::make_shared<tcp::acceptor>(std::move(*acc));
}

std::string localAddr(const tcp::acceptor& a) {
  error_code ec;
  auto ep = a.local_endpoint(ec);
  if (ec) return {};
  auto ip = ep.address();
  return ip.is_v6() ? "[" + ip.to_string() + "]:" + std::to_string(ep.port())
                    : ip.to_string() + ":" + std::to_string(ep.port());
}

// The old server is closed after the lock is released, because Close waits for the listener, and
// readers of the slots should not wait with it.
void replaceSlot(ServerPtr Slots::*slot) {
  ServerPtr old;
  {
    std::lock_guard lk(slots().mu);
    old = std::move(slots().*slot);
  }
  if (old) old->Close();
}

void install(ServerPtr Slots::*slot, std::string Addresses::*addr, ServerPtr s, std::string local) {
  std::lock_guard lk(slots().mu);
  slots().*slot = std::move(s);
  slots().addrs.*addr = std::move(local);
}

// The old listener is closed and its slot and address cleared first. This frees the port for the
// new one, and an empty address or a failed listen then leaves the slot empty instead of showing a
// server that is gone.
void start(const Config& cfg, asio::any_io_executor ex) {
  replaceSlot(&Slots::plain);
  install(&Slots::plain, &Addresses::Plain, nullptr, {});
  if (cfg.Addr.empty()) return;
  auto acc = listenTCP(guardedAddr(cfg, cfg.Addr), ex);
  if (!acc) {
    log::Errorln("External controller listen error: %s", acc.error());
    return;
  }
  auto local = localAddr(**acc);
  log::Infoln("RESTful API listening at: %s", local);
  auto server = std::make_shared<Server>(closerOf(*acc));
  // The server is in its slot before its accept loop starts, so every connection belongs to a
  // server that the next re-creation can find and close.
  install(&Slots::plain, &Addresses::Plain, server, local);
  auto make = [](tcp::socket s) { return std::make_shared<Session<tcp::socket>>(std::move(s)); };
  Spawn(ex, serve(*acc, server, routerSettings(cfg), make, "External controller serve error: %s"));
}

// The engine's TLS 1.3 server for a controller with ECH keys; each failure is logged with the
// text of its step.
Result<std::shared_ptr<const tls::ServerConfig>> engineTLSConfig(const Config& cfg) {
  auto fail = [](const char* text, const Error& e) {
    log::Errorln(text, e);
    return Fail(e);
  };
  auto loader = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
  if (!loader) return fail("External controller tls listen error: %s", loader.error());
  auto c = std::make_shared<tls::ServerConfig>();
  c->GetCertificate = [l = std::move(*loader)](const tls::ClientHelloRequest&) { return l(); };
  c->NextProtos = {"h2", "http/1.1"};
  auto mode = ca::EffectiveClientAuth(cfg.ClientAuthType, cfg.ClientAuthCert);
  if (auto r = frame::SetClientAuth(*c, mode, cfg.ClientAuthCert); !r) {
    return fail("External controller tls listen error: %s", r.error());
  }
  if (auto r = ech::LoadECHKey(cfg.EchKey, *c); !r) return fail("External controller tls serve error: %s", r.error());
  return std::shared_ptr<const tls::ServerConfig>(std::move(c));
}

// Listens on TLSAddr and serves each connection through a session that make builds.
template <class MakeSession>
void serveTLS(const Config& cfg, asio::any_io_executor ex, MakeSession make) {
  auto acc = listenTCP(guardedAddr(cfg, cfg.TLSAddr), ex);
  if (!acc) {
    log::Errorln("External controller tls listen error: %s", acc.error());
    return;
  }
  auto local = localAddr(**acc);
  log::Infoln("RESTful API tls listening at: %s", local);
  auto server = std::make_shared<Server>(closerOf(*acc));
  install(&Slots::tls, &Addresses::TLS, server, local);
  Spawn(ex, serve(*acc, server, routerSettings(cfg), std::move(make), "External controller tls serve error: %s"));
}

void startTLS(const Config& cfg, asio::any_io_executor ex) {
  replaceSlot(&Slots::tls);
  install(&Slots::tls, &Addresses::TLS, nullptr, {});
  if (cfg.TLSAddr.empty()) return;
  // ECH keys select the engine's own TLS server; otherwise the platform's OpenSSL is used. Both
  // offer the same protocols and share serveTLS, differing only in the session type that make
  // builds.
  if (!cfg.EchKey.empty()) {
    auto engine = engineTLSConfig(cfg);
    if (!engine) return;
    serveTLS(cfg, ex, [engine = *engine](tcp::socket s) {
      return std::make_shared<Session<EngineTLSStream>>(EngineTLSStream(std::move(s), engine));
    });
    return;
  }
  auto tls = ca::ServerTLS::New({.Certificate = cfg.Certificate,
                                 .PrivateKey = cfg.PrivateKey,
                                 .ClientAuthType = cfg.ClientAuthType,
                                 .ClientAuthCert = cfg.ClientAuthCert,
                                 .NextProtos = {"h2", "http/1.1"}});
  if (!tls) {
    log::Errorln("External controller tls listen error: %s", tls.error());
    return;
  }
  using Stream = asio::ssl::stream<tcp::socket>;
  // The lambda holds the shared context for as long as the accept loop runs, and each session
  // takes its own reference through Keep, since a connection can outlast the listener.
  serveTLS(cfg, ex, [ssl = (*tls)->SharedSSLContext()](tcp::socket s) {
    auto session = std::make_shared<Session<Stream>>(Stream(std::move(s), *ssl));
    session->Keep(ssl);
    return session;
  });
}

Result<std::shared_ptr<unix_socket::acceptor>> listenUnix(const std::string& path, asio::any_io_executor ex) {
  namespace fs = std::filesystem;
  std::error_code fec;
  auto dir = fs::path(path).parent_path();
  if (!dir.empty() && !fs::exists(dir, fec)) {
    fs::create_directories(dir, fec);
    if (fec) return Fail(Error::New(fec.message()));
    ::chmod(dir.c_str(), 0755);
  }
  // Only a stale socket is replaced: any other file at the path stays.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return Fail(Error::New(fmt::format("{}: a file that is not a socket is in the way", path)));
    ::unlink(path.c_str());
  }
  auto acc = std::make_shared<unix_socket::acceptor>(ex);
  error_code ec;
  acc->open(unix_socket(), ec);
  if (!ec) acc->bind(unix_socket::endpoint(path), ec);
  if (ec) return Fail(Error::New(fmt::format("listen unix {}: {}", path, ec.message())));
  // Owner only, set before anyone can connect.
  if (::chmod(path.c_str(), 0600) != 0) {
    ::unlink(path.c_str());
    return Fail(Error::New(fmt::format("chmod {}: {}", path, std::strerror(errno))));
  }
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error::New(fmt::format("listen unix {}: {}", path, ec.message())));
  return acc;
}

void startUnix(const Config& cfg, asio::any_io_executor ex) {
  replaceSlot(&Slots::unix);
  install(&Slots::unix, &Addresses::Unix, nullptr, {});
  if (cfg.UnixAddr.empty()) return;
  auto& paths = constant::Path();
  auto path = paths.Resolve(cfg.UnixAddr);
  // The check runs on the resolved path, before listenUnix creates a directory or removes a stale
  // socket there.
  if (!paths.IsSafePath(path)) {
    log::Errorln("External controller unix listen error: %s", paths.ErrNotSafePath(path));
    return;
  }
  auto acc = listenUnix(path, ex);
  if (!acc) {
    log::Errorln("External controller unix listen error: %s", acc.error());
    return;
  }
  log::Infoln("RESTful API unix listening at: %s", path);
  auto server = std::make_shared<Server>(closerOf(*acc));
  install(&Slots::unix, &Addresses::Unix, server, path);
  auto make = [](unix_socket::socket s) { return std::make_shared<Session<unix_socket::socket>>(std::move(s)); };
  Spawn(ex, serve(*acc, server, routerSettings(cfg), make, "External controller unix serve error: %s"));
}

// Re-creations run one after another on one strand of the blocking pool (listening and loading
// certificates may touch files), so no server is ever left running outside its slot.
asio::strand<asio::thread_pool::executor_type>& recreateStrand() {
  static auto s = asio::make_strand(Runtime::Default().Blocking().get_executor());
  return s;
}

}  // namespace

// Returns at once. The request is counted before the work is posted, so a WaitStarted call made
// after this one waits for it.
void ReCreateServer(Config cfg) {
  {
    std::lock_guard lk(slots().mu);
    ++slots().asked;
  }
  asio::post(recreateStrand(), [cfg = std::move(cfg)] {
    // Listeners and their accept loops live on one I/O context; connections spread over all.
    auto ex = Runtime::Default().Next();
    // Each step handles and logs its own failure, so a TCP address that cannot be bound does not
    // stop the TLS or unix server from starting.
    start(cfg, ex);
    startTLS(cfg, ex);
    startUnix(cfg, ex);
    std::lock_guard lk(slots().mu);
    // Counts the re-creation as finished even if some listeners failed: it means the attempt is
    // over, not that every server is up.
    ++slots().done;
    slots().cv.notify_all();
  });
}

void WaitStarted() {
  std::unique_lock lk(slots().mu);
  // The target is fixed on entry. With asked at 3 and done at 1 the caller waits until done
  // reaches 3, and later requests do not lengthen the wait. It blocks its thread, so calling it
  // from the re-creation strand would never return.
  auto want = slots().asked;
  slots().cv.wait(lk, [&] { return slots().done >= want; });
}

// Returns a copy taken under the lock. An address is empty while its server is off, failed to
// listen or is being replaced.
Addresses ListeningAddresses() {
  std::lock_guard lk(slots().mu);
  return slots().addrs;
}

void SetUIPath(std::string path) {
  std::lock_guard lk(slots().mu);
  slots().uiPath = std::move(path);
}

std::string UIPath() {
  std::lock_guard lk(slots().mu);
  return slots().uiPath;
}

}  // namespace vantorel::route
