#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <vector>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/linger.h"
#include "common/net/pipe.h"
#include "common/net/relay.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "common/text/url_guard.h"
#include "component/ca/config.h"
#include "component/ca/tls_conn.h"
#include "inbound/inbound.h"
#include "listener/http/http.h"
#include "listener/http/wire.h"
#include "transport/socks5/socks5.h"

namespace vantorel::listener::http {

namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kMaxIdleConns = 100;
// How long a request that expects "100 Continue" waits for the server's answer before its body is
// sent anyway.
constexpr auto kContinueTimeout = std::chrono::seconds(1);
// How long the TLS handshake towards an https:// target may take.
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);

std::span<const std::byte> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

std::string lowerTrim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return lowerTrim(a) == lowerTrim(b); }

std::vector<std::string> commaList(std::string_view v) {
  std::vector<std::string> out;
  for (;;) {
    auto p = v.find(',');
    auto item = v.substr(0, p);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (p == std::string_view::npos) break;
    v.remove_prefix(p + 1);
  }
  return out;
}

struct Request {
  std::string method;
  std::string target;
  unsigned version = 11;
  bhttp::fields fields;
  bool chunked = false;
  std::optional<uint64_t> contentLength;
  // The client's own "Connection" (and version) asks to close after this request.
  bool close = false;
};

bool hasBody(const Request& r) { return r.chunked || (r.contentLength && *r.contentLength > 0); }

struct Response {
  unsigned status = 0;
  std::string reason;
  unsigned version = 11;
  bhttp::fields fields;
  bool chunked = false;
  std::optional<uint64_t> contentLength;
  bool noBody = false;
  bool untilEOF = false;
  bool keepAlive = true;
};

Result<Request> parseRequest(const std::string& head) {
  bhttp::request_parser<bhttp::empty_body> p;
  p.eager(false);
  p.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes + 4));
  // The body is streamed, never held: its size is no concern of the head's parser.
  p.body_limit(boost::none);
  error_code ec;
  p.put(asio::buffer(head), ec);
  if (!p.is_header_done()) return Fail(Errorf("malformed HTTP request: %s", ec ? ec.message() : "incomplete"));
  const auto& m = p.get();
  Request r;
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  r.version = m.version();
  r.fields = static_cast<const bhttp::fields&>(m.base());
  r.chunked = p.chunked();
  if (auto cl = p.content_length()) r.contentLength = *cl;
  r.close = !p.keep_alive();
  return r;
}

Result<Response> parseResponse(const std::string& head, bool headRequest) {
  bhttp::response_parser<bhttp::empty_body> p;
  p.eager(false);
  p.skip(headRequest);
  p.header_limit(static_cast<std::uint32_t>(kMaxHeadBytes + 4));
  p.body_limit(boost::none);
  error_code ec;
  p.put(asio::buffer(head), ec);
  if (!p.is_header_done()) return Fail(Errorf("malformed HTTP response: %s", ec ? ec.message() : "incomplete"));
  const auto& m = p.get();
  Response r;
  r.status = m.result_int();
  r.reason = std::string(m.reason());
  if (r.reason.empty()) r.reason = std::string(bhttp::obsolete_reason(m.result()));
  r.version = m.version();
  r.fields = static_cast<const bhttp::fields&>(m.base());
  r.chunked = p.chunked();
  if (auto cl = p.content_length()) r.contentLength = *cl;
  r.noBody = p.is_done();
  r.untilEOF = !r.noBody && !r.chunked && !r.contentLength;
  r.keepAlive = p.keep_alive();
  return r;
}

// The server's first final answer, interim ones skipped; none when its head broke or did not parse.
Task<std::optional<Response>> readFinalHead(net::BufferedConn& up, bool isHead) {
  for (;;) {
    auto rh = co_await ReadResponseHead(up);
    if (!rh) co_return std::nullopt;
    auto pr = parseResponse(*rh, isHead);
    if (!pr) co_return std::nullopt;
    if (pr->status >= 100 && pr->status < 200 && pr->status != 101) continue;
    co_return std::move(*pr);
  }
}

void removeProxyHeaders(bhttp::fields& f) {
  f.erase("Proxy-Connection");
  f.erase("Proxy-Authenticate");
  f.erase("Proxy-Authorization");
}

void removeHopByHopHeaders(bhttp::fields& f) {
  removeProxyHeaders(f);
  f.erase("TE");
  f.erase("Trailers");
  f.erase("Transfer-Encoding");
  f.erase("Upgrade");
  std::vector<std::string> named;
  for (auto it = f.find(bhttp::field::connection); it != f.end() && it->name() == bhttp::field::connection; ++it) {
    for (auto& n : commaList(it->value())) named.push_back(n);
  }
  f.erase(bhttp::field::connection);
  for (const auto& n : named) f.erase(n);
}

// The port ":80" is dropped; an IPv6 literal keeps its brackets.
std::string removeExtraHTTPHostPort(const std::string& host) {
  auto hp = SplitHostPort(host);
  if (!hp || hp->port != "80") return host;
  if (hp->host.find(':') != std::string::npos) return "[" + hp->host + "]";
  return hp->host;
}

bool isUpgradeRequest(const bhttp::fields& f) {
  for (auto it = f.find(bhttp::field::connection); it != f.end() && it->name() == bhttp::field::connection; ++it) {
    for (auto& v : commaList(it->value())) {
      if (equalFold(v, "upgrade")) return true;
    }
  }
  return false;
}

std::string serializeFields(const bhttp::fields& f) {
  std::string out;
  for (const auto& h : f) {
    out.append(h.name_string());
    out.append(": ");
    out.append(h.value());
    out.append("\r\n");
  }
  return out;
}

std::string statusLine(unsigned version, unsigned code, std::string_view reason) {
  return fmt::format("HTTP/{}.{} {:03d} {}\r\n", version / 10, version % 10, code, reason);
}

// The parts of an absolute-form target.
struct Target {
  std::string scheme;
  std::string hostPort;  // as written, port included when given
  std::string path;      // origin form: path and query
};

// A proxy's target is "scheme:/..." or has no scheme, and holds only URI characters: anything
// else is refused before parsing (see text::ParsableURL).
bool parsableTarget(std::string_view s) { return text::ParsableURL(s); }

std::optional<Target> parseTarget(std::string_view target) {
  if (!parsableTarget(target)) return std::nullopt;
  auto u = boost::urls::parse_uri(target);
  if (!u) return std::nullopt;
  Target t;
  t.scheme = lowerTrim(u->scheme());
  t.hostPort = std::string(u->encoded_host_and_port());
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

// Waits for one byte of the client's next request while a forwarded request is in flight; when
// the client goes away it closes the request's upstream connection, which aborts the exchange.
struct Probe {
  explicit Probe(asio::any_io_executor ex) : done(ex, 1) {}
  Channel<bool> done;  // true: the client is gone
  net::ConnPtr upstream;
};

// The server's answer read while the request's body is still being sent: a server may answer
// before it has read the whole body (a 413, a redirect, a refusal) and then stop reading it.
struct EarlyAnswer {
  explicit EarlyAnswer(asio::any_io_executor ex) : done(ex, 1) {}
  Channel<std::optional<Response>> done;  // the first final answer, or none when the head broke
  std::atomic<bool> bodyDone{false};      // the whole body went out
  std::atomic<bool> cut{false};           // the answer cut the body's copy short
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(net::BufferedConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
          vantorel::inbound::Additions additions)
      : conn_(std::move(conn)), tunnel_(std::move(tunnel)), additions_(std::move(additions)) {
    authenticator_ = store ? store->Authenticator() : nullptr;
    trusted_ = authenticator_ == nullptr;
    additions_.push_back(vantorel::inbound::Placeholder());
  }

  Task<> Run();

 private:
  struct AuthResult {
    bool ok = false;
    unsigned code = 0;  // the local answer when not ok
    std::string user;
  };
  struct Idle {
    std::string key;
    net::BufferedConnPtr conn;
  };

  AuthResult authenticate(const Request& req);
  Task<Result<void>> writeLocal(const Request& req, unsigned code, bool close, std::string_view extra = {});
  // A tunnel connection to hostPort; with tls, this client's TLS session over it, verified for
  // the host against the engine's trusted certificates.
  Task<Result<net::BufferedConnPtr>> dial(const std::string& hostPort, bool tls = false);
  net::BufferedConnPtr takeIdle(const std::string& key);
  void putIdle(const std::string& key, net::BufferedConnPtr c);
  void closeIdle();
  Task<> startProbe();
  // Forwards one request; false ends the connection.
  Task<bool> forward(Request& req, bool keepAlive, const std::string& user);
  // What a server said within kContinueTimeout to a head that expects "100 Continue".
  enum class Interim { Continue, Final, Silent, Broken };
  Task<Interim> awaitContinue(net::BufferedConn& up, bool isHead, std::optional<Response>& resp);
  Task<> handleUpgrade(Request& req, const std::string& host);

  net::BufferedConnPtr conn_;
  constant::TunnelPtr tunnel_;
  vantorel::inbound::Additions additions_;
  auth::AuthenticatorPtr authenticator_;
  bool trusted_ = false;
  std::string verifiedUser_;
  std::optional<std::string> lastUser_;
  std::vector<Idle> idle_;
  std::shared_ptr<Probe> probe_;
  // The client was answered while it may still be sending that request's body: the connection
  // ends with a lingering close.
  bool bodyUnread_ = false;
};

Session::AuthResult Session::authenticate(const Request& req) {
  AuthResult out;
  auto client = conn_->RemoteAddr().String();
  auto creds = ParseBasicProxyAuthorization(req.fields[bhttp::field::proxy_authorization]);
  if (!authenticator_) {
    // Nothing to verify: every request passes, and a client that sends credentials all the same
    // is recorded under the name it gave, for the IN-USER rules.
    out.ok = true;
    if (auto decoded = DecodeBasicProxyAuthorization(creds)) out.user = decoded->first;
    log::Debugln("Auth success from %s -> %s", client, out.user);
    return out;
  }
  if (creds.empty()) {
    if (trusted_) {
      out.ok = true;
      out.user = verifiedUser_;
      return out;
    }
    out.code = 407;
    return out;
  }
  auto decoded = DecodeBasicProxyAuthorization(creds);
  if (decoded && authenticator_->Verify(decoded->first, decoded->second)) {
    log::Debugln("Auth success from %s -> %s", client, decoded->first);
    trusted_ = true;
    verifiedUser_ = decoded->first;
    out.ok = true;
    out.user = decoded->first;
    return out;
  }
  log::Infoln("Auth failed from %s", client);
  out.code = 403;
  return out;
}

Task<Result<void>> Session::writeLocal(const Request& req, unsigned code, bool close, std::string_view extra) {
  std::string out = statusLine(req.version, code, bhttp::obsolete_reason(static_cast<bhttp::status>(code)));
  out.append(extra);
  out.append("Content-Length: 0\r\n");
  if (close) {
    out.append("Connection: close\r\n");
  } else {
    out.append("Connection: keep-alive\r\nKeep-Alive: timeout=4\r\nProxy-Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  auto r = co_await conn_->Write(asBytes(out));
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<net::BufferedConnPtr>> Session::dial(const std::string& hostPort, bool tls) {
  auto addr = socks5::ParseAddr(hostPort);
  if (!addr) co_return Fail(socks5::ErrAddressNotSupported());
  auto ex = conn_->Executor();
  auto [near, far] = net::Pipe(ex);
  auto [c, m] = vantorel::inbound::NewHTTP(addr.Bytes(), *conn_, far, additions_);
  Spawn(ex, [tunnel = tunnel_, c, m]() { return tunnel->HandleTCPConn(c, m); });
  if (!tls) co_return net::NewBufferedConn(near);
  auto cfg = ca::GetTLSConfig(ca::Option{});
  if (!cfg) {
    (void)near->Close();
    co_return Fail(cfg.error());
  }
  auto hp = SplitHostPort(hostPort);
  (*cfg)->ServerName = hp ? hp->host : hostPort;
  auto [hctx, cancel] = WithTimeout(Context::Background(), kTLSHandshakeTimeout);
  auto t = co_await ca::Client(hctx, near, *cfg);
  cancel();
  if (!t) {
    (void)near->Close();
    co_return Fail(t.error());
  }
  co_return net::NewBufferedConn(net::ConnPtr(*t));
}

net::BufferedConnPtr Session::takeIdle(const std::string& key) {
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (it->key == key) {
      auto c = std::move(it->conn);
      idle_.erase(std::next(it).base());
      return c;
    }
  }
  return nullptr;
}

void Session::putIdle(const std::string& key, net::BufferedConnPtr c) {
  if (idle_.size() >= kMaxIdleConns) {
    (void)idle_.front().conn->Close();
    idle_.erase(idle_.begin());
  }
  idle_.push_back({key, std::move(c)});
}

void Session::closeIdle() {
  for (auto& i : idle_) (void)i.conn->Close();
  idle_.clear();
}

Task<> Session::startProbe() {
  auto probe = probe_;
  auto conn = conn_;
  auto r = co_await conn->Peek(1);
  bool gone = r.data.empty();
  // Aborted, not closed: the request is given up, and a server's side that only read an end of
  // stream would stay open for as long as the server sends nothing.
  if (gone && probe->upstream) (void)probe->upstream->Abort();
  probe->done.TrySend(gone);
}

Task<> Session::Run() {
  auto self = shared_from_this();
  for (;;) {
    (void)conn_->SetReadDeadline(Clock::now() + kReadHeadTimeout);
    if (probe_) {
      auto gone = co_await probe_->done.Receive();
      probe_.reset();
      if (!gone || *gone) break;
    }
    // A keep-alive client may send its next request much later: until it comes the connection
    // holds no read buffer. What the wait fails with (the head's deadline) the read reports.
    if (conn_->Buffered() == 0) (void)co_await conn_->WaitReadable();
    auto head = co_await ReadHead(*conn_);
    (void)conn_->SetReadDeadline(net::kNoDeadline);
    if (!head) break;
    auto parsed = parseRequest(*head);
    if (!parsed) break;
    Request req = std::move(*parsed);
    bool keepAlive = lowerTrim(req.fields["Proxy-Connection"]) == "keep-alive";

    auto a = authenticate(req);
    additions_.back() = vantorel::inbound::WithInUser(a.user);
    if (!a.ok) {
      std::string extra = a.code == 407 ? "Proxy-Authenticate: Basic\r\n" : "";
      bool close = !keepAlive;
      auto w = co_await writeLocal(req, a.code, close, extra);
      if (!w) break;
      // A refused request may carry a body, which ends the connection: the next request cannot be
      // found behind it.
      bodyUnread_ = hasBody(req);
      if (close || bodyUnread_) break;
      continue;
    }

    if (req.method == "CONNECT") {
      std::string line = statusLine(req.version, 200, "Connection established") + "\r\n";
      auto w = co_await conn_->Write(asBytes(line));
      if (!w) break;
      closeIdle();
      auto [c, m] = vantorel::inbound::NewHTTPS(req.target, conn_, additions_);
      co_await tunnel_->HandleTCPConn(std::move(c), std::move(m));
      co_return;
    }

    // The request's host: the Host header when given, else the URL's.
    auto target = parseTarget(req.target);
    std::string host = std::string(req.fields[bhttp::field::host]);
    if (host.empty() && target) host = target->hostPort;

    if (isUpgradeRequest(req.fields)) {
      closeIdle();
      co_await handleUpgrade(req, host);
      co_return;
    }
    bool again = co_await forward(req, keepAlive, a.user);
    if (!again) break;
  }
  if (probe_) {
    (void)conn_->Close();
    (void)co_await probe_->done.Receive();
  }
  if (bodyUnread_) {
    co_await net::LingerClose(*conn_);
  } else {
    (void)conn_->Close();
  }
  closeIdle();
}

Task<Session::Interim> Session::awaitContinue(net::BufferedConn& up, bool isHead, std::optional<Response>& resp) {
  const auto until = Clock::now() + kContinueTimeout;
  for (;;) {
    (void)up.SetReadDeadline(until);
    auto p = co_await up.Peek(1);
    (void)up.SetReadDeadline(net::kNoDeadline);
    if (p.data.empty()) co_return p.err&& p.err->Is(net::ErrDeadlineExceeded()) ? Interim::Silent : Interim::Broken;
    auto rh = co_await ReadResponseHead(up);
    if (!rh) co_return Interim::Broken;
    auto pr = parseResponse(*rh, isHead);
    if (!pr) co_return Interim::Broken;
    if (pr->status == 100) co_return Interim::Continue;
    if (pr->status > 100 && pr->status < 200 && pr->status != 101) continue;  // other interim answers
    resp = std::move(*pr);
    co_return Interim::Final;
  }
}

Task<bool> Session::forward(Request& req, bool keepAlive, const std::string& user) {
  if (!lastUser_ || *lastUser_ != user) {
    closeIdle();  // pooled connections carry the previous user in their metadata
    lastUser_ = user;
  }
  bool chunked = req.chunked;
  removeHopByHopHeaders(req.fields);
  auto target = parseTarget(req.target);
  std::string host = std::string(req.fields[bhttp::field::host]);
  if (host.empty() && target) host = target->hostPort;
  host = removeExtraHTTPHostPort(host);
  if (!target || target->scheme.empty() || target->hostPort.empty()) {
    auto w = co_await writeLocal(req, 400, !keepAlive);
    bodyUnread_ = w && hasBody(req);
    co_return w&& keepAlive && !bodyUnread_;
  }
  // An https:// target: this proxy is the TLS client towards the server.
  const bool tls = target->scheme == "https";
  if (target->scheme != "http" && !tls) {
    auto w = co_await writeLocal(req, 502, !keepAlive);
    bodyUnread_ = w && hasBody(req);
    co_return w&& keepAlive && !bodyUnread_;
  }
  req.fields.set(bhttp::field::host, host);
  std::string dialTo = host;
  if (!SplitHostPort(dialTo)) {
    dialTo = JoinHostPort(dialTo.starts_with("[") ? dialTo.substr(1, dialTo.size() - 2) : dialTo, tls ? "443" : "80");
  }
  // Pooled connections are kept apart by scheme: a plain one never carries an https request.
  const std::string poolKey = (tls ? "https://" : "http://") + dialTo;

  std::string head = req.method + " " + target->path + " HTTP/1.1\r\n" + serializeFields(req.fields);
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  // A request that is the client's last asks the server to close, so the server is the side that
  // closes first (and keeps the TIME_WAIT entry) and no pooled connection outlives its use.
  if (req.close) head += "Connection: close\r\n";
  head += "\r\n";
  const bool withBody = hasBody(req);
  // "Expect" goes on to the server, which decides whether the body is wanted; an HTTP/1.0 client
  // cannot be sent an interim answer, so its body follows at once.
  bool expect = withBody && req.version >= 11 && equalFold(req.fields[bhttp::field::expect], "100-continue");
  bool isHead = req.method == "HEAD";

  std::optional<Response> resp;
  bool bodyUnread = false;  // the server answered before the body went out: it is still on its way in
  bool bodySent = false;
  net::BufferedConnPtr up;
  for (int attempt = 0; attempt < 2 && !resp; ++attempt) {
    bool reused = false;
    if (attempt == 0) {
      up = takeIdle(poolKey);
      reused = up != nullptr;
    }
    if (!up) {
      auto d = co_await dial(dialTo, tls);
      if (!d) break;
      up = *d;
    }
    // The head goes alone, before any of the body is taken from the client: a pooled connection the
    // server has closed meanwhile fails here, and the request is tried once more on a fresh one.
    auto w = co_await up->Write(asBytes(head));
    if (!w) {
      (void)up->Close();
      up.reset();
      if (reused) continue;
      break;
    }
    std::shared_ptr<EarlyAnswer> early;  // the answer read beside the body's copy
    if (withBody) {
      if (expect) {
        auto answer = co_await awaitContinue(*up, isHead, resp);
        if (answer == Interim::Broken) {
          (void)up->Close();
          up.reset();
          if (reused) continue;  // nothing of the body was read yet
          break;
        }
        if (answer == Interim::Final) {
          bodyUnread = true;
          break;
        }
        // Continue, or a server that does not answer early: the client gets its go-ahead.
        std::string cont = statusLine(req.version, 100, "Continue") + "\r\n";
        if (!co_await conn_->Write(asBytes(cont))) {
          (void)up->Close();
          co_return false;
        }
      }
      // The answer is read beside the body's copy. A final answer that comes first gives the copy
      // kContinueTimeout more (a server that reads and drops the rest, as many do, lets the
      // connection go on as usual); a copy still unfinished then is cut short by its write
      // deadline, the answer goes to the client, the rest of the body stays unread and the
      // connection ends behind the answer. Otherwise both would wait for ever on a server that
      // stopped reading: the server for the client to read, the copy for the server to read.
      early = std::make_shared<EarlyAnswer>(conn_->Executor());
      Spawn(conn_->Executor(), [early, up, isHead]() -> Task<> {
        std::optional<Response> got = co_await readFinalHead(*up, isHead);
        if (got && !early->bodyDone.load()) {
          early->cut.store(true);
          (void)up->SetWriteDeadline(Clock::now() + kContinueTimeout);
        }
        early->done.TrySend(std::move(got));
      });
      Gather toUp(*up);
      // Not a conditional expression with a co_await in each branch: GCC 12 destroys its result
      // twice, which released the error of a failed copy (often the shared end-of-stream one) once
      // too often.
      Result<void> b;
      if (chunked) {
        b = co_await CopyChunked(toUp, *conn_);
      } else {
        b = co_await CopyN(toUp, *conn_, *req.contentLength);
      }
      if (b) b = co_await toUp.Flush();
      early->bodyDone.store(true);
      if (!b && early->cut.load()) {
        auto answer = co_await early->done.Receive();
        resp = answer ? std::move(*answer) : std::nullopt;
        bodyUnread = true;
        break;
      }
      if (!b) {
        (void)up->Close();
        (void)co_await early->done.Receive();
        // The server's side broke (its dial failed behind the tunnel, or it closed) while the
        // client was still sending: the client gets its 502, and the rest of its body is dropped
        // before the connection ends. A client that broke off is simply left.
        if (toUp.WriteFailed()) bodyUnread_ = static_cast<bool>(co_await writeLocal(req, 502, true));
        co_return false;
      }
      bodySent = true;
    }
    // A client that leaves while the answer is awaited or on its way closes the server's side.
    if (!probe_) {
      probe_ = std::make_shared<Probe>(conn_->Executor());
      Spawn(conn_->Executor(), [self = shared_from_this()]() { return self->startProbe(); });
    }
    probe_->upstream = up;
    // Interim answers are skipped; the first final one is the response.
    if (early) {
      auto answer = co_await early->done.Receive();
      // An answer that came as the body's last bytes went out may have cut nothing.
      if (early->cut.load()) (void)up->SetWriteDeadline(net::kNoDeadline);
      if (answer && *answer) resp = std::move(**answer);
    } else {
      resp = co_await readFinalHead(*up, isHead);
    }
    if (!resp) {
      (void)up->Close();
      up.reset();
      // A reused connection the server had already closed: one fresh try when nothing was sent.
      if (reused && !withBody) continue;
      break;
    }
  }
  if (!resp) {
    if (probe_) probe_->upstream = nullptr;
    // A body left unread would be taken for the next request.
    bool close = !keepAlive || (withBody && !bodySent);
    auto w = co_await writeLocal(req, 502, close);
    bodyUnread_ = w && withBody && !bodySent;
    co_return w && !close;
  }

  bool respChunked = resp->chunked;
  removeHopByHopHeaders(resp->fields);
  bool respClose = !resp->keepAlive || resp->untilEOF || bodyUnread || req.close;
  bool close;
  if (!keepAlive || bodyUnread) {
    // Without the unread body's end the next request cannot be found.
    close = true;
  } else if (resp->contentLength && *resp->contentLength > 0) {
    close = false;
  } else {
    close = respClose;
  }
  std::string out = statusLine(resp->version, resp->status, resp->reason) + serializeFields(resp->fields);
  if (respChunked) out += "Transfer-Encoding: chunked\r\n";
  if (close) {
    out += "Connection: close\r\n";
  } else {
    out += "Connection: keep-alive\r\nKeep-Alive: timeout=4\r\nProxy-Connection: keep-alive\r\n";
  }
  out += "\r\n";
  // The head and the start of the body leave in one write.
  Gather toClient(*conn_);
  Result<void> body = co_await toClient.Append(out);
  if (!body || resp->noBody) {
  } else if (respChunked) {
    body = co_await CopyChunked(toClient, *up);
  } else if (resp->contentLength) {
    body = co_await CopyN(toClient, *up, *resp->contentLength);
  } else {
    body = co_await CopyToEOF(toClient, *up);
  }
  if (body) body = co_await toClient.Flush();
  // Until here a client that leaves closes the server's side: a server that stalls in the middle
  // of a body sends nothing that would fail a write to the client.
  if (probe_) probe_->upstream = nullptr;
  if (!body) {
    // The head went out: only a reset tells the client that the body broke off. Ended in order,
    // a body that runs to the end of the connection would look complete. The server's side is
    // given up the same way.
    (void)up->Abort();
    (void)conn_->Abort();
    co_return false;
  }
  bodyUnread_ = bodyUnread;
  if (!respClose) {
    putIdle(poolKey, up);
  } else {
    (void)up->Close();
  }
  co_return body && !close;
}

Task<> Session::handleUpgrade(Request& req, const std::string& rawHost) {
  removeProxyHeaders(req.fields);
  std::string host = removeExtraHTTPHostPort(rawHost);
  req.fields.set(bhttp::field::host, host);
  std::string dialTo = host;
  if (!SplitHostPort(dialTo))
    dialTo = JoinHostPort(dialTo.starts_with("[") ? dialTo.substr(1, dialTo.size() - 2) : dialTo, "80");
  auto target = parseTarget(req.target);
  std::string path = target ? target->path : req.target;
  auto d = co_await dial(dialTo);
  if (!d) {
    (void)conn_->Close();
    co_return;
  }
  auto up = *d;
  std::string head = req.method + " " + path + " HTTP/1.1\r\n" + serializeFields(req.fields) + "\r\n";
  std::optional<Response> resp;
  if (co_await up->Write(asBytes(head))) {
    auto rh = co_await ReadResponseHead(*up);
    if (rh) {
      if (auto pr = parseResponse(*rh, req.method == "HEAD")) resp = std::move(*pr);
    }
  }
  if (resp) {
    removeProxyHeaders(resp->fields);
    std::string out = statusLine(resp->version, resp->status, resp->reason) + serializeFields(resp->fields) + "\r\n";
    Gather toClient(*conn_);
    if (resp->status == 101) {
      // Bytes the server sent behind its answer stay buffered for the relay.
      if (co_await toClient.Append(out) && co_await toClient.Flush()) {
        co_await net::Relay(conn_, up);
        co_return;
      }
    } else {
      Result<void> body = co_await toClient.Append(out);
      if (!body || resp->noBody) {
      } else if (resp->chunked) {
        body = co_await CopyChunked(toClient, *up);
      } else if (resp->contentLength) {
        body = co_await CopyN(toClient, *up, *resp->contentLength);
      } else {
        body = co_await CopyToEOF(toClient, *up);
      }
      if (body) (void)co_await toClient.Flush();
    }
  }
  (void)up->Close();
  (void)conn_->Close();
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::NewWithConfig(const AuthServer& cfg, constant::TunnelPtr tunnel,
                                                          vantorel::inbound::Additions additions) {
  auto l = AuthListener::Start(cfg, std::move(tunnel), std::move(additions), kDefaultInName, &HandleConn);
  if (!l) return Fail(l.error());
  auto out = std::make_shared<Listener>();
  out->l_ = std::move(*l);
  return out;
}

Task<> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                  vantorel::inbound::Additions additions) {
  auto session = std::make_shared<Session>(net::NewBufferedConn(std::move(conn)), std::move(tunnel), std::move(store),
                                           std::move(additions));
  co_await session->Run();
}

}  // namespace vantorel::listener::http
