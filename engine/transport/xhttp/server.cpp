#include "transport/xhttp/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/deadline_conn.h"
#include "common/net/http_addr.h"
#include "common/net/pipe.h"
#include "common/runtime.h"

namespace vantorel::xhttp {

// mu guards connected, and waiters wakes expireSession when it changes. The queue is shared with
// the download's connection, so it can outlive the session's entry in the table.
struct ServerHandler::Session {
  UploadQueuePtr queue;
  std::mutex mu;
  net::Waiters waiters;
  bool connected = false;
};

namespace {

const Error& errTooManySessions() {
  static const Error* e = new Error(Error::New("xhttp: too many sessions waiting for their download"));
  return *e;
}

// One streaming request as a connection half: writes reach the response (serialised, each
// flushed), reads come from the request body. Closing it ends the request's wait.
class ServerStream final : public ReadCloser, public WriteCloser {
 public:
  // The derived context ends with the request's own context or through cancel_, so Wait and
  // keepAliveTask have a single thing to watch.
  explicit ServerStream(ExchangePtr ex) : ex_(std::move(ex)) { std::tie(done_, cancel_) = WithCancel(ex_->Ctx()); }
  ~ServerStream() override { cancel_(); }

  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    co_await wmu_.Lock();
    Result<size_t> r = Fail(net::ErrClosedPipe());
    if (!closed()) r = co_await ex_->Write(b);
    wmu_.Unlock();
    co_return r;
  }
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return ex_->ReadBody(b); }
  Result<void> Close() override {
    if (stop()) ex_->CloseBody();
    return {};
  }
  // The request's reset (HTTP/2: RST_STREAM; HTTP/1.1: the connection's), so that the client
  // reads a failure instead of the end of the response.
  Result<void> Abort() override {
    if (!stop()) return {};
    ex_->CloseBody();
    return ex_->Abort();
  }
  // Until the request's context ends or the stream is closed; a write under way is let finish,
  // so that the exchange ends with no write in flight.
  Task<void> Wait() {
    co_await done_.Wait();
    (void)Close();
    co_await wmu_.Lock();
    wmu_.Unlock();
  }
  const Context& Done() const { return done_; }

 private:
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Marks it closed and ends the wait; whether it was open.
  bool stop() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    cancel_();
    return true;
  }

  ExchangePtr ex_;
  net::AsyncMutex wmu_;
  std::mutex mu_;
  bool closed_ = false;
  Context done_ = Context::Background();
  CancelFunc cancel_;
};

void streamingHead(const Config& cfg, Exchange& ex, bool sse) {
  auto& h = ex.Header();
  // Asks reverse proxies that honour this header not to buffer the response; otherwise small
  // flushed writes could be held back.
  HeaderSet(h, "X-Accel-Buffering", "no");
  HeaderSet(h, "Cache-Control", "no-store");
  if (sse && !cfg.NoSSEHeader) HeaderSet(h, "Content-Type", "text/event-stream");
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Writes padding at once and again after each random pause, until a write fails or the stream's
// context ends. A drawn length of zero or less skips the write but not the pause.
Task<void> keepAliveTask(std::shared_ptr<ServerStream> s, Range padding, Range secs) {
  for (;;) {
    std::string p(static_cast<size_t>(std::max(padding.Rand(), 0)), 'X');
    if (!p.empty() && !(co_await s->Write(std::as_bytes(std::span(p))))) co_return;
    if (!(co_await SleepUnder(s->Done(), std::chrono::seconds(secs.Rand())))) co_return;
  }
}

Task<void> runConnHandler(ConnHandler h, net::ConnPtr c) { co_await h(std::move(c)); }

std::shared_ptr<Conn> newConn(Exchange& ex, WriteCloserPtr w, ReadCloserPtr r, std::function<void()> onClose) {
  auto c = std::make_shared<Conn>(ex.Executor(), std::move(w), std::move(r), std::move(onClose));
  net::HttpNetAddr a;
  net::SetAddrFromRequest(a, ex.Req().RemoteAddr, nullptr);
  // A peer address that cannot be had from RemoteAddr becomes an empty NetAddr; the connection is
  // made all the same.
  c->SetAddrs(ex.Req().LocalAddr, a.RemoteAddr().value_or(NetAddr{}));
  return c;
}

}  // namespace

bool EqualHost(std::string_view requestHost, std::string_view configured) {
  auto strip = [](std::string_view h) {
    // Text that SplitHostPort refuses, such as a host without a port, is compared whole.
    // "EXAMPLE.com:443" and "example.com" thus both give "example.com".
    std::string l = lower(h);
    if (auto hp = SplitHostPort(l)) return hp->host;
    return l;
  };
  return strip(requestHost) == strip(configured);
}

void Config::WriteResponseHeader(http::Header& resp, std::string_view method, const http::Header& req) const {
  auto origin = HeaderGet(req, "Origin");
  // The request's origin is echoed because browsers refuse "*" for requests with credentials,
  // which the cookie placements below need.
  HeaderSet(resp, "Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  if (GetNormalizedSessionPlacement() == kPlacementCookie || GetNormalizedSeqPlacement() == kPlacementCookie ||
      XPaddingPlacement == kPlacementCookie || GetNormalizedUplinkDataPlacement() == kPlacementCookie) {
    HeaderSet(resp, "Access-Control-Allow-Credentials", "true");
  }
  if (method == "OPTIONS") {
    auto m = HeaderGet(req, "Access-Control-Request-Method");
    HeaderSet(resp, "Access-Control-Allow-Methods", m.empty() ? "*" : m);
    auto h = HeaderGet(req, "Access-Control-Request-Headers");
    HeaderSet(resp, "Access-Control-Allow-Headers", h.empty() ? "*" : h);
  }
}

Result<ServerHandlerPtr> NewServerHandler(Config config, ConnHandler handler, HTTPHandler fallback,
                                          ServerOptions opts) {
  std::shared_ptr<ServerHandler> h(new ServerHandler());
  auto padding = config.GetNormalizedXPaddingBytes();
  if (!padding) return Fail(padding.error());
  auto post = config.GetNormalizedScMaxEachPostBytes();
  if (!post) return Fail(post.error());
  auto keep = config.GetNormalizedScStreamUpServerSecs();
  if (!keep) return Fail(keep.error());
  auto buffered = config.GetNormalizedScMaxBufferedPosts();
  if (!buffered) return Fail(buffered.error());
  if (auto r = config.CheckPlacements(); !r) return Fail(r.error());
  h->cfg_ = std::move(config);
  h->handler_ = std::move(handler);
  h->fallback_ = std::move(fallback);
  h->opts_ = opts;
  h->padding_ = *padding;
  h->postSize_ = *post;
  h->keepAlive_ = *keep;
  h->bufferedPosts_ = *buffered;
  return h;
}

HTTPHandler ServerHandler::AsHTTPHandler() {
  return [self = shared_from_this()](ExchangePtr ex) { return self->ServeHTTP(std::move(ex)); };
}

size_t ServerHandler::MaxHeadBytes() const {
  auto p = cfg_.GetNormalizedUplinkDataPlacement();
  // For a post bound of 1000000 the addition is 333333 * 4 + 4 = 1333336 characters. The final 4
  // covers the one or two bytes that the integer division drops.
  if (p == kPlacementHeader || p == kPlacementCookie || p == kPlacementAuto) {
    // Base64 makes 4 characters of 3 bytes.
    return kMaxHeadBytes + static_cast<size_t>(postSize_.Max) / 3 * 4 + 4;
  }
  return kMaxHeadBytes;
}

size_t ServerHandler::Sessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

namespace {
// Removes the session if no download arrives in time. It holds the handler weakly, so a pending
// timeout does not keep a discarded handler alive.
Task<void> expireSession(std::weak_ptr<ServerHandler> weak, std::shared_ptr<ServerHandler::Session> s,
                         std::chrono::milliseconds timeout, std::function<void(ServerHandler&)> drop) {
  // The deadline is fixed once, so waking early does not lengthen the timeout.
  auto until = Clock::now() + timeout;
  std::unique_lock lk(s->mu);
  while (!s->connected && Clock::now() < until) co_await s->waiters.Wait(lk, until);
  bool connected = s->connected;
  // Must be released before drop: deleteSession locks mu_ and then this same mutex, so calling it
  // with the lock held would deadlock.
  lk.unlock();
  if (connected) co_return;
  if (auto h = weak.lock()) drop(*h);
}
}  // namespace

Result<std::shared_ptr<ServerHandler::Session>> ServerHandler::upsertSession(const std::string& id,
                                                                             const asio::any_io_executor& ex) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
    if (waiting_ >= opts_.MaxWaitingSessions) return Fail(errTooManySessions());
    s = std::make_shared<Session>();
    s->queue = std::make_shared<UploadQueue>(static_cast<uint64_t>(bufferedPosts_.Max), queued_, opts_.MaxQueuedBytes);
    sessions_[id] = s;
    waiting_++;
  }
  // Started after the table's lock is released: on this thread the task runs at once, and when
  // its time is already up (a loaded machine, a short timeout) it deletes the session, under that
  // lock, before it first waits.
  Spawn(ex, expireSession(weak_from_this(), s, opts_.SessionTimeout,
                          [id, s](ServerHandler& h) { h.deleteSession(id, s); }));
  return s;
}

void ServerHandler::deleteSession(const std::string& id, const std::shared_ptr<Session>& s) {
  std::shared_ptr<Session> gone;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    // Only the session this id named: a later one under the same id is not ours to end.
    if (it == sessions_.end() || it->second != s) return;
    gone = it->second;
    sessions_.erase(it);
    std::lock_guard slk(gone->mu);
    // A connected session was already taken off the count by markConnected; subtracting again
    // would make waiting_ wrap or admit too many sessions.
    if (!gone->connected) waiting_--;
  }
  (void)gone->queue->Close();
}

void ServerHandler::markConnected(const std::shared_ptr<Session>& s) {
  std::lock_guard lk(mu_);
  std::lock_guard slk(s->mu);
  if (s->connected) return;
  // Set even if the session has just left the table. In that case the loop finds nothing and
  // waiting_ stays as it is, because deleteSession has already lowered it.
  s->connected = true;
  // Still in the table: it no longer counts as waiting.
  for (const auto& [id, v] : sessions_) {
    if (v == s) {
      waiting_--;
      break;
    }
  }
  s->waiters.NotifyAll();
}

Task<void> ServerHandler::ServeHTTP(ExchangePtr ex) {
  const auto& req = ex->Req();
  const std::string base = cfg_.NormalizedPath();
  std::string path(req.URL.path());
  bool inBase = path.starts_with(base);
  // Tested before the host, so with a fallback set, a path outside the base goes there whatever
  // its Host says.
  if (fallback_ && !inBase) {
    co_await fallback_(ex);
    co_return;
  }
  if ((!cfg_.Host.empty() && !EqualHost(req.Host, cfg_.Host)) || !inBase) {
    co_await WriteError(*ex, 404, "404 page not found");
    co_return;
  }
  cfg_.WriteResponseHeader(ex->Header(), req.Method, req.Header);
  ApplyXPaddingToResponse(ex->Header(), padding_.Rand(), ResponsePaddingPlace(cfg_));
  // Preflights are answered before the padding check, since a browser sends them by itself and
  // without padding.
  if (req.Method == "OPTIONS") {
    HeaderSet(ex->Header(), "Content-Length", "0");
    (void)co_await ex->WriteHeader(200);
    co_return;
  }
  // Comes before upsertSession, so a request with bad padding leaves no session behind.
  auto padding = ExtractXPaddingFromRequest(cfg_, req, cfg_.XPaddingObfsMode);
  if (!IsPaddingValid(cfg_, padding, padding_.Min, padding_.Max, cfg_.XPaddingMethod)) {
    co_await WriteError(*ex, 400, "invalid xpadding");
    co_return;
  }
  auto [sid, seq] = ExtractDozeFromRequest(cfg_, req, base);
  std::shared_ptr<Session> session;
  if (!sid.empty()) {
    auto s = upsertSession(sid, ex->Executor());
    if (!s) {
      co_await WriteError(*ex, 503, s.error().Message());
      co_return;
    }
    session = *s;
  }
  const auto mode = cfg_.NormalizedMode();
  const bool get = req.Method == "GET";
  auto in = [&](std::initializer_list<std::string_view> modes) {
    return std::find(modes.begin(), modes.end(), mode) != modes.end();
  };
  if (!get && !sid.empty() && seq.empty() && in({kModeAuto, kModeStreamUp})) {
    co_await streamUp(ex, session);
  } else if (!get && !sid.empty() && !seq.empty() && in({kModeAuto, kModePacketUp})) {
    co_await packetUp(ex, session, seq);
  } else if (get && !sid.empty() && seq.empty() && in({kModeAuto, kModePacketUp, kModeStreamUp})) {
    co_await download(ex, sid, session);
  } else if (!get && sid.empty() && seq.empty() && in({kModeAuto, kModeStreamOne, kModeStreamUp})) {
    co_await streamOne(ex);
  } else {
    co_await WriteError(*ex, 404, "404 page not found");
  }
}

Task<void> ServerHandler::streamUp(ExchangePtr ex, std::shared_ptr<Session> s) {
  auto stream = std::make_shared<ServerStream>(ex);
  Packet reader{.Reader = stream};
  // The request body becomes the queue's reader before the head is sent, so a refusal, for example
  // when the queue already has a reader, can still be answered with 409.
  if (auto r = co_await s->queue->Push(std::move(reader)); !r) {
    co_await WriteError(*ex, 409, r.error().Message());
    co_return;
  }
  streamingHead(cfg_, *ex, true);
  if (!(co_await ex->WriteHeader(200))) {
    (void)stream->Close();
    co_return;
  }
  if (!HeaderGet(ex->Req().Header, "Referer").empty() && keepAlive_.Max > 0) {
    Spawn(ex->Executor(), keepAliveTask(stream, padding_, keepAlive_));
  }
  co_await stream->Wait();
}

Task<void> ServerHandler::packetUp(ExchangePtr ex, std::shared_ptr<Session> s, const std::string& seqText) {
  const auto& req = ex->Req();
  const size_t bound = static_cast<size_t>(postSize_.Max);
  const auto placement = cfg_.GetNormalizedUplinkDataPlacement();
  const bool all = placement == kPlacementAuto;
  std::string payload;
  // Chunks 0, 1, 2 ... up to the first missing or empty one, joined and decoded.
  auto gather = [&](auto chunk) {
    std::string joined;
    for (size_t i = 0;; i++) {
      std::string v = chunk(i);
      if (v.empty()) break;
      joined += v;
    }
    return DecodeUplinkChunks(joined);
  };
  for (bool cookies : {false, true}) {
    if (!all && placement != (cookies ? kPlacementCookie : kPlacementHeader)) continue;
    auto d =
        cookies ? gather([&](size_t i) { return GetCookie(req, UplinkCookieName(cfg_.UplinkDataKey, i)).value_or(""); })
                : gather([&](size_t i) { return HeaderGet(req.Header, UplinkHeaderName(cfg_.UplinkDataKey, i)); });
    if (!d) {
      co_await WriteError(*ex, 400,
                          cookies ? "invalid base64 in cookies' payload" : "invalid base64 in header's payload");
      co_return;
    }
    payload += *d;
  }
  if (all || placement == kPlacementBody) {
    if (req.ContentLength > static_cast<int64_t>(bound)) {
      co_await WriteError(*ex, 413, "body too large");
      co_return;
    }
    // Up to one byte past the bound: enough to tell an oversized body.
    std::string body;
    std::vector<std::byte> chunk(16 << 10);
    while (body.size() <= bound) {
      size_t want = std::min(chunk.size(), bound + 1 - body.size());
      auto n = co_await ex->ReadBody(std::span(chunk).first(want));
      if (!n) {
        if (n.error().Is(net::ErrEOF())) break;
        co_await WriteError(*ex, 400, "failed to read body");
        co_return;
      }
      body.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
    payload += body;
  }
  if (payload.size() > bound) {
    co_await WriteError(*ex, 413, "body too large");
    co_return;
  }
  uint64_t seq = 0;
  auto [p, ec] = std::from_chars(seqText.data(), seqText.data() + seqText.size(), seq);
  if (ec != std::errc() || p != seqText.data() + seqText.size()) {
    co_await WriteError(*ex, 400, "invalid xhttp seq");
    co_return;
  }
  bool empty = payload.empty();
  Packet packet{.Seq = seq, .Payload = std::move(payload)};
  if (auto r = co_await s->queue->Push(std::move(packet)); !r) {
    co_await WriteError(*ex, r.error().Is(ErrQueueBudget()) ? 503 : 500, r.error().Message());
    co_return;
  }
  if (empty) HeaderSet(ex->Header(), "Cache-Control", "no-store");
  HeaderSet(ex->Header(), "Content-Length", "0");
  (void)co_await ex->WriteHeader(200);
}

Task<void> ServerHandler::download(ExchangePtr ex, const std::string& id, std::shared_ptr<Session> s) {
  // Done first, so that the timeout no longer removes the session while the response is being set
  // up.
  markConnected(s);
  streamingHead(cfg_, *ex, true);
  auto stream = std::make_shared<ServerStream>(ex);
  std::weak_ptr<ServerHandler> weak = weak_from_this();
  // Closing the connection removes the session from the table. The handler is held weakly, so an
  // open connection does not prolong its life.
  auto conn = newConn(*ex, stream, s->queue, [weak, id, s] {
    if (auto h = weak.lock()) h->deleteSession(id, s);
  });
  if (!(co_await ex->WriteHeader(200))) {
    (void)conn->Close();
    co_return;
  }
  Spawn(ex->Executor(), runConnHandler(handler_, net::NewDeadlineConn(conn)));
  // The connection handler runs on its own task; this one must stay until the stream ends, because
  // returning would end the request that carries it.
  co_await stream->Wait();
  (void)conn->Close();
}

Task<void> ServerHandler::streamOne(ExchangePtr ex) {
  streamingHead(cfg_, *ex, false);
  auto stream = std::make_shared<ServerStream>(ex);
  // One stream serves as both halves: response out, request body in. There is no session to
  // remove, hence no close callback.
  auto conn = newConn(*ex, stream, stream, nullptr);
  if (!(co_await ex->WriteHeader(200))) {
    (void)conn->Close();
    co_return;
  }
  Spawn(ex->Executor(), runConnHandler(handler_, net::NewDeadlineConn(conn)));
  co_await stream->Wait();
  (void)conn->Close();
}

}  // namespace vantorel::xhttp
