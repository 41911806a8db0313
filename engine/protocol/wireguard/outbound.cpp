/*
 * Runs a WireGuard client behind the outbound interface, turning connections into streams and
 * sockets of an in-process network stack. NewWireGuard checks the option, turns the keys into hex
 * and joins the bind (server side), the stack device (inner side) and the WireGuard device between
 * them. A dial goes through init: until a start has succeeded, init0 feeds the device the text of
 * genIpcConf, opens the bind, starts the stack and brings the device up. After that, init at most
 * refreshes the server addresses through updateServerAddr. Both paths share serverAddrMap_, which
 * tells an update which endpoints moved.
 */
#include "protocol/wireguard/outbound.h"

#include "common/net/relay.h"

#include <sodium.h>

#include <chrono>

#include "common/log/log.h"
#include "common/net/dial_mutex.h"
#include "common/net/waiters.h"
#include "dns/resolver.h"
#include "dns/tunnel_servers.h"
#include "protocol/stack_dial.h"

namespace vantorel::outbound {

namespace {

using namespace std::chrono_literals;
namespace wg = vantorel::wireguard;

// The value has no meaning as a date: it is stored in serverAddrTime_ and later subtracted from a
// newer reading to get the age of the last resolution.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Standard base64 with padding, as the keys are written; the bytes as lower-case hex.
Result<std::string> base64ToHex(const std::string& b64) {
  // Decoded bytes are never more than the base64 characters, so this buffer is large enough for
  // any input, and data() is usable even for an empty string.
  std::vector<unsigned char> raw(b64.size() + 3);
  size_t n = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium can return 0 although it stopped at a bad character, so the end
  // must also be compared with the end of the input. For "%%%" it stops at once and the error
  // names byte 0. The decoded length is not checked: "AQEB" gives three bytes and passes.
  if (sodium_base642bin(raw.data(), raw.size(), b64.data(), b64.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size()) {
    size_t at = end ? static_cast<size_t>(end - b64.data()) : 0;
    return Fail(Errorf("illegal base64 data at input byte %d", static_cast<int>(at)));
  }
  // sodium_bin2hex writes two digits per byte plus a terminating zero. The size passed is one more
  // than hex.size() because that zero lands on the string's own terminator.
  std::string hex(n * 2, '\0');
  sodium_bin2hex(hex.data(), hex.size() + 1, raw.data(), n);
  // The raw key bytes are wiped before the buffer is freed; the hex copy lives on in the option.
  sodium_memzero(raw.data(), raw.size());
  return hex;
}

// Bytes not given stay zero, so an empty list yields three zeros. Entries past the third are
// ignored here, which is why callers check for a size of 0 or 3 first. A value such as 256 is
// refused rather than truncated.
Result<protocol::wireguard::Reserved> reservedOf(const std::vector<int>& v) {
  protocol::wireguard::Reserved r{};
  for (size_t i = 0; i < v.size() && i < 3; i++) {
    if (v[i] < 0 || v[i] > 255) return Fail(Errorf("reserved value %d is not a byte", v[i]));
    r[i] = static_cast<uint8_t>(v[i]);
  }
  return r;
}

// The tunnel side of the device: the stack device's packets.
class stackTun final : public wg::TunDevice {
 public:
  explicit stackTun(std::shared_ptr<netstack::Device> d) : d_(std::move(d)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> buf) override { return d_->Read(buf); }
  Task<Result<size_t>> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override {
    return d_->ReadBatch(bufs, sizes);
  }
  Result<> Write(std::span<const uint8_t> packet) override {
    d_->Write(packet);
    return {};
  }
  void WriteBatch(std::span<const std::span<const uint8_t>> packets) override { d_->WriteBatch(packets); }
  int MTU() const override { return static_cast<int>(d_->MTU()); }
  void Close() override { d_->Close(); }

 private:
  std::shared_ptr<netstack::Device> d_;
};

// Whether any peer of the device completed a handshake (its UAPI state has a handshake time).
bool handshakeDone(const wg::Device& d) {
  static constexpr std::string_view kKey = "last_handshake_time_sec=";
  auto text = d.IpcGet();
  for (size_t at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at + 1)) {
    if (text.compare(at + kKey.size(), 2, "0\n") != 0) return true;
  }
  return false;
}

// Closed-or-cancelled failures are the normal end of a socket: logged at debug level only.
bool closedLike(const Error& e) { return net::ClosedOrCancelled(e); }

}  // namespace

Result<std::vector<netstack::Prefix>> WireGuardOption::Prefixes() const { return LocalPrefixes(Ip, Ipv6); }

WireGuard::WireGuard(BaseOption base) : Base(std::move(base)), initMutex_(std::make_shared<net::DialMutex>()) {}

WireGuard::~WireGuard() { (void)Close(); }

constant::ProxyInfo WireGuard::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// device_ is still null when NewWireGuard gives up early, and the destructor comes through here
// then too. With a resolver set, the outbound and the resolver keep each other alive, so the owner
// has to call Close and cannot rely on the destructor.
Result<void> WireGuard::Close() {
  if (device_) device_->Close();
  std::lock_guard lk(resolverMu_);
  resolver_.reset();  // its servers hold this outbound
  return {};
}

// Returns a copy taken under the lock, so a dial keeps its resolver even if Close runs meanwhile.
// The result is null without remote DNS and after Close.
resolver::ResolverPtr WireGuard::remoteResolver() const {
  std::lock_guard lk(resolverMu_);
  return resolver_;
}

// Builds everything but opens nothing. The work is done on a copy of the option, so the caller's
// keys stay in base64 while the stored ones become hex. On any error the half-built outbound is
// dropped with its last reference.
Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option) {
  WireGuardOption opt = option;
  // An IPv6 literal needs brackets to keep its colons apart from the port's: 2001:db8::1 with port
  // 51820 becomes [2001:db8::1]:51820.
  std::string addr = opt.Server.find(':') != std::string::npos ? "[" + opt.Server + "]:" + std::to_string(opt.Port)
                                                               : opt.Server + ":" + std::to_string(opt.Port);
  BaseOption b = NewBaseOption(opt, opt.Name, addr, constant::AdapterType::WireGuard, opt.UDP);
  auto w = std::make_shared<WireGuard>(std::move(b));
  w->SetDialer(opt.NewDialer(w->DialOptions()));

  if (opt.Reserved.size() != 0 && opt.Reserved.size() != 3) {
    return Fail(Errorf("invalid reserved value, required 3 bytes, got %d", static_cast<int>(opt.Reserved.size())));
  }
  auto reserved = reservedOf(opt.Reserved);
  if (!reserved) return Fail(reserved.error());

  // With no peer list or a single entry there is one server, and the bind works in connect mode
  // towards it. With two or more, connectAddr_ stays empty.
  if (opt.Peers.size() < 2) {
    std::string host = opt.Peers.empty() ? opt.Server : opt.Peers[0].Server;
    int port = opt.Peers.empty() ? opt.Port : opt.Peers[0].Port;
    w->connectAddr_ = WireGuard::Endpoint{host, static_cast<uint16_t>(port)};
  }

  protocol::wireguard::ClientBindOptions bo;
  bo.dialer = w->GetDialer();
  bo.connectMode = opt.Peers.size() < 2;
  // A literal address is known now. A host name leaves the bind's address unset until genIpcConf
  // has resolved it.
  if (w->connectAddr_) {
    if (auto ip = IPAddr::Parse(w->connectAddr_->host)) bo.connectAddr = AddrPort{ip->Unmap(), w->connectAddr_->port};
  }
  bo.reserved = *reserved;
  bo.rewriteReserved = !opt.AmneziaWG.has_value();
  // The callbacks capture a copy of the name, not w: w owns the bind and the device that hold
  // them, so capturing it would form a cycle.
  std::string name = opt.Name;
  bo.onError = [name](const Error& e) {
    if (closedLike(e)) {
      log::Debugln("[WG](%s) connection closed: %s", name, e);
    } else {
      log::Errorln("[WG](%s) %s", name, e);
    }
  };
  w->bind_ = std::make_shared<protocol::wireguard::ClientBind>(std::move(bo));

  auto prefixes = opt.Prefixes();
  if (!prefixes) return Fail(prefixes.error());
  w->localPrefixes_ = *prefixes;

  // The device's configuration text takes keys in hex, so they are converted once here and
  // genIpcConf can copy them unchanged.
  auto pk = base64ToHex(opt.PrivateKey);
  if (!pk) return Fail(Errorf("decode private key: %w", pk.error()));
  opt.PrivateKey = std::move(*pk);

  // With a peer list, the top-level public key and pre-shared key are neither decoded nor used.
  if (!opt.Peers.empty()) {
    for (size_t i = 0; i < opt.Peers.size(); i++) {
      auto& p = opt.Peers[i];
      int idx = static_cast<int>(i);
      auto pub = base64ToHex(p.PublicKey);
      if (!pub) return Fail(Errorf("decode public key for peer %d: %w", idx, pub.error()));
      p.PublicKey = std::move(*pub);
      if (!p.PreSharedKey.empty()) {
        auto psk = base64ToHex(p.PreSharedKey);
        if (!psk) return Fail(Errorf("decode pre shared key for peer %d: %w", idx, psk.error()));
        p.PreSharedKey = std::move(*psk);
      }
      if (p.AllowedIPs.empty()) return Fail(Errorf("missing allowed_ips for peer %d", idx));
      if (!p.Reserved.empty() && p.Reserved.size() != 3) {
        return Fail(Errorf("invalid reserved value for peer %d, required 3 bytes, got %d", idx,
                           static_cast<int>(p.Reserved.size())));
      }
      // Called for its range check alone; genIpcConf converts the bytes again once the peer's
      // address is known.
      if (auto r = reservedOf(p.Reserved); !r) return Fail(r.error());
    }
  } else {
    auto pub = base64ToHex(opt.PublicKey);
    if (!pub) return Fail(Errorf("decode peer public key: %w", pub.error()));
    opt.PublicKey = std::move(*pub);
    if (!opt.PreSharedKey.empty()) {
      auto psk = base64ToHex(opt.PreSharedKey);
      if (!psk) return Fail(Errorf("decode pre shared key: %w", psk.error()));
      opt.PreSharedKey = std::move(*psk);
    }
  }

  netstack::DeviceOptions dopt{.Local = w->localPrefixes_, .MTU = static_cast<uint32_t>(opt.MTU == 0 ? 1408 : opt.MTU)};
  auto dev = netstack::Device::New(std::move(dopt));
  if (!dev) return Fail(Errorf("create WireGuard device: %w", dev.error()));
  w->tunDevice_ = *dev;

  wg::Logger logger{
      .verbose = [name](std::string m) { log::Debugln("[WG](%s) %s", name, m); },
      .error = [name](std::string m) { log::Errorln("[WG](%s) %s", name, m); },
  };
  w->device_ = wg::Device::Create(wg::DeviceOptions{.tun = std::make_shared<stackTun>(w->tunDevice_),
                                                    .bind = w->bind_,
                                                    .logger = std::move(logger),
                                                    .workers = opt.Workers,
                                                    .amnezia = opt.AmneziaWG.has_value()});

  // The name servers are given w so that their queries travel through this tunnel. Without the
  // flag or without a list, resolver_ stays null.
  if (opt.RemoteDnsResolve && !opt.Dns.empty()) {
    auto servers = dns::TunnelNameServers(opt.Dns, w);
    if (!servers) return Fail(servers.error());
    bool v6 = false;
    for (auto& p : w->localPrefixes_) v6 = v6 || !p.Addr.Unmap().Is4();
    dns::Config cfg;
    cfg.Main = std::move(*servers);
    (void)v6;  // the resolver answers IPv6 only where the tunnel has an IPv6 address
    auto r = dns::NewResolver(cfg);
    w->resolver_ = r;
  }
  // Moved last because the steps above still read opt. Until this line w->option_ is empty, so
  // nothing before it may call genIpcConf or init.
  w->option_ = std::move(opt);
  return w;
}

Task<Result<AddrPort>> WireGuard::resolve(const Context& ctx, const Endpoint& ep) {
  if (auto ip = IPAddr::Parse(ep.host)) co_return AddrPort{ip->Unmap(), ep.port};
  auto text = JoinHostPort(ep.host, std::to_string(ep.port));
  auto op = ResolveUDPAddr(ctx, text, prefer_);
  auto r = co_await std::move(op);
  if (!r) co_return Fail(r.error());
  co_return AddrPort{r->addr.Unmap(), r->port};
}

// Besides building the text, this records the resolved addresses in serverAddrMap_ and hands them
// to the bind, so calling it is not free of effects. Line order matters: device-wide keys come
// before the first public_key, and each line after a public_key belongs to that peer.
Task<Result<std::string>> WireGuard::genIpcConf(const Context& ctx, bool updateOnly) {
  std::string s;
  auto line = [&s](std::string_view k, std::string_view v) {
    s.append(k);
    s.push_back('=');
    s.append(v);
    s.push_back('\n');
  };
  if (!updateOnly) {
    line("private_key", option_.PrivateKey);
    if (auto& a = option_.AmneziaWG) {
      auto num = [&](const char* k, int64_t v) {
        // Zero numbers and empty strings count as unset and give no line: with s1 15 and s2 0,
        // only s1=15 is written.
        if (v != 0) line(k, std::to_string(v));
      };
      auto txt = [&](const char* k, const std::string& v) {
        if (!v.empty()) line(k, v);
      };
      num("jc", a->JC);
      num("jmin", a->JMin);
      num("jmax", a->JMax);
      num("s1", a->S1);
      num("s2", a->S2);
      num("s3", a->S3);
      num("s4", a->S4);
      txt("h1", a->H1);
      txt("h2", a->H2);
      txt("h3", a->H3);
      txt("h4", a->H4);
      txt("i1", a->I1);
      txt("i2", a->I2);
      txt("i3", a->I3);
      txt("i4", a->I4);
      txt("i5", a->I5);
      txt("j1", a->J1);
      txt("j2", a->J2);
      txt("j3", a->J3);
      num("itime", a->ITime);
    }
  }
  if (!option_.Peers.empty()) {
    for (size_t i = 0; i < option_.Peers.size(); i++) {
      auto& p = option_.Peers[i];
      Endpoint ep{p.Server, static_cast<uint16_t>(p.Port)};
      auto op = resolve(ctx, ep);
      auto r = co_await std::move(op);
      if (!r) co_return Fail(Errorf("resolve endpoint domain for peer %d: %w", static_cast<int>(i), r.error()));
      auto it = serverAddrMap_.find(ep);
      // A full text lists the peer whether or not its address is already recorded; an update skips
      // it when the address is unchanged.
      if (it != serverAddrMap_.end() && it->second == *r) {
        if (updateOnly) continue;
      } else {
        serverAddrMap_[ep] = *r;
      }
      if (option_.Peers.size() == 1) bind_->SetConnectAddr(*r);
      line("public_key", p.PublicKey);
      if (updateOnly) line("update_only", "true");
      line("endpoint", r->String());
      // Reserved bytes are registered per resolved address, so an update has to register them
      // again for the new one.
      if (!p.Reserved.empty()) {
        auto rb = reservedOf(p.Reserved);
        if (rb) bind_->SetReserved(*r, *rb);
      }
      // An update moves the endpoint alone; the peer's pre-shared key, ranges and keepalive stay
      // as the device has them.
      if (updateOnly) continue;
      if (!p.PreSharedKey.empty()) line("preshared_key", p.PreSharedKey);
      for (auto& a : p.AllowedIPs) line("allowed_ip", a);
      if (option_.PersistentKeepalive != 0)
        line("persistent_keepalive_interval", std::to_string(option_.PersistentKeepalive));
    }
    co_return s;
  }
  // connectAddr_ always has a value here, since NewWireGuard sets it whenever there are fewer than
  // two peers.
  auto op = resolve(ctx, *connectAddr_);
  auto r = co_await std::move(op);
  if (!r) co_return Fail(Errorf("resolve endpoint domain: %w", r.error()));
  auto it = serverAddrMap_.find(*connectAddr_);
  if (it != serverAddrMap_.end() && it->second == *r) {
    if (updateOnly) co_return std::string();
  } else {
    serverAddrMap_[*connectAddr_] = *r;
  }
  bind_->SetConnectAddr(*r);
  line("public_key", option_.PublicKey);
  if (updateOnly) line("update_only", "true");
  line("endpoint", r->String());
  if (updateOnly) co_return s;
  if (!option_.PreSharedKey.empty()) line("preshared_key", option_.PreSharedKey);
  bool any4 = false, any6 = false;
  for (auto& p : localPrefixes_) (p.Addr.Unmap().Is4() ? any4 : any6) = true;
  if (any4) line("allowed_ip", "0.0.0.0/0");
  if (any6) line("allowed_ip", "::/0");
  if (option_.PersistentKeepalive != 0)
    line("persistent_keepalive_interval", std::to_string(option_.PersistentKeepalive));
  co_return s;
}

// Starts the device once. The flag is tested before the lock to keep later dials cheap, and again
// after it because another dial may have finished the start while this one waited.
Task<Result<void>> WireGuard::init0(const Context& ctx) {
  if (initOk_.load()) co_return Result<void>{};
  auto mu = initMutex_;
  if (auto locked = co_await mu->Lock(ctx); !locked) co_return Fail(locked.error());
  struct Unlock {
    std::shared_ptr<net::DialMutex> m;
    ~Unlock() { m->Unlock(); }
  } unlock{mu};
  if (initOk_.load()) co_return Result<void>{};
  // A refused configuration, or a stack or device that fails to start, is remembered and returned
  // to every later dial. Failures to resolve a name, to get the lock, or from a dial loop are not
  // stored, so the next dial tries again.
  if (initErr_) co_return Fail(*initErr_);
  // An earlier attempt may have stopped halfway, so its reserved bytes and addresses are dropped
  // before the text is built anew.
  bind_->ResetReserved();
  serverAddrMap_.clear();
  auto gen = genIpcConf(ctx, false);
  auto text = co_await std::move(gen);
  if (!text) co_return Fail(text.error());
  auto set = device_->IpcSet(*text);
  // The text holds the private key and any pre-shared keys. It is wiped before the result is
  // examined, so the failure path is covered too.
  sodium_memzero(text->data(), text->size());
  if (!set) {
    initErr_ = Errorf("setup wireguard: %w", set.error());
    co_return Fail(*initErr_);
  }
  // The socket towards the server is dialled under this dial's context, marked as holding the
  // set-up: a dialer-proxy that leads back here fails this dial rather than wait for itself.
  // Other failures are the device's to retry, as they are when it opens the socket itself.
  if (auto open = co_await bind_->OpenFor(mu->Holding(ctx)); !open && open.error().Is(net::ErrDialLoop()))
    co_return Fail(Errorf("setup wireguard: %w", open.error()));
  serverAddrTime_.store(nowNanos());
  if (auto st = tunDevice_->Start(); !st) {
    initErr_ = st.error();
    co_return Fail(*initErr_);
  }
  auto up = device_->Up();
  auto u = co_await std::move(up);
  if (!u) {
    initErr_ = u.error();
    co_return Fail(*initErr_);
  }
  // Set last: dials that see true skip the lock and use the device directly, so it must already be
  // up.
  initOk_.store(true);
  co_return Result<void>{};
}

// Failures are logged and not returned, so a dial goes on with the endpoints the device already
// has.
Task<void> WireGuard::updateServerAddr(const Context& ctx) {
  int interval = option_.RefreshServerIPInterval;
  if (interval == 0) co_return;
  // The interval is in seconds. It is widened to 64 bits before the multiplication, as 60 seconds
  // is already 60,000,000,000 ns, too much for a 32-bit int.
  if (nowNanos() - serverAddrTime_.load() <= int64_t(interval) * 1'000'000'000) co_return;
  // One refresh at a time; others do not wait for it. A flag rather than a mutex: it is held
  // across the resolution's suspension.
  if (serverAddrBusy_.exchange(true)) co_return;
  struct Release {
    std::atomic<bool>& f;
    ~Release() { f.store(false); }
  } release{serverAddrBusy_};
  auto gen = genIpcConf(ctx, true);
  auto text = co_await std::move(gen);
  if (!text) {
    log::Warnln("[WG](%s)UpdateServerAddr failed to generate wireguard ipc conf: %s", name_, text.error());
    co_return;
  }
  auto set = device_->IpcSet(*text);
  if (!set) {
    log::Warnln("[WG](%s)UpdateServerAddr failed to update wireguard ipc conf: %s", name_, set.error());
    co_return;
  }
  // Reached only on success, so after a failed refresh the next dial tries again without waiting
  // out the interval.
  serverAddrTime_.store(nowNanos());
}

Task<Result<void>> WireGuard::init(const Context& ctx) {
  auto op = init0(ctx);
  auto r = co_await std::move(op);
  if (!r) co_return r;
  auto up = updateServerAddr(ctx);
  co_await std::move(up);
  co_return Result<void>{};
}

Task<Result<constant::ConnPtr>> WireGuard::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  // Holds the outbound alive while this coroutine is suspended, even if its owner lets go of it
  // meanwhile.
  auto self = std::static_pointer_cast<WireGuard>(shared_from_this());
  auto in = init(ctx);
  if (auto r = co_await std::move(in); !r) co_return Fail(r.error());
  auto dial = DialThroughStack(ctx, tunDevice_, remoteResolver(), DialOptions(), metadata);
  auto conn = co_await std::move(dial);
  if (!conn) {
    // Out of time with no session yet: the dial waited for the handshake, not for the host.
    if (conn.error().Is(ErrDeadlineExceeded()) && !handshakeDone(*device_))
      co_return Fail(Errorf("no WireGuard handshake with %s yet: %w", addr_, conn.error()));
    co_return Fail(conn.error());
  }
  co_return NewConn(std::move(*conn), *self);
}

Task<Result<constant::PacketConnPtr>> WireGuard::ListenPacketContext(const Context& ctx,
                                                                     const constant::Metadata& metadata) {
  auto self = std::static_pointer_cast<WireGuard>(shared_from_this());
  auto in = init(ctx);
  if (auto r = co_await std::move(in); !r) co_return Fail(r.error());
  auto op = ListenThroughStack(ctx, tunDevice_, remoteResolver(), prefer_, metadata, self);
  co_return co_await std::move(op);
}

Task<Result<void>> WireGuard::ResolveUDP(const Context& ctx, constant::Metadata& metadata) {
  return ResolveStackUDP(ctx, metadata, remoteResolver(), prefer_);
}

}  // namespace vantorel::outbound
