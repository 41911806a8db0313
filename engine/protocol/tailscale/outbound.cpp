#include "protocol/tailscale/outbound.h"

#include <chrono>

#include "common/log/log.h"
#include "common/net/dial_mutex.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "component/ca/config.h"
#include "component/resolver/resolver.h"
#include "constant/path.h"
#include "dns/resolver.h"
#include "dns/system_clients.h"
#include "dnsmsg/msg.h"

namespace vantorel::outbound {

namespace {

using namespace std::chrono_literals;

// The match is case-sensitive and needs text after the prefix: "auto:any" asks for an automatic
// exit node with "any", while "auto:" and "Auto:any" are taken as the name of a peer.
constexpr std::string_view kAutoPrefix = "auto:";

std::string ipsText(const std::vector<IPAddr>& ips) {
  std::string s = "[";
  for (size_t i = 0; i < ips.size(); i++) {
    if (i) s += ' ';
    s += ips[i].String();
  }
  return s + "]";
}

std::string errText(const std::optional<Error>& e) { return e ? e->Message() : "<nil>"; }

}  // namespace

// The tailnet's resolver as a DNS client. It holds the outbound weakly: the outbound's resolver
// holds this client, and the registry may outlive the outbound.
class tailscaleDNSTransport final : public dns::dnsClient {
 public:
  tailscaleDNSTransport(std::weak_ptr<Tailscale> t, std::string name) : t_(std::move(t)), name_(std::move(name)) {}
  std::string Address() const override { return "tailscale://" + name_; }
  void ResetConnection() override {}
  Task<Result<dns::Msg>> ExchangeContext(const Context& ctx, const dns::Msg& m) override {
    // The strong reference stays in the coroutine frame, so the outbound outlives the exchange
    // even if its last other owner lets go meanwhile.
    auto t = t_.lock();
    if (!t) co_return Fail(Error::New("tailscale outbound closed"));
    auto op = t->exchange(ctx, m);
    co_return co_await std::move(op);
  }

 private:
  std::weak_ptr<Tailscale> t_;
  std::string name_;
};

ts::MaskedPrefs buildTailscaleMaskedPrefs(const TailscaleOption& option) {
  ts::MaskedPrefs p;
  if (option.AcceptRoutes) p.RouteAll = *option.AcceptRoutes;
  if (option.ExitNode.starts_with(kAutoPrefix) && option.ExitNode.size() > kAutoPrefix.size()) {
    p.AutoExitNode = option.ExitNode.substr(kAutoPrefix.size());
  }
  // With a peer as exit node, LAN access is held back here and sent by applyExitNodePrefs in the
  // same edit as the exit node. With no exit node, or an "auto:" one, it goes out at start.
  if (option.ExitNodeAllowLANAccess && !tailscaleExitNodeNeedsStatus(option)) {
    p.ExitNodeAllowLANAccess = *option.ExitNodeAllowLANAccess;
  }
  return p;
}

bool tailscaleExitNodeNeedsStatus(const TailscaleOption& option) {
  if (option.ExitNode.empty()) return false;
  return !(option.ExitNode.starts_with(kAutoPrefix) && option.ExitNode.size() > kAutoPrefix.size());
}

Tailscale::Tailscale(BaseOption base) : Base(std::move(base)), startMu_(std::make_shared<net::DialMutex>()) {}

Tailscale::~Tailscale() { (void)Close(); }

constant::ProxyInfo Tailscale::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<std::shared_ptr<Tailscale>> NewTailscaleWithNode(const TailscaleOption& option, const ts::NodeFactory& factory) {
  TailscaleOption opt = option;
  auto prefs = buildTailscaleMaskedPrefs(opt);

  auto& paths = constant::Path();
  std::string dir = opt.StateDir.empty() ? "tailscale" : opt.StateDir;
  dir = paths.Resolve(dir);
  if (!paths.IsSafePath(dir)) return Fail(paths.ErrNotSafePath(dir));
  opt.StateDir = dir;

  std::string addr = opt.ControlURL.empty() ? "tailscale" : opt.ControlURL;
  BaseOption b = NewBaseOption(opt, opt.Name, addr, constant::AdapterType::Tailscale, opt.UDP);
  b.TFO = false;  // not applied to the node's traffic
  b.MPTCP = false;
  // Has to be owned by a shared_ptr: the DNS client takes a weak reference to it, and the dial
  // methods call shared_from_this.
  auto t = std::make_shared<Tailscale>(std::move(b));
  t->SetDialer(opt.NewDialer(t->DialOptions()));
  std::tie(t->ctx_, t->cancel_) = WithCancel(Context::Background());
  std::tie(t->backendInitCh_, t->backendInitClose_) = WithCancel(Context::Background());
  t->prefs_ = prefs;

  const std::string name = opt.Name;
  ts::NodeSettings s;
  s.Dir = opt.StateDir;
  s.Hostname = opt.Hostname;
  s.AuthKey = opt.AuthKey;
  s.ControlURL = opt.ControlURL;
  s.Ephemeral = opt.Ephemeral;
  s.UserLogf = [name](const std::string& m) { log::Infoln("[Tailscale](%s) %s", name, m); };
  s.Logf = [name](const std::string& m) { log::Debugln("[Tailscale](%s) %s", name, m); };
  auto d = t->GetDialer();
  s.SystemDialer = [name, d](const Context& ctx, std::string network,
                             std::string address) -> Task<Result<net::ConnPtr>> {
    log::Debugln("[Tailscale](%s) SystemDialer: start dial %s %s", name, network, address);
    auto op = d->DialContext(ctx, network, address);
    auto r = co_await std::move(op);
    log::Debugln("[Tailscale](%s) SystemDialer: finish dial %s %s, err: %s", name, network, address,
                 errText(r ? std::nullopt : std::optional<Error>(r.error())));
    co_return r;
  };
  s.SystemPacketListener = [name, d](const Context& ctx, std::string network,
                                     std::string address) -> Task<Result<net::PacketConnPtr>> {
    log::Debugln("[Tailscale](%s) SystemPacketListener: start listen %s %s", name, network, address);
    auto op = d->ListenPacket(ctx, network, address, AddrPort{});
    auto r = co_await std::move(op);
    log::Debugln("[Tailscale](%s) SystemPacketListener: finish listen %s %s, err: %s", name, network, address,
                 errText(r ? std::nullopt : std::optional<Error>(r.error())));
    co_return r;
  };
  s.ExtraRootCAs = ca::GetCertPool();
  // Host names the node itself needs go to the resolver for proxy server hosts, not to
  // dnsResolver_, whose queries depend on a started node.
  s.LookupHook = [name](const Context& ctx, std::string host) -> Task<Result<std::vector<IPAddr>>> {
    log::Debugln("[Tailscale](%s) LookupHook: start lookup %s", name, host);
    auto op = resolver::LookupIPWithResolver(ctx, host, resolver::ProxyServerHostResolver());
    auto r = co_await std::move(op);
    std::vector<IPAddr> ips;
    if (r) ips.assign(r->begin(), r->end());
    log::Debugln("[Tailscale](%s) LookupHook: finish lookup %s, ips: %s, err: %s", name, host, ipsText(ips),
                 errText(r ? std::nullopt : std::optional<Error>(r.error())));
    if (!r) co_return Fail(r.error());
    co_return ips;
  };
  auto node = factory(std::move(s));
  if (!node) return Fail(node.error());
  t->server_ = std::move(*node);

  t->transport_ = std::make_shared<tailscaleDNSTransport>(t, name);
  t->dnsResolver_ = dns::newResolverWithMain({t->transport_});
  t->unregisterDNSResolver_ = dns::RegisterTailscaleDnsClient(name, t->transport_);
  t->option_ = std::move(opt);
  return t;
}

Result<std::shared_ptr<Tailscale>> NewTailscale(const TailscaleOption& option) {
  return NewTailscaleWithNode(option, &ts::NewNode);
}

// Keeps the first result and ignores later ones: once the watcher has reported success, a watch
// that ends with an error, for example at Close, changes nothing for the callers.
void Tailscale::setBackendInitialized(std::optional<Error> err) {
  CancelFunc close;
  {
    std::lock_guard lk(mu_);
    if (backendInitDone_) return;
    backendInitDone_ = true;
    backendInitErr_ = std::move(err);
    close = backendInitClose_;
  }
  // Called after mu_ is released, so callbacks fired by the signal do not run under the lock. The
  // error is stored first, so a woken waiter finds it.
  close();
}

// Folds three events into waitCtx: the caller's context ending, the outbound closing and the
// backend's signal. The wait does not tell which one came, so the checks after it decide: a closed
// outbound first, then the caller's context, then the stored backend result.
Task<Result<void>> Tailscale::waitBackendInitialized(const Context& ctx) {
  auto [waitCtx, stop] = WithCancel(ctx);
  auto a = ctx_.OnCancel([stop = stop](const Error&) { stop(); });
  auto b = backendInitCh_.OnCancel([stop = stop](const Error&) { stop(); });
  auto w = waitCtx.Wait();
  co_await std::move(w);
  stop();
  if (auto e = ctx_.Err()) co_return Fail(*e);
  if (auto e = ctx.Err()) co_return Fail(*e);
  std::lock_guard lk(mu_);
  if (backendInitErr_) co_return Fail(*backendInitErr_);
  co_return Result<void>{};
}

// Runs at most once, from ensureStarted with startMu_ held. A failure here also goes to
// setBackendInitialized, since no watcher is spawned then to end the wait.
Task<Result<void>> Tailscale::start() {
  auto s = server_->Start();
  auto r = co_await std::move(s);
  if (!r) {
    setBackendInitialized(r.error());
    co_return Fail(r.error());
  }
  {
    std::lock_guard lk(mu_);
    serverStarted_ = true;
  }
  auto [pctx, pcancel] = WithTimeout(ctx_, 30s);
  auto ap = applyPrefs(pctx);
  auto p = co_await std::move(ap);
  pcancel();
  if (!p) {
    setBackendInitialized(p.error());
    co_return Fail(p.error());
  }
  auto self = std::static_pointer_cast<Tailscale>(shared_from_this());
  auto ex = co_await asio::this_coro::executor;
  auto watch = [self]() -> Task<void> {
    auto op = self->watchBackendState();
    co_await std::move(op);
  };
  Spawn(ex, std::move(watch));
  co_return Result<void>{};
}

Task<Result<void>> Tailscale::ensureStarted(const Context& ctx) {
  auto mu = startMu_;
  // The node starts under its own context, not the dial's: a dial that waits here for it gives
  // up when its own context ends.
  if (auto locked = co_await mu->Lock(ctx); !locked) co_return Fail(locked.error());
  {
    struct Unlock {
      std::shared_ptr<net::DialMutex> m;
      ~Unlock() { m->Unlock(); }
    } unlock{mu};
    bool run = false;
    {
      std::lock_guard lk(mu_);
      if (!startDone_) {
        startDone_ = true;
        run = true;
      }
    }
    if (run) {
      auto st = start();
      auto r = co_await std::move(st);
      std::lock_guard lk(mu_);
      if (!r) startErr_ = r.error();
    }
    std::lock_guard lk(mu_);
    if (startErr_) co_return Fail(*startErr_);
  }
  auto w = waitBackendInitialized(ctx);
  co_return co_await std::move(w);
}

Task<Result<void>> Tailscale::applyPrefs(const Context& ctx) {
  if (prefs_.Empty()) co_return Result<void>{};
  auto lc = server_->Client();
  if (!lc) co_return Fail(lc.error());
  auto op = (*lc)->EditPrefs(ctx, prefs_);
  co_return co_await std::move(op);
}

// Turns the configured peer into an edit: SetExitNode looks it up in the current status and fills
// p, which EditPrefs then sends together with LAN access. A failed lookup returns before any edit.
Task<Result<void>> Tailscale::applyExitNodePrefs(const Context& parent) {
  auto [ctx, cancel] = WithTimeout(parent, 30s);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } guard{cancel};
  auto lc = server_->Client();
  if (!lc) co_return Fail(lc.error());
  auto so = (*lc)->GetStatus(ctx);
  auto st = co_await std::move(so);
  if (!st) co_return Fail(st.error());
  ts::MaskedPrefs p;
  if (option_.ExitNodeAllowLANAccess) p.ExitNodeAllowLANAccess = *option_.ExitNodeAllowLANAccess;
  if (auto r = (*lc)->SetExitNode(p, option_.ExitNode, *st); !r) co_return Fail(r.error());
  auto op = (*lc)->EditPrefs(ctx, p);
  co_return co_await std::move(op);
}

Task<void> Tailscale::watchBackendState() {
  auto lc = server_->Client();
  if (!lc) {
    setBackendInitialized(lc.error());
    co_return;
  }
  auto wo = (*lc)->WatchIPNBus(ctx_, true);
  auto w = co_await std::move(wo);
  if (!w) {
    setBackendInitialized(w.error());
    co_return;
  }
  struct CloseWatch {
    ts::BusWatcher* w;
    ~CloseWatch() { w->Close(); }
  } closeWatch{w->get()};
  const bool needsStatus = tailscaleExitNodeNeedsStatus(option_);
  bool initialized = false;
  for (;;) {
    auto no = (*w)->Next(ctx_);
    auto n = co_await std::move(no);
    if (!n) {
      setBackendInitialized(n.error());
      co_return;
    }
    if (!n->State) continue;
    // For NoState then Running, the first matches neither check and the second passes both in one
    // turn. NeedsLogin ends the callers' wait, but the loop goes on if a peer must still be set.
    if (!initialized && *n->State != ts::BackendState::NoState) {
      initialized = true;
      setBackendInitialized(std::nullopt);
      if (!needsStatus) co_return;
    }
    // Tried once: the watcher returns whether or not the edit worked, and a failure is logged
    // without reaching the callers.
    if (initialized && *n->State == ts::BackendState::Running) {
      auto ap = applyExitNodePrefs(ctx_);
      auto r = co_await std::move(ap);
      if (!r) log::Warnln("[Tailscale](%s) set exit node failed: %s", name_, r.error());
      co_return;
    }
  }
}

// The dialer resolves the target with dnsResolver_ and hands addresses to the lambda below, which
// connects in the node's stack. Resolving a name comes back through exchange and so through
// ensureStarted, which by then finds the start done.
Task<Result<constant::ConnPtr>> Tailscale::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  auto self = std::static_pointer_cast<Tailscale>(shared_from_this());
  auto es = ensureStarted(ctx);
  if (auto r = co_await std::move(es); !r) co_return Fail(r.error());
  auto so = server_->Stack(ctx);
  auto stack = co_await std::move(so);
  if (!stack) co_return Fail(stack.error());
  auto [ip4, ip6] = server_->TailscaleIPs();
  auto opts = DialOptions();
  opts.push_back(dialer::WithResolver(dnsResolver_));
  auto st = *stack;
  opts.push_back(dialer::WithNetDialer(std::make_shared<dialer::NetDialerFunc>(
      [st, ip4 = ip4, ip6 = ip6](const Context& c, std::string network,
                                 std::string address) -> Task<Result<net::ConnPtr>> {
        auto ap = AddrPort::Parse(address);
        if (!ap) co_return Fail(Errorf("ParseAddrPort(\"%s\"): invalid address", address));
        (void)network;
        AddrPort dst{ap->addr.Unmap(), ap->port};
        AddrPort local{dst.addr.Is6() ? ip6 : ip4, 0};
        auto op = st->DialTCP(c, local, dst);
        co_return co_await std::move(op);
      })));
  auto d = dialer::NewDialer(std::move(opts));
  auto target = metadata.RemoteAddress();
  auto op = d.DialContext(ctx, "tcp", target);
  auto c = co_await std::move(op);
  if (!c) co_return Fail(c.error());
  if (!*c) co_return Fail(Error::New("conn is nil"));
  co_return NewConn(std::move(*c), *self);
}

Task<Result<constant::PacketConnPtr>> Tailscale::ListenPacketContext(const Context& ctx,
                                                                     const constant::Metadata& metadata) {
  auto self = std::static_pointer_cast<Tailscale>(shared_from_this());
  auto es = ensureStarted(ctx);
  if (auto r = co_await std::move(es); !r) co_return Fail(r.error());
  constant::Metadata m = metadata;
  auto rs = ResolveUDP(ctx, m);
  if (auto r = co_await std::move(rs); !r) co_return Fail(r.error());
  auto [ip4, ip6] = server_->TailscaleIPs();
  std::string local = m.DstIP.Unmap().Is6() ? "[" + ip6.String() + "]:0" : ip4.String() + ":0";
  auto op = server_->ListenPacket(ctx, "udp", local);
  auto pc = co_await std::move(op);
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail(Error::New("packetConn is nil"));
  co_return NewPacketConn(std::move(*pc), self);
}

// The host wins over an address already in the metadata: DstIP is replaced by the tailnet's
// answer. Without a host, DstIP is left as it is.
Task<Result<void>> Tailscale::ResolveUDP(const Context& ctx, constant::Metadata& metadata) {
  if (!metadata.Host.empty()) {
    auto op = ResolveIPWithPrefer(ctx, metadata.Host, prefer_, dnsResolver_);
    auto ip = co_await std::move(op);
    if (!ip) co_return Fail(Errorf("can't resolve ip: %w", ip.error()));
    metadata.DstIP = ip->Unmap();
  }
  co_return Result<void>{};
}

Task<Result<dns::Msg>> Tailscale::exchange(const Context& ctx, const dns::Msg& m) {
  if (m.Questions.empty()) co_return Fail(Error::New("should have one question at least"));
  auto es = ensureStarted(ctx);
  if (auto r = co_await std::move(es); !r) co_return Fail(r.error());
  const auto& q = m.Questions.front();
  std::string type = dns::TypeName(q.Qtype);
  if (type.starts_with("TYPE")) co_return Fail(Errorf("unsupported query type: %d", static_cast<int>(q.Qtype)));
  auto lc = server_->Client();
  if (!lc) co_return Fail(lc.error());
  auto op = (*lc)->QueryDNS(ctx, std::string(m.NameOf(q)), type);
  auto bytes = co_await std::move(op);
  if (!bytes) co_return Fail(bytes.error());
  dns::Msg out;
  if (const char* err = out.Unpack(*bytes)) co_return Fail(Error::New(err));
  // The node's reply has an id of its own, so the caller's is put back: a query with 0x1234
  // answered under 0x4242 is returned with 0x1234.
  out.Hdr.Id = m.Hdr.Id;
  co_return out;
}

// Cancelling ctx_ comes first: it wakes callers in waitBackendInitialized and ends the watcher.
// What has to be undone is then moved out under mu_ and run outside it, so a second call finds
// nothing left to do.
Result<void> Tailscale::Close() {
  if (cancel_) cancel_();
  std::function<void()> unreg;
  bool started = false;
  {
    std::lock_guard lk(mu_);
    unreg = std::exchange(unregisterDNSResolver_, nullptr);
    // Claims the start for good, so a later ensureStarted skips start and reports this error.
    // After a start that succeeded, later callers are refused through ctx_ instead.
    if (!startDone_) {
      startDone_ = true;
      startErr_ = Error::New("tailscale outbound closed");
    }
    started = std::exchange(serverStarted_, false);
  }
  if (unreg) unreg();
  if (started && server_) return server_->Close();
  return {};
}

}  // namespace vantorel::outbound
