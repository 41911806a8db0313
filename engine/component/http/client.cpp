/*
 * Sends HTTP requests over HTTP/1.1 or HTTP/2 and follows redirects. Client::Do runs one roundTrip
 * per hop, which tries a shared HTTP/2 connection, then an idle HTTP/1.1 one, then a fresh dial,
 * and leaves the exchange to roundTripH2 or tryOnce. The response is returned once its head is
 * read, with a Body that still holds the connection or stream. A ConnBody read to its end gives
 * its connection back through putIdle, where getIdle finds it for a later request. mu_ guards the
 * idle list and the HTTP/2 map.
 */
#include "component/http/client.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <poll.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "common/netip.h"
#include "common/text/strings.h"
#include "component/ca/asio_stream.h"
#include "component/ca/tls_conn.h"
#include "component/http/h2conn.h"

namespace vantorel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

using Parser = bhttp::response_parser<bhttp::buffer_body>;

constexpr int kMaxRedirects = 10;
// Bounds one response head; tryOnce sets it on a new parser for each interim answer as well as for
// the final one.
constexpr size_t kMaxHeaderBytes = 1 << 20;
// A redirect's body is read this far so that its connection can serve the next request.
constexpr size_t kMaxDrain = 4096;

// The object is allocated once and never destroyed, so the reference stays valid even while other
// statics are being torn down.
const Error& errUnexpectedEOF() {
  static const Error& e = *new Error(Error::New("unexpected EOF"));
  return e;
}

const Error& errBodyClosed() {
  static const Error& e = *new Error(Error::New("http: read on closed response body"));
  return e;
}

// Marks an error of the dial function (see IsDialError).
struct DialFailure {};

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

// Methods that may be sent a second time when a reused connection dies before answering. The
// comparison is exact, so "get" does not count.
bool idempotent(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// host_address gives an IPv6 host without its brackets, which suits the TLS server name and leaves
// the joining with a port to JoinHostPort.
std::string hostOf(const boost::urls::url_view& u) { return std::string(u.host_address()); }

// "Get", "Head": the operation name errors carry.
std::string opName(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op = text::AsciiLower(method);
  op[0] = char(std::toupper((unsigned char)op[0]));
  return op;
}

// The order matters. A cancelled context closes the connection, so the stream's error is then only
// a consequence and the context's error is the real cause. Next comes the stream's own error,
// which says more than Beast's code; the code itself is translated last.
Error ioError(const Context& ctx, const ca::AsioStream& stream, error_code ec) {
  if (auto e = ctx.Err()) return *e;
  if (auto e = stream.LastError()) return *e;
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) return net::ErrEOF();
  if (ec == bhttp::error::partial_message) return errUnexpectedEOF();
  return Error::New(ec.message());
}

// Keeps the request's own context (and its timer) until the body is done with.
struct Scope {
  Scope(Context c, CancelFunc f) : ctx(std::move(c)), cancel(std::move(f)) {}
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  Context ctx;
  CancelFunc cancel;
  ~Scope() {
    if (cancel) cancel();
  }
};

// Body of one HTTP/1.1 response and holder of its connection until release. done_ (read to the
// end), failed_ (the error is kept and given again) and closed_ (by the caller) decide what Read
// answers; a null conn_ shows that the connection has already been given up.
class ConnBody final : public Body {
 public:
  ConnBody(ClientPtr client, std::string key, net::ConnPtr conn, std::unique_ptr<beast::flat_buffer> buf,
           std::unique_ptr<Parser> parser, bool keepAlive, Context ctx, CancelRegistration reg,
           std::shared_ptr<void> keep)
      : client_(std::move(client)),
        key_(std::move(key)),
        conn_(conn),
        stream_(std::move(conn)),
        buf_(std::move(buf)),
        parser_(std::move(parser)),
        keepAlive_(keepAlive),
        ctx_(std::move(ctx)),
        reg_(std::move(reg)),
        keep_(std::move(keep)) {
    // A response without a body, such as one to HEAD, is complete with its head, so its connection
    // is free for others before the caller reads anything.
    if (parser_->is_done()) {
      done_ = true;
      release();
    }
  }
  ~ConnBody() override { Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (closed_) co_return Fail(errBodyClosed());
    if (done_) co_return Fail(net::ErrEOF());
    if (failed_) co_return Fail(*failed_);
    // Without this an empty buffer would make the loop below spin: the parser would ask for room
    // again and again without delivering a byte.
    if (b.empty()) co_return 0;
    for (;;) {
      // The parser writes straight into the caller's buffer and lowers body.size to the room left.
      // With a buffer of 4096 and 3596 left afterwards, got is 500. The count returned by the read
      // is ignored because it also covers chunk framing.
      auto& body = parser_->get().body();
      body.data = b.data();
      body.size = b.size();
      body.more = true;
      auto [ec, n] = co_await bhttp::async_read_some(stream_, *buf_, *parser_, kUseTuple);
      (void)n;
      size_t got = b.size() - parser_->get().body().size;
      // need_buffer only says that the caller's buffer is used up; the bytes in it are good.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        // Must come before release, which can drop the last hold on the request's Scope and so
        // cancel the context; ioError would then report that cancellation instead of the real
        // cause.
        failed_ = ioError(ctx_, stream_, ec);
        // A plain EOF means a complete body to callers such as ReadAll, so a connection lost in
        // mid-body must carry a different error.
        if (failed_->Is(net::ErrEOF())) failed_ = errUnexpectedEOF();
        release();
        co_return Fail(*failed_);
      }
      if (parser_->is_done()) {
        done_ = true;
        release();
      }
      // Bytes that arrive together with the end are handed out first; the following Read then
      // reports EOF. A step that yields no bytes, such as one that only consumed chunk framing,
      // goes round again.
      if (got > 0) co_return got;
      if (done_) co_return Fail(net::ErrEOF());
      if (closed_) co_return Fail(errBodyClosed());
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    release();
  }

 private:
  // Hands the connection back (a body read to its end on a kept-alive connection) or closes it.
  void release() {
    // Makes a second call harmless: the constructor, Read, Close and the destructor can all get
    // here.
    if (!conn_) return;
    // Stopped before the connection is handed on, or a later cancel of this request would close it
    // under the next user.
    reg_.Stop();
    // Bytes left in buf_ would be lost to the next response, and a context that is done may
    // already have closed the connection, so either one rules out reuse.
    if (done_ && keepAlive_ && buf_->size() == 0 && !ctx_.Done()) {
      client_->putIdle(key_, std::move(conn_));
    } else {
      (void)conn_->Close();
    }
    conn_.reset();
    client_.reset();
    keep_.reset();
  }

  ClientPtr client_;
  std::string key_;
  net::ConnPtr conn_;
  ca::AsioStream stream_;
  std::unique_ptr<beast::flat_buffer> buf_;
  std::unique_ptr<Parser> parser_;
  bool keepAlive_;
  Context ctx_;
  CancelRegistration reg_;
  std::shared_ptr<void> keep_;
  bool done_ = false;
  bool closed_ = false;
  std::optional<Error> failed_;
};

// Whether an idle connection has something to read: nothing is due on it between requests, so
// that is the server's close (or a stray byte that would spoil the next response). Only a
// connection on a socket of its own can be asked; the others count as open.
bool idleConnGone(net::Conn& c) {
  // The zero timeout makes poll return at once. Hang-ups and errors are reported without being
  // asked for and count as gone too; a failing poll returns -1 and counts as open.
  int fd = c.NativeHandle();
  if (fd < 0) return false;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Reads up to EOF because a ConnBody returns its connection only when it is finished. At a total
// of 4096 one more read is made, so at most 5120 bytes are taken; Close then ends the connection
// of a longer body. Read errors are swallowed, since the redirect goes on regardless.
Task<void> drain(BodyPtr body) {
  std::array<std::byte, 1024> chunk;
  size_t total = 0;
  while (total <= kMaxDrain) {
    auto r = co_await body->Read(chunk);
    if (!r) break;
    total += *r;
  }
  body->Close();
}

// A CR or LF in a value would end the field early and let the remainder pass as further header
// lines, so the request is refused rather than the value altered.
Result<void> checkHeader(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar((unsigned char)c); })) {
    return Fail(Errorf("net/http: invalid header field name %s", text::Quote(name)));
  }
  if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) {
    return Fail(Errorf("net/http: invalid header field value for %s", text::Quote(name)));
  }
  return {};
}

}  // namespace

// Upper-cases the first letter and those after a hyphen and lower-cases the others: "x-FOO-bar"
// becomes "X-Foo-Bar". A name with a character outside the token set is returned unchanged.
// Lookups of "Location" and "Content-Length" in a response rely on this spelling.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = char(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = char(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

// Looks for the mark that Client::dial attaches when the dial function fails. Errors of the TLS
// handshake do not carry it.
bool IsDialError(const Error& e) { return e.As<DialFailure>() != nullptr; }

bool IsRetryableRequestError(const Error& e) {
  // Comes first so that a request its caller gave up on is not retried, even if its message ends
  // in one of the texts below.
  if (e.Is(ErrCanceled()) || e.Is(ErrDeadlineExceeded())) return false;
  if (e.Is(net::ErrEOF()) || e.Is(errUnexpectedEOF())) return true;
  std::string m = text::AsciiLower(e.Message());
  if (m.find("server closed idle connection") != std::string::npos) return true;
  if (e.Is(std::make_error_code(std::errc::broken_pipe)) || e.Is(std::make_error_code(std::errc::connection_reset))) {
    return true;
  }
  if (e.Is(net::ErrClosedPipe()) || e.Is(net::ErrClosed()) || e.Is(net::ErrDeadlineExceeded())) return true;
  // A chain that ends in the bare texts (errors rebuilt from a message).
  for (const char* t : {"unexpected eof", "broken pipe", "connection reset by peer", "i/o timeout"}) {
    if (m.size() >= std::strlen(t) && m.compare(m.size() - std::strlen(t), std::string::npos, t) == 0) return true;
  }
  return false;
}

std::string Redacted(const boost::urls::url_view& u) {
  if (!u.has_password()) return std::string(u.buffer());
  boost::urls::url c(u);
  c.set_password("xxxxx");
  return std::string(c.buffer());
}

// Passing the limit is an error, not a cut: with a limit of 100, 60 + 40 bytes are returned and 60
// + 41 fail. The body is not closed here.
Task<Result<std::string>> Body::ReadAll(size_t limit) {
  std::string out;
  std::array<std::byte, 16 * 1024> chunk;
  for (;;) {
    auto r = co_await Read(chunk);
    if (!r) {
      if (r.error().Is(net::ErrEOF())) co_return out;
      co_return Fail(r.error());
    }
    if (out.size() + *r > limit) co_return Fail(Errorf("http: body larger than %d bytes", int64_t(limit)));
    out.append(reinterpret_cast<const char*>(chunk.data()), *r);
  }
}

// A client must be held by a shared_ptr, because tryOnce calls shared_from_this to let the
// response body reach putIdle later.
std::shared_ptr<Client> Client::New(ClientOptions opts) { return std::make_shared<Client>(std::move(opts)); }

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {}

Client::~Client() { CloseIdleConnections(); }

// Connections are collected under the lock and closed after it is released, so other requests do
// not wait on the closing. HTTP/2 connections with active streams stay in the map.
void Client::CloseIdleConnections() {
  std::deque<Idle> idle;
  std::vector<std::shared_ptr<H2ClientConn>> h2;
  {
    std::lock_guard lk(mu_);
    idle.swap(idle_);
    for (auto it = h2_.begin(); it != h2_.end();) {
      if (it->second->Closed() || it->second->ActiveStreams() == 0) {
        h2.push_back(std::move(it->second));
        it = h2_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& i : idle) (void)i.conn->Close();
  for (auto& c : h2) (void)c->Close();
}

// A closed connection is removed from the map. One that is merely full stays but is not returned,
// so the caller goes on to look for or dial another.
std::shared_ptr<H2ClientConn> Client::h2For(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = h2_.find(key);
  if (it == h2_.end()) return nullptr;
  if (it->second->Closed()) {
    h2_.erase(it);
    return nullptr;
  }
  return it->second->CanTakeNewRequest() ? it->second : nullptr;
}

void Client::putIdle(const std::string& key, net::ConnPtr conn) {
  std::optional<Idle> evicted;
  {
    std::lock_guard lk(mu_);
    // Handled apart because front() on an empty queue would be undefined. With a limit of 0 the
    // connection is closed at once.
    if (opts_.MaxIdleConns == 0) {
      evicted = Idle{key, std::move(conn), Clock::now()};
    } else {
      // The queue runs from oldest to newest over all keys together. With a limit of 2, adding c
      // to a, b closes a and leaves b, c.
      if (idle_.size() >= opts_.MaxIdleConns) {
        evicted = std::move(idle_.front());
        idle_.pop_front();
      }
      idle_.push_back(Idle{key, std::move(conn), Clock::now()});
    }
  }
  if (evicted) (void)evicted->conn->Close();
}

net::ConnPtr Client::getIdle(const std::string& key) {
  std::vector<net::ConnPtr> expired;
  net::ConnPtr found;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    // The first pass drops what has been idle too long, whatever its key, so hosts no longer asked
    // for are cleared as well.
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since > opts_.IdleConnTimeout) {
        expired.push_back(std::move(it->conn));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    // The most recently used connection is the likeliest to be still open. One the server has
    // closed meanwhile goes: a request written to it would fail, and one that may not be sent
    // twice (a POST) could not be retried on a fresh connection.
    for (auto it = idle_.rbegin(); it != idle_.rend();) {
      if (it->key != key) {
        ++it;
        continue;
      }
      net::ConnPtr c = std::move(it->conn);
      // std::next(it).base() is the forward iterator to the element that it names. erase returns
      // the element after it, and the reverse iterator built from that names the one before: in a,
      // b, c, erasing b continues at a.
      it = std::make_reverse_iterator(idle_.erase(std::next(it).base()));
      if (idleConnGone(*c)) {
        expired.push_back(std::move(c));
        continue;
      }
      found = std::move(c);
      break;
    }
  }
  for (auto& c : expired) (void)c->Close();
  return found;
}

// Returns the raw connection for http and the TLS connection for https. The handshake has its own
// time limit within ctx, and a failed handshake closes the raw connection.
Task<Result<net::ConnPtr>> Client::dial(const Context& ctx, const std::string& scheme, const std::string& address,
                                        const std::string& host) {
  if (!opts_.Dial) co_return Fail(Error::New("http: no dialer"));
  auto c = co_await opts_.Dial(ctx, "tcp", address);
  if (!c) co_return Fail(Error::WithDetail(c.error().Message(), DialFailure{}, {c.error()}));
  if (scheme != "https") co_return c;

  // A copy, since the server name and protocols set below belong to this dial and must not leak
  // into the shared options.
  auto cfg = std::make_shared<ca::TLSConfig>(opts_.TLSConfig ? *opts_.TLSConfig : ca::TLSConfig{});
  if (cfg->ServerName.empty()) cfg->ServerName = host;
  // Replaces any protocols from the caller's configuration. roundTrip later reads from the TLS
  // state which of the two the server chose.
  if (opts_.AttemptHTTP2) cfg->NextProtos = {"h2", "http/1.1"};
  auto [hctx, cancel] = WithTimeout(ctx, opts_.TLSHandshakeTimeout);
  auto t = co_await ca::Client(hctx, *c, cfg);
  cancel();
  if (!t) {
    (void)(*c)->Close();
    // Only when the caller's own context is still live was it the handshake limit that ran out.
    if (!ctx.Done() && t.error().Is(ErrDeadlineExceeded()))
      co_return Fail(Error::New("net/http: TLS handshake timeout"));
    co_return Fail(t.error());
  }
  co_return net::ConnPtr(*t);
}

// One HTTP/1.1 exchange on conn, up to the end of the response head. retryable is set only for a
// reused connection, and tells roundTrip that a fresh connection may succeed. On success the
// connection, the read buffer, the parser and the cancel registration pass to the ConnBody.
Task<Result<ResponsePtr>> Client::tryOnce(const Context& ctx, const Request& req, const std::string& key,
                                          const std::string& address, const std::string& host, net::ConnPtr conn,
                                          bool reused, std::shared_ptr<void> keep, bool* retryable) {
  (void)address;
  (void)host;
  *retryable = false;
  bhttp::request<bhttp::string_body> out;
  out.version(11);
  // Beast refuses verb::unknown as a method, so a method it does not know is set by its text.
  if (auto verb = bhttp::string_to_verb(req.Method); verb != bhttp::verb::unknown) {
    out.method(verb);
  } else {
    out.method_string(req.Method);
  }
  std::string target(req.URL.encoded_target());
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  out.target(target);
  // A Host field names the request's host (a reverse proxy keeps its client's); else the URL's.
  if (auto it = req.Header.find("Host"); it != req.Header.end() && !it->second.empty() && !it->second[0].empty()) {
    if (auto r = checkHeader("Host", it->second[0]); !r) co_return Fail(r.error());
    out.set(bhttp::field::host, it->second[0]);
  } else {
    out.set(bhttp::field::host, std::string(req.URL.encoded_host_and_port()));
  }
  if (auto it = req.Header.find("User-Agent");
      it != req.Header.end() && !it->second.empty() && !it->second[0].empty()) {
    if (auto r = checkHeader("User-Agent", it->second[0]); !r) co_return Fail(r.error());
    out.set(bhttp::field::user_agent, it->second[0]);
  }
  for (const auto& [name, values] : req.Header) {
    // Host and User-Agent are set above, and the framing fields must follow from the body that is
    // really sent. Names are compared exactly, so the keys need the spelling CanonicalHeaderKey
    // gives.
    if (name == "Host" || name == "User-Agent" || name == "Content-Length" || name == "Transfer-Encoding" ||
        name == "Trailer") {
      continue;
    }
    for (const auto& v : values) {
      if (auto r = checkHeader(name, v); !r) co_return Fail(r.error());
      // insert, unlike set, keeps fields of the same name, so repeated values are all sent.
      out.insert(name, v);
    }
  }
  if (req.Body) {
    out.body() = *req.Body;
    out.prepare_payload();
  }

  ca::AsioStream stream(conn);
  // Closing the connection is what wakes a pending read or write on cancel. The lambda holds its
  // own reference to the connection, and the registration later moves into the body, so cancelling
  // works during body reads too.
  auto reg = ctx.OnCancel([conn](const Error&) { (void)conn->Close(); });
  auto [wec, wn] = co_await bhttp::async_write(stream, out, kUseTuple);
  (void)wn;
  if (wec) {
    *retryable = reused;
    (void)conn->Close();
    co_return Fail(ioError(ctx, stream, wec));
  }

  auto buf = std::make_unique<beast::flat_buffer>();
  std::unique_ptr<Parser> parser;
  // A parser handles one message, so each interim answer needs a new one, while buf is kept
  // because it may already hold bytes of the next head.
  for (int interim = 0;; ++interim) {
    parser = std::make_unique<Parser>();
    parser->header_limit(kMaxHeaderBytes);
    // Lifts Beast's default body limit; a caller that wants a bound passes one to ReadAll.
    parser->body_limit(boost::none);
    // A HEAD response may announce a Content-Length but has no body; without skip the parser would
    // wait for bytes that do not come.
    if (req.Method == "HEAD") parser->skip(true);
    // The wait for the head is bounded by closing the connection when the time passes.
    std::optional<std::pair<Context, CancelFunc>> headCtx;
    CancelRegistration headReg;
    // Zero or less turns the limit off. The time starts afresh after each interim answer.
    if (opts_.ResponseHeaderTimeout > Clock::duration::zero()) {
      headCtx = WithTimeout(ctx, opts_.ResponseHeaderTimeout);
      headReg = headCtx->first.OnCancel([conn](const Error&) { (void)conn->Close(); });
    }
    auto [rec, rn] = co_await bhttp::async_read_header(stream, *buf, *parser, kUseTuple);
    bool headTimedOut = false;
    if (headCtx) {
      // Order matters: the test comes before the cancel call, which would make Done() true by
      // itself, and Stop comes before it too, or the cancel would run the callback and close a
      // good connection.
      headTimedOut = headCtx->first.Done() && !ctx.Done();
      headReg.Stop();
      headCtx->second();
    }
    if (rec && headTimedOut) {
      (void)conn->Close();
      co_return Fail(Error::New("net/http: timeout awaiting response headers"));
    }
    if (rec) {
      // A kept-alive connection the server closed meanwhile: nothing of an answer arrived.
      *retryable = reused && interim == 0 && idempotent(req.Method) && rn == 0 &&
                   (rec == bhttp::error::end_of_stream || stream.LastError());
      (void)conn->Close();
      co_return Fail(ioError(ctx, stream, rec));
    }
    int code = parser->get().result_int();
    // Interim answers (100 Continue, 103 Early Hints) are skipped; the final one follows.
    if (code >= 100 && code < 200 && code != 101 && interim < 8) continue;
    break;
  }

  // Beast sizes a read by the spare capacity of the buffer, so room made here allows larger body
  // reads.
  buf->reserve(ca::kBodyReadRoom);
  auto resp = std::make_shared<Response>();
  const auto& msg = parser->get();
  resp->StatusCode = msg.result_int();
  resp->Status = fmt::format("{} {}", resp->StatusCode, std::string_view(msg.reason()));
  for (const auto& f : msg) {
    resp->Header[CanonicalHeaderKey(f.name_string())].emplace_back(f.value());
  }
  if (auto it = resp->Header.find("Content-Length"); it != resp->Header.end() && !it->second.empty()) {
    try {
      // A length that does not parse or overflows becomes -1 rather than failing the response.
      resp->ContentLength = std::stoll(it->second[0]);
    } catch (...) {
      resp->ContentLength = -1;
    }
  } else if (parser->is_done()) {
    resp->ContentLength = 0;
  }
  // Both sides must agree: either one asking to close makes ConnBody close the connection even
  // after a complete body.
  bool keepAlive = msg.keep_alive() && out.keep_alive();
  resp->Body = std::make_shared<ConnBody>(shared_from_this(), key, conn, std::move(buf), std::move(parser), keepAlive,
                                          ctx, std::move(reg), std::move(keep));
  co_return resp;
}

Task<Result<ResponsePtr>> Client::roundTrip(const Context& ctx, const Request& req, std::shared_ptr<void> keep) {
  std::string scheme = text::AsciiLower(req.URL.scheme());
  if (scheme != "http" && scheme != "https") {
    co_return Fail(Errorf("unsupported protocol scheme %s", text::Quote(std::string(req.URL.scheme()))));
  }
  std::string host = hostOf(req.URL);
  if (host.empty()) co_return Fail(Error::New("http: no Host in request URL"));
  std::string port = req.URL.has_port() ? std::string(req.URL.port()) : (scheme == "https" ? "443" : "80");
  std::string address = JoinHostPort(host, port);
  std::string key = scheme + "://" + address;

  bool retryable = false;
  bool h2 = opts_.AttemptHTTP2 && scheme == "https";
  if (h2) {
    if (auto c = h2For(key)) co_return co_await roundTripH2(ctx, req, c, host, keep);
  }
  if (auto idle = getIdle(key)) {
    auto r = co_await tryOnce(ctx, req, key, address, host, idle, true, keep, &retryable);
    // tryOnce has closed the stale idle connection by now. A retry happens once, on a new
    // connection, and not when the context is done.
    if (r || !retryable || ctx.Done()) co_return r;
  }
  auto c = co_await dial(ctx, scheme, address, host);
  if (!c) co_return Fail(c.error());
  if (h2) {
    auto* t = dynamic_cast<ca::TLSConn*>(c->get());
    if (t && t->State().NegotiatedProtocol == "h2") {
      H2ClientOptions ho;
      ho.IdleTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.IdleConnTimeout);
      auto hc = NewH2ClientConn(*c, ho);
      if (!hc) {
        (void)(*c)->Close();
        co_return Fail(hc.error());
      }
      {
        std::lock_guard lk(mu_);
        // Entered before the request runs, so that others to the same host can share the
        // connection meanwhile. It takes the place of an earlier one that h2For found full.
        h2_[key] = *hc;
      }
      co_return co_await roundTripH2(ctx, req, *hc, host, keep);
    }
  }
  co_return co_await tryOnce(ctx, req, key, address, host, *c, false, keep, &retryable);
}

namespace {

// A response body on its HTTP/2 stream.
class h2Body final : public Body {
 public:
  // keep is opaque and held until the body is destroyed, not merely closed, unlike in ConnBody,
  // which lets go of it in release.
  h2Body(H2ClientStreamPtr s, std::shared_ptr<void> keep) : s_(std::move(s)), keep_(std::move(keep)) {}
  ~h2Body() override { Close(); }
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return s_->Read(b); }
  void Close() override {
    if (s_) (void)s_->Close();
  }

 private:
  H2ClientStreamPtr s_;
  std::shared_ptr<void> keep_;
};

}  // namespace

// The HTTP/2 counterpart of tryOnce: it opens a stream on a shared connection, so a failure here
// closes at most the stream and leaves the other requests alone.
Task<Result<ResponsePtr>> Client::roundTripH2(const Context& ctx, const Request& req,
                                              std::shared_ptr<H2ClientConn> conn, const std::string& host,
                                              std::shared_ptr<void> keep) {
  H2Request out;
  out.Method = req.Method;
  out.Scheme = "https";
  out.Authority = std::string(req.URL.encoded_host_and_port());
  if (auto it = req.Header.find("Host"); it != req.Header.end() && !it->second.empty() && !it->second[0].empty()) {
    if (auto r = checkHeader("Host", it->second[0]); !r) co_return Fail(r.error());
    out.Authority = it->second[0];
  }
  (void)host;
  out.Path = std::string(req.URL.encoded_target());
  if (out.Path.empty() || out.Path[0] != '/') out.Path.insert(0, "/");
  for (const auto& [name, values] : req.Header) {
    // Connection-specific fields have no place in HTTP/2 (RFC 9113, section 8.2.2).
    if (name == "Host" || name == "Connection" || name == "Keep-Alive" || name == "Proxy-Connection" ||
        name == "Transfer-Encoding" || name == "Upgrade" || name == "Content-Length" || name == "Trailer") {
      continue;
    }
    // HTTP/2 requires lower-case field names. User-Agent gets no special treatment here and passes
    // through this loop.
    std::string lower = text::AsciiLower(name);
    for (const auto& v : values) {
      if (auto r = checkHeader(name, v); !r) co_return Fail(r.error());
      out.Header.push_back({lower, v});
    }
  }
  if (req.Body) out.Body = *req.Body;
  Context hctx = ctx;
  std::optional<std::pair<Context, CancelFunc>> headCtx;
  if (opts_.ResponseHeaderTimeout > Clock::duration::zero()) {
    headCtx = WithTimeout(ctx, opts_.ResponseHeaderTimeout);
    hctx = headCtx->first;
  }
  auto st = co_await conn->OpenStream(hctx, std::move(out));
  if (!st) {
    if (headCtx) headCtx->second();
    co_return Fail(st.error());
  }
  auto head = co_await (*st)->Response(hctx);
  // Tested before the cancel call on the next line, which would make the context done in any case.
  bool headTimedOut = headCtx && headCtx->first.Done() && !ctx.Done();
  if (headCtx) headCtx->second();
  if (!head) {
    (void)(*st)->Close();
    if (headTimedOut) co_return Fail(Error::New("net/http: timeout awaiting response headers"));
    co_return Fail(head.error());
  }
  // The caller's context ends the stream, as it ends an HTTP/1.1 connection.
  auto stream = *st;
  auto reg = std::make_shared<CancelRegistration>(ctx.OnCancel([stream](const Error&) { (void)stream->Close(); }));
  auto resp = std::make_shared<Response>();
  resp->StatusCode = head->Status;
  // HTTP/2 carries no reason phrase, so it comes from Beast's table: 404 gives "404 Not Found", as
  // an HTTP/1.1 server would usually send it.
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(head->Status)));
  resp->Status = fmt::format("{} {}", head->Status, std::string_view(reason.data(), reason.size()));
  for (const auto& f : head->Header) resp->Header[CanonicalHeaderKey(f.Name)].push_back(f.Value);
  if (auto it = resp->Header.find("Content-Length"); it != resp->Header.end() && !it->second.empty()) {
    try {
      resp->ContentLength = std::stoll(it->second[0]);
    } catch (...) {
      resp->ContentLength = -1;
    }
  }
  struct held {
    std::shared_ptr<CancelRegistration> reg;
    std::shared_ptr<void> keep;
    std::shared_ptr<H2ClientConn> conn;
    ~held() {
      if (reg) reg->Stop();
    }
  };
  resp->Body = std::make_shared<h2Body>(stream, std::make_shared<held>(held{reg, std::move(keep), std::move(conn)}));
  co_return resp;
}

Task<Result<ResponsePtr>> Client::Do(const Context& parent, Request req) {
  Context ctx = parent;
  std::shared_ptr<void> keep;
  // One limit covers all hops and the reading of the final body, since keep travels with the
  // response. Zero or less means no limit.
  if (opts_.Timeout > Clock::duration::zero()) {
    auto [c, cancel] = WithTimeout(parent, opts_.Timeout);
    ctx = c;
    keep = std::make_shared<Scope>(c, cancel);
  }
  auto fail = [&](const Request& r, const Error& e) {
    if (!r.SecretQuery) return Errorf("%s \"%s\": %w", opName(r.Method), Redacted(r.URL), e);
    boost::urls::url shown(r.URL);
    shown.remove_query();
    return Errorf("%s \"%s\": %w", opName(r.Method), Redacted(shown), e);
  };

  // Each hop starts from these headers, not from those of the hop before, so a field erased for
  // one host is there again if a later hop leads back to the first.
  const Header original = req.Header;
  const std::string originalHost = text::AsciiLower(hostOf(req.URL));
  for (int redirects = 0;;) {
    auto r = co_await roundTrip(ctx, req, keep);
    if (!r) co_return Fail(fail(req, r.error()));
    ResponsePtr resp = *r;
    int code = resp->StatusCode;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (!opts_.FollowRedirects || !redirect) co_return resp;
    auto loc = resp->Header.find("Location");
    // A redirect without a target cannot be followed, so it is returned as an ordinary response
    // with its body still open.
    if (loc == resp->Header.end() || loc->second.empty() || loc->second[0].empty()) co_return resp;

    auto ref = boost::urls::parse_uri_reference(loc->second[0]);
    boost::urls::url next;
    if (!ref || !boost::urls::resolve(req.URL, *ref, next)) {
      resp->Body->Close();
      co_return Fail(fail(req, Errorf("failed to parse Location header %s", text::Quote(loc->second[0]))));
    }
    // Done before the next request so that a redirect within the same host can find this
    // connection in the idle list.
    co_await drain(resp->Body);
    Request nreq;
    nreq.URL = next;
    // Ten redirects are followed, so up to 11 requests go out; the error then names the URL that
    // was not fetched.
    if (++redirects > kMaxRedirects) co_return Fail(fail(nreq, Error::New("stopped after 10 redirects")));
    nreq.Method = req.Method;
    // 307 and 308 repeat the method and body. Under the other codes the body is dropped and a POST
    // becomes a GET, while GET and HEAD stay as they are.
    if (code == 307 || code == 308) {
      nreq.Body = req.Body;
    } else if (req.Method != "GET" && req.Method != "HEAD") {
      nreq.Method = "GET";
    }
    nreq.Header = original;
    // Credentials go only to the host they were given for.
    if (text::AsciiLower(hostOf(next)) != originalHost) {
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) nreq.Header.erase(h);
    }
    req = std::move(nreq);
  }
}

}  // namespace vantorel::http
