/*
 * Carries proxied connections over one OpenVPN session that is opened on first use and shared by
 * later dials. Dials and UDP listens go through run, which performs the handshake, builds a
 * network stack device with the pushed prefixes and starts two loops that move IP packets between
 * that device and the client. A one-place slot admits one handshake at a time, while mu_ guards
 * the published client, device, resolver and running flag. When either loop ends, the session is
 * closed and cleared, so the next dial makes a new one; Close cancels runCtx_ for good, and run
 * then fails.
 */
#include "protocol/openvpn/outbound.h"

#include "protocol/stack_dial.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "common/log/log.h"
#include "common/runtime.h"
#include "dns/nameserver.h"

namespace vantorel::outbound {

namespace {

using namespace std::chrono_literals;

// An ended session can surface as a closed error, a bad descriptor or an end of file; the loops
// treat the three alike, so that an ordinary shutdown is not logged as a read failure.
bool closedErr(const Error& e) {
  static const std::error_code bad = std::make_error_code(std::errc::bad_file_descriptor);
  return e.Is(net::ErrClosed()) || e.Is(bad) || e.Is(net::ErrEOF());
}

// Joins the elements with single spaces inside brackets: two elements a and b give "[a b]", an
// empty list gives "[]".
std::string listText(const auto& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); i++) s += (i ? " " : "") + v[i].String();
  return s + "]";
}

}  // namespace

OpenVPN::OpenVPN(BaseOption base) : Base(std::move(base)), runCtx_(Context::Background()) {
  std::tie(runCtx_, runCancel_) = WithCancel(Context::Background());
  // A channel with room for one element serves as a lock that a coroutine can wait for without
  // blocking its thread: sending takes the slot, receiving frees it.
  runLock_ = std::make_unique<Slot>(Runtime::Default().Next(), 1);
}

OpenVPN::~OpenVPN() {
  runCancel_();
  std::shared_ptr<openvpn::Client> c;
  std::shared_ptr<netstack::Device> d;
  {
    // The members are moved out under mu_ but closed after it is released, so the lock is not held
    // through a shutdown.
    std::lock_guard lk(mu_);
    c = std::move(client_);
    d = std::move(tunDevice_);
  }
  if (c) c->Close();
  if (d) d->Close();
}

constant::ProxyInfo OpenVPN::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// A snapshot: null while no session is up, and the device returned may be closed by the session's
// end while the caller still holds it.
std::shared_ptr<netstack::Device> OpenVPN::StackDevice() const {
  std::lock_guard lk(mu_);
  return tunDevice_;
}

// Only validates and stores the settings; the server is first contacted by run.
Result<std::shared_ptr<OpenVPN>> NewOpenVPN(const OpenVPNOption& option) {
  openvpn::ClientConfig cfg;
  cfg.RemoteHost = option.Server;
  // An out-of-range port becomes 0 instead of being cut to 16 bits, where 65616 would silently
  // turn into 80.
  cfg.RemotePort = option.Port > 0 && option.Port <= 65535 ? static_cast<uint16_t>(option.Port) : 0;
  cfg.Proto = option.Proto;
  cfg.Dev = option.Dev;
  cfg.Cipher = option.Cipher;
  cfg.Auth = option.Auth;
  cfg.CA = option.CA;
  cfg.Cert = option.Cert;
  cfg.Key = option.Key;
  cfg.TLSCrypt = option.TLSCrypt;
  cfg.Username = option.Username;
  cfg.Password = option.Password;
  if (auto r = cfg.Prepare(); !r) return Fail(r.error());
  BaseOption b = NewBaseOption(option, option.Name, cfg.RemoteAddress(), constant::AdapterType::OpenVPN, true);
  auto o = std::make_shared<OpenVPN>(std::move(b));
  o->config_ = std::move(cfg);
  o->option_ = option;
  if (option.RemoteDnsResolve && !option.Dns.empty()) {
    // Bound to this outbound once its tunnel is up.
    auto servers = dns::ParseNameServer(option.Dns, false, false);
    if (!servers) return Fail(servers.error());
    o->dns_ = std::move(*servers);
  }
  o->SetDialer(option.NewDialer(o->DialOptions()));
  return o;
}

// Names the reason a step failed when the caller's context or the outbound's own has ended, the
// caller's being looked at first. The result wraps the cause, so Is still finds it, and keeps the
// fallback's text only. The 30-second limit in run belongs to neither context, so its expiry alone
// returns the fallback unchanged.
Error OpenVPN::contextErr(const Context& c, const Error& fallback) const {
  // The step that was under way stays in the text: "context deadline exceeded" alone does not
  // say what the dial waited for.
  const Context* done = c.Done() ? &c : runCtx_.Done() ? &runCtx_ : nullptr;
  if (!done) return fallback;
  const Error cause = *done->Err();
  // The cause is already in the chain; wrapping it again would only repeat its text.
  if (fallback.Is(cause)) return fallback;
  return Errorf("%s: %w", fallback.Message(), cause);
}

// Waits for the slot under a context that ends with either the caller's or the outbound's, so
// Close also releases the callers queued here. After success the holder must call unlockRun
// exactly once.
Task<Result<void>> OpenVPN::lockRun(const Context& c) {
  auto [lc, cancel] = WithCancel(c);
  auto reg = runCtx_.OnCancel([cancel](const Error&) { cancel(); });
  auto [ec] = co_await Await(lc, [&](auto tok) { return runLock_->async_send(error_code{}, 0, tok); });
  reg.Stop();
  cancel();
  if (ec) co_return Fail(contextErr(c, Error::New("waiting for the OpenVPN handshake another connection started")));
  co_return Result<void>{};
}

void OpenVPN::unlockRun() {
  runLock_->try_receive([](error_code, int) {});
}

Task<Result<openvpn::PacketIOPtr>> OpenVPN::openPacketIO(const Context& ctx) {
  bool tcp = config_.Proto == "tcp";
  if (!tcp && config_.Proto != "udp") co_return Fail(Errorf("unsupported openvpn proto %q", config_.Proto));
  auto d = GetDialer();
  auto op = d->DialContext(ctx, tcp ? "tcp" : "udp", addr_);
  auto c = co_await std::move(op);
  if (!c) co_return Fail(c.error());
  co_return tcp ? openvpn::NewStreamPacketIO(std::move(*c)) : openvpn::NewDatagramPacketIO(std::move(*c));
}

// Returns the running session or makes one. The handshake runs under the context of the caller
// that got the slot: if that caller gives up, the next one waiting takes the slot and starts its
// own attempt. The resolver returned is null unless remote resolution is on and servers are
// configured.
Task<Result<OpenVPN::Running>> OpenVPN::run(const Context& c) {
  auto self = std::static_pointer_cast<OpenVPN>(shared_from_this());
  {
    std::lock_guard lk(mu_);
    if (running_) co_return Running{tunDevice_, resolver_};
  }
  auto lk = lockRun(c);
  if (auto r = co_await std::move(lk); !r) co_return Fail(r.error());
  struct Unlock {
    OpenVPN* o;
    ~Unlock() { o->unlockRun(); }
  } unlock{this};
  {
    // Checked again because the previous holder of the slot may have brought the session up while
    // this caller waited; without it each waiter would repeat the handshake.
    std::lock_guard g(mu_);
    if (running_) co_return Running{tunDevice_, resolver_};
  }
  if (runCtx_.Done()) co_return Fail(*runCtx_.Err());

  // One limit covers both connecting the link and the handshake: if connecting takes 10 seconds,
  // 20 remain.
  auto [hctx, hcancel] = WithTimeout(c, 30s);
  auto reg = runCtx_.OnCancel([hc = hcancel](const Error&) { hc(); });
  struct Release {
    CancelFunc f;
    CancelRegistration& r;
    ~Release() {
      r.Stop();
      f();
    }
  } release{hcancel, reg};

  auto op = openPacketIO(hctx);
  auto link = co_await std::move(op);
  if (!link) co_return Fail(contextErr(c, Errorf("connect OpenVPN server: %w", link.error())));
  auto client = openvpn::Client::New(config_, *link);
  // No client exists to close the link here, so it is closed directly; the later failures close
  // the client instead.
  if (!client) {
    (void)(*link)->Close();
    co_return Fail(client.error());
  }
  // Raised before the outcome is known, so failed handshakes count too.
  handshakes_++;
  auto hs = (*client)->Handshake(hctx);
  auto push = co_await std::move(hs);
  if (!push) {
    (*client)->Close();
    co_return Fail(contextErr(c, Errorf("OpenVPN handshake: %w", push.error())));
  }
  log::Debugln("[OpenVPN](%s) handshake complete: prefixes=%s peer-id=%d dns=%s redirect=%t block-ipv6=%t", name_,
               listText(push->Prefixes), push->PeerID, listText(push->DNS), push->Redirect, push->BlockIPv6);

  netstack::DeviceOptions dopt;
  // The stack takes one prefix of each family.
  bool have4 = false, have6 = false;
  for (auto& p : push->Prefixes) {
    bool v4 = p.Addr.Unmap().Is4();
    if (v4 ? have4 : have6) continue;
    (v4 ? have4 : have6) = true;
    dopt.Local.push_back(netstack::Prefix{v4 ? p.Addr.Unmap() : p.Addr, p.Bits});
  }
  dopt.MTU = static_cast<uint32_t>(option_.MTU == 0 ? 1500 : option_.MTU);
  auto dev = netstack::Device::New(std::move(dopt));
  if (!dev) {
    (*client)->Close();
    co_return Fail(Errorf("create OpenVPN stack device: %w", dev.error()));
  }
  if (auto st = (*dev)->Start(); !st) {
    (*client)->Close();
    (*dev)->Close();
    co_return Fail(Errorf("create OpenVPN stack device: %w", st.error()));
  }
  Running out{*dev, nullptr};
  {
    std::lock_guard g(mu_);
    // Close cancels runCtx_ before it takes mu_. So either the cancellation is seen here, or Close
    // gets the lock afterwards and finds the client and device published below; in neither order
    // does a session outlive it.
    if (runCtx_.Done()) {
      // Closed while the handshake ran.
      (*client)->Close();
      (*dev)->Close();
      co_return Fail(*runCtx_.Err());
    }
    client_ = *client;
    tunDevice_ = *dev;
    running_ = true;
    if (!resolver_ && option_.RemoteDnsResolve && !dns_.empty()) {
      // The copy is bound, not dns_, so the ownership cycle runs through resolver_ alone and
      // resetting that breaks it. The resolver is kept when a session ends, and later sessions
      // reuse it.
      auto servers = dns_;
      for (auto& s : servers) s.ProxyAdapter = self;
      dns::Config cfg;
      cfg.Main = std::move(servers);
      resolver_ = dns::NewResolver(cfg);
    }
    out.resolver = resolver_;
  }
  // A loop that ends at once cannot clear the session too early, since clearSession needs the slot
  // this call still holds.
  startPacketLoops(*client, *dev);
  co_return out;
}

void OpenVPN::startPacketLoops(std::shared_ptr<openvpn::Client> client, std::shared_ptr<netstack::Device> dev) {
  auto self = std::static_pointer_cast<OpenVPN>(shared_from_this());
  // A child of runCtx_: Close ends both loops through it, while a failing loop cancels just its
  // own session.
  auto [pctx, pcancel] = WithCancel(runCtx_);
  auto once = std::make_shared<std::once_flag>();
  // The loops hold the outbound weakly, so a running session does not keep it alive.
  std::weak_ptr<OpenVPN> weak = self;
  // Both loops call this when they end, and call_once lets the first one do the work. The clearing
  // is spawned because it has to wait for the slot, which a plain function cannot do.
  auto stop = std::make_shared<std::function<void()>>([weak, once, pcancel = pcancel, client, dev] {
    std::call_once(*once, [&] {
      pcancel();
      client->Close();
      // Every connection and flow over the session ends now, with the session's own error.
      auto why = client->Ended();
      dev->Close(why ? *why : net::ErrClosed());
      if (auto o = weak.lock()) Spawn(Runtime::Default().Next(), o->clearSession(o, client));
    });
  });
  // Stream links keep the base TrySendPacket, which returns false, so a direct path would gain
  // nothing over TCP.
  if (config_.Proto == "udp") {
    // A flow's datagram goes out from the thread that wrote it while the uplink pump idles (one
    // datagram, one send), rather than waking the pump's thread for it.
    std::weak_ptr<openvpn::Client> wc = client;
    dev->SetDirectOutput([wc](std::span<const uint8_t> packet) {
      auto c = wc.lock();
      return c && c->TrySendIPPacket(packet);
    });
  }
  auto ex = client->Executor();
  Spawn(ex, stackToServer(weak, pctx, client, dev, stop));
  Spawn(ex, serverToStack(weak, pctx, client, dev, stop));
}

Task<void> OpenVPN::clearSession(std::shared_ptr<OpenVPN> /*self*/, std::shared_ptr<openvpn::Client> client) {
  const auto bg = Context::Background();
  auto lk = lockRun(bg);
  // This fails once the outbound is closed, and Close has then emptied the fields itself.
  if (!co_await std::move(lk)) co_return;
  {
    std::lock_guard g(mu_);
    // A late stop of an old session leaves a newer one alone.
    if (client_ == client) {
      client_.reset();
      tunDevice_.reset();
      running_ = false;
    }
  }
  unlockRun();
}

Task<void> OpenVPN::stackToServer(std::weak_ptr<OpenVPN> self, Context ctx, std::shared_ptr<openvpn::Client> client,
                                  std::shared_ptr<netstack::Device> dev, std::shared_ptr<std::function<void()>> stop) {
  // Packets taken from the stack at once and sent together. The first buffer takes a packet of
  // any size, the others one of the device's MTU (the stack hands out no larger ones but for echo
  // replies, which then wait for the next first buffer).
  constexpr size_t kBatch = 64, kFirst = 65536;
  // With an MTU of 1500 the storage is 65536 + 63 * 1500 = 160036 bytes, and the second buffer
  // starts at offset 65536, the third at 67036. The clamp keeps the small buffers between 576 and
  // 65536 bytes.
  size_t mtu = std::clamp<size_t>(dev->MTU(), 576, kFirst);
  std::vector<uint8_t> storage(kFirst + (kBatch - 1) * mtu);
  std::array<std::span<uint8_t>, kBatch> bufs;
  bufs[0] = {storage.data(), kFirst};
  for (size_t i = 1; i < kBatch; ++i) bufs[i] = {storage.data() + kFirst + (i - 1) * mtu, mtu};
  std::array<size_t, kBatch> sizes{};
  std::array<std::span<const uint8_t>, kBatch> packets;
  openvpn::Client::SealBuffers sealed;
  while (!ctx.Done()) {
    auto rd = dev->ReadBatch(bufs, sizes);
    auto n = co_await std::move(rd);
    if (!n) {
      if (!ctx.Done() && !closedErr(n.error()))
        if (auto o = self.lock())
          log::Errorln("[OpenVPN](%s) error reading from stack device: %s", o->name_, n.error());
      break;
    }
    size_t count = std::min(*n, kBatch);
    // These spans point into the read buffers, so the write must finish before the next ReadBatch
    // overwrites them.
    for (size_t i = 0; i < count; ++i) packets[i] = {bufs[i].data(), sizes[i]};
    auto w = client->WriteIPPackets(ctx, std::span(packets.data(), count), sealed);
    auto r = co_await std::move(w);
    if (!r) {
      if (!r.error().Is(ErrCanceled()) && !r.error().Is(net::ErrClosed()))
        if (auto o = self.lock())
          log::Warnln("[OpenVPN](%s) error writing packet to OpenVPN link: %s", o->name_, r.error());
      break;
    }
    // The tasks of the same thread get their turn between batches (see the link's reader).
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  (*stop)();
}

Task<void> OpenVPN::serverToStack(std::weak_ptr<OpenVPN> self, Context ctx, std::shared_ptr<openvpn::Client> client,
                                  std::shared_ptr<netstack::Device> dev, std::shared_ptr<std::function<void()>> stop) {
  // Runs until the session ends: each batch read from the link enters the stack at once.
  auto serve = client->ServeIPPackets(
      ctx, [dev](std::span<const std::span<const uint8_t>> packets) { dev->WriteBatch(packets); });
  auto r = co_await std::move(serve);
  // A serve that returns without an error still means the session is over, so it is handled as a
  // closed link.
  const Error e = r ? net::ErrClosed() : r.error();
  // A closed link is worth a warning only if nobody cancelled the session; a closed error after
  // cancellation matches neither branch and stays silent.
  if (!ctx.Done() && closedErr(e)) {
    if (auto o = self.lock()) log::Warnln("[OpenVPN](%s) OpenVPN link closed while reading packet: %s", o->name_, e);
  } else if (!e.Is(ErrCanceled()) && !closedErr(e)) {
    if (auto o = self.lock()) log::Warnln("[OpenVPN](%s) error reading packet from OpenVPN link: %s", o->name_, e);
  }
  (*stop)();
}

// May be called repeatedly: a second call finds both pointers empty.
Result<void> OpenVPN::Close() {
  runCancel_();
  // Resetting the resolver may drop the last other owner of this object, which must live until the
  // method returns.
  auto self = shared_from_this();
  // The slot is held at most for a handshake, which the cancellation above ends promptly.
  std::shared_ptr<openvpn::Client> c;
  std::shared_ptr<netstack::Device> d;
  {
    std::lock_guard lk(mu_);
    c = std::move(client_);
    d = std::move(tunDevice_);
    running_ = false;
    resolver_.reset();  // its servers hold this outbound
  }
  if (c) c->Close();
  if (d) d->Close();
  return {};
}

// The first dial pays for the handshake within its own ctx; later ones get the running session
// from run straight away.
Task<Result<constant::ConnPtr>> OpenVPN::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  auto self = std::static_pointer_cast<OpenVPN>(shared_from_this());
  auto rn = run(ctx);
  auto running = co_await std::move(rn);
  if (!running) co_return Fail(running.error());
  auto dial = DialThroughStack(ctx, running->dev, running->resolver, DialOptions(), metadata);
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(conn.error());
  co_return NewConn(std::move(*conn), *self);
}

Task<Result<void>> OpenVPN::resolveUDP(const Context& ctx, constant::Metadata& metadata,
                                       const resolver::ResolverPtr& res) {
  return ResolveStackUDP(ctx, metadata, res, prefer_);
}

Task<Result<constant::PacketConnPtr>> OpenVPN::ListenPacketContext(const Context& ctx,
                                                                   const constant::Metadata& metadata) {
  auto self = std::static_pointer_cast<OpenVPN>(shared_from_this());
  auto rn = run(ctx);
  auto running = co_await std::move(rn);
  if (!running) co_return Fail(running.error());
  auto op = ListenThroughStack(ctx, running->dev, running->resolver, prefer_, metadata, self);
  co_return co_await std::move(op);
}

// Needs the session up even for a mere lookup, as the resolver comes from run.
Task<Result<void>> OpenVPN::ResolveUDP(const Context& ctx, constant::Metadata& metadata) {
  auto rn = run(ctx);
  auto running = co_await std::move(rn);
  if (!running) co_return Fail(running.error());
  auto rs = resolveUDP(ctx, metadata, running->resolver);
  co_return co_await std::move(rs);
}

}  // namespace vantorel::outbound
