/*
 * Implements the client side of a Shadowsocks outbound, from checking its options to opening
 * streams and packet connections. NewShadowSocks builds the cipher method and the plugin state
 * once, and later dials read them. A stream starts in dialRaw as TCP or as a kcptun stream, then
 * StreamConnContext wraps it in the chosen plugin and puts the Shadowsocks layer on top. Packets
 * either take that same stream path as UDP over TCP or go out as encrypted datagrams on a UDP
 * socket. The dialer is attached last in construction, so it must be set before the first dial.
 */
#include "protocol/shadowsocks/outbound.h"

#include "common/log/log.h"
#include "common/net/packet.h"
#include "ntp/clock.h"
#include "protocol/shadowsocks/simple_obfs/obfs.h"
#include "transport/uot/uot.h"

namespace vantorel::outbound {

// Built on the first call and shared from then on; C++ makes that initialization thread-safe, and
// the returned reference stays valid until program exit.
const structure::Decoder& ObfsDecoder() {
  static const structure::Decoder d({.tagName = "obfs", .weaklyTyped = true});
  return d;
}

namespace {

// The destination of a stream: the special UDP-over-TCP names for UDP flows that use it; else the
// host (an IP literal goes as an IP), else the destination IP.
Result<socks5::Addr> destination(const constant::Metadata& m, bool uot, int uotVersion) {
  // Only UDP flows take the special name, so a TCP stream on an outbound with UDP over TCP enabled
  // still goes to its real host. The port is a fixed 0, because the real target is given to the
  // packet connection later.
  if (m.NetWork == constant::NetWork::UDP && uot) {
    auto a = socks5::ParseAddr(std::string(uotVersion == 2 ? uot::kMagicAddressV2 : uot::kMagicAddress) + ":0");
    return a;
  }
  if (!m.Host.empty()) {
    // JoinHostPort puts brackets around an IPv6 literal, so host "::1" with port 443 becomes
    // "[::1]:443" and the port can be told from the address.
    auto a = socks5::ParseAddr(JoinHostPort(m.Host, std::to_string(m.DstPort)));
    if (!a) return Fail(Errorf("%w: host name longer than 255 bytes", socks5::ErrAddressInvalid()));
    return a;
  }
  // With neither a host nor a valid IP there is nothing to request, so this fails instead of
  // encoding an unset address.
  if (!m.DstIP.IsValid()) return Fail(socks5::ErrAddressInvalid());
  return socks5::AddrFromStdAddrPort(m.DstIP, m.DstPort);
}

}  // namespace

ShadowSocks::ShadowSocks(BaseOption base, ShadowSocksOption option, shadowsocks::client::MethodPtr method,
                         ShadowSocksPlugin plugin)
    : Base(std::move(base)), option_(std::move(option)), method_(std::move(method)), plugin_(std::move(plugin)) {}

constant::ProxyInfo ShadowSocks::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// Layers are added from the outside in: plugin first, then Shadowsocks, whose bytes travel inside
// the plugin's. On failure this doesn't close the connection; callers keep their own pointer to
// the raw one for that.
Task<Result<net::ConnPtr>> ShadowSocks::StreamConnContext(const Context& ctx, net::ConnPtr conn,
                                                          const constant::Metadata& metadata) {
  // The mode "kcptun" matches none of the branches below, since the tunnel was already applied in
  // dialRaw; the stream goes straight on to the Shadowsocks step.
  const auto& mode = plugin_.obfsMode;
  if (mode == "tls") {
    conn = simple_obfs::NewTLSObfs(std::move(conn), plugin_.obfs.Host);
  } else if (mode == "http") {
    auto hp = SplitHostPort(addr_);
    conn = simple_obfs::NewHTTPObfs(std::move(conn), plugin_.obfs.Host, hp ? hp->port : std::string());
  } else if (mode == "websocket") {
    // Starts out as an error so that the last branch, where neither plugin record is set, has
    // something to return; the other two overwrite it.
    Result<net::ConnPtr> w = Fail(Error::New("plugin options is required"));
    if (plugin_.v2ray) {
      auto task = v2rayplugin::NewV2rayObfs(ctx, conn, *plugin_.v2ray);
      w = co_await std::move(task);
    } else if (plugin_.gost) {
      auto task = gost::NewGostWebsocket(ctx, conn, *plugin_.gost);
      w = co_await std::move(task);
    } else {
      co_return Fail(w.error());
    }
    if (!w) co_return Fail(Errorf("%s connect error: %w", addr_, w.error()));
    conn = std::move(*w);
  } else if (mode == "shadow-tls") {
    // The dereference relies on NewShadowSocks, which fills shadowTLS in the same branch that sets
    // this mode. Code that sets one must set the other.
    auto task = shadowtls::NewShadowTLS(ctx, conn, *plugin_.shadowTLS);
    auto r = co_await std::move(task);
    if (!r) co_return Fail(r.error());
    conn = std::move(*r);
  } else if (mode == "restls") {
    // No Restls client is built in (see protocol/shadowsocks/restls): a dial fails unless one is installed.
    if (!restls::InstalledClient()) {
      co_return Fail(Errorf("ss %s plugin restls: %w", addr_, restls::ErrNotBuilt()));
    }
    auto task = restls::NewRestls(ctx, conn, plugin_.restls);
    auto r = co_await std::move(task);
    if (!r) co_return Fail(Errorf("%s (restls) connect error: %w", addr_, r.error()));
    conn = std::move(*r);
  }
  auto dest = destination(metadata, option_.UDPOverTCP, option_.UDPOverTCPVersion);
  if (!dest) co_return Fail(dest.error());
  // Behind ShadowTLS and Restls the request waits for the first payload.
  if (conn->NeedHandshake() || mode == "shadow-tls" || mode == "restls") {
    // Nothing is awaited here, so a success says only that the wrapper was made; an unreachable or
    // refusing peer shows up on later reads or writes.
    co_return method_->DialEarlyConn(std::move(conn), *dest);
  }
  // The guard has to exist before the handshake starts and be finished after it ends. An error
  // from Finish takes precedence over the result of DialConn, even a successful one.
  HandshakeGuard guard(ctx, conn);
  auto r = co_await method_->DialConn(conn, *dest);
  if (auto cerr = guard.Finish()) co_return Fail(*cerr);
  co_return r;
}

// The kcptun client is the only thing closed here, as it is shared by the streams of this
// outbound; without that plugin the call does nothing and succeeds.
Result<void> ShadowSocks::Close() {
  if (plugin_.kcptun) plugin_.kcptun->Close();
  return {};
}

Task<Result<net::ConnPtr>> ShadowSocks::dialRaw(const Context& ctx) {
  if (plugin_.kcptun) {
    // The tunnel's sessions each open a UDP socket through this outbound's dialer.
    auto self = std::static_pointer_cast<ShadowSocks>(shared_from_this());
    // Capturing a shared pointer instead of `this` keeps the outbound, with its address and
    // dialer, alive for as long as the tunnel holds this function.
    kcptun::DialFunc dial = [self](const Context& c) -> Task<Result<kcptun::Dialed>> {
      auto server = co_await ResolveUDPAddr(c, self->addr_, self->prefer_);
      if (!server) co_return Fail(server.error());
      std::string udpNet = "udp", local;
      auto pc = co_await self->dialer_->ListenPacket(c, udpNet, local, *server);
      if (!pc) co_return Fail(pc.error());
      co_return kcptun::Dialed{std::move(*pc), NetAddr::Udp(*server)};
    };
    auto st = co_await plugin_.kcptun->OpenStream(ctx, std::move(dial));
    if (!st) co_return Fail(Errorf("%s connect error: %w", addr_, st.error()));
    co_return std::move(*st);
  }
  std::string network = "tcp";
  auto c = co_await dialer_->DialContext(ctx, network, addr_);
  if (!c) co_return Fail(Errorf("%s connect error: %w", addr_, c.error()));
  co_return net::ConnPtr(std::move(*c));
}

Task<Result<constant::ConnPtr>> ShadowSocks::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  auto c = co_await dialRaw(ctx);
  if (!c) co_return Fail(c.error());
  // Kept separately because StreamConnContext gets a copy of the pointer: if wrapping fails, this
  // is the handle through which the socket is closed.
  net::ConnPtr raw = std::move(*c);
  auto s = co_await StreamConnContext(ctx, raw, metadata);
  if (!s) {
    (void)raw->Close();
    co_return Fail(s.error());
  }
  co_return NewConn(std::move(*s), *this);
}

Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(const Context& ctx,
                                                                       const constant::Metadata& metadata) {
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  constant::Metadata m = metadata;
  // Set on a copy, as the caller's metadata is const. For UDP over TCP this value makes
  // destination() choose the special name instead of the real host.
  m.NetWork = constant::NetWork::UDP;
  if (option_.UDPOverTCP) {
    auto c = co_await dialRaw(ctx);
    if (!c) co_return Fail(c.error());
    net::ConnPtr raw = std::move(*c);
    auto s = co_await StreamConnContext(ctx, raw, m);
    if (!s) {
      (void)raw->Close();
      co_return Fail(s.error());
    }
    // Must come before DstIP is read below, since the flow may so far carry only a host name. On
    // failure the wrapped stream is closed, not just the raw one beneath it.
    if (auto r = co_await ResolveUDP(ctx, m); !r) {
      (void)(*s)->Close();
      co_return Fail(r.error());
    }
    auto dest = socks5::AddrFromStdAddrPort(m.DstIP, m.DstPort);
    auto pc = uot::NewClientPacketConn(std::move(*s), option_.UDPOverTCPVersion, dest);
    co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(pc)), self);
  }
  // Datagrams on this path skip dialRaw and StreamConnContext, so no plugin wraps them.
  // NewShadowSocks turns UDP over TCP on for kcptun, which keeps its UDP out of here.
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Fail(r.error());
  auto server = co_await ResolveUDPAddr(ctx, addr_, prefer_);
  if (!server) co_return Fail(server.error());
  std::string udpNet = "udp", local;
  auto pc = co_await dialer_->ListenPacket(ctx, udpNet, local, *server);
  if (!pc) co_return Fail(pc.error());
  co_return NewPacketConn(method_->DialPacketConn(std::move(*pc), NetAddr::Udp(*server)), self);
}

// Everything that can be rejected is checked here, so a bad cipher, plugin option or version fails
// at construction and not at the first dial. Work is done on a copy of the option because some
// values are adjusted below.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option) {
  ShadowSocksOption opt = option;
  std::string addr = JoinHostPort(opt.Server, std::to_string(opt.Port));
  // The method receives a clock function, not a fixed time, so it can ask for the current
  // NTP-based time whenever it needs it.
  auto method = shadowsocks::client::CreateMethod(opt.Cipher, opt.Password, [] { return ntp::Now(); });
  if (!method) return Fail(Errorf("ss %s cipher: %s initialize error: %w", addr, opt.Cipher, method.error()));

  ShadowSocksPlugin plugin;
  auto& obfs = plugin.obfs;
  const auto& dec = ObfsDecoder();
  if (opt.Plugin == "obfs") {
    if (auto r = dec.Decode(opt.PluginOpts, &obfs); !r) {
      return Fail(Errorf("ss %s initialize obfs error: %w", addr, r.error()));
    }
    if (obfs.Mode != "tls" && obfs.Mode != "http") return Fail(Errorf("ss %s obfs mode error: %s", addr, obfs.Mode));
    plugin.obfsMode = obfs.Mode;
  } else if (opt.Plugin == "v2ray-plugin" || opt.Plugin == "gost-plugin") {
    V2rayObfsOption v;
    bool v2 = opt.Plugin == "v2ray-plugin";
    if (auto r = dec.Decode(opt.PluginOpts, &v); !r) {
      return Fail(Errorf(v2 ? "ss %s initialize v2ray-plugin error: %w" : "ss %s initialize gost-plugin error: %w",
                         addr, r.error()));
    }
    if (v.Mode != "websocket") return Fail(Errorf("ss %s obfs mode error: %s", addr, v.Mode));
    ech::ConfigPtr echConfig;
    // ECH options are parsed only with TLS on; with it off, even malformed ones don't fail the
    // outbound, and echConfig stays null.
    if (v.TLS) {
      auto e = Parse(v.ECHOpts);
      if (!e) {
        return Fail(Errorf(v2 ? "ss %s initialize v2ray-plugin error: %w" : "ss %s initialize gost-plugin error: %w",
                           addr, e.error()));
      }
      echConfig = std::move(*e);
    }
    plugin.obfsMode = "websocket";
    // A generic lambda, because the two option types are separate but share these field names;
    // renaming one of the fields in either type breaks the build here.
    auto fill = [&](auto& o) {
      o.Host = v.Host;
      o.Path = v.Path;
      o.Headers = v.Headers;
      o.Mux = v.Mux;
      if (v.TLS) {  // the TLS keys count only with TLS on
        o.TLS = true;
        o.ECHConfig = echConfig;
        o.SkipCertVerify = v.SkipCertVerify;
        o.Fingerprint = v.Fingerprint;
        o.Certificate = v.Certificate;
        o.PrivateKey = v.PrivateKey;
      }
    };
    if (v2) {
      v2rayplugin::Option o;
      fill(o);
      o.V2rayHttpUpgrade = v.V2rayHttpUpgrade;
      o.V2rayHttpUpgradeFastOpen = v.V2rayHttpUpgradeFastOpen;
      plugin.v2ray = std::move(o);
    } else {
      gost::WebsocketOption o;
      fill(o);
      plugin.gost = std::move(o);
    }
  } else if (opt.Plugin == "shadow-tls") {
    ShadowTLSOption s;
    if (auto r = dec.Decode(opt.PluginOpts, &s); !r) {
      return Fail(Errorf("ss %s initialize shadow-tls-plugin error: %w", addr, r.error()));
    }
    plugin.obfsMode = "shadow-tls";
    // ClientFingerprint comes from the outbound's own option, not from the plugin's, and the same
    // holds for restls below. Designated initializers must follow the field order of
    // shadowtls::Option.
    plugin.shadowTLS = shadowtls::Option{.Password = s.Password,
                                         .Host = s.Host,
                                         .Fingerprint = s.Fingerprint,
                                         .Certificate = s.Certificate,
                                         .PrivateKey = s.PrivateKey,
                                         .ClientFingerprint = opt.ClientFingerprint,
                                         .SkipCertVerify = s.SkipCertVerify,
                                         .Version = s.Version,
                                         .ALPN = s.ALPN};
  } else if (opt.Plugin == "restls") {
    RestlsOption s;
    if (auto r = dec.Decode(opt.PluginOpts, &s); !r) {
      return Fail(Errorf("ss %s initialize restls-plugin error: %w", addr, r.error()));
    }
    auto cfg = restls::NewConfig(s.Host, s.Password, s.VersionHint, s.RestlsScript, opt.ClientFingerprint);
    if (!cfg) return Fail(Errorf("ss %s initialize restls-plugin error: %w", addr, cfg.error()));
    plugin.obfsMode = "restls";
    plugin.restls = std::move(*cfg);
  } else if (opt.Plugin == "kcptun") {
    KcpTunOption s;
    if (auto r = dec.Decode(opt.PluginOpts, &s); !r) {
      return Fail(Errorf("ss %s initialize kcptun-plugin error: %w", addr, r.error()));
    }
    kcptun::Config c{.Key = s.Key,
                     .Crypt = s.Crypt,
                     .Mode = s.Mode,
                     .Conn = s.Conn,
                     .AutoExpire = s.AutoExpire,
                     .ScavengeTTL = s.ScavengeTTL,
                     .MTU = s.MTU,
                     .RateLimit = s.RateLimit,
                     .SndWnd = s.SndWnd,
                     .RcvWnd = s.RcvWnd,
                     .DataShard = s.DataShard,
                     .ParityShard = s.ParityShard,
                     .DSCP = s.DSCP,
                     .NoComp = s.NoComp,
                     .AckNodelay = s.AckNodelay,
                     .NoDelay = s.NoDelay,
                     .Interval = s.Interval,
                     .Resend = s.Resend,
                     .NoCongestion = s.NoCongestion,
                     .SockBuf = s.SockBuf,
                     .SmuxVer = s.SmuxVer,
                     .SmuxBuf = s.SmuxBuf,
                     .FrameSize = s.FrameSize,
                     .StreamBuf = s.StreamBuf,
                     .KeepAlive = s.KeepAlive};
    auto client = kcptun::Client::New(std::move(c));
    if (!client) return Fail(Errorf("ss %s initialize kcptun-plugin error: %w", addr, client.error()));
    plugin.obfsMode = "kcptun";
    plugin.kcptun = std::move(*client);
    // UDP travels inside the tunnel's streams too.
    opt.UDPOverTCP = true;
  }

  // Runs after the plugin branches and whether or not UDP over TCP is on: 0 becomes 1, 1 and 2
  // pass, and 3 is an error even if unused. The stored option therefore holds 1 or 2, which
  // destination() and the packet client rely on.
  if (opt.UDPOverTCPVersion == 0) opt.UDPOverTCPVersion = 1;
  if (opt.UDPOverTCPVersion != 1 && opt.UDPOverTCPVersion != 2) {
    return Fail(Errorf("ss %s unknown udp over tcp protocol version: %d", addr, opt.UDPOverTCPVersion));
  }
  // Only a warning: the outbound is still created. The check reads the method, so it must stay
  // ahead of the move into the new object.
  if ((*method)->Unprotected()) {
    log::Warnln("[%s] method %s does not protect against tampering", opt.Name, opt.Cipher);
  }

  BaseOption b = NewBaseOption(opt, opt.Name, addr, constant::AdapterType::Shadowsocks, opt.UDP);
  // `opt` is copied in and not moved, because NewDialer is still called on it in the next step.
  auto s = std::make_shared<ShadowSocks>(std::move(b), opt, std::move(*method), std::move(plugin));
  // Needs the finished object, since the dialer is made from its DialOptions; that is why it isn't
  // a constructor argument.
  s->SetDialer(opt.NewDialer(s->DialOptions()));
  return s;
}

}  // namespace vantorel::outbound
