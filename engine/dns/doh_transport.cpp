#include "dns/doh_transport.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <optional>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/conn.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "component/ca/asio_stream.h"
#include "component/ca/tls_conn.h"
#include "component/http/h2conn.h"

namespace vantorel::dns {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

namespace doht {

// The whole request: connecting, handshakes, sending and reading the body.
constexpr auto kRequestTimeout = resolver::DefaultDNSTimeout;
// Used for both protocols: acquire drops an HTTP/1.1 connection idle this long, and Start passes
// the value to the HTTP/2 layer.
constexpr auto kIdleTimeout = 300s;
constexpr int kMaxConns = 2;
// Also sets the number of attempts in RoundTrip: with 2 there are three, so two stale idle
// connections can fail and a fresh one still gets its turn.
constexpr size_t kMaxIdle = 2;
// HTTP/2 health check: a ping after this long without a frame, and the connection is given up when
// nothing answers it in time.
constexpr auto kReadIdle = 30s;
constexpr auto kPingTimeout = 15s;

const Error& errTransportClosed() {
  // Allocated once and not freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("http: transport closed"));
  return e;
}

// Awaits task unless ctx ends first.
template <class T>
Task<Result<T>> whileAlive(const Context& ctx, Task<Result<T>> task) {
  using namespace asio::experimental::awaitable_operators;
  if (auto err = ctx.Err()) co_return Fail(*err);
  // The first side to finish cancels the other; index 0 means that the task won.
  auto r = co_await (std::move(task) || ctx.Wait());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Fail(ctx.Err().value_or(ErrCanceled()));
}

}  // namespace doht

const Error& ErrDoHBodyTooLarge() {
  static const Error& e = *new Error(Error::New("http: response body too large"));
  return e;
}

// One HTTP/2 connection on the engine's HTTP/2 layer: every GET a stream of its own.
class dohH2Conn final : public std::enable_shared_from_this<dohH2Conn> {
 public:
  using ClosedFn = std::function<void(const dohH2Conn*)>;

  // onClosed: the connection is gone; onStreamEnded: a request's stream ended, so the connection
  // may take one more.
  dohH2Conn(net::ConnPtr conn, bool tls, ClosedFn onClosed, std::function<void()> onStreamEnded)
      : conn_(std::move(conn)), tls_(tls), onClosed_(std::move(onClosed)), onStreamEnded_(std::move(onStreamEnded)) {}

  // Must succeed before any other method is called, as they use h2_ without a null check. It is
  // apart from the constructor because weak_from_this works only once a shared_ptr owns the
  // object.
  Result<void> Start() {
    http::H2ClientOptions opts;
    opts.ReadIdleTimeout = doht::kReadIdle;
    opts.PingTimeout = doht::kPingTimeout;
    opts.IdleTimeout = doht::kIdleTimeout;
    auto c = http::NewH2ClientConn(conn_, opts);
    if (!c) return Fail(c.error());
    h2_ = *c;
    // A strong pointer in the callback could keep this object alive through its own h2_.
    std::weak_ptr<dohH2Conn> weak = weak_from_this();
    h2_->OnClose([weak] {
      if (auto self = weak.lock(); self && self->onClosed_) self->onClosed_(self.get());
    });
    return {};
  }

  // Takes new requests (from any thread).
  bool Usable() const {
    std::lock_guard lk(mu_);
    return !closing_ && h2_->CanTakeNewRequest();
  }

  // Takes no new request and closes once the open ones have ended.
  void CloseWhenIdle() {
    std::lock_guard lk(mu_);
    closing_ = true;
    // With requests still open, the guard of the last one in RoundTrip closes the connection
    // instead.
    if (inflight_ == 0) (void)h2_->Close();
  }

  // One GET on its own stream (from any executor), within the request time-out.
  Task<Result<dohResponse>> RoundTrip(const Context& parent, std::string authority, std::string target,
                                      std::string authorization) {
    auto self = shared_from_this();
    {
      std::lock_guard lk(mu_);
      if (closing_) co_return Fail(http::ErrH2ConnClosing());
      ++inflight_;
    }
    struct done {
      dohH2Conn* c;
      ~done() {
        {
          std::lock_guard lk(c->mu_);
          if (--c->inflight_ == 0 && c->closing_) (void)c->h2_->Close();
        }
        // Outside this connection's lock: the transport takes its own and then asks Usable.
        if (c->onStreamEnded_) c->onStreamEnded_();
      }
    } guard{this};
    auto [ctx, cancel] = WithTimeout(parent, doht::kRequestTimeout);
    struct canceller {
      CancelFunc f;
      ~canceller() { f(); }
    } cg{cancel};
    http::H2Request req;
    req.Scheme = tls_ ? "https" : "http";
    req.Authority = std::move(authority);
    req.Path = std::move(target);
    req.Header = {{"accept", "application/dns-message"}};
    if (!authorization.empty()) req.Header.push_back({"authorization", std::move(authorization)});
    auto failed = [&](const Error& e) -> Result<dohResponse> {
      if (ctx.Err() && !parent.Err()) return Fail(net::ErrDeadlineExceeded());
      return Fail(e);
    };
    auto rt = co_await h2_->RoundTrip(ctx, std::move(req));
    if (!rt) co_return failed(rt.error());
    auto stream = rt->second;
    // Leaving early (time-out, cancellation) resets the stream so that the server stops on it.
    auto reg = ctx.OnCancel([stream](const Error&) { stream->Reset(http::kH2Cancel); });
    dohResponse resp{rt->first.Status, {}};
    std::array<std::byte, 16384> buf;
    for (;;) {
      auto n = co_await stream->Read(buf);
      if (!n) {
        if (n.error().Is(net::ErrEOF())) break;
        co_return failed(n.error());
      }
      if (resp.Body.size() + *n > kDoHMaxBody) {
        (void)stream->Close();
        co_return Fail(ErrDoHBodyTooLarge());
      }
      auto* p = reinterpret_cast<const uint8_t*>(buf.data());
      resp.Body.insert(resp.Body.end(), p, p + *n);
    }
    co_return resp;
  }

 private:
  const net::ConnPtr conn_;
  const bool tls_;
  const ClosedFn onClosed_;
  const std::function<void()> onStreamEnded_;
  http::H2ClientConnPtr h2_;
  mutable std::mutex mu_;
  bool closing_ = false;
  int inflight_ = 0;
};

// An HTTP/1.1 connection with its read buffer. The buffer lives as long as the connection because
// a read may take in bytes beyond the current response.
struct dohTransport::h1Conn {
  explicit h1Conn(net::ConnPtr c) : conn(c), stream(c) {}
  net::ConnPtr conn;
  ca::AsioStream stream;
  boost::beast::flat_buffer buf;
};

// A running RoundTrip holds a shared_ptr to the transport, so the destructor cannot run beneath
// it.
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
    // Only the idle ones are subtracted: the HTTP/2 connection keeps its place in conns_ until its
    // close callback runs.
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
      auto task = l->h2->RoundTrip(ctx, authority, target, authorization);
      r = co_await doht::whileAlive(ctx, std::move(task));
    } else {
      bool reusable = false;
      r = co_await h1RoundTrip(ctx, l->h1, authority, target, authorization, &reusable);
      // Needed after every HTTP/1.1 lease, failed or not, or its place in conns_ would stay taken.
      release(l->h1, r && reusable);
    }
    // An HTTP/2 connection that still takes requests did not fail as a connection.
    if (r || !l->reused || ctx.Err() || (l->h2 && l->h2->Usable())) break;
    log::Debugln("[DNS] retrying a DoH request on a new connection: %s", r.error().Message());
  }
  // Separates this method's own time limit from the caller's context ending, which keeps its own
  // error.
  if (!r && ctx.Err() && !parent.Err()) {
    r = Fail(Errorf("%w (Client.Timeout exceeded)", net::ErrDeadlineExceeded()));
  }
  co_return r;
}

// Tries the HTTP/2 connection, then an idle HTTP/1.1 one, then a new dial; failing these it waits
// and starts again from the top, since another request may have taken what it was woken for.
Task<Result<dohTransport::lease>> dohTransport::acquire(const Context& ctx) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) co_return Fail(doht::errTransportClosed());
    if (h2_ && h2_->Usable()) co_return lease{h2_, nullptr, true};
    while (!idle_.empty()) {
      // The back holds the connection released last. One idle for 100 s is reused; one idle for
      // 300 s is closed, which frees a place for the dial below.
      auto [c, since] = std::move(idle_.back());
      idle_.pop_back();
      if (Clock::now() - since < doht::kIdleTimeout) co_return lease{nullptr, c, true};
      (void)c->conn->Close();
      --conns_;
    }
    // Until the server is known to speak HTTP/1.1 one dial at a time: an HTTP/2 connection
    // carries every request.
    if (conns_ < doht::kMaxConns && (dialing_ == 0 || knownH1_)) {
      // Both counts go up before the lock is dropped, so that other requests see the place as
      // taken. dial lowers dialing_ when it ends, and conns_ if it fails.
      ++conns_;
      ++dialing_;
      lk.unlock();
      co_return co_await dial(ctx);
    }
    if (auto e = ctx.Err()) co_return Fail(*e);
    // Sleeps no later than the deadline; the next pass then ends at the check above.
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
  auto c = std::make_shared<dohH2Conn>(
      conn, opts_.TLS != nullptr,
      [weak](const dohH2Conn* gone) {
        auto t = weak.lock();
        if (!t) return;
        std::lock_guard lk(t->mu_);
        --t->conns_;
        if (t->h2_.get() == gone) t->h2_.reset();
        t->waiters_.NotifyAll();
      },
      [weak] {
        // A request waiting because the server's stream limit was reached may go now.
        auto t = weak.lock();
        if (!t) return;
        std::lock_guard lk(t->mu_);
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

// An idle connection keeps its place in conns_; one that is closed gives it up. Either way waiters
// are woken, as they can now reuse or dial.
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

// Touches no pool state. It writes *reusable only after a complete response, so the caller must
// set it to false first.
Task<Result<dohResponse>> dohTransport::h1RoundTrip(const Context& ctx, h1Ptr c, const std::string& authority,
                                                    const std::string& target, const std::string& authorization,
                                                    bool* reusable) {
  // The context ending closes the connection, which ends the read or write under way.
  auto reg = ctx.OnCancel([conn = c->conn](const Error&) { (void)conn->Close(); });
  auto ioError = [&](error_code ec) -> Error {
    // Comes first because ctx ending closes the connection, which would otherwise show up as an
    // ordinary I/O error.
    if (auto e = ctx.Err()) return *e;
    if (ec == bhttp::error::body_limit) return ErrDoHBodyTooLarge();
    if (auto e = c->stream.LastError()) return *e;
    if (ec == asio::error::eof || ec == bhttp::error::end_of_stream) return net::ErrEOF();
    return Errorf("http: %s", ec.message());
  };
  // 11 is Beast's way of writing HTTP/1.1.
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
  // Reuse needs a response that permits it and a ctx that has not ended, since its end closes the
  // connection.
  auto& res = p.get();
  *reusable = res.keep_alive() && !ctx.Err();
  co_return dohResponse{int(res.result_int()), std::move(res.body())};
}

}  // namespace vantorel::dns
