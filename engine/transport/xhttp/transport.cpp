/*
 * Sends XHTTP client requests over HTTP/1.1, HTTP/2 or HTTP/3, with NewTransport choosing one by
 * the ALPN list. In each case RoundTrip obtains a connection, sends the head, lets a streamed body
 * be copied while it waits, and returns once the response head is in, leaving the rest to a body
 * object that reads on demand. HTTP/2 and HTTP/3 share connections between requests and dial one
 * at a time, while HTTP/1.1 gives each exchange a connection and pools it afterwards. Cancelling a
 * request's context resets its stream or, on HTTP/1.1, closes its connection. The transports call
 * shared_from_this, so they must be owned by a shared_ptr.
 */
#include "transport/xhttp/transport.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <deque>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "common/buf/buffer.h"
#include "common/log/log.h"
#include "common/net/waiters.h"
#include "common/text/strings.h"
#include "component/ca/asio_stream.h"
#include "component/http/h2conn.h"
#include "transport/http3/http3.h"

namespace vantorel::xhttp {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr size_t kCopyChunk = 32 * 1024;
// Bounds the head of an HTTP/1.1 response, so a server cannot make the parser buffer fields
// without end.
constexpr uint32_t kMaxResponseHead = 64 * 1024;

const Error& errTransportClosed() {
  // Allocated once and never destroyed, so a coroutine that ends late during process exit can
  // still return it.
  static const Error& e = *new Error(Error::New("xhttp: transport closed"));
  return e;
}

// Expects a lower-case name. These fields describe one connection or the framing of one message,
// which each transport sets itself, so passing the caller's values on would duplicate or
// contradict them.
bool connectionSpecific(std::string_view lower) {
  return lower == "host" || lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "content-length" || lower == "te";
}

// Builds the request target, which must start with a slash: an empty path with the query a=1
// becomes "/?a=1". Path and query stay percent-encoded as they are in the URL, and a fragment is
// left out.
std::string targetOf(const Request& r) {
  std::string t(r.URL.encoded_path());
  if (t.empty() || t[0] != '/') t.insert(0, "/");
  if (r.URL.has_query()) t += "?" + std::string(r.URL.encoded_query());
  return t;
}

// An explicit Host wins over the URL, so the name sent to the server can differ from the one in
// the URL.
std::string hostOf(const Request& r) { return r.Host.empty() ? std::string(r.URL.encoded_host_and_port()) : r.Host; }

// The request's fields with lower-case names, less the connection-specific ones (HTTP/2, HTTP/3).
template <class Fields>
void addFields(const Request& r, Fields& out) {
  for (const auto& [name, values] : r.Header) {
    std::string lower = text::AsciiLower(name);
    if (connectionSpecific(lower)) continue;
    // A name with several values becomes several fields and is not joined with commas, which would
    // be wrong for fields whose values contain commas themselves.
    for (const auto& v : values) out.push_back({lower, v});
  }
}

// Copies a streamed request body into w until its end; end(ok) then closes our direction or
// aborts the request.
Task<void> pumpBody(ReadCloserPtr body, std::function<Task<Result<void>>(std::span<const std::byte>)> write,
                    std::function<void(bool ok)> end) {
  buf::Buffer buf;
  // Becomes true only when the source ends with EOF. A failed read or a failed write leaves it
  // false, so a body that was cut short is never reported as complete.
  bool ok = false;
  for (;;) {
    if (buf.IsNull()) {
      // Taken once there is something to send: an upload waiting for its writer holds no
      // buffer. What the wait fails with the read reports.
      (void)co_await body->WaitReadable();
      buf = buf::Buffer::New(kCopyChunk);
    }
    auto n = co_await body->Read(buf.Free());
    if (!n) {
      ok = n.error().Is(net::ErrEOF());
      break;
    }
    // A read of zero bytes is no end, so it is tried again, and the write function is never called
    // with an empty span. The HTTP/1.1 writer depends on that, because an empty chunk would end
    // its body.
    if (*n == 0) continue;
    // The write is awaited before the buffer is filled again or released, so the span stays valid
    // for exactly as long as the writer needs it.
    if (auto w = co_await write(std::span<const std::byte>(buf.Raw(), *n)); !w) break;
    // A read that took less than it could emptied the source for now.
    if (*n < buf.Cap()) buf.Release();
  }
  (void)body->Close();
  // Runs once, after the source is closed, whatever ended the loop. It is a plain function, so an
  // ending that has to wait for I/O must start a task of its own.
  end(ok);
}

// ---- HTTP/2 --------------------------------------------------------------------------------------

// The response body of one stream; the request's context resets the stream when it ends first.
class h2Body final : public ReadCloser {
 public:
  h2Body(http::H2ClientStreamPtr s, const Context& ctx) : s_(std::move(s)) {
    // The cancel hook holds the stream weakly, so a context that lives long does not keep a
    // finished stream alive.
    std::weak_ptr<http::H2ClientStream> w = s_;
    reg_ = ctx.OnCancel([w](const Error&) {
      if (auto s = w.lock()) s->Reset(http::kH2Cancel);
    });
  }
  ~h2Body() override { (void)Close(); }
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return s_->Read(b); }
  Task<Result<void>> WaitReadable() override { return s_->WaitReadable(); }
  Result<void> Close() override {
    // The hook goes first, so that a later cancellation of the context does not touch a stream
    // that was closed normally.
    reg_ = {};
    return s_->Close();
  }

 private:
  http::H2ClientStreamPtr s_;
  CancelRegistration reg_;
};

class h2Transport final : public HTTPTransport, public std::enable_shared_from_this<h2Transport> {
 public:
  h2Transport(DialRawFunc dial, WrapTLSFunc wrap, http::H2ClientOptions opts)
      : dial_(std::move(dial)), wrap_(std::move(wrap)), opts_(opts) {}
  ~h2Transport() override { Close(); }

  Task<Result<ClientResponsePtr>> RoundTrip(const Context& ctx, ClientRequest req) override {
    // Keeps the transport alive across the suspensions below, even if its last outside owner lets
    // go meanwhile.
    auto self = shared_from_this();
    auto c = co_await getConn(ctx);
    if (!c) {
      // The request owns its streamed body from the start, so each exit before pumpBody takes over
      // has to close it. Otherwise whoever writes into it would not learn that the request failed.
      if (req.BodyStream) (void)req.BodyStream->Close();
      co_return Fail(c.error());
    }
    http::H2ClientConnPtr conn = *c;
    // Reported for a reused connection as well as for a new one, and before the stream is opened,
    // so it may be followed by a failure.
    if (req.OnConn) req.OnConn(conn->Conn()->LocalAddr(), conn->Conn()->RemoteAddr());

    http::H2Request h2;
    h2.Method = req.Head.Method;
    h2.Scheme = "https";
    h2.Authority = hostOf(req.Head);
    h2.Path = targetOf(req.Head);
    addFields(req.Head, h2.Header);
    if (req.Body) {
      // addFields drops a content-length given by the caller, so the real one is added here. The
      // size has to be taken before the body is moved out on the next line.
      h2.Header.push_back({"content-length", std::to_string(req.Body->size())});
      h2.Body = std::move(*req.Body);
    }
    h2.StreamBody = bool(req.BodyStream);
    auto s = co_await conn->OpenStream(ctx, std::move(h2));
    if (!s) {
      if (req.BodyStream) (void)req.BodyStream->Close();
      co_return Fail(s.error());
    }
    http::H2ClientStreamPtr stream = *s;
    if (req.BodyStream) {
      // The body is copied on the caller's thread, where its writer (the proxied connection's
      // relay) runs, not on the connection's, which reads and writes for every stream.
      auto ex = co_await asio::this_coro::executor;
      // The copying task does not own the stream. Once the response body and the connection have
      // dropped it, the next write fails with a closed error and pumpBody ends.
      std::weak_ptr<http::H2ClientStream> w = stream;
      asio::co_spawn(ex,
                     pumpBody(
                         req.BodyStream,
                         [w](std::span<const std::byte> b) -> Task<Result<void>> {
                           auto s = w.lock();
                           if (!s) co_return Fail(net::ErrClosed());
                           auto n = co_await s->Write(b);
                           if (!n) co_return Fail(n.error());
                           co_return Result<void>{};
                         },
                         [w](bool ok) {
                           if (auto s = w.lock()) {
                             // A complete body closes only our direction, and the response goes
                             // on. After a failure the stream is reset instead, because a normal
                             // close would present a truncated body to the server as a whole one.
                             if (ok) {
                               (void)s->CloseWrite();
                             } else {
                               s->Reset(http::kH2Cancel);
                             }
                           }
                         }),
                     asio::detached);
    }
    // The copying task may still be sending at this point, so the server can answer before the
    // upload ends.
    auto head = co_await stream->Response(ctx);
    if (!head) {
      (void)stream->Close();
      co_return Fail(head.error());
    }
    auto resp = std::make_shared<ClientResponse>();
    resp->StatusCode = head->Status;
    resp->Status =
        std::to_string(head->Status) + " " + std::string(bhttp::obsolete_reason(bhttp::status(head->Status)));
    // HTTP/2 names arrive in lower case, so "content-type" is stored as "Content-Type" and lookups
    // work the same for all three versions. Repeated fields keep their order.
    for (const auto& f : head->Header) resp->Header[http::CanonicalHeaderKey(f.Name)].push_back(f.Value);
    resp->Body = std::make_shared<h2Body>(stream, ctx);
    co_return resp;
  }

  void Close() override {
    std::vector<http::H2ClientConnPtr> conns;
    {
      // The list is only swapped out under the mutex, and the connections are closed after it is
      // released. Waiting requests are woken to find closed_ set and fail.
      std::lock_guard lk(mu_);
      closed_ = true;
      conns.swap(conns_);
      waiters_.NotifyAll();
    }
    for (auto& c : conns) (void)c->Close();
  }

 private:
  // A connection that takes a new stream, or a new one; one dial at a time, which the others wait
  // for, so that simultaneous first requests share one connection.
  Task<Result<http::H2ClientConnPtr>> getConn(const Context& ctx) {
    auto self = shared_from_this();
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) co_return Fail(errTransportClosed());
      // Connections that have closed are removed here, on the next request, not at the moment they
      // close.
      std::erase_if(conns_, [](const http::H2ClientConnPtr& c) { return c->Closed(); });
      for (const auto& c : conns_) {
        // A live connection may still refuse, for instance when it has no room for another stream.
        // It stays in the list for its running streams, and the loop goes on to the next one or to
        // a new dial.
        if (c->CanTakeNewRequest()) co_return c;
      }
      if (!dialing_) break;
      // Every wake-up starts the loop again, because the finished dial may have failed, its
      // connection may already be full, or the transport may have been closed.
      co_await waiters_.Wait(lk);
      if (ctx.Done()) co_return Fail(*ctx.Err());
    }
    // Set while the mutex is still held, so no second request can pass the check above and dial
    // too. The dial itself runs unlocked, which lets others reach the wait.
    dialing_ = true;
    lk.unlock();
    auto c = co_await dialConn(ctx);
    lk.lock();
    dialing_ = false;
    // Waiters are woken after a failed dial too. The error goes to the request that dialled, and
    // one of the others then makes its own attempt.
    waiters_.NotifyAll();
    if (!c) co_return Fail(c.error());
    // Close may have run during the dial. It could not see this connection, which was not in the
    // list yet, so it has to be closed here.
    if (closed_) {
      lk.unlock();
      (void)(*c)->Close();
      co_return Fail(errTransportClosed());
    }
    conns_.push_back(*c);
    co_return *c;
  }

  // Until wrapping succeeds the raw connection belongs to this function, which closes it on
  // failure. The flag passed to wrap_ is true here and false for HTTP/1.1.
  Task<Result<http::H2ClientConnPtr>> dialConn(const Context& ctx) {
    auto raw = co_await dial_(ctx);
    if (!raw) co_return Fail(raw.error());
    auto w = co_await wrap_(ctx, *raw, true);
    if (!w) {
      (void)(*raw)->Close();
      co_return Fail(w.error());
    }
    co_return http::NewH2ClientConn(*w, opts_);
  }

  DialRawFunc dial_;
  WrapTLSFunc wrap_;
  http::H2ClientOptions opts_;
  std::mutex mu_;
  net::Waiters waiters_;
  bool closed_ = false;
  bool dialing_ = false;
  std::vector<http::H2ClientConnPtr> conns_;
};

// ---- HTTP/1.1 ------------------------------------------------------------------------------------

class h1Transport;
using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

// One HTTP/1.1 exchange's connection state, shared by the body writer and the response reader:
// the connection goes back to the idle pool only when both ended cleanly.
struct h1Exchange {
  // Weak, so an exchange that is still being read does not keep the transport alive. If the
  // transport is gone at the end, finish closes the connection instead of pooling it.
  std::weak_ptr<h1Transport> owner;
  net::ConnPtr conn;
  // Guards the flags below, since the body writer and the response reader end independently and in
  // either order.
  std::mutex mu;
  bool requestDone = false;   // the body was written whole
  bool responseDone = false;  // the body was read to its end
  // Taken from the response head. It must be set before the response side can finish, because
  // finish reads it when deciding between reuse and closing.
  bool keepAlive = false;
  bool failed = false;
  // Set once the connection's fate is decided. Whichever side ends later is then ignored, which
  // matters because the connection may already serve another request.
  bool released = false;
  void finish(bool requestSide, bool ok);
};

class h1Body final : public ReadCloser {
 public:
  h1Body(std::shared_ptr<h1Exchange> x, std::unique_ptr<beast::flat_buffer> buf, std::unique_ptr<ResponseParser> p,
         const Context& ctx)
      : x_(std::move(x)), stream_(x_->conn), buf_(std::move(buf)), parser_(std::move(p)), ctx_(ctx) {
    // The hook owns the connection rather than the exchange. Closing it makes a pending read fail,
    // and Read then reports the context's error.
    net::ConnPtr c = x_->conn;
    reg_ = ctx.OnCancel([c](const Error&) { (void)c->Close(); });
    // A response without a body, such as a 204, is complete with its head. It is finished here, so
    // its connection can be reused even if nobody calls Read.
    if (parser_->is_done()) finish(true);
  }
  ~h1Body() override { (void)Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (done_) co_return Fail(net::ErrEOF());
    if (err_) co_return Fail(*err_);
    if (b.empty()) co_return size_t{0};
    for (;;) {
      // The parser writes straight into the caller's span, so it is pointed at the new one on
      // every turn and keeps no body bytes of its own.
      auto& body = parser_->get().body();
      body.data = b.data();
      body.size = b.size();
      body.more = true;
      auto [ec, n] = co_await bhttp::async_read_some(stream_, *buf_, *parser_, kUseTuple);
      (void)n;
      // The parser lowers size to the room that is left: with a span of 100 and 40 left, 60 bytes
      // were delivered.
      size_t got = b.size() - parser_->get().body().size;
      // Only says that the caller's span is full, which is the normal end of one read.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        // Cancellation shows up as a failed read on a closed connection, so the context's error is
        // preferred. Next comes the error of the connection itself, and the parser's code is the
        // last resort.
        if (ctx_.Done()) {
          err_ = *ctx_.Err();
        } else if (auto le = stream_.LastError()) {
          err_ = *le;
        } else {
          err_ = Error::FromCode(ec);
        }
        finish(false);
        co_return Fail(*err_);
      }
      // The last bytes and the end may come together. The bytes are returned now, and done_ makes
      // the next call give EOF.
      if (parser_->is_done()) finish(true);
      // A step may consume only framing, such as a chunk header, and deliver nothing. The loop
      // then reads on instead of returning zero.
      if (got > 0) co_return got;
      if (done_) co_return Fail(net::ErrEOF());
    }
  }

  // Closing before the end gives up the connection, because the unread rest of this response would
  // otherwise be taken for the start of the next one. After the end or an error it does nothing,
  // so the destructor can call it again.
  Result<void> Close() override {
    if (!done_ && !err_) {
      err_ = net::ErrClosed();
      finish(false);
    }
    return {};
  }

 private:
  void finish(bool ok) {
    if (ok) done_ = true;
    // The cancel hook must go before the exchange is finished. Once the connection is pooled, a
    // late cancellation of this context would otherwise close it under another request.
    reg_ = {};
    x_->finish(false, ok);
  }

  // Must stay declared before stream_, which the constructor builds from x_->conn after x has been
  // moved from.
  std::shared_ptr<h1Exchange> x_;
  ca::AsioStream stream_;
  std::unique_ptr<beast::flat_buffer> buf_;
  std::unique_ptr<ResponseParser> parser_;
  Context ctx_;
  CancelRegistration reg_;
  bool done_ = false;
  std::optional<Error> err_;
};

class h1Transport final : public HTTPTransport, public std::enable_shared_from_this<h1Transport> {
 public:
  h1Transport(DialRawFunc dial, WrapTLSFunc wrap) : dial_(std::move(dial)), wrap_(std::move(wrap)) {}
  ~h1Transport() override { Close(); }

  Task<Result<ClientResponsePtr>> RoundTrip(const Context& ctx, ClientRequest req) override {
    auto self = shared_from_this();
    // A pooled connection skips both dialling and wrapping. It belongs to this exchange alone
    // until both sides have finished.
    net::ConnPtr conn = takeIdle();
    if (!conn) {
      auto raw = co_await dial_(ctx);
      if (!raw) {
        if (req.BodyStream) (void)req.BodyStream->Close();
        co_return Fail(raw.error());
      }
      auto w = co_await wrap_(ctx, *raw, false);
      if (!w) {
        (void)(*raw)->Close();
        if (req.BodyStream) (void)req.BodyStream->Close();
        co_return Fail(w.error());
      }
      conn = *w;
    }
    if (req.OnConn) req.OnConn(conn->LocalAddr(), conn->RemoteAddr());

    auto x = std::make_shared<h1Exchange>();
    x->owner = self;
    x->conn = conn;
    auto head = std::make_shared<bhttp::request<bhttp::empty_body>>();
    head->version(11);
    head->method_string(req.Head.Method);
    head->target(targetOf(req.Head));
    head->set(bhttp::field::host, hostOf(req.Head));
    for (const auto& [name, values] : req.Head.Header) {
      if (connectionSpecific(text::AsciiLower(name))) continue;
      for (const auto& v : values) head->insert(name, v);
    }
    if (req.BodyStream) {
      // The length of a streamed body is not known in advance, so it is framed in chunks.
      // Otherwise a length is sent, including 0 for a POST without a body, and a GET without a
      // body gets none.
      head->set(bhttp::field::transfer_encoding, "chunked");
    } else if (req.Body || req.Head.Method != "GET") {
      head->set(bhttp::field::content_length, std::to_string(req.Body ? req.Body->size() : 0));
    }
    std::string wire;
    {
      std::ostringstream os;
      // Writing the header base gives the request line, the fields and the blank line after them.
      // A body held in memory is appended, so head and body go out in one write.
      os << head->base();
      wire = os.str();
    }
    if (req.Body) wire += *req.Body;
    // Covers the write and the wait for the response head. h1Body later registers its own hook for
    // the time the body is read.
    auto reg = ctx.OnCancel([conn](const Error&) { (void)conn->Close(); });
    auto wr = co_await conn->Write(std::as_bytes(std::span(wire)));
    if (!wr) {
      // A failure on the request side closes the connection at once, as nothing may follow a
      // half-written request.
      x->finish(true, false);
      if (req.BodyStream) (void)req.BodyStream->Close();
      co_return Fail(ctx.Done() ? *ctx.Err() : wr.error());
    }
    if (req.BodyStream) {
      // The body streams in its own task: the server may answer before it ends (full duplex).
      asio::co_spawn(conn->Executor(),
                     pumpBody(
                         req.BodyStream,
                         [conn](std::span<const std::byte> b) -> Task<Result<void>> {
                           // A chunk is its length in hexadecimal, a line break, the data and
                           // another line break, so 26 bytes start with "1a". All of it goes out
                           // in a single write.
                           std::string chunk = fmt::format("{:x}\r\n", b.size());
                           chunk.append(reinterpret_cast<const char*>(b.data()), b.size());
                           chunk += "\r\n";
                           auto n = co_await conn->Write(std::as_bytes(std::span(chunk)));
                           if (!n) co_return Fail(n.error());
                           co_return Result<void>{};
                         },
                         [x, conn](bool ok) {
                           if (!ok) {
                             x->finish(true, false);
                             return;
                           }
                           // The end callback cannot wait, so the closing chunk is written by
                           // another task. The request side counts as done only when that write
                           // succeeds.
                           asio::co_spawn(
                               conn->Executor(),
                               [](std::shared_ptr<h1Exchange> x, net::ConnPtr conn) -> Task<void> {
                                 static constexpr std::string_view last = "0\r\n\r\n";
                                 auto n = co_await conn->Write(std::as_bytes(std::span(last)));
                                 x->finish(true, bool(n));
                               }(x, conn),
                               asio::detached);
                         }),
                     asio::detached);
    } else {
      // The whole request went out in the write above, so only the response still decides what
      // happens to the connection.
      x->finish(true, true);
    }

    ca::AsioStream stream(conn);
    auto buf = std::make_unique<beast::flat_buffer>();
    std::unique_ptr<ResponseParser> parser;
    // Skips interim responses, each with a fresh parser but the same buffer, which may already
    // hold the start of the next head. Up to eight are skipped, and a ninth would be returned as
    // the answer. 101 counts as final.
    for (int interim = 0;; ++interim) {
      parser = std::make_unique<ResponseParser>();
      parser->header_limit(kMaxResponseHead);
      // Downloads may be of any length, so the parser's own body limit is switched off.
      parser->body_limit(boost::none);
      auto [ec, n] = co_await bhttp::async_read_header(stream, *buf, *parser, kUseTuple);
      (void)n;
      if (ec) {
        // Closes the connection, which also makes the next write of a body still being streamed
        // fail, so its task ends too.
        x->finish(false, false);
        if (ctx.Done()) co_return Fail(*ctx.Err());
        if (auto le = stream.LastError()) co_return Fail(*le);
        co_return Fail(Error::FromCode(ec));
      }
      int code = parser->get().result_int();
      if (code >= 100 && code < 200 && code != 101 && interim < 8) continue;
      break;
    }
    reg = {};
    buf->reserve(ca::kBodyReadRoom);
    auto resp = std::make_shared<ClientResponse>();
    const auto& msg = parser->get();
    resp->StatusCode = msg.result_int();
    resp->Status = fmt::format("{} {}", resp->StatusCode, std::string_view(msg.reason()));
    for (const auto& f : msg) resp->Header[http::CanonicalHeaderKey(f.name_string())].emplace_back(f.value());
    {
      // Locked because the body writer may be finishing at this moment. It also has to come before
      // h1Body is made, whose constructor can finish the response side at once and needs the
      // value.
      std::lock_guard lk(x->mu);
      x->keepAlive = msg.keep_alive();
    }
    resp->Body = std::make_shared<h1Body>(x, std::move(buf), std::move(parser), ctx);
    co_return resp;
  }

  // Closes the idle connections only. One that is in use finishes its exchange and is then closed
  // by putIdle, which sees closed_.
  void Close() override {
    std::deque<std::pair<net::ConnPtr, Clock::time_point>> idle;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      idle.swap(idle_);
    }
    for (auto& [c, t] : idle) (void)c->Close();
  }

  // Takes a connection whose request and response both ended cleanly, and records the time for
  // takeIdle. Nothing removes it while it lies idle: its age is checked when the next request
  // looks for one.
  void putIdle(net::ConnPtr c) {
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        idle_.emplace_back(std::move(c), Clock::now());
        return;
      }
    }
    (void)c->Close();
  }

 private:
  net::ConnPtr takeIdle() {
    std::vector<net::ConnPtr> expired;
    net::ConnPtr found;
    {
      std::lock_guard lk(mu_);
      auto now = Clock::now();
      while (!idle_.empty()) {
        // The newest is tried first, as it is the least likely to have been dropped by the server.
        // If even that one is too old, the rest are older still, and the loop clears them all.
        auto [c, since] = std::move(idle_.back());
        idle_.pop_back();
        if (now - since > kTransportIdleTimeout) {
          expired.push_back(std::move(c));
          continue;
        }
        found = std::move(c);
        break;
      }
    }
    // Closed after the mutex is released, so a slow close does not hold up other requests.
    for (auto& c : expired) (void)c->Close();
    return found;
  }

  DialRawFunc dial_;
  WrapTLSFunc wrap_;
  std::mutex mu_;
  bool closed_ = false;
  std::deque<std::pair<net::ConnPtr, Clock::time_point>> idle_;  // most recent last
};

// Called by each side when it ends. If the response ends first while the upload is still running,
// nothing happens yet, and the call from the upload then decides. A failure on either side closes
// the connection without waiting for the other.
void h1Exchange::finish(bool requestSide, bool ok) {
  bool reuse = false, close = false;
  {
    std::lock_guard lk(mu);
    if (released) return;
    if (!ok) failed = true;
    (requestSide ? requestDone : responseDone) = ok;
    if (failed) {
      released = close = true;
    } else if (requestDone && responseDone) {
      released = true;
      reuse = keepAlive;
      close = !keepAlive;
    }
  }
  if (reuse) {
    // The connection is pooled with the mutex of the exchange already released, so the locks of
    // the exchange and the transport are never held together here.
    if (auto o = owner.lock()) {
      o->putIdle(conn);
      return;
    }
    close = true;
  }
  if (close) (void)conn->Close();
}

// ---- HTTP/3 --------------------------------------------------------------------------------------

// The response body of one request stream. It keeps the HTTP/3 connection (dropping its last
// reference closes it); the request's context cancels the stream both ways when it ends first.
class h3Body final : public ReadCloser {
 public:
  h3Body(http3::ClientConnPtr conn, http3::StreamPtr s, const Context& ctx) : conn_(std::move(conn)), s_(std::move(s)) {
    std::weak_ptr<http3::Stream> w = s_;
    reg_ = ctx.OnCancel([w](const Error&) {
      if (auto s = w.lock()) {
        // Both directions are cancelled, since the request body may still be on its way while the
        // response is being read.
        s->CancelWrite(http3::H3_REQUEST_CANCELLED);
        s->CancelRead(http3::H3_REQUEST_CANCELLED);
      }
    });
  }
  ~h3Body() override { (void)Close(); }
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return s_->Read(b); }
  Result<void> Close() override {
    // Makes the second call harmless: the destructor closes again after an explicit Close,
    // possibly from another thread.
    if (closed_.exchange(true)) return {};
    reg_ = {};
    return s_->Close();
  }

 private:
  http3::ClientConnPtr conn_;
  http3::StreamPtr s_;
  CancelRegistration reg_;
  std::atomic<bool> closed_{false};
};

// A streamed request body as the HTTP/3 client reads it; closed at its end or when dropped.
class h3RequestBody final : public http3::BodyReader {
 public:
  explicit h3RequestBody(ReadCloserPtr b) : b_(std::move(b)) {}
  ~h3RequestBody() override { (void)b_->Close(); }
  Task<Result<size_t>> Read(std::span<std::byte> out) override {
    for (;;) {
      auto n = co_await b_->Read(out);
      // A read of zero bytes is repeated, so the HTTP/3 client sees data or an error. An empty
      // output span is let through, because it could never receive anything and would loop for
      // ever.
      if (!n || *n > 0 || out.empty()) co_return n;
    }
  }

 private:
  ReadCloserPtr b_;
};

// One QUIC connection at a time, shared by every request; one that went away (GOAWAY, idle
// time-out, failure) is replaced by the next request, and finishes the requests it carries.
class h3Transport final : public HTTPTransport, public std::enable_shared_from_this<h3Transport> {
 public:
  h3Transport(DialQUICFunc dial, QUICSettings settings) : dial_(std::move(dial)), settings_(settings) {}
  ~h3Transport() override { Close(); }

  Task<Result<ClientResponsePtr>> RoundTrip(const Context& ctx, ClientRequest req) override {
    auto self = shared_from_this();
    auto c = co_await getConn(ctx);
    if (!c) {
      if (req.BodyStream) (void)req.BodyStream->Close();
      co_return Fail(c.error());
    }
    http3::ClientConnPtr conn = *c;
    if (req.OnConn) req.OnConn(conn->QUIC()->LocalAddr(), conn->QUIC()->RemoteAddr());

    http3::Request h3;
    h3.Method = req.Head.Method;
    h3.Scheme = "https";
    h3.Authority = hostOf(req.Head);
    h3.Path = targetOf(req.Head);
    addFields(req.Head, h3.Header);
    if (req.BodyStream) {
      // From here the wrapper owns the body and closes it when it is dropped, so the failure path
      // after conn->RoundTrip needs no close of its own.
      h3.Body = std::make_shared<h3RequestBody>(std::move(req.BodyStream));
      h3.DuplexBody = true;
    } else if (req.Body) {
      h3.Header.push_back({"content-length", std::to_string(req.Body->size())});
      h3.Body = http3::BytesBody(std::move(*req.Body));
    }
    auto r = co_await conn->RoundTrip(ctx, std::move(h3));
    if (!r) co_return Fail(r.error());
    auto resp = std::make_shared<ClientResponse>();
    resp->StatusCode = r->Status;
    resp->Status = std::to_string(r->Status) + " " + std::string(bhttp::obsolete_reason(bhttp::status(r->Status)));
    for (const auto& f : r->Header) resp->Header[http::CanonicalHeaderKey(f.Name)].push_back(f.Value);
    // The body gets a reference to the connection as well as the stream, because the transport may
    // replace the connection while this response is still being read.
    resp->Body = std::make_shared<h3Body>(conn, r->Body, ctx);
    co_return resp;
  }

  void Close() override {
    std::vector<http3::ClientConnPtr> conns;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      if (conn_) conns.push_back(std::move(conn_));
      // Replaced connections are known only weakly here. Those that a response body still holds
      // are closed as well, so Close ends running downloads and not just the current connection.
      for (auto& w : replaced_) {
        if (auto c = w.lock()) conns.push_back(std::move(c));
      }
      replaced_.clear();
      waiters_.NotifyAll();
    }
    for (auto& c : conns) (void)c->Close();
  }

 private:
  // The connection in use, or a new one; one dial at a time, which the others wait for.
  Task<Result<http3::ClientConnPtr>> getConn(const Context& ctx) {
    auto self = shared_from_this();
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) co_return Fail(errTransportClosed());
      // Only one connection is kept for new requests. One that is no longer usable falls through
      // to a new dial, unless another request is already dialling.
      if (conn_ && conn_->Usable()) co_return conn_;
      if (!dialing_) break;
      co_await waiters_.Wait(lk);
      if (ctx.Done()) co_return Fail(*ctx.Err());
    }
    // The old connection stays with the response bodies still reading from it, until they end
    // or the transport closes.
    std::erase_if(replaced_, [](const std::weak_ptr<http3::ClientConn>& w) { return w.expired(); });
    // Leaves conn_ empty during the dial and keeps just a weak reference to the old connection,
    // which therefore goes away with the last response that uses it.
    if (conn_) replaced_.push_back(std::exchange(conn_, nullptr));
    dialing_ = true;
    lk.unlock();
    Result<http3::ClientConnPtr> made = Fail(errTransportClosed());
    auto q = co_await dial_(ctx, settings_);
    if (!q)
      made = Fail(q.error());
    else
      made = http3::NewClientConn(*q, {});
    lk.lock();
    dialing_ = false;
    // Woken after success and failure alike. On success the waiters find conn_ set, as the mutex
    // is held until then, and on failure one of them dials next.
    waiters_.NotifyAll();
    if (!made) co_return Fail(made.error());
    // The transport was closed during the dial, when the new connection was in neither conn_ nor
    // replaced_, so Close could not reach it.
    if (closed_) {
      lk.unlock();
      (void)(*made)->Close();
      co_return Fail(errTransportClosed());
    }
    conn_ = *made;
    co_return *made;
  }

  DialQUICFunc dial_;
  QUICSettings settings_;
  std::mutex mu_;
  net::Waiters waiters_;
  bool closed_ = false;
  bool dialing_ = false;
  http3::ClientConnPtr conn_;
  std::vector<std::weak_ptr<http3::ClientConn>> replaced_;
};

}  // namespace

quic::ConfigPtr QUICConfigOf(const QUICSettings& s) {
  auto c = std::make_shared<quic::Config>();
  c->MaxIdleTimeout = s.MaxIdleTimeout;
  // An unset period becomes zero, which QUICSettingsFor uses for a negative setting, so no
  // keep-alive interval is passed on.
  c->KeepAlivePeriod = s.KeepAlivePeriod.value_or(Clock::duration::zero());
  // No request streams from the server; its control and QPACK streams still come.
  c->MaxIncomingStreams = s.MaxIncomingStreams > 0 ? s.MaxIncomingStreams : -1;
  return c;
}

// HTTP/3 and HTTP/1.1 are chosen only when they are the single entry. A list such as h3 and h2
// together, an empty list or none at all gives HTTP/2.
HTTPVersion VersionOfALPN(const std::optional<std::vector<std::string>>& alpn) {
  if (alpn && alpn->size() == 1 && (*alpn)[0] == "h3") return HTTPVersion::H3;
  if (alpn && alpn->size() == 1 && (*alpn)[0] == "http/1.1") return HTTPVersion::H1;
  return HTTPVersion::H2;
}

// Zero seconds means the default and not "off". A negative value turns keep-alive off by leaving
// the period unset.
QUICSettings QUICSettingsFor(int keepAliveSecs) {
  QUICSettings s;
  if (keepAliveSecs == 0) {
    s.KeepAlivePeriod = kDefaultQUICKeepAlive;
  } else if (keepAliveSecs > 0) {
    s.KeepAlivePeriod = std::chrono::seconds(keepAliveSecs);
  }
  return s;
}

// Follows the same convention as QUICSettingsFor: 0 gives the default, a negative value gives an
// interval of zero, and 30 gives 30000 ms.
std::chrono::milliseconds H2PingInterval(int keepAliveSecs) {
  if (keepAliveSecs == 0) return kDefaultH2KeepAlive;
  if (keepAliveSecs < 0) return std::chrono::milliseconds(0);
  return std::chrono::seconds(keepAliveSecs);
}

// Only the functions of the chosen version are kept: HTTP/3 uses dialQUIC alone, and the other two
// use dial and wrap. No connection is made here, as the first request dials.
HTTPTransportPtr NewTransport(DialRawFunc dial, WrapTLSFunc wrap, DialQUICFunc dialQUIC,
                              const std::optional<std::vector<std::string>>& alpn, int keepAliveSecs) {
  switch (VersionOfALPN(alpn)) {
    case HTTPVersion::H3: return std::make_shared<h3Transport>(std::move(dialQUIC), QUICSettingsFor(keepAliveSecs));
    case HTTPVersion::H1: return std::make_shared<h1Transport>(std::move(dial), std::move(wrap));
    case HTTPVersion::H2: break;
  }
  http::H2ClientOptions opts;
  opts.ReadIdleTimeout = H2PingInterval(keepAliveSecs);
  // The same limit that takeIdle applies to pooled HTTP/1.1 connections, so unused connections age
  // alike in both versions.
  opts.IdleTimeout = kTransportIdleTimeout;
  opts.InitialStreamWindow = kH2StreamWindow;
  opts.InitialConnWindow = kH2ConnWindow;
  return std::make_shared<h2Transport>(std::move(dial), std::move(wrap), opts);
}

}  // namespace vantorel::xhttp
