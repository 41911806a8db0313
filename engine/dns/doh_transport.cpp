#include "dns/doh_transport.h"

#include <nghttp2/nghttp2.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <map>
#include <optional>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "component/ca/asio_stream.h"
#include "component/ca/tls_conn.h"
#include "component/http/h2.h"

namespace vantorel::dns {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

namespace doht {

// The whole request: connecting, handshakes, sending and reading the body.
constexpr auto kRequestTimeout = resolver::DefaultDNSTimeout;
constexpr auto kIdleTimeout = 300s;
constexpr int kMaxConns = 2;
constexpr size_t kMaxIdle = 2;
// HTTP/2 health check: a ping after this long without a frame, and the connection is given up when
// nothing answers it in time.
constexpr auto kReadIdle = 30s;
constexpr auto kPingTimeout = 15s;

const Error& errTransportClosed() {
  static const Error& e = *new Error(Error::New("http: transport closed"));
  return e;
}

// Awaits task unless ctx ends first.
template <class T>
Task<Result<T>> whileAlive(const Context& ctx, Task<Result<T>> task) {
  using namespace asio::experimental::awaitable_operators;
  if (auto err = ctx.Err()) co_return Fail(*err);
  auto r = co_await (std::move(task) || ctx.Wait());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Fail(ctx.Err().value_or(ErrCanceled()));
}

}  // namespace doht


const Error& ErrDoHBodyTooLarge() {
  static const Error& e = *new Error(Error::New("http: response body too large"));
  return e;
}

// One HTTP/2 connection. Everything but the constructor, Usable and CloseWhenIdle runs on the
// connection's executor, which owns the nghttp2 session.
class dohH2Conn final : public std::enable_shared_from_this<dohH2Conn> {
 public:
  using ClosedFn = std::function<void(const dohH2Conn*)>;

  dohH2Conn(net::ConnPtr conn, bool tls, ClosedFn onClosed)
      : conn_(std::move(conn)), ex_(conn_->Executor()), tls_(tls), onClosed_(std::move(onClosed)), timer_(ex_) {}

  Result<void> Start() {
    auto session = http::H2NewSession(false, this, [](nghttp2_session_callbacks* cbs) {
      nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
      nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    });
    if (!session) return Fail(session.error());
    session_ = std::move(*session);
    s_ = session_.get();
    nghttp2_settings_entry noPush{NGHTTP2_SETTINGS_ENABLE_PUSH, 0};
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, &noPush, 1);
    lastFrame_ = lastUse_ = Clock::now();
    usable_ = true;
    auto self = shared_from_this();
    // The session's state is touched on its executor only, from here on.
    Spawn(ex_, [self]() -> Task<> {
      self->kick();
      co_await self->readLoop();
    });
    Spawn(ex_, [self]() -> Task<> { co_await self->keeper(); });
    return {};
  }

  // Takes new requests (read from any thread).
  bool Usable() const { return usable_.load(std::memory_order_acquire); }

  // Takes no new request and closes once the open ones have ended.
  void CloseWhenIdle() {
    usable_ = false;
    asio::post(ex_, [self = shared_from_this()] {
      self->closing_ = true;
      if (self->streams_.empty()) self->shutdown(net::ErrClosed());
    });
  }

  // One GET on its own stream (from any executor).
  Task<Result<dohResponse>> RoundTrip(std::string authority, std::string target, std::string authorization) {
    auto self = shared_from_this();
    auto task = self->request(std::move(authority), std::move(target), std::move(authorization));
    auto op = asio::co_spawn(ex_, std::move(task), asio::use_awaitable);
    co_return co_await std::move(op);
  }

 private:
  struct stream {
    explicit stream(asio::any_io_executor ex) : done(std::move(ex), 1) {}
    Channel<Result<dohResponse>> done;
    dohResponse resp;
    std::optional<Error> err;
  };

  Task<Result<dohResponse>> request(std::string authority, std::string target, std::string authorization) {
    auto self = shared_from_this();
    if (dead_ || closing_ || !nghttp2_session_check_request_allowed(s_)) {
      co_return Fail(Error::New("http2: connection is closing"));
    }
    using http::H2Nv;
    const nghttp2_nv nva[] = {H2Nv(":method", "GET"), H2Nv(":scheme", tls_ ? "https" : "http"),
                              H2Nv(":authority", authority), H2Nv(":path", target),
                              H2Nv("accept", "application/dns-message"), H2Nv("authorization", authorization)};
    size_t n = authorization.empty() ? std::size(nva) - 1 : std::size(nva);
    int32_t id = nghttp2_submit_request(s_, nullptr, nva, n, nullptr, nullptr);
    if (id < 0) co_return Fail(Errorf("http2: %s", nghttp2_strerror(id)));
    auto st = std::make_shared<stream>(ex_);
    streams_.emplace(id, st);
    lastUse_ = Clock::now();
    kick();
    auto receive = st->done.Receive();
    auto r = co_await WithTimer(std::move(receive), doht::kRequestTimeout);
    // Leaving early (time-out, cancellation) resets the stream so that the server stops on it.
    forget(id);
    if (!r || !*r) co_return Fail(net::ErrDeadlineExceeded());
    co_return std::move(**r);
  }

  void forget(int32_t id) {
    lastUse_ = Clock::now();
    auto it = streams_.find(id);
    if (it != streams_.end()) {
      streams_.erase(it);
      if (!dead_) {
        nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        kick();
      }
    }
    if (closing_ && streams_.empty()) shutdown(net::ErrClosed());
  }

  Task<> readLoop() {
    std::vector<uint8_t> buf(16384);
    while (!dead_) {
      auto n = co_await conn_->Read(std::as_writable_bytes(std::span(buf)));
      if (!n) {
        shutdown(n.error());
        co_return;
      }
      lastFrame_ = Clock::now();
      pingSent_.reset();
      auto rv = nghttp2_session_mem_recv(s_, buf.data(), *n);
      if (rv < 0) {
        shutdown(Errorf("http2: %s", nghttp2_strerror(int(rv))));
        co_return;
      }
      afterIO();
      kick();
    }
  }

  // Writes whatever the session has to send; one writer at a time.
  void kick() {
    if (writing_ || dead_) return;
    writing_ = true;
    Spawn(ex_, [self = shared_from_this()]() -> Task<> { co_await self->flush(); });
  }

  Task<> flush() {
    std::vector<uint8_t> out;
    while (!dead_) {
      out.clear();
      if (auto r = http::H2Collect(s_, out, 16384); !r) {
        writing_ = false;
        shutdown(r.error());
        co_return;
      }
      if (out.empty()) break;
      auto w = co_await conn_->Write(std::as_bytes(std::span(out)));
      if (!w) {
        writing_ = false;
        shutdown(w.error());
        co_return;
      }
    }
    writing_ = false;
    afterIO();
  }

  void afterIO() {
    if (dead_) return;
    if (!nghttp2_session_check_request_allowed(s_)) usable_ = false;
    if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) {
      shutdown(net::ErrEOF());  // after the server's GOAWAY every stream has ended
    } else if (closing_ && streams_.empty()) {
      shutdown(net::ErrClosed());
    }
  }

  // Pings a connection that has gone quiet and closes one that stays idle or unanswered.
  Task<> keeper() {
    auto self = shared_from_this();
    while (!dead_) {
      auto now = Clock::now();
      Clock::time_point next;
      if (pingSent_) {
        if (now - *pingSent_ >= doht::kPingTimeout) {
          shutdown(Errorf("http2: no answer to a health-check ping: %w", net::ErrDeadlineExceeded()));
          break;
        }
        next = *pingSent_ + doht::kPingTimeout;
      } else if (now - lastFrame_ >= doht::kReadIdle) {
        nghttp2_submit_ping(s_, NGHTTP2_FLAG_NONE, nullptr);
        pingSent_ = now;
        kick();
        next = now + doht::kPingTimeout;
      } else {
        next = lastFrame_ + doht::kReadIdle;
      }
      if (streams_.empty()) {
        if (now - lastUse_ >= doht::kIdleTimeout) {
          shutdown(net::ErrClosed());
          break;
        }
        next = std::min(next, lastUse_ + doht::kIdleTimeout);
      }
      timer_.expires_at(next);
      co_await timer_.async_wait(kUseTuple);
    }
  }

  void shutdown(const Error& err) {
    if (dead_) return;
    dead_ = true;
    usable_ = false;
    timer_.cancel();
    (void)conn_->Close();
    auto open = std::move(streams_);
    streams_.clear();
    for (auto& [id, st] : open) st->done.TrySend(Fail(Errorf("http2: connection lost: %w", err)));
    if (onClosed_) onClosed_(this);
  }

  static dohH2Conn* of(void* user) { return static_cast<dohH2Conn*>(user); }

  stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    stream* st = of(user)->find(frame->hd.stream_id);
    if (!st || std::string_view(reinterpret_cast<const char*>(name), namelen) != ":status") return 0;
    int status = 0;
    auto v = reinterpret_cast<const char*>(value);
    auto [p, ec] = std::from_chars(v, v + valuelen, status);
    if (ec == std::errc() && p == v + valuelen) st->resp.Status = status;
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    stream* st = of(user)->find(id);
    if (!st || st->err) return 0;
    if (st->resp.Body.size() + len > kDoHMaxBody) {
      st->err = ErrDoHBodyTooLarge();
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    st->resp.Body.insert(st->resp.Body.end(), data, data + len);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* c = of(user);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    auto st = std::move(it->second);
    c->streams_.erase(it);
    if (st->err) {
      st->done.TrySend(Fail(*st->err));
    } else if (code != NGHTTP2_NO_ERROR) {
      st->done.TrySend(Fail(Errorf("http2: stream reset by the server: %s", nghttp2_http2_strerror(code))));
    } else if (st->resp.Status == 0) {
      st->done.TrySend(Fail(Error::New("http2: response without a status")));
    } else {
      st->done.TrySend(std::move(st->resp));
    }
    return 0;
  }

  const net::ConnPtr conn_;
  const asio::any_io_executor ex_;
  const bool tls_;
  const ClosedFn onClosed_;
  http::H2Session session_;
  nghttp2_session* s_ = nullptr;  // session_'s
  asio::steady_timer timer_;
  std::atomic<bool> usable_{false};
  bool dead_ = false, closing_ = false, writing_ = false;
  std::map<int32_t, std::shared_ptr<stream>> streams_;
  Clock::time_point lastFrame_, lastUse_;
  std::optional<Clock::time_point> pingSent_;
};

struct dohTransport::h1Conn {
  explicit h1Conn(net::ConnPtr c) : conn(c), stream(c) {}
  net::ConnPtr conn;
  ca::AsioStream stream;
  boost::beast::flat_buffer buf;
};

dohTransport::~dohTransport() { Close(); }

int dohTransport::Dialed() const {
  std::lock_guard lk(mu_);
  return dialed_;
}

void dohTransport::Close() {
  std::shared_ptr<dohH2Conn> h2;
  decltype(idle_) idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    h2 = std::move(h2_);
    idle.swap(idle_);
    conns_ -= int(idle.size());
    waiters_.NotifyAll();
  }
  for (auto& [c, since] : idle) (void)c->conn->Close();
  if (h2) h2->CloseWhenIdle();
}

Task<Result<dohResponse>> dohTransport::RoundTrip(const Context& parent, std::string authority, std::string target,
                                                  std::string authorization) {
  auto self = shared_from_this();
  auto [ctx, cancel] = WithTimeout(parent, doht::kRequestTimeout);
  struct canceller {
    CancelFunc f;
    ~canceller() { f(); }
  } cg{cancel};
  Result<dohResponse> r = Fail(doht::errTransportClosed());
  // A GET may go again when a reused connection turns out to be closed by the server (an idle
  // time-out on its side, a GOAWAY); a fresh connection's failure is final.
  for (int attempt = 0; attempt <= int(doht::kMaxIdle); ++attempt) {
    auto l = co_await acquire(ctx);
    if (!l) {
      r = Fail(l.error());
      break;
    }
    if (l->h2) {
      auto task = l->h2->RoundTrip(authority, target, authorization);
      r = co_await doht::whileAlive(ctx, std::move(task));
    } else {
      bool reusable = false;
      r = co_await h1RoundTrip(ctx, l->h1, authority, target, authorization, &reusable);
      release(l->h1, r && reusable);
    }
    // An HTTP/2 connection that still takes requests did not fail as a connection.
    if (r || !l->reused || ctx.Err() || (l->h2 && l->h2->Usable())) break;
    log::Debugln("[DNS] retrying a DoH request on a new connection: %s", r.error().Message());
  }
  if (!r && ctx.Err() && !parent.Err()) {
    r = Fail(Errorf("%w (Client.Timeout exceeded)", net::ErrDeadlineExceeded()));
  }
  co_return r;
}

Task<Result<dohTransport::lease>> dohTransport::acquire(const Context& ctx) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) co_return Fail(doht::errTransportClosed());
    if (h2_ && h2_->Usable()) co_return lease{h2_, nullptr, true};
    while (!idle_.empty()) {
      auto [c, since] = std::move(idle_.back());
      idle_.pop_back();
      if (Clock::now() - since < doht::kIdleTimeout) co_return lease{nullptr, c, true};
      (void)c->conn->Close();
      --conns_;
    }
    // Until the server is known to speak HTTP/1.1 one dial at a time: an HTTP/2 connection
    // carries every request.
    if (conns_ < doht::kMaxConns && (dialing_ == 0 || knownH1_)) {
      ++conns_;
      ++dialing_;
      lk.unlock();
      co_return co_await dial(ctx);
    }
    if (auto e = ctx.Err()) co_return Fail(*e);
    co_await waiters_.Wait(lk, ctx.Deadline().value_or(net::kNoDeadline));
  }
}

Task<Result<dohTransport::lease>> dohTransport::dial(const Context& ctx) {
  auto failed = [this](const Error& e) -> Result<lease> {
    std::lock_guard lk(mu_);
    --conns_;
    --dialing_;
    waiters_.NotifyAll();
    return Fail(e);
  };
  auto raw = co_await opts_.Dialer->DialContext(ctx, "tcp", JoinHostPort(opts_.Host, opts_.Port));
  if (!raw) co_return failed(raw.error());
  net::ConnPtr conn = *raw;
  bool h2 = false;
  if (opts_.TLS) {
    auto tls = co_await ca::Client(ctx, conn, opts_.TLS);
    if (!tls) {
      (void)conn->Close();
      co_return failed(tls.error());
    }
    h2 = (*tls)->State().NegotiatedProtocol == "h2";
    conn = *tls;
  }
  std::lock_guard lk(mu_);
  --dialing_;
  ++dialed_;
  waiters_.NotifyAll();
  if (closed_) {
    --conns_;
    (void)conn->Close();
    co_return Fail(doht::errTransportClosed());
  }
  if (!h2) {
    knownH1_ = true;
    co_return lease{nullptr, std::make_shared<h1Conn>(conn), false};
  }
  std::weak_ptr<dohTransport> weak = weak_from_this();
  auto c = std::make_shared<dohH2Conn>(conn, opts_.TLS != nullptr, [weak](const dohH2Conn* gone) {
    auto t = weak.lock();
    if (!t) return;
    std::lock_guard lk(t->mu_);
    --t->conns_;
    if (t->h2_.get() == gone) t->h2_.reset();
    t->waiters_.NotifyAll();
  });
  if (auto r = c->Start(); !r) {
    --conns_;
    (void)conn->Close();
    co_return Fail(r.error());
  }
  if (h2_) h2_->CloseWhenIdle();
  h2_ = c;
  co_return lease{c, nullptr, false};
}

void dohTransport::release(h1Ptr c, bool reusable) {
  {
    std::lock_guard lk(mu_);
    if (reusable && !closed_ && idle_.size() < doht::kMaxIdle) {
      idle_.emplace_back(std::move(c), Clock::now());
      waiters_.NotifyAll();
      return;
    }
    --conns_;
    waiters_.NotifyAll();
  }
  (void)c->conn->Close();
}

Task<Result<dohResponse>> dohTransport::h1RoundTrip(const Context& ctx, h1Ptr c, const std::string& authority,
                                                    const std::string& target, const std::string& authorization,
                                                    bool* reusable) {
  // The context ending closes the connection, which ends the read or write under way.
  auto reg = ctx.OnCancel([conn = c->conn](const Error&) { (void)conn->Close(); });
  auto ioError = [&](error_code ec) -> Error {
    if (auto e = ctx.Err()) return *e;
    if (ec == bhttp::error::body_limit) return ErrDoHBodyTooLarge();
    if (auto e = c->stream.LastError()) return *e;
    if (ec == asio::error::eof || ec == bhttp::error::end_of_stream) return net::ErrEOF();
    return Errorf("http: %s", ec.message());
  };
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, authority);
  req.set(bhttp::field::accept, "application/dns-message");
  if (!authorization.empty()) req.set(bhttp::field::authorization, authorization);
  auto [wec, wn] = co_await bhttp::async_write(c->stream, req, kUseTuple);
  if (wec) co_return Fail(ioError(wec));
  bhttp::response_parser<bhttp::vector_body<uint8_t>> p;
  p.body_limit(kDoHMaxBody);
  auto [rec, rn] = co_await bhttp::async_read(c->stream, c->buf, p, kUseTuple);
  if (rec) co_return Fail(ioError(rec));
  auto& res = p.get();
  *reusable = res.keep_alive() && !ctx.Err();
  co_return dohResponse{int(res.result_int()), std::move(res.body())};
}

}  // namespace vantorel::dns
