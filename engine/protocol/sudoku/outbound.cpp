#include "protocol/sudoku/outbound.h"

#include "common/log/log.h"
#include "common/net/packet.h"
#include "protocol/sudoku/early.h"
#include "protocol/sudoku/handshake.h"
#include "protocol/sudoku/httpmask/mask.h"
#include "protocol/sudoku/uot.h"

namespace vantorel::outbound {

namespace {

// Decides the path in dialAndHandshake: true sends the dial through the HTTP tunnel, false dials
// the server directly and leaves the mask settings to the handshake.
bool tunnelMode(const sudoku::ProtocolConfig& c) {
  return !c.DisableHTTPMask && sudoku::HTTPTunnelModeEnabled(c.HTTPMaskMode);
}

}  // namespace

// The scope starts out cancellable, so that Close can end the sessions dialled under it.
Sudoku::Sudoku(BaseOption base, SudokuOption option, sudoku::ProtocolConfig conf)
    : Base(std::move(base)),
      option_(std::move(option)),
      baseConf_(std::move(conf)),
      tunnelScope_(WithCancel(Context::Background()).first) {}

constant::ProxyInfo Sudoku::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// The adapter stays usable afterwards: a later dial makes a new session or tunnel client and runs
// under the new scope.
Result<void> Sudoku::Close() {
  resetMux();
  resetTunnelClient();
  Context ended = Context::Background();
  {
    // The scope is swapped under the lock and cancelled outside it, so whatever the cancellation
    // wakes can take tunnelMu_. A dial that copied the old scope is cancelled, one that copies it
    // later is not.
    std::lock_guard lk(tunnelMu_);
    ended = tunnelScope_;
    tunnelScope_ = WithCancel(Context::Background()).first;
  }
  ended.Cancel(Errorf("sudoku proxy [%s] closed", Name()));
  return {};
}

Result<sudoku::httpmask::TunnelClientPtr> Sudoku::getOrCreateTunnelClient(const sudoku::ProtocolConfig& cfg) {
  std::string key =
      cfg.ServerAddress + "|" + (cfg.HTTPMaskTLSEnabled ? "true" : "false") + "|" + sudoku::TrimSpace(cfg.HTTPMaskHost);
  {
    std::lock_guard lk(tunnelMu_);
    if (tunnelClient_ && tunnelKey_ == key) return tunnelClient_;
  }
  auto made =
      sudoku::httpmask::TunnelClient::New(cfg.ServerAddress, cfg.HTTPMaskTLSEnabled, cfg.HTTPMaskHost, dialFunc(), 32);
  if (!made) return Fail(made.error());
  sudoku::httpmask::TunnelClientPtr old;
  {
    std::lock_guard lk(tunnelMu_);
    if (tunnelClient_ && tunnelKey_ == key) {
      old = *made;  // lost the race: the stored one wins
    } else {
      old = std::move(tunnelClient_);
      tunnelClient_ = *made;
      tunnelKey_ = key;
    }
  }
  if (old) old->CloseIdleConnections();
  std::lock_guard lk(tunnelMu_);
  return tunnelClient_;
}

// Forgets the pooled client and its key together, so the next "auto" dial builds a new one.
// Callers that already hold the client keep it alive through their own pointer.
void Sudoku::resetTunnelClient() {
  sudoku::httpmask::TunnelClientPtr c;
  {
    std::lock_guard lk(tunnelMu_);
    c = std::move(tunnelClient_);
    tunnelKey_.clear();
  }
  if (c) c->CloseIdleConnections();
}

http::DialFunc Sudoku::dialFunc() {
  // A weak pointer, as the tunnel client stored in this object holds the function: a strong one
  // would form a cycle and keep the adapter alive. shared_from_this also needs the adapter to be
  // owned by a shared_ptr already.
  std::weak_ptr<Sudoku> weak = std::static_pointer_cast<Sudoku>(shared_from_this());
  return [weak](const Context& ctx, std::string network, std::string address) -> Task<Result<net::ConnPtr>> {
    auto self = weak.lock();
    if (!self) co_return Fail(Error::New("nil adapter"));
    auto c = co_await self->dialer_->DialContext(ctx, network, address);
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(std::move(*c));
  };
}

// Dials through the HTTP mask, with the Sudoku handshake as the upgrade step. Multiplex "auto"
// goes through the pooled client unless the mode is "ws"; everything else, and "auto" when no
// client could be made, gets a tunnel of its own.
Task<Result<net::ConnPtr>> Sudoku::dialTunnel(const Context& ctx, const sudoku::ProtocolConfig& cfg) {
  // Inside a tunnel no legacy header is written: the handshake runs with the mask off.
  auto hcfg = cfg;
  hcfg.DisableHTTPMask = true;
  // Captures the config by value, since the upgrade may run after this frame's locals are no
  // longer the ones in use.
  sudoku::httpmask::UpgradeFunc upgrade = [hcfg](net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
    auto hs = co_await sudoku::ClientHandshake(c, hcfg);
    if (!hs) co_return Fail(hs.error());
    co_return net::ConnPtr(std::move(*hs));
  };
  sudoku::httpmask::TunnelDialOptions opts;
  opts.Mode = sudoku::ToLower(sudoku::TrimSpace(cfg.HTTPMaskMode));
  opts.TLSEnabled = cfg.HTTPMaskTLSEnabled;
  opts.HostOverride = cfg.HTTPMaskHost;
  opts.PathRoot = cfg.HTTPMaskPathRoot;
  opts.AuthKey = sudoku::ClientAEADSeed(cfg.Key);
  opts.Upgrade = upgrade;
  opts.Multiplex = cfg.HTTPMaskMultiplex;
  opts.DialContext = dialFunc();
  {
    // Copied under the lock because Close replaces the scope.
    std::lock_guard lk(tunnelMu_);
    opts.Scope = tunnelScope_;
  }
  if (sudoku::NormalizeHTTPMaskMultiplex(cfg.HTTPMaskMultiplex) == "auto" && opts.Mode != "ws") {
    if (auto client = getOrCreateTunnelClient(cfg)) {
      auto tc = *client;
      auto c = co_await tc->DialTunnel(ctx, std::move(opts));
      // A failed dial drops the pooled client, so the next one does not start from the same
      // connections. The error goes to the caller without a second try.
      if (!c) resetTunnelClient();
      co_return c;
    }
  }
  // A tunnel of its own carries the hellos in its first exchange; when the server answers
  // without them the upgrade step runs the full handshake.
  auto early = co_await sudoku::NewClientHTTPMaskEarlyHandshake(cfg);
  if (!early) co_return Fail(early.error());
  opts.EarlyHandshake = std::move(*early);
  auto c = co_await sudoku::httpmask::DialTunnel(ctx, cfg.ServerAddress, std::move(opts));
  co_return c;
}

// Works on a copy of baseConf_, so concurrent dials don't see each other's target. Validation runs
// on each dial, as the config is complete only once the target is filled in.
Result<sudoku::ProtocolConfig> Sudoku::buildConfig(const constant::Metadata& m) const {
  if (m.DstPort == 0 || !m.Valid()) return Fail(Error::New("invalid metadata for sudoku outbound"));
  auto c = baseConf_;
  c.TargetAddress = m.RemoteAddress();
  if (auto v = sudoku::ValidateClient(c); !v) return Fail(v.error());
  return c;
}

// Returns a connection whose handshake is done, ready for the first KIP message. Each failure
// after the connection exists closes it before returning.
Task<Result<net::ConnPtr>> Sudoku::dialAndHandshake(const Context& ctx, const sudoku::ProtocolConfig& cfg) {
  if (tunnelMode(cfg)) {
    // The tunnel client ran the handshake already (as its upgrade step).
    auto t = co_await dialTunnel(ctx, cfg);
    if (!t) co_return Fail(Errorf("%s connect error: %w", cfg.ServerAddress, t.error()));
    net::ConnPtr tc = std::move(*t);
    // The context may have ended while the tunnel was being set up; the finished connection is
    // then closed instead of handed to a caller that has given up.
    if (ctx.Err()) {
      (void)tc->Close();
      co_return Fail(*ctx.Err());
    }
    co_return tc;
  }
  std::string network = "tcp";
  auto c = co_await dialer_->DialContext(ctx, network, addr_);
  if (!c) co_return Fail(Errorf("%s connect error: %w", cfg.ServerAddress, c.error()));
  net::ConnPtr raw = std::move(*c);
  HandshakeGuard guard(ctx, raw);
  auto hs = co_await sudoku::ClientHandshake(raw, cfg);
  // Finish is asked before the handshake result is looked at: its error wins even over a handshake
  // that succeeded, and the raw connection is closed either way.
  if (auto cerr = guard.Finish()) {
    (void)raw->Close();
    co_return Fail(*cerr);
  }
  if (!hs) {
    (void)raw->Close();
    co_return Fail(hs.error());
  }
  co_return net::ConnPtr(std::move(*hs));
}

// The session is moved out under the lock and closed after it, so Close never runs with muxMu_
// held.
void Sudoku::resetMux() {
  std::shared_ptr<sudoku::mux::Session> s;
  {
    std::lock_guard lk(muxMu_);
    s = std::move(mux_);
  }
  if (s) s->Close();
}

Task<Result<std::shared_ptr<sudoku::mux::Session>>> Sudoku::getOrCreateMux(const Context& ctx) {
  {
    std::lock_guard lk(muxMu_);
    if (mux_ && !mux_->IsClosed()) co_return mux_;
  }
  if (auto locked = co_await muxDial_.Lock(ctx); !locked) co_return Fail(locked.error());
  struct Unlock {
    net::DialMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{muxDial_};
  {
    std::lock_guard lk(muxMu_);
    if (mux_ && !mux_->IsClosed()) co_return mux_;
  }
  // A dial that leads back here (through a group that holds this proxy) fails at the lock.
  auto c = co_await dialAndHandshake(muxDial_.Holding(ctx), baseConf_);
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = *c;
  if (auto w = co_await sudoku::WriteKIPMessage(*conn, sudoku::KIPTypeStartMux, {}); !w) {
    (void)conn->Close();
    co_return Fail(Errorf("write mux start failed: %w", w.error()));
  }
  auto s = sudoku::mux::Session::NewClient(conn);
  if (!s) {
    (void)conn->Close();
    co_return Fail(Errorf("start multiplex session failed: %w", s.error()));
  }
  std::lock_guard lk(muxMu_);
  mux_ = *s;
  co_return *s;
}

// Opens a stream to the target on the shared session, with one retry. If the stored session turns
// out to be dead, the first open fails, resetMux drops it and the second pass dials another; a
// failure to get a session at all is returned at once.
Task<Result<net::ConnPtr>> Sudoku::dialMultiplex(const Context& ctx, const std::string& target) {
  // A target that cannot be encoded fails this dial alone, not the shared session.
  if (sudoku::TrimSpace(target).empty()) co_return Fail(Error::New("target address cannot be empty"));
  auto addr = sudoku::EncodeAddress(target);
  if (!addr) co_return Fail(Errorf("encode target address failed: %w", addr.error()));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto s = co_await getOrCreateMux(ctx);
    if (!s) co_return Fail(s.error());
    if (ctx.Err()) co_return Fail(*ctx.Err());
    auto session = *s;
    // The session lives on its connection's executor: the open runs there.
    auto ex = session->Executor();
    // Keeps the session alive while the open runs on its executor, even if resetMux drops the
    // stored pointer meanwhile.
    std::shared_ptr<void> keep = session;
    auto open = session->OpenStream(*addr);
    auto st = co_await net::RunOn(ex, keep, std::move(open));
    if (st) co_return net::ConnPtr(std::move(*st));
    resetMux();
  }
  co_return Fail(Error::New("multiplex open stream failed"));
}

Task<Result<constant::ConnPtr>> Sudoku::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  auto cfg = buildConfig(metadata);
  if (!cfg) co_return Fail(cfg.error());
  // Only "on" together with a tunnel mode uses the shared session; "auto" continues below and is
  // handled in dialTunnel.
  if (sudoku::NormalizeHTTPMaskMultiplex(cfg->HTTPMaskMultiplex) == "on" && tunnelMode(*cfg)) {
    auto s = co_await dialMultiplex(ctx, cfg->TargetAddress);
    if (!s) co_return Fail(s.error());
    co_return NewConn(std::move(*s), *this);
  }
  // Encoded before dialling, so that a bad target costs no connection.
  auto target = sudoku::EncodeAddress(cfg->TargetAddress);
  if (!target) co_return Fail(Errorf("encode target address failed: %w", target.error()));
  auto c = co_await dialAndHandshake(ctx, *cfg);
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = std::move(*c);
  if (auto w = co_await sudoku::WriteKIPMessage(*conn, sudoku::KIPTypeOpenTCP, *target); !w) {
    (void)conn->Close();
    co_return Fail(Errorf("send target address failed: %w", w.error()));
  }
  co_return NewConn(std::move(conn), *this);
}

Task<Result<constant::PacketConnPtr>> Sudoku::ListenPacketContext(const Context& ctx,
                                                                  const constant::Metadata& metadata) {
  // Works on a copy because the caller's metadata is const, while the network is set here and
  // ResolveUDP takes the copy to resolve. The config is built only after that.
  constant::Metadata m = metadata;
  m.NetWork = constant::NetWork::UDP;
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Fail(r.error());
  auto cfg = buildConfig(m);
  if (!cfg) co_return Fail(cfg.error());
  auto c = co_await dialAndHandshake(ctx, *cfg);
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = std::move(*c);
  // The payload is empty: the start message names no target.
  if (auto w = co_await sudoku::WriteKIPMessage(*conn, sudoku::KIPTypeStartUoT, {}); !w) {
    (void)conn->Close();
    co_return Fail(Errorf("start uot failed: %w", w.error()));
  }
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  net::PacketConnPtr pc = std::make_shared<sudoku::UoTPacketConn>(std::move(conn));
  co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(pc)), self);
}

Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option) {
  const auto& o = option;
  if (o.Server.empty()) return Fail(Error::New("server is required"));
  if (o.Port <= 0 || o.Port > 65535) return Fail(Errorf("invalid port: %d", o.Port));
  if (o.Key.empty()) return Fail(Error::New("key is required"));
  auto tableType = sudoku::NormalizeTableType(o.TableType);
  if (!tableType) return Fail(tableType.error());

  int pmin = o.PaddingMin.value_or(10), pmax = o.PaddingMax.value_or(30);
  if (!o.PaddingMin && o.PaddingMax && *o.PaddingMax < 10) pmin = *o.PaddingMax;
  if (o.PaddingMin && !o.PaddingMax && *o.PaddingMin > 30) pmax = *o.PaddingMin;

  bool disable = o.HTTPMask.has_value() && !*o.HTTPMask;
  std::string mode = o.HTTPMaskMode.empty() ? "legacy" : o.HTTPMaskMode;
  bool tls = o.HTTPMaskTLS;
  std::string host = o.HTTPMaskHost;
  std::string root = sudoku::TrimSpace(o.PathRoot);
  std::string mux = o.HTTPMaskMultiplex.empty() ? "off" : o.HTTPMaskMultiplex;
  if (o.HTTPMaskBlock) {
    const auto& b = *o.HTTPMaskBlock;
    disable = b.Disable;
    tls = b.TLS;
    host = b.Host;
    if (!b.Mode.empty()) mode = b.Mode;
    if (auto r = sudoku::TrimSpace(b.PathRoot); !r.empty()) root = r;
    auto m = sudoku::TrimSpace(b.Multiplex);
    mux = m.empty() ? "off" : m;
  }

  std::string addr = JoinHostPort(o.Server, std::to_string(o.Port));
  sudoku::ProtocolConfig c;
  c.ServerAddress = addr;
  c.Key = o.Key;
  c.PaddingMin = pmin;
  c.PaddingMax = pmax;
  c.EnablePureDownlink = o.EnablePureDownlink.value_or(true);
  c.HandshakeTimeoutSeconds = 5;
  c.DisableHTTPMask = disable;
  c.HTTPMaskMode = mode;
  c.HTTPMaskTLSEnabled = tls;
  c.HTTPMaskHost = host;
  c.HTTPMaskPathRoot = root;
  c.HTTPMaskMultiplex = mux;

  bool ambiguous = false;
  auto seed = sudoku::ClientAEADSeed(o.Key, &ambiguous);
  if (ambiguous) {
    log::Warnln(
        "[Sudoku] %s: the key decodes both as a public point and as a private scalar; it is used as the "
        "server's public key",
        o.Name);
  }
  auto tables = sudoku::NewTablesWithCustomPatterns(seed, *tableType, o.CustomTable, o.CustomTables);
  if (!tables) return Fail(Errorf("build table(s) failed: %w", tables.error()));
  if (tables->size() == 1) {
    c.Table = tables->front();
  } else {
    c.Tables = std::move(*tables);
  }
  c.AEADMethod = o.AEADMethod.empty() ? "chacha20-poly1305" : o.AEADMethod;
  if (c.AEADMethod == "none") log::Warnln("[Sudoku] %s: aead-method none leaves the stream unprotected", o.Name);

  BaseOption b = NewBaseOption(o, o.Name, addr, constant::AdapterType::Sudoku, true);
  auto s = std::make_shared<Sudoku>(std::move(b), o, std::move(c));
  s->SetDialer(o.NewDialer(s->DialOptions()));
  return s;
}

}  // namespace vantorel::outbound
