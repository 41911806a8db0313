#include "protocol/trusttunnel/client.h"

#include <algorithm>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "component/ech/ech.h"
#include "component/http/h2conn.h"
#include "component/tls/handshake.h"
#include "protocol/trusttunnel/packet.h"
#include "protocol/trusttunnel/protocol.h"
#include "transport/congestion/controller.h"
#include "transport/http3/http3.h"
#include "transport/quic/dial.h"

namespace vantorel::trusttunnel {

namespace {

using namespace std::chrono_literals;

// Used when the options bring no clock. A time already past returns without sleeping, and the
// sleep's result is dropped, so the caller has to look at ctx afterwards, as healthLoop does.
class steadyClock final : public HealthClock {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  Task<> SleepUntil(const Context& ctx, Clock::time_point until) override {
    auto now = Clock::now();
    if (until > now) (void)co_await SleepUnder(ctx, until - now);
  }
};

// Holds an AsyncMutex until the end of the scope.
struct asyncLock {
  // Takes over a mutex that is already locked: a constructor cannot co_await, so the caller awaits
  // Lock() first and builds this right after it.
  explicit asyncLock(net::AsyncMutex& m) : m(m) {}
  ~asyncLock() { m.Unlock(); }
  net::AsyncMutex& m;
};

Error unexpectedStatus(int status) { return Errorf("unexpected status code: %d", int64_t(status)); }

bool hasProto(const std::vector<std::string>& l, std::string_view p) {
  return std::find(l.begin(), l.end(), p) != l.end();
}

class client final : public Client {
 public:
  client(const Context& ctx, ClientOptions o, std::string auth, tls::ConfigPtr quicTLS, quic::ConfigPtr quicConfig)
      : ctx_(ctx),
        opts_(std::move(o)),
        auth_(std::move(auth)),
        quicTLS_(std::move(quicTLS)),
        quicConfig_(std::move(quicConfig)) {
    if (!opts_.Clock) opts_.Clock = std::make_shared<steadyClock>();
    auto [c, cancel] = WithCancel(ctx_);
    loopCtx_ = c;
    loopCancel_ = cancel;
  }
  ~client() override { loopCancel_(); }

  net::ConnPtr Dial(asio::any_io_executor ex, std::string target) override {
    return open(std::move(ex), std::move(target), TCPUserAgent());
  }

  net::PacketConnPtr ListenPacket(asio::any_io_executor ex) override {
    auto c = open(std::move(ex), std::string(kUDPHost), std::string(kUDPUserAgent));
    return std::make_shared<PacketConn>(std::move(c), false);
  }

  // Counts the check before sending it and rearms whether or not it succeeded. Without the rearm
  // after a failure the due time would stay in the past and healthLoop would check again without a
  // pause.
  Task<Result<void>> HealthCheck(const Context& ctx) override {
    auto self = std::static_pointer_cast<client>(shared_from_this());
    checks_.fetch_add(1);
    auto r = co_await check(ctx);
    rearm();
    co_return r;
  }

  Result<void> Close() override {
    // Lets healthLoop return and drop its shared_ptr to this client.
    loopCancel_();
    http::H2ClientConnPtr h2;
    http3::ClientConnPtr h3;
    {
      // The connections are taken out under the lock and closed after it is released. With both
      // pointers empty, a later tunnel dials anew.
      std::lock_guard lk(mu_);
      h2 = std::move(h2_);
      h3 = std::move(h3_);
    }
    if (h2) (void)h2->Close();
    if (h3) (void)h3->Close();
    return {};
  }

  int64_t Count() const override { return count_.load(); }
  int64_t Checks() const override { return checks_.load(); }

 private:
  HttpConnPtr open(asio::any_io_executor ex, std::string target, std::string ua) {
    start();
    auto c = std::make_shared<HttpConn>(ex);
    // Counted before the request is even sent, so the pool sees a tunnel still waiting for its
    // answer as load.
    count_.fetch_add(1);
    auto self = std::static_pointer_cast<client>(shared_from_this());
    // Guards the decrement, so that one tunnel lowers the count by one at the most.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto [tctx, tcancel] = WithCancel(ctx_);
    // Installed before the coroutine is spawned, so a Close at any later point can cancel the
    // request and lower the count.
    c->SetCloseActions(tcancel, [self, done] {
      if (!done->exchange(true)) self->count_.fetch_sub(1);
    });
    asio::co_spawn(ex, roundTrip(self, c, tctx, std::move(target), std::move(ua)), asio::detached);
    return c;
  }

  static void fail(const HttpConnPtr& c, Error e) { c->Setup(nullptr, std::move(e)); }

  // One tunnel's request: its answer sets the tunnel up. The 5 s cover the dial, the handshake
  // and the response head.
  static Task<> roundTrip(std::shared_ptr<client> self, HttpConnPtr c, Context tctx, std::string target,
                          std::string ua) {
    auto [actx, acancel] = WithTimeout(tctx, kAnswerTimeout);
    if (self->opts_.QUIC) {
      auto cc = co_await self->h3Conn(actx);
      if (!cc) {
        acancel();
        co_return fail(c, cc.error());
      }
      c->SetAddrs((*cc)->QUIC()->LocalAddr(), (*cc)->QUIC()->RemoteAddr());
      auto req = self->request3(target, ua);
      // Writes go out as soon as the request head has: a client that speaks first does not wait
      // a round trip for the answer (as over HTTP/2, where the stream is open before it).
      std::weak_ptr<HttpConn> weak = c;
      req.OnHeadSent = [weak](http3::StreamPtr s) {
        if (auto conn = weak.lock()) conn->SetWriter(std::move(s));
      };
      auto resp = co_await (*cc)->RoundTrip(actx, std::move(req));
      acancel();
      if (!resp) co_return fail(c, resp.error());
      if (resp->Status != 200) {
        (void)resp->Body->Close();
        co_return fail(c, unexpectedStatus(resp->Status));
      }
      self->rearm();
      c->Setup(resp->Body, std::nullopt);
      co_return;
    }
    auto hc = co_await self->h2Conn(actx);
    if (!hc) {
      acancel();
      co_return fail(c, hc.error());
    }
    c->SetAddrs((*hc)->Conn()->LocalAddr(), (*hc)->Conn()->RemoteAddr());
    auto st = co_await (*hc)->OpenStream(actx, self->request2(target, ua, true));
    if (!st) {
      acancel();
      co_return fail(c, st.error());
    }
    c->SetWriter(*st);
    auto head = co_await (*st)->Response(actx);
    acancel();
    if (!head) {
      (void)(*st)->Close();
      co_return fail(c, head.error());
    }
    if (head->Status != 200) {
      (void)(*st)->Close();
      co_return fail(c, unexpectedStatus(head->Status));
    }
    self->rearm();
    c->Setup(*st, std::nullopt);
  }

  // Sets no time limit of its own; the caller's ctx bounds the dial and the request. Any status
  // other than 200 counts as a failure.
  Task<Result<void>> check(const Context& ctx) {
    if (opts_.QUIC) {
      auto cc = co_await h3Conn(ctx);
      if (!cc) co_return Fail(cc.error());
      auto resp = co_await (*cc)->RoundTrip(ctx, request3(std::string(kCheckHost), std::string(kCheckUserAgent)));
      if (!resp) co_return Fail(resp.error());
      (void)resp->Body->Close();
      if (resp->Status != 200) co_return Fail(unexpectedStatus(resp->Status));
      co_return Result<void>{};
    }
    auto hc = co_await h2Conn(ctx);
    if (!hc) co_return Fail(hc.error());
    auto r = co_await (*hc)->RoundTrip(ctx, request2(std::string(kCheckHost), std::string(kCheckUserAgent), false));
    if (!r) co_return Fail(r.error());
    (void)r->second->Close();
    if (r->first.Status != 200) co_return Fail(unexpectedStatus(r->first.Status));
    co_return Result<void>{};
  }

  http::H2Request request2(const std::string& target, const std::string& ua, bool body) const {
    http::H2Request req;
    req.Method = "CONNECT";
    req.Authority = target;
    req.Header = {{"user-agent", ua}, {"proxy-authorization", auth_}};
    // True for tunnels, whose request body stays open for the client's bytes; false for checks,
    // which send none.
    req.StreamBody = body;
    return req;
  }

  http3::Request request3(const std::string& target, const std::string& ua) const {
    http3::Request req;
    req.Method = "CONNECT";
    req.Authority = target;
    req.Header = {{"user-agent", ua}, {"proxy-authorization", auth_}};
    return req;
  }

  Task<Result<http::H2ClientConnPtr>> h2Conn(const Context& ctx) {
    auto usable = [this]() -> http::H2ClientConnPtr {
      std::lock_guard lk(mu_);
      if (h2_ && !h2_->Closed() && h2_->CanTakeNewRequest()) return h2_;
      return nullptr;
    };
    if (auto c = usable()) co_return c;
    co_await dialMu_.Lock();
    asyncLock held(dialMu_);
    if (auto c = usable()) co_return c;
    auto raw = co_await opts_.Dialer->DialContext(ctx, "tcp", opts_.Server);
    if (!raw) co_return Fail(raw.error());
    auto tc = co_await v2ray::StreamTLSConn(ctx, *raw, opts_.TLSConfig);
    if (!tc) {
      (void)(*raw)->Close();
      co_return Fail(tc.error());
    }
    http::H2ClientOptions ho;
    ho.IdleTimeout = kH2IdleTimeout;
    ho.ReadIdleTimeout = kH2IdleTimeout;
    ho.InitialStreamWindow = 4 << 20;
    ho.InitialConnWindow = 16 << 20;
    auto hc = http::NewH2ClientConn(*tc, ho);
    if (!hc) {
      (void)(*tc)->Close();
      co_return Fail(hc.error());
    }
    std::lock_guard lk(mu_);
    h2_ = *hc;
    co_return *hc;
  }

  Task<Result<http3::ClientConnPtr>> h3Conn(const Context& ctx) {
    auto usable = [this]() -> http3::ClientConnPtr {
      std::lock_guard lk(mu_);
      if (h3_ && h3_->Usable()) return h3_;
      return nullptr;
    };
    if (auto c = usable()) co_return c;
    co_await dialMu_.Lock();
    asyncLock held(dialMu_);
    if (auto c = usable()) co_return c;
    tls::ConfigPtr cfg = quicTLS_;
    if (opts_.TLSConfig.ECH) {
      auto copy = std::make_shared<tls::Config>(*quicTLS_);
      auto r = co_await ech::ClientHandle(opts_.TLSConfig.ECH, ctx, *copy);
      if (!r) co_return Fail(Errorf("resolve ECH config error: %w", r.error()));
      cfg = copy;
    }
    std::vector<dialer::Option> dopts;
    if (opts_.DialOptions) dopts = opts_.DialOptions();
    auto d = co_await quic::DialQuic(ctx, opts_.Server, std::move(dopts), opts_.Dialer, cfg, quicConfig_, true);
    if (!d) co_return Fail(d.error());
    auto conn = d->second;
    congestion::SetCongestionController(*conn, opts_.QUICCongestionControl, opts_.QUICCwnd, opts_.QUICBBRProfile,
                                        *quicConfig_);
    auto cc = http3::NewClientConn(conn, {});
    if (!cc) {
      (void)conn->CloseWithError(0, "");
      co_return Fail(cc.error());
    }
    std::lock_guard lk(mu_);
    h3_ = *cc;
    co_return *cc;
  }

  void rearm() { nextCheck_.store((opts_.Clock->Now() + kHealthCheckInterval).time_since_epoch().count()); }

  void start() {
    // Waits for the first tunnel rather than running in the constructor, where shared_from_this
    // cannot be used yet.
    std::call_once(started_, [this] {
      if (!opts_.HealthCheck) return;
      rearm();
      auto self = std::static_pointer_cast<client>(shared_from_this());
      asio::co_spawn(Runtime::Default().Next(), healthLoop(self, loopCtx_), asio::detached);
    });
  }

  // Sleeps until the check is due (every tunnel that got its answer moves it on), then checks.
  static Task<> healthLoop(std::shared_ptr<client> self, Context ctx) {
    for (;;) {
      if (ctx.Done()) co_return;
      // The due time is read afresh on every pass. With a check due at second 7 and a tunnel
      // answered at second 5, the due time becomes 12: the sleeper wakes at 7, finds 7 < 12 and
      // sleeps on until 12.
      auto due = Clock::time_point(Clock::duration(self->nextCheck_.load()));
      if (self->opts_.Clock->Now() < due) {
        co_await self->opts_.Clock->SleepUntil(ctx, due);
        continue;
      }
      // A check that hangs is given up after one interval, so it cannot stall the loop for good.
      auto [cctx, cancel] = WithTimeout(ctx, kHealthCheckInterval);
      (void)co_await self->HealthCheck(cctx);
      cancel();
    }
  }

  Context ctx_;
  Context loopCtx_ = Context::Background();
  CancelFunc loopCancel_;
  ClientOptions opts_;
  std::string auth_;
  tls::ConfigPtr quicTLS_;
  quic::ConfigPtr quicConfig_;
  std::mutex mu_;
  // Taken before mu_ when both are needed; mu_ itself is not held across an await.
  net::AsyncMutex dialMu_;
  http::H2ClientConnPtr h2_;
  http3::ClientConnPtr h3_;
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> checks_{0};
  std::atomic<Clock::rep> nextCheck_{0};
  std::once_flag started_;
};

}  // namespace

const Error& ErrRequireH2() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("require alpn h2"));
  return e;
}
const Error& ErrRequireH3() {
  static const Error& e = *new Error(Error::New("require alpn h3"));
  return e;
}

Result<ClientPtr> NewClient(const Context& ctx, ClientOptions o) {
  std::string auth = BasicAuthorization(o.Username, o.Password);
  auto& protos = o.TLSConfig.NextProtos;
  if (!o.QUIC) {
    if (protos.empty())
      protos = {"h2"};
    else if (!hasProto(protos, "h2"))
      return Fail(ErrRequireH2());
    return ClientPtr(std::make_shared<client>(ctx, std::move(o), std::move(auth), nullptr, nullptr));
  }
  if (protos.empty())
    protos = {"h3"};
  else if (!hasProto(protos, "h3"))
    return Fail(ErrRequireH3());
  auto std = o.TLSConfig.ToStdConfig();
  if (!std) return Fail(std.error());
  auto tc = std::make_shared<tls::Config>();
  tc->Base = **std;
  auto qc = std::make_shared<quic::Config>();
  qc->MaxIdleTimeout = kQUICIdleTimeout;
  qc->InitialStreamReceiveWindow = 131072;
  return ClientPtr(std::make_shared<client>(ctx, std::move(o), std::move(auth), std::move(tc), std::move(qc)));
}

Result<std::shared_ptr<PoolClient>> PoolClient::New(const Context& ctx, ClientOptions options) {
  auto p = std::make_shared<PoolClient>();
  p->maxConnections_ = options.MaxConnections;
  p->minStreams_ = options.MinStreams;
  p->maxStreams_ = options.MaxStreams;
  // Defaults apply only if all three are 0. Setting just MaxConnections to 4 leaves minStreams_ at
  // 0, so busy clients are joined by new ones until there are four.
  if (p->maxConnections_ == 0 && p->minStreams_ == 0 && p->maxStreams_ == 0) {
    p->maxConnections_ = 8;
    p->minStreams_ = 5;
  }
  p->ctx_ = ctx;
  p->options_ = std::move(options);
  // Building the first client now makes unusable options fail here and not at the first tunnel.
  // options_ is passed as a copy and kept for later clients.
  auto first = NewClient(ctx, p->options_);
  if (!first) return Fail(first.error());
  p->clients_.push_back(std::move(*first));
  return p;
}

// Takes the least loaded client, the earliest on a tie, and decides whether to reuse it. With
// limits 8, 5 and 0, a lowest count of 4 is reused, while 5 adds a client unless eight exist
// already.
Result<ClientPtr> PoolClient::pick() {
  std::lock_guard lk(mu_);
  ClientPtr best;
  int64_t bestCount = 0;
  for (const auto& c : clients_) {
    int64_t n = c->Count();
    if (!best || n < bestCount) {
      best = c;
      bestCount = n;
    }
  }
  bool fresh = false;
  if (!best) {
    fresh = true;
  } else if (bestCount == 0) {
    return best;
  } else if (maxConnections_ > 0) {
    if (int64_t(clients_.size()) >= maxConnections_) return best;
    if (bestCount < minStreams_) return best;
    fresh = true;
  } else {
    // Without a connection limit, maxStreams_ alone decides: at 10, the least loaded client is
    // reused up to a count of 9. At 0, a busy client is never reused.
    if (maxStreams_ > 0 && bestCount < maxStreams_) return best;
    fresh = true;
  }
  (void)fresh;
  auto c = NewClient(ctx_, options_);
  if (!c) return Fail(c.error());
  clients_.push_back(*c);
  return *c;
}

// An error here means no client could be made; a tunnel that fails later reports it through the
// returned connection.
Result<net::ConnPtr> PoolClient::Dial(asio::any_io_executor ex, std::string target) {
  auto c = pick();
  if (!c) return Fail(c.error());
  return (*c)->Dial(std::move(ex), std::move(target));
}

Result<net::PacketConnPtr> PoolClient::ListenPacket(asio::any_io_executor ex) {
  auto c = pick();
  if (!c) return Fail(c.error());
  return (*c)->ListenPacket(std::move(ex));
}

Result<void> PoolClient::Close() {
  std::vector<ClientPtr> all;
  {
    std::lock_guard lk(mu_);
    // Empties the pool under the lock and closes outside it. One failing client does not stop the
    // others from being closed; the errors are joined.
    all.swap(clients_);
  }
  std::vector<Error> errs;
  for (auto& c : all) {
    if (auto r = c->Close(); !r) errs.push_back(r.error());
  }
  if (!errs.empty()) return Fail(Error::Join(std::move(errs)));
  return {};
}

std::vector<ClientPtr> PoolClient::Clients() const {
  std::lock_guard lk(mu_);
  return clients_;
}

}  // namespace vantorel::trusttunnel
