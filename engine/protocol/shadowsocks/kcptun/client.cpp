#include "protocol/shadowsocks/kcptun/client.h"

#include <openssl/rand.h>

#include <optional>

#include "common/log/log.h"
#include "common/runtime.h"
#include "protocol/shadowsocks/kcptun/snappy_stream.h"

namespace vantorel::kcptun {

namespace {
constexpr auto kScavengeTick = std::chrono::seconds(5);

uint32_t randomConv() {
  uint64_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return uint32_t(r >> 32);
}
}  // namespace

const Error& ErrClientClosed() {
  static const Error& e = *new Error(Error::New("kcptun client closed"));
  return e;
}

Result<smux::Config> SmuxConfig(const Config& c) {
  int64_t interval = c.KeepAlive;
  int64_t timeout = interval >= 30 ? 3 * interval : 30;
  if (c.SmuxVer != 1 && c.SmuxVer != 2) return Fail(Error::New("unsupported protocol version"));
  if (interval <= 0) return Fail(Error::New("keep-alive interval must be positive"));
  if (timeout < interval) return Fail(Error::New("keep-alive timeout must be larger than keep-alive interval"));
  if (c.FrameSize <= 0) return Fail(Error::New("max frame size must be positive"));
  if (c.FrameSize > 65535) return Fail(Error::New("max frame size must not be larger than 65535"));
  if (c.SmuxBuf <= 0) return Fail(Error::New("max receive buffer must be positive"));
  // SmuxBuf is an int: it cannot pass 2147483647.
  if (c.StreamBuf <= 0) return Fail(Error::New("max stream buffer must be positive"));
  if (c.StreamBuf > c.SmuxBuf) return Fail(Error::New("max stream buffer must not be larger than max receive buffer"));
  smux::Config s;
  s.Version = c.SmuxVer;
  s.MaxFrameSize = size_t(c.FrameSize);
  s.MaxReceiveBuffer = size_t(c.SmuxBuf);
  s.MaxStreamBuffer = size_t(c.StreamBuf);
  s.KeepAliveInterval = std::chrono::seconds(interval);
  s.KeepAliveTimeout = std::chrono::seconds(timeout);
  return s;
}

void ConfigureSession(Session& s, const Config& c) {
  s.SetStreamMode(true);
  s.SetWriteDelay(false);
  s.SetNoDelay(c.NoDelay, c.Interval, c.Resend, c.NoCongestion);
  s.SetWindowSize(c.SndWnd, c.RcvWnd);
  s.SetMtu(c.MTU);
  s.SetACKNoDelay(c.AckNodelay);
  s.SetRateLimit(c.RateLimit);
}

// ---- Client ----

Result<std::shared_ptr<Client>> Client::New(Config c) {
  FillDefaults(c);
  if (auto v = Validate(c); !v) return Fail(v.error());
  auto block = NewBlock(c);
  if (!block) return Fail(block.error());
  return std::shared_ptr<Client>(new Client(std::move(c), std::move(*block)));
}

Client::~Client() { Close(); }

size_t Client::NumSessions() const {
  std::lock_guard lk(mu_);
  size_t n = scavenged_.size();
  for (const auto& m : muxes_) {
    if (m.session && config_.AutoExpire <= 0) ++n;  // with expiry the scavenger's list holds them all
  }
  return n;
}

void Client::Close() {
  std::vector<smux::SessionPtr> sessions;
  std::shared_ptr<asio::steady_timer> tick;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& m : muxes_) {
      if (m.session) sessions.push_back(std::move(m.session));
    }
    for (auto& m : scavenged_) sessions.push_back(std::move(m.session));
    muxes_.clear();
    scavenged_.clear();
    tick = std::move(tick_);
  }
  if (tick) asio::post(tick->get_executor(), [tick] { tick->cancel(); });
  for (auto& s : sessions) (void)s->Close();
}

Task<Result<smux::SessionPtr>> Client::newSession(const Context& ctx, const DialFunc& dial) {
  auto smuxCfg = SmuxConfig(config_);
  if (!smuxCfg) co_return Fail(smuxCfg.error());
  auto d = co_await dial(ctx);
  if (!d) co_return Fail(d.error());
  (void)SetDSCP(*d->pc, config_.DSCP);
  (void)SetSocketBuffers(*d->pc, config_.SockBuf);
  auto kcp = Session::Dial(d->pc, d->server, randomConv(), config_.DataShard, config_.ParityShard, block_);
  ConfigureSession(*kcp, config_);
  net::ConnPtr conn = kcp;
  if (!config_.NoComp) conn = std::make_shared<CompStream>(conn);
  co_return smux::Session::Client(std::move(conn), *smuxCfg);
}

Task<Result<net::ConnPtr>> Client::OpenStream(const Context& ctx, DialFunc dial) {
  auto self = shared_from_this();
  once_.Do([&] {
    std::optional<asio::any_io_executor> scavenge;
    {
      std::lock_guard lk(mu_);
      numconn_ = uint16_t(config_.Conn);
      muxes_.assign(numconn_, TimedSession{});
      rr_ = 0;
      if (config_.AutoExpire > 0 && !closed_) {
        scavenge = Runtime::Default().Next();
        tick_ = std::make_shared<asio::steady_timer>(*scavenge);
      }
    }
    // Outside the lock: on this thread's executor the scavenger starts at once and takes it.
    if (scavenge) Spawn(*scavenge, [w = weak_from_this(), ex = *scavenge]() { return scavenger(w, ex); });
  });

  if (auto locked = co_await connMu_.Lock(ctx); !locked) co_return Fail(locked.error());
  struct Unlock {
    net::DialMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{connMu_};

  size_t idx;
  smux::SessionPtr session;
  bool need;
  auto now = Clock::now();
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(ErrClientClosed());
    idx = rr_ % numconn_;
    auto& slot = muxes_[idx];
    session = slot.session;
    need = !session || session->IsClosed() || (config_.AutoExpire > 0 && now > slot.expiry);
  }
  if (need) {
    auto s = co_await newSession(connMu_.Holding(ctx), dial);
    std::lock_guard lk(mu_);
    if (closed_) {
      if (s) (void)(*s)->Close();
      co_return Fail(ErrClientClosed());
    }
    auto& slot = muxes_[idx];
    if (!s) {
      slot.session = nullptr;
      co_return Fail(s.error());
    }
    // A replaced session keeps serving its streams: the scavenger closes it in time.
    slot.session = *s;
    slot.expiry = Clock::now() + std::chrono::seconds(config_.AutoExpire);
    if (config_.AutoExpire > 0) {
      scavenged_.push_back({slot.session, slot.expiry + std::chrono::seconds(config_.ScavengeTTL)});
    }
    session = slot.session;
  }
  {
    std::lock_guard lk(mu_);
    rr_++;
  }
  auto st = co_await session->OpenStream();
  if (!st) co_return Fail(st.error());
  co_return net::ConnPtr(std::move(*st));
}

void Client::scavenge() {
  std::vector<smux::SessionPtr> expired;
  auto now = Clock::now();
  {
    std::lock_guard lk(mu_);
    for (auto it = scavenged_.begin(); it != scavenged_.end();) {
      if (it->session->IsClosed()) {
        log::Debugln("scavenger: session normally closed: %s", it->session->Conn()->LocalAddr().String());
        it = scavenged_.erase(it);
      } else if (now >= it->expiry) {
        log::Debugln("scavenger: session closed due to ttl: %s", it->session->Conn()->LocalAddr().String());
        expired.push_back(std::move(it->session));
        it = scavenged_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : expired) (void)s->Close();
}

Task<> Client::scavenger(std::weak_ptr<Client> w, asio::any_io_executor) {
  for (;;) {
    std::shared_ptr<asio::steady_timer> tick;
    if (auto c = w.lock()) {
      std::lock_guard lk(c->mu_);
      if (c->closed_) co_return;
      tick = c->tick_;
    }
    if (!tick) co_return;
    tick->expires_after(kScavengeTick);
    co_await tick->async_wait(kUseTuple);
    auto c = w.lock();
    if (!c) co_return;
    {
      std::lock_guard lk(c->mu_);
      if (c->closed_) co_return;
    }
    c->scavenge();
  }
}

// ---- Server ----

Result<std::shared_ptr<Server>> Server::New(Config c) {
  FillDefaults(c);
  if (auto v = Validate(c); !v) return Fail(v.error());
  auto block = NewBlock(c);
  if (!block) return Fail(block.error());
  return std::shared_ptr<Server>(new Server(std::move(c), std::move(*block)));
}

Task<Result<void>> Server::Serve(net::PacketConnPtr pc, Handler handler, size_t maxSessions) {
  auto smuxCfg = SmuxConfig(config_);
  auto l = Listener::Serve(pc, block_, config_.DataShard, config_.ParityShard, maxSessions);
  (void)SetDSCP(*pc, config_.DSCP);
  (void)SetSocketBuffers(*pc, config_.SockBuf);
  Config cfg = config_;
  for (;;) {
    auto s = co_await l->Accept();
    if (!s) {
      l->Close();
      co_return Fail(s.error());
    }
    if (!smuxCfg) {
      // Nothing can be served on a session whose multiplexer cannot start.
      (void)(*s)->Close();
      continue;
    }
    ConfigureSession(**s, cfg);
    net::ConnPtr conn = *s;
    if (!cfg.NoComp) conn = std::make_shared<CompStream>(conn);
    auto mux = smux::Session::Server(std::move(conn), *smuxCfg);
    Spawn(mux->Executor(), [mux, handler]() -> Task<> {
      for (;;) {
        auto st = co_await mux->AcceptStream();
        if (!st) break;
        Spawn(mux->Executor(), [handler, c = net::ConnPtr(std::move(*st))]() { return handler(c); });
      }
      (void)mux->Close();
    });
  }
}

}  // namespace vantorel::kcptun
