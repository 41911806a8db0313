#include "transport/xhttp/http_server.h"

#include <fmt/format.h>
#include <boost/beast/http.hpp>

#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/buffered_conn.h"
#include "common/net/linger.h"
#include "common/net/pipe.h"
#include "common/net/waiters.h"
#include "component/http/h2conn.h"
#include "component/tls/client.h"

namespace vantorel::xhttp {

namespace bhttp = boost::beast::http;

Task<Result<void>> Exchange::WriteResponse(int status, std::string_view body, std::string_view contentType) {
  if (!contentType.empty()) HeaderSet(Header(), "Content-Type", std::string(contentType));
  HeaderSet(Header(), "Content-Length", std::to_string(body.size()));
  if (auto r = co_await WriteHeader(status); !r) co_return Fail(r.error());
  if (body.empty()) co_return Result<void>{};
  auto w = co_await Write(std::as_bytes(std::span(body.data(), body.size())));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Task<void> WriteError(Exchange& ex, int status, std::string_view message) {
  auto& h = ex.Header();
  h.erase("Content-Length");
  HeaderSet(h, "Content-Type", "text/plain; charset=utf-8");
  HeaderSet(h, "X-Content-Type-Options", "nosniff");
  std::string body = std::string(message) + "\n";
  HeaderSet(h, "Content-Length", std::to_string(body.size()));
  if (!(co_await ex.WriteHeader(status))) co_return;
  (void)co_await ex.Write(std::as_bytes(std::span(body)));
}

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Bulk data both ways: with HTTP/2's 64 KiB default every stream would wait a round trip per
// 64 KiB. A stream's unread data stays bounded by its window.
constexpr uint32_t kStreamWindow = 4 << 20;
constexpr uint32_t kConnWindow = 64 << 20;
constexpr size_t kReadChunk = 16 << 10;
// Bytes of requests sent ahead that a watch for the peer's departure takes in while the current
// exchange goes on.
constexpr size_t kWatchAheadBytes = 64 << 10;
// A request body of a said length that the handler left unread is read and dropped after the
// response when at most this much of it is still to come.
constexpr uint64_t kMaxDroppedRest = 4 << 20;
// The response buffer a connection keeps between exchanges, at most.
constexpr size_t kKeptOutBytes = 4 << 10;

const Error& errBodyCut() {
  static const Error* e = new Error(Error::New("unexpected EOF"));
  return *e;
}

// ---- HTTP/1.1 ------------------------------------------------------------------------------------

// The connection's input: bytes read but not parsed yet, and at most one read in flight. Between
// requests the server's own loop reads in its task; a read of a task of its own serves the handler
// (a request body) and watches for a client that goes away so that the exchange's context ends
// even while only the response is being written. The watch starts only when the handler looks at
// that context: nothing else can notice the context ending.
struct H1Input : std::enable_shared_from_this<H1Input> {
  H1Input(net::ConnPtr c, std::string first) : conn(std::move(c)), buf(std::move(first)), timer(conn->Executor()) {}

  net::ConnPtr conn;
  std::mutex mu;
  net::Waiters waiters;
  std::string buf;
  size_t at = 0;
  bool reading = false;
  std::string chunk;         // what the one read in flight reads into
  // A whole response (head and body) is put together here: one exchange writes at a time, and
  // the buffer is kept for the next one unless it grew past kKeptOutBytes.
  std::string out;
  std::optional<Error> err;  // the read that ended the input
  CancelFunc onGone;         // the exchange's cancel while watching

  // The idle and header time-outs: when `due` passes, the connection is closed (what is waiting
  // for its input then ends). One timer serves every request of the connection: it is re-armed
  // only when `due` moves before the time it waits for; when it fires early it waits again for the
  // rest. Executor thread only.
  asio::steady_timer timer;
  net::TimePoint due = net::kNoDeadline;
  net::TimePoint armedFor = net::kNoDeadline;  // kNoDeadline: the timer is not waiting

  std::string_view avail() const { return std::string_view(buf).substr(at); }
  void consume(size_t n) {
    at += n;
    if (at == buf.size()) {
      buf.clear();
      at = 0;
    }
  }

  void setDue(net::TimePoint t) {
    due = t;
    if (t == net::kNoDeadline || armedFor <= t) return;
    armedFor = t;
    timer.expires_at(t);
    timer.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;  // re-armed or destroyed
      if (auto self = weak.lock()) self->onTimer();
    });
  }
  void onTimer() {
    armedFor = net::kNoDeadline;
    if (due == net::kNoDeadline) return;
    if (Clock::now() >= due) {
      (void)conn->Close();
      return;
    }
    setDue(due);
  }
  void stopTimer() {
    due = net::kNoDeadline;
    if (armedFor == net::kNoDeadline) return;
    armedFor = net::kNoDeadline;
    timer.cancel();
  }

  void startRead() {
    if (reading || err) return;
    reading = true;
    asio::co_spawn(conn->Executor(), readOnce(shared_from_this()), asio::detached);
  }

  // One read into `chunk`, its result taken in under the lock (held by the caller).
  void landed(const Result<size_t>& r, CancelFunc& gone) {
    reading = false;
    if (r) {
      buf.append(chunk.data(), *r);
      // Still watching: bytes of a request sent ahead are kept for later and the watch reads on,
      // or a client that sends them and then leaves would go unnoticed until the exchange ends by
      // itself. Past a bound it stops reading: the peer's sending waits in TCP.
      if (onGone && *r > 0 && buf.size() - at < kWatchAheadBytes) startRead();
    } else {
      err = r.error();
      gone = std::move(onGone);
    }
    waiters.NotifyAll();
  }
  Task<Result<size_t>> readChunk() {
    // Only one read is in flight: its buffer is reused, not made (and zeroed) for each read.
    if (chunk.size() != kReadChunk) chunk.resize(kReadChunk);
    return conn->Read(std::as_writable_bytes(std::span(chunk)));
  }

  static Task<> readOnce(std::shared_ptr<H1Input> self) {
    // Started under the lock: run only once the starter has let it go.
    co_await asio::post(self->conn->Executor(), asio::use_awaitable);
    auto r = co_await self->readChunk();
    CancelFunc gone;
    {
      std::lock_guard lk(self->mu);
      self->landed(r, gone);
    }
    if (gone) gone();
  }

  // Waits for input past the `seen` unread bytes the caller looked at (under the lock, before
  // this call); false when the input has ended. A body may be read on another thread than the
  // connection's, whose read can land between that look and this wait: what it brought is new to
  // the caller, and it may be the last the client sends.
  Task<bool> more(size_t seen) {
    std::unique_lock lk(mu);
    if (buf.size() - at > seen) co_return true;
    startRead();
    // The watch reads on after what it read: what came in is enough.
    while (reading && buf.size() - at <= seen) co_await waiters.Wait(lk);
    co_return buf.size() - at > seen;
  }

  // The server's loop reads in its own task (which nothing cancels but the connection's end)
  // when no read is in flight: claimRead takes the read (false: more() waits for the one in
  // flight), the loop reads with readChunk and hands the result to tookRead, which says whether
  // it brought bytes. No task of its own between them.
  bool claimRead() {
    std::lock_guard lk(mu);
    if (reading || err) return false;
    reading = true;
    return true;
  }
  bool tookRead(const Result<size_t>& r) {
    CancelFunc gone;
    {
      std::lock_guard lk(mu);
      landed(r, gone);
    }
    if (gone) gone();
    return r && *r > 0;
  }

  // Starts watching for the peer's departure (lock held): gone runs when a read fails. False
  // when the input has already ended: the caller runs gone itself, without the lock.
  bool watchLocked(const CancelFunc& gone) {
    if (err) return false;
    onGone = gone;
    startRead();
    return true;
  }
};

// Parses one request: the head straight into a Request (no field container in between, Host kept
// apart), body bytes into the buffer the reader gives for each put.
class H1Parser final : public bhttp::basic_parser<true> {
 public:
  Request req;
  int version = 0;
  bool badTarget = false;  // the request target is not a URI reference
  // Where put stores body bytes; none: they wait (need_buffer), as they do once it is full.
  std::byte* out = nullptr;
  size_t outSize = 0;

 private:
  using sv = boost::beast::string_view;
  static std::string_view view(sv s) { return {s.data(), s.size()}; }

  void on_request_impl(bhttp::verb, sv method, sv target, int v, error_code&) override {
    req.Method.assign(method.data(), method.size());
    version = v;
    // Judged once the head is in: a head error is answered first.
    if (auto u = boost::urls::parse_uri_reference(view(target))) {
      req.URL = *u;
    } else {
      req.URL.clear();  // not the storage's earlier target
      badTarget = true;
    }
  }
  void on_response_impl(int, sv, int, error_code&) override {}
  void on_field_impl(bhttp::field f, sv name, sv value, error_code&) override {
    if (f == bhttp::field::host) {
      if (!host_) req.Host.assign(value.data(), value.size());
      host_ = true;
      return;
    }
    req.Header[http::CanonicalHeaderKey(view(name))].emplace_back(value.data(), value.size());
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(sv body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, sv body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code&) override {}

  size_t take(sv body, error_code& ec) {
    size_t n = std::min(body.size(), outSize);
    if (n > 0) std::memcpy(out, body.data(), n);
    out += n;
    outSize -= n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  bool host_ = false;
};

class H1Exchange final : public Exchange {
 public:
  explicit H1Exchange(std::shared_ptr<H1Input> in) : in_(std::move(in)) {}
  ~H1Exchange() override {
    if (cancel_) cancel_();
  }

  // Parses this exchange's request head.
  H1Parser& Parser() { return p_; }
  // The head is in: the handler may start.
  void Begin(bool bodyDeadline) {
    bodyDeadline_ = bodyDeadline;
    bodyIn_ = p_.is_done();
  }

  const Request& Req() const override { return p_.req; }
  const Context& Ctx() const override {
    // Whoever waits for the context's end comes here first: the context is made and the watch
    // starts now (a handler that never asks costs neither).
    bool ended = false;
    {
      std::lock_guard lk(in_->mu);
      if (!ctxAsked_) {
        ctxAsked_ = true;
        auto [ctx, cancel] = WithCancel(Context::Background());
        ctx_.emplace(std::move(ctx));
        cancel_ = std::move(cancel);
        // Before the body is in as well: a handler that never reads the body would otherwise
        // never notice the client leave. The watch's reads land in the input, where the body
        // reader finds them.
        ended = failed_ || (!finishing_ && !in_->watchLocked(cancel_));
      }
    }
    if (ended) cancel_();
    return *ctx_;
  }
  http::Header& Header() override { return header_; }
  bool HeaderWritten() const override { return headerWritten_; }
  asio::any_io_executor Executor() const override { return in_->conn->Executor(); }

  Task<Result<void>> WriteHeader(int status) override {
    if (headerWritten_) co_return Result<void>{};
    headerWritten_ = true;
    std::string out;
    head(out, status, std::nullopt);
    co_return co_await raw(out);
  }

 private:
  // Whether s can stand in a field line: names and values come from the configuration and the
  // request, and no line break may pass (nor, in a name, the colon or a blank).
  static bool fieldText(std::string_view s, bool name) {
    for (char c : s) {
      if (c == '\r' || c == '\n' || (name && (c == ':' || c == ' '))) return false;
    }
    return true;
  }

  // Appends the response head to out; `length`: the Content-Length, in place of any in the fields;
  // `contentType`, when not empty, likewise.
  void head(std::string& out, int status, std::optional<size_t> length, std::string_view contentType = {}) {
    using namespace std::string_view_literals;
    auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
    char num[24];
    out += "HTTP/1.1 "sv;
    out.append(num, std::to_chars(num, num + sizeof num, status).ptr);
    out += ' ';
    out.append(reason.data(), reason.size());
    out += "\r\n"sv;
    chunked_ =
        !length && header_.find("Content-Length") == header_.end() && status >= 200 && status != 204 && status != 304;
    for (const auto& [k, vs] : header_) {
      if (length && k == "Content-Length"sv) continue;
      if (!contentType.empty() && k == "Content-Type"sv) continue;
      if (!fieldText(k, true)) continue;
      for (const auto& v : vs) {
        if (!fieldText(v, false)) continue;
        out.append(k).append(": "sv).append(v).append("\r\n"sv);
      }
    }
    if (!contentType.empty() && fieldText(contentType, false)) {
      out.append("Content-Type: "sv).append(contentType).append("\r\n"sv);
    }
    if (length) {
      out += "Content-Length: "sv;
      out.append(num, std::to_chars(num, num + sizeof num, *length).ptr);
      out += "\r\n"sv;
    }
    if (chunked_) out += "Transfer-Encoding: chunked\r\n"sv;
    if (!keepAlive()) out += "Connection: close\r\n"sv;
    out += "\r\n"sv;
  }

 public:
  Task<Result<void>> WriteResponse(int status, std::string_view body, std::string_view contentType = {}) override {
    if (headerWritten_) co_return co_await Exchange::WriteResponse(status, body, contentType);
    headerWritten_ = true;
    // Head and body in one write, from the connection's buffer.
    std::string& out = in_->out;
    out.clear();
    out.reserve(256 + body.size());
    head(out, status, body.size(), contentType);
    out.append(body);
    // Written here rather than through raw: one coroutine fewer on every response.
    if (over_ || failed_) co_return Fail(net::ErrClosedPipe());
    auto r = co_await in_->conn->Write(std::as_bytes(std::span(out)));
    if (out.capacity() > kKeptOutBytes) out = std::string();
    co_return wrote(r);
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (!headerWritten_) {
      if (auto r = co_await WriteHeader(200); !r) co_return Fail(r.error());
    }
    if (b.empty()) co_return size_t{0};
    if (!chunked_) {
      auto r = co_await raw(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      if (!r) co_return Fail(r.error());
      co_return b.size();
    }
    std::string frame = fmt::format("{:x}\r\n", b.size());
    frame.append(reinterpret_cast<const char*>(b.data()), b.size());
    frame += "\r\n";
    auto r = co_await raw(frame);
    if (!r) co_return Fail(r.error());
    co_return b.size();
  }

  Task<Result<size_t>> ReadBody(std::span<std::byte> b) override {
    if (over_ || bodyClosed_) co_return Fail(net::ErrClosedPipe());
    co_return co_await readBody(b);
  }

  void CloseBody() override { bodyClosed_ = true; }
  Result<void> Abort() override { return in_->conn->Abort(); }

  // After a complete response: the rest of a request body of a said length that the handler left
  // unread, when at most kMaxDroppedRest of it is still to come, is read and dropped within
  // `limit`, so that the connection can take the next request and, when it closes, does not reset
  // a client still sending its body (which would lose the answer). Whether the request is all in
  // now.
  Task<bool> DropRest(std::chrono::milliseconds limit) {
    if (limit.count() <= 0 || failed_ || bodyFailed_ || hijacked_ || !headerWritten_ || p_.is_done() || p_.chunked())
      co_return false;
    auto rest = p_.content_length_remaining();
    if (!rest || *rest > kMaxDroppedRest) co_return false;
    bodyDeadline_ = true;
    (void)in_->conn->SetReadDeadline(Clock::now() + limit);
    std::vector<std::byte> scratch(kReadChunk);
    for (;;) {
      auto n = co_await readBody(scratch);
      if (!n) co_return n.error().Is(net::ErrEOF());
    }
  }
  // Whether the connection can take another request after DropRest.
  bool Again() const { return again(wroteOK_); }
  // The response went out while the client may still be sending: the rest of a body, or
  // requests sent ahead.
  bool AnsweredEarly() const {
    if (!headerWritten_ || failed_ || !wroteOK_ || hijacked_) return false;
    if (!p_.is_done() || bodyFailed_) return true;
    std::lock_guard lk(in_->mu);
    return !in_->avail().empty();
  }

 private:
  Task<Result<size_t>> readBody(std::span<std::byte> b) {
    if (b.empty()) co_return size_t{0};
    for (;;) {
      if (p_.is_done()) co_return Fail(net::ErrEOF());
      p_.out = b.data();
      p_.outSize = b.size();
      error_code ec;
      size_t used = 0, left = 0;
      {
        std::lock_guard lk(in_->mu);
        auto avail = in_->avail();
        if (!avail.empty()) {
          used = p_.put(asio::buffer(avail.data(), avail.size()), ec);
          in_->consume(used);
        }
        left = avail.size() - used;
      }
      size_t got = b.size() - p_.outSize;
      p_.out = nullptr;
      p_.outSize = 0;
      if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) {
        bodyFailed_ = true;
        co_return Fail(Errorf("http: invalid request body: %s", ec.message()));
      }
      if (p_.is_done() && !bodyIn_) {
        if (bodyDeadline_) {
          bodyDeadline_ = false;
          (void)in_->conn->SetReadDeadline(net::kNoDeadline);
        }
        bool ended = false;
        {
          std::lock_guard lk(in_->mu);
          bodyIn_ = true;
          ended = ctxAsked_ && !finishing_ && !in_->watchLocked(cancel_);
        }
        if (ended) cancel_();
      }
      if (got > 0) co_return got;
      if (p_.is_done()) co_return Fail(net::ErrEOF());
      if (used > 0) continue;  // chunk framing consumed without payload
      if (!(co_await in_->more(left))) {
        bodyFailed_ = true;
        co_return Fail(errBodyCut());
      }
    }
  }

 public:
  std::optional<Hijacked> Hijack() override {
    std::lock_guard lk(in_->mu);
    if (headerWritten_ || hijacked_ || !p_.is_done() || in_->reading || ctxAsked_) return std::nullopt;
    hijacked_ = true;
    over_ = true;
    Hijacked h{in_->conn, std::string(in_->avail())};
    in_->consume(in_->avail().size());
    return h;
  }
  bool TakenOver() const { return hijacked_; }

  // After the handler: ends the exchange when its response is complete (most are), and then says
  // whether the connection can take another request; none when the response still wants a write,
  // which Finish does.
  std::optional<bool> FinishWritten() {
    {
      std::lock_guard lk(in_->mu);
      in_->onGone = nullptr;
      finishing_ = true;
    }
    if (!headerWritten_ || (chunked_ && !failed_)) return std::nullopt;
    over_ = true;
    return again(true);
  }
  // After FinishWritten gave none: completes the response; whether the connection can take
  // another request.
  Task<bool> Finish() {
    bool ok = true;
    if (!headerWritten_) {
      ok = static_cast<bool>(co_await WriteResponse(200, {}));
    } else if (chunked_ && !failed_) {
      ok = static_cast<bool>(co_await raw("0\r\n\r\n"));
    }
    over_ = true;
    wroteOK_ = ok;
    co_return again(ok);
  }

 private:
  bool keepAlive() const { return p_.keep_alive(); }
  bool again(bool wroteOK) const { return wroteOK && !failed_ && p_.is_done() && !bodyFailed_ && keepAlive(); }

  Task<Result<void>> raw(std::string_view s) {
    if (over_ || failed_) co_return Fail(net::ErrClosedPipe());
    auto r = co_await in_->conn->Write(std::as_bytes(std::span(s.data(), s.size())));
    co_return wrote(r);
  }
  // A write's result: a failure ends the exchange (and its context, when asked for).
  Result<void> wrote(const Result<size_t>& r) {
    if (r) return {};
    bool asked = false;
    {
      std::lock_guard lk(in_->mu);
      failed_ = true;
      asked = ctxAsked_;
    }
    if (asked) cancel_();
    return Fail(r.error());
  }

  std::shared_ptr<H1Input> in_;
  H1Parser p_;
  // Made by the first Ctx() (under in_->mu), with its cancel.
  mutable std::optional<Context> ctx_;
  mutable CancelFunc cancel_;
  http::Header header_;
  bool headerWritten_ = false, chunked_ = false, over_ = false, hijacked_ = false;
  bool bodyClosed_ = false, bodyFailed_ = false;
  bool bodyDeadline_ = false;  // the body time-out is armed on the connection
  // Under in_->mu: the whole body has been read; the handler is over; it asked for the context;
  // a write failed.
  bool bodyIn_ = false, finishing_ = false;
  mutable bool ctxAsked_ = false;
  bool failed_ = false;
  bool wroteOK_ = true;  // Finish completed the response
};

// Ends the connection after an answer while the client may still be sending, taking in what comes
// for `limit` at most, as net::LingerClose does; through the input, which may have a read in
// flight.
Task<void> lingerClose(H1Input& in, std::chrono::milliseconds limit) {
  if (limit.count() > 0 && in.conn->SetReadDeadline(Clock::now() + limit)) {
    (void)in.conn->CloseWrite();
    size_t dropped = 0;
    for (;;) {
      {
        std::lock_guard lk(in.mu);
        dropped += in.avail().size();
        in.consume(in.avail().size());
      }
      if (dropped > net::kLingerBytes || !co_await in.more(0)) break;
    }
  }
  (void)in.conn->Close();
}

// Answers a request the server cannot take and ends the connection: what the client still sends
// of it is taken in and dropped first, for `linger` at most.
Task<void> refuse(H1Input& in, int status, std::string_view text, std::chrono::milliseconds linger) {
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  auto s = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: "
      "{}\r\n\r\n{}\n",
      status, std::string_view(reason.data(), reason.size()), text.size() + 1, text);
  if (co_await in.conn->Write(std::as_bytes(std::span(s)))) {
    co_await lingerClose(in, linger);
  } else {
    (void)in.conn->Close();
  }
}

// `first`: bytes of the connection already read; `firstHeadDue`: when the first request's head is
// due, counted from when the connection was taken (none: as any later request's).
Task<void> serveH1(net::ConnPtr conn, std::string first, HTTPHandler handler, HTTPServerOptions opts,
                   std::optional<net::TimePoint> firstHeadDue) {
  auto in = std::make_shared<H1Input>(conn, std::move(first));
  struct StopTimer {
    H1Input& in;
    ~StopTimer() { in.stopTimer(); }
  } stopTimer{*in};
  const std::string remote = conn->RemoteAddr().String();
  const NetAddr local = conn->LocalAddr();
  // The last finished exchange's request target, whose storage the next one's parses into.
  boost::urls::url spareURL;
  for (;;) {
    auto ex = std::make_shared<H1Exchange>(in);
    auto* p = &ex->Parser();
    p->req.URL = std::move(spareURL);
    p->header_limit(static_cast<uint32_t>(std::min<size_t>(opts.MaxHeadBytes, UINT32_MAX)));
    p->body_limit(boost::none);
    // A client has the idle time to start its next request and to finish its head; once its
    // first byte is there, the header time instead (when set). That one is armed only when the
    // head has to be waited for: a head that came whole moves no timer. The first request's head
    // is due a header time after the connection came, its first byte included.
    std::optional<net::TimePoint> headDue = std::exchange(firstHeadDue, std::nullopt);
    in->setDue(headDue ? *headDue : Clock::now() + opts.IdleTimeout);
    error_code ec;
    for (;;) {
      size_t left = 0;
      {
        std::lock_guard lk(in->mu);
        auto avail = in->avail();
        if (!avail.empty() && !headDue && opts.HeaderTimeout.count() > 0) headDue = Clock::now() + opts.HeaderTimeout;
        ec = {};
        size_t used = avail.empty() ? 0 : p->put(asio::buffer(avail.data(), avail.size()), ec);
        in->consume(used);
        left = avail.size() - used;
      }
      if (p->is_header_done()) break;
      if (ec && ec != bhttp::error::need_more) break;
      if (headDue) in->setDue(*headDue);
      bool got = false;
      if (in->claimRead()) {
        auto r = co_await in->readChunk();
        got = in->tookRead(r);
      } else {
        got = co_await in->more(left);
      }
      if (!got) {
        (void)conn->Close();
        co_return;
      }
    }
    in->setDue(net::kNoDeadline);
    bool bodyDeadline = !p->is_done() && p->is_header_done() && opts.BodyTimeout.count() > 0;
    if (bodyDeadline) (void)conn->SetReadDeadline(Clock::now() + opts.BodyTimeout);
    if (!p->is_header_done()) {
      if (ec == bhttp::error::header_limit) {
        co_await refuse(*in, 431, "431 Request Header Fields Too Large", opts.UnreadBodyTimeout);
      } else {
        co_await refuse(*in, 400, "400 Bad Request", opts.UnreadBodyTimeout);
      }
      co_return;
    }
    p->eager(true);
    if (p->badTarget || p->version < 11) {
      co_await refuse(*in, 400, "400 Bad Request", opts.UnreadBodyTimeout);
      co_return;
    }
    auto& req = p->req;
    if (req.Host.empty() && req.URL.has_authority()) req.Host = std::string(req.URL.encoded_host_and_port());
    req.RemoteAddr = remote;
    req.LocalAddr = local;
    if (!p->chunked() && p->content_length()) req.ContentLength = static_cast<int64_t>(*p->content_length());
    if (req.ContentLength < 0 && !p->chunked()) req.ContentLength = 0;

    ex->Begin(bodyDeadline);
    co_await handler(ex);
    if (ex->TakenOver()) {
      (void)conn->Close();
      co_return;
    }
    bool again = false;
    if (auto done = ex->FinishWritten()) {
      again = *done;
    } else {
      again = co_await ex->Finish();
    }
    if (!again && co_await ex->DropRest(opts.UnreadBodyTimeout)) again = ex->Again();
    if (!again) {
      if (ex->AnsweredEarly()) {
        co_await lingerClose(*in, opts.UnreadBodyTimeout);
      } else {
        (void)conn->Close();
      }
      co_return;
    }
    // Nothing else holds the exchange: its target's storage serves the next request.
    if (ex.use_count() == 1) spareURL = std::move(p->req.URL);
  }
}

// ---- HTTP/2 --------------------------------------------------------------------------------------

class H2Exchange final : public Exchange {
 public:
  // ex: where the handler runs.
  H2Exchange(http::H2ServerRequest r, http::H2ServerStreamPtr s, asio::any_io_executor ex)
      : s_(std::move(s)), ex_(std::move(ex)) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    s_->OnGone(cancel_);
    req_.Method = std::move(r.Method);
    auto target = boost::urls::parse_uri_reference(r.Path);
    if (target) req_.URL = boost::urls::url(*target);
    valid_ = static_cast<bool>(target);
    req_.Host = std::move(r.Authority);
    for (auto& f : r.Header) {
      if (f.Name == "host") {
        if (req_.Host.empty()) req_.Host = f.Value;
        continue;
      }
      auto& vs = req_.Header[http::CanonicalHeaderKey(f.Name)];
      // HTTP/2 may split the cookie field; HTTP/1.1 readers expect one.
      if (f.Name == "cookie" && !vs.empty()) {
        vs.front() += "; " + f.Value;
      } else {
        vs.push_back(std::move(f.Value));
      }
    }
    req_.RemoteAddr = r.RemoteAddr.String();
    req_.LocalAddr = r.LocalAddr;
    if (auto cl = http::H2HeaderValue(r.Header, "content-length")) {
      int64_t n = -1;
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      if (ec == std::errc() && p == cl->data() + cl->size()) req_.ContentLength = n;
    }
  }
  ~H2Exchange() override {
    s_->OnGone(nullptr);
    cancel_();
  }

  bool Valid() const { return valid_; }
  const Request& Req() const override { return req_; }
  const Context& Ctx() const override { return ctx_; }
  http::Header& Header() override { return header_; }
  bool HeaderWritten() const override { return s_->HeaderWritten(); }
  asio::any_io_executor Executor() const override { return ex_; }

  Task<Result<void>> WriteHeader(int status) override {
    if (s_->HeaderWritten()) co_return Result<void>{};
    http::H2Headers h;
    for (const auto& [k, vs] : header_) {
      std::string name = k;
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "connection" || name == "transfer-encoding" || name == "keep-alive") continue;
      for (const auto& v : vs) h.push_back({name, v});
    }
    co_return s_->WriteHeader(status, std::move(h));
  }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    if (!s_->HeaderWritten()) {
      if (auto r = co_await WriteHeader(200); !r) co_return Fail(r.error());
    }
    if (b.empty()) co_return size_t{0};
    co_return co_await s_->Write(b);
  }
  Task<Result<size_t>> ReadBody(std::span<std::byte> b) override {
    if (bodyClosed_) co_return Fail(net::ErrClosedPipe());
    co_return co_await s_->Read(b);
  }
  void CloseBody() override { bodyClosed_ = true; }
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  Result<void> Abort() override { return s_->Abort(); }

 private:
  http::H2ServerStreamPtr s_;
  asio::any_io_executor ex_;
  Request req_;
  bool valid_ = false, bodyClosed_ = false;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  http::Header header_;
};

Task<void> serveH2(net::ConnPtr conn, HTTPHandler handler, HTTPServerOptions opts) {
  http::H2ServerOptions o;
  o.IdleTimeout = opts.IdleTimeout;
  o.UnreadBodyTimeout = opts.UnreadBodyTimeout;
  o.InitialStreamWindow = kStreamWindow;
  o.InitialConnWindow = kConnWindow;
  o.HandlerExecutor = std::move(opts.HandlerExecutor);
  auto h = std::make_shared<HTTPHandler>(std::move(handler));
  auto server = http::NewH2ServerConn(conn, o, [h](http::H2ServerRequest req, http::H2ServerStreamPtr s) -> Task<void> {
    auto here = co_await asio::this_coro::executor;
    auto ex = std::make_shared<H2Exchange>(std::move(req), s, std::move(here));
    if (!ex->Valid()) {
      co_await WriteError(*ex, 400, "400 Bad Request");
      co_return;
    }
    co_await (*h)(ex);
  });
  if (!server) {
    (void)conn->Close();
    co_return;
  }
  auto keep = *server;
  (void)co_await keep->Serve(Context::Background());
}

}  // namespace

Task<void> ServeConn(net::ConnPtr conn, HTTPHandler handler, HTTPServerOptions opts) {
  bool h2 = tls::GetTLSConnectionState(conn.get()).NegotiatedProtocol == "h2";
  if (h2) {
    co_await serveH2(std::move(conn), std::move(handler), opts);
    co_return;
  }
  auto bc = net::NewBufferedConn(conn);
  // A new connection is there for a request: with a header time set, its first head is due that
  // long after it came, so that a client that sends nothing is not kept for the idle time.
  std::optional<net::TimePoint> firstHeadDue;
  if (opts.HeaderTimeout.count() > 0) firstHeadDue = Clock::now() + opts.HeaderTimeout;
  (void)bc->SetReadDeadline(firstHeadDue ? *firstHeadDue : Clock::now() + opts.IdleTimeout);
  // Decided as soon as the first bytes differ from the HTTP/2 preface: a request shorter than the
  // preface is answered without waiting for more bytes that never come.
  bool prior = false;
  net::PeekResult p;
  for (size_t n = 1;;) {
    p = co_await bc->Peek(n);
    size_t m = std::min(p.data.size(), kH2Preface.size());
    if (m > 0 && std::memcmp(p.data.data(), kH2Preface.data(), m) != 0) break;
    if (m == kH2Preface.size()) {
      prior = true;
      break;
    }
    if (p.err) break;
    n = p.data.size() + 1;
  }
  if (!prior && p.err && p.data.empty()) {
    (void)bc->Close();
    co_return;
  }
  (void)bc->SetReadDeadline(net::kNoDeadline);
  if (prior) {
    co_await serveH2(bc, std::move(handler), opts);
  } else {
    // The peeked bytes go to the HTTP/1.1 reader, which then reads the connection itself.
    std::string first;
    net::ConnPtr c = bc;
    if (bc != conn) {
      if (auto cached = bc->ReadCached())
        first.assign(reinterpret_cast<const char*>(cached->Bytes().data()), cached->Len());
      c = conn;
    }
    co_await serveH1(std::move(c), std::move(first), std::move(handler), opts, firstHeadDue);
  }
}

}  // namespace vantorel::xhttp
