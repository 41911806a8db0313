// The control server's HTTP/2: each stream's head and body become a Request under the bounds an
// HTTP/1.1 request meets (head and body sizes, and a budget for the bodies one connection holds),
// and the router's reply goes back as the stream's head and DATA. Floods of control frames are
// the HTTP/2 layer's and nghttp2's to refuse; piling up requests is refused by the layer's limits.

#include "hub/route/h2.h"

#include <array>
#include <utility>

#include "common/log/log.h"
#include "component/http/h2conn.h"

namespace vantorel::route {

namespace {

namespace h2 = vantorel::http;

// What one connection's handlers share (on its executor).
struct ConnState {
  std::weak_ptr<h2::H2ServerConn> conn;
  uint64_t bodyBytes = 0;  // request bodies held now
};

h2::H2Headers fieldsOf(const Response& res) {
  h2::H2Headers out;
  for (const auto& f : res) out.push_back({std::string(f.name_string()), std::string(f.value())});
  return out;
}

// One stream: its request and its reply.
class H2Exchange final : public Exchange {
 public:
  H2Exchange(h2::H2ServerStreamPtr s, std::shared_ptr<ConnState> conn, http::verb method)
      : s_(std::move(s)), conn_(std::move(conn)), head_(method == http::verb::head) {}

  Task<bool> Send(Response res) override {
    auto st = res.result_int();
    bool body = !res.body().empty() && !head_ && st >= 200 && st != 204 && st != 304;
    if (!s_->WriteHeader(int(st), fieldsOf(res))) co_return false;
    if (body) {
      auto w = co_await s_->Write(std::as_bytes(std::span(res.body().data(), res.body().size())));
      if (!w) co_return false;
    }
    co_return s_->CloseWrite().has_value();
  }
  Task<bool> BeginStream(Response head) override {
    co_return s_->WriteHeader(int(head.result_int()), fieldsOf(head)).has_value();
  }
  Task<bool> WriteBody(std::string_view piece) override {
    auto w = co_await s_->Write(std::as_bytes(std::span(piece.data(), piece.size())));
    co_return w.has_value();
  }
  Task<bool> Write(std::string_view) override { co_return false; }
  void TakeOver() override {}
  void CloseAfter() override {
    if (auto c = conn_->conn.lock()) c->GoAway();
  }
  void OnGone(std::function<void()> f) override { s_->OnGone(std::move(f)); }

 private:
  h2::H2ServerStreamPtr s_;
  std::shared_ptr<ConnState> conn_;
  bool head_;
};

// An answer of the server's own; the request goes no further.
Task<void> refuse(h2::H2ServerStream& s, http::status status) {
  Response res{status, 20};
  res.prepare_payload();
  (void)s.WriteHeader(int(res.result_int()), fieldsOf(res));
  co_return;
}

// Reads the whole request body within the bounds; the status to answer when it breaks them.
Task<std::optional<http::status>> readBody(h2::H2ServerStream& s, ConnState& conn, std::string& body) {
  std::array<std::byte, 16384> buf;
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) {
      if (n.error().Is(net::ErrEOF())) co_return std::nullopt;
      co_return http::status::bad_request;  // reset or lost: nobody reads the answer
    }
    if (body.size() + *n > kBodyLimit || conn.bodyBytes + *n > kH2BodyBudget) co_return http::status::payload_too_large;
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
    conn.bodyBytes += *n;
  }
}

Task<void> serveStream(h2::H2ServerRequest hreq, h2::H2ServerStreamPtr s, std::shared_ptr<ConnState> conn,
                       std::shared_ptr<const RouterSettings> settings) {
  // Counted like the head lines of HTTP/1.1: name, ": ", value, CRLF.
  size_t headBytes = 0;
  auto count = [&](std::string_view name, std::string_view value) { headBytes += name.size() + value.size() + 4; };
  count(":method", hreq.Method);
  count(":scheme", hreq.Scheme);
  count(":path", hreq.Path);
  if (!hreq.Authority.empty()) count(":authority", hreq.Authority);
  for (const auto& h : hreq.Header) count(h.Name, h.Value);
  if (headBytes > kHeaderLimit) co_return co_await refuse(*s, http::status::request_header_fields_too_large);

  Request req;
  req.version(20);
  req.method_string(hreq.Method);
  req.target(hreq.Path);
  for (const auto& h : hreq.Header) req.insert(h.Name, h.Value);
  if (!hreq.Authority.empty()) {
    // The router checks Host; :authority stands for it and must not disagree with it.
    auto host = req.find(http::field::host);
    if (host == req.end()) {
      req.set(http::field::host, hreq.Authority);
    } else if (host->value() != hreq.Authority) {
      co_return co_await refuse(*s, http::status::bad_request);
    }
  }
  struct held {
    ConnState& conn;
    const std::string& body;
    ~held() { conn.bodyBytes -= body.size(); }
  } hold{*conn, req.body()};
  if (auto bad = co_await readBody(*s, *conn, req.body())) co_return co_await refuse(*s, *bad);
  H2Exchange x(s, conn, req.method());
  co_await ServeRequest(x, req, *settings);
  // A stream left without a reply is reset.
  if (!s->HeaderWritten()) s->Reset(h2::kH2InternalError);
}

}  // namespace

Task<void> ServeH2(net::ConnPtr conn, std::shared_ptr<const RouterSettings> settings) {
  auto state = std::make_shared<ConnState>();
  h2::H2ServerOptions opts;
  opts.MaxConcurrentStreams = kH2MaxStreams;
  opts.MaxHandlers = kH2MaxRequests;
  auto server = h2::NewH2ServerConn(conn, opts, [state, settings](h2::H2ServerRequest req, h2::H2ServerStreamPtr s) {
    return serveStream(std::move(req), std::move(s), state, settings);
  });
  if (!server) {
    log::Warnln("[API] %s", server.error());
    (void)conn->Close();
    co_return;
  }
  state->conn = *server;
  auto r = co_await (*server)->Serve(Context::Background());
  if (!r) log::Debugln("[API] http2: %s", r.error());
}

}  // namespace vantorel::route
