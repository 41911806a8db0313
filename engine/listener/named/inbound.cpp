#include "listener/named/inbound.h"

#include <charconv>

#include "common/log/log.h"
#include "frame/kind.h"
#include "listener/config/config.h"
#include "listener/http/http.h"
#include "listener/mixed/mixed.h"
#include "listener/redir/redir.h"
#include "listener/socks/socks.h"
#include "listener/tproxy/tproxy.h"
#include "listener/tun/tun.h"
#include "listener/tunnel/tunnel.h"

namespace vantorel::listener::named {

using frame::Base;

namespace {

// An empty list gives an empty string, which the tunnel kind's Address uses to tell that a
// protocol has no listeners.
std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += v[i];
  }
  return out;
}

template <class Opt>
AuthServer authServerOf(const Opt& o, const std::string& addr) {
  AuthServer s;
  s.Enable = true;
  s.Listen = addr;
  s.AuthStore = GetAuthStore(o.Users);
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.RealityConfig = frame::RealityServerConfigOf(o.RealityCfg);
  return s;
}

template <class L>
std::string joinAddresses(const std::vector<std::shared_ptr<L>>& ls, const char* prefix = "") {
  std::vector<std::string> out;
  for (const auto& l : ls) out.push_back(prefix + l->Address());
  return joinComma(out);
}

// A failed close is recorded and the loop goes on, so one bad listener does not keep the rest
// open. The list is emptied even after failures, so a second call finds nothing to close and adds
// no errors.
template <class L>
void closeAll(std::vector<std::shared_ptr<L>>& ls, const char* what, std::vector<Error>& errs) {
  for (auto& l : ls) {
    if (auto r = l->Close(); !r) errs.push_back(Errorf("close %s listener %s err: %w", what, l->Address(), r.error()));
  }
  ls.clear();
}

// No errors means success; otherwise all of them are merged into one error, so the caller sees
// each listener that failed.
Result<void> joined(std::vector<Error> errs) {
  if (errs.empty()) return {};
  return Fail(Error::Join(std::move(errs)));
}

// The common shape of the wrappers: the option record, its base and the opened listeners.
template <class Opt>
class Wrapper : public constant::InboundListener {
 public:
  Wrapper(std::shared_ptr<Opt> option, Base base) : option_(std::move(option)), base_(std::move(base)) {}
  // Hands out the same record the wrapper uses, not a copy.
  constant::InboundConfigPtr Config() const override { return option_; }
  std::string Name() const override { return base_.Name(); }
  // Built from the configuration, so it works before Listen and shows a configured port 0 as 0.
  // Address, in contrast, asks the opened listeners.
  std::string RawAddress() const override { return base_.RawAddress(); }

 protected:
  std::shared_ptr<Opt> option_;
  Base base_;
};

// http, socks and mixed: a TCP listener per address, with a SOCKS UDP socket beside it for the
// kinds that have UDP.
template <class Opt, class TCP, bool kHasUDP>
class AuthKind final : public Wrapper<Opt> {
 public:
  // Wrapper<Opt> is a dependent base here, so its members have to be reached through this-> in the
  // methods below.
  AuthKind(std::shared_ptr<Opt> option, Base base, const char* label)
      : Wrapper<Opt>(std::move(option), std::move(base)), label_(label) {}

  std::string Address() const override { return joinAddresses(tcp_); }
  // Stops at the first address that fails. Listeners opened before it stay in tcp_ and udp_, where
  // Close finds them.
  Result<void> Listen(constant::TunnelPtr tunnel) override {
    for (const auto& addr : this->base_.RawAddresses()) {
      auto l = TCP::NewWithConfig(authServerOf(*this->option_, addr), tunnel, this->base_.GetAdditions());
      if (!l) return Fail(l.error());
      tcp_.push_back(*l);
      // For kinds without UDP this block is discarded at compile time, so their option type needs
      // no UDP field. For the others the option still decides at run time.
      if constexpr (kHasUDP) {
        if (this->option_->UDP) {
          auto u = socks::UDPListener::NewUDP(addr, tunnel, this->base_.GetAdditions());
          if (!u) return Fail(u.error());
          udp_.push_back(*u);
        }
      }
    }
    log::Infoln("%s[%s] proxy listening at: %s", label_, this->Name(), Address());
    return {};
  }
  // Both lists are always walked, and errors from the TCP and UDP sides are reported together.
  Result<void> Close() override {
    std::vector<Error> errs;
    closeAll(tcp_, "tcp", errs);
    closeAll(udp_, "udp", errs);
    return joined(std::move(errs));
  }

 private:
  // Only the pointer is kept, so the text must outlive this object; the factories pass string
  // literals.
  const char* label_;
  std::vector<std::shared_ptr<TCP>> tcp_;
  std::vector<socks::UDPListenerPtr> udp_;
};

// TCP only: one redir listener per address, with no users or TLS settings passed on.
class RedirKind final : public Wrapper<RedirOption> {
 public:
  using Wrapper::Wrapper;
  std::string Address() const override { return joinAddresses(tcp_); }
  Result<void> Listen(constant::TunnelPtr tunnel) override {
    for (const auto& addr : base_.RawAddresses()) {
      auto l = redir::Listener::New(addr, tunnel, base_.GetAdditions());
      if (!l) return Fail(l.error());
      tcp_.push_back(*l);
    }
    log::Infoln("Redir[%s] proxy listening at: %s", Name(), Address());
    return {};
  }
  Result<void> Close() override {
    std::vector<Error> errs;
    closeAll(tcp_, "redir", errs);
    return joined(std::move(errs));
  }

 private:
  std::vector<redir::ListenerPtr> tcp_;
};

// One TCP listener per address and, when the option asks for UDP, a UDP listener on the same
// address string.
class TProxyKind final : public Wrapper<TProxyOption> {
 public:
  using Wrapper::Wrapper;
  std::string Address() const override { return joinAddresses(tcp_); }
  Result<void> Listen(constant::TunnelPtr tunnel) override {
    for (const auto& addr : base_.RawAddresses()) {
      auto l = tproxy::Listener::New(addr, tunnel, base_.GetAdditions());
      if (!l) return Fail(l.error());
      tcp_.push_back(*l);
      if (option_->UDP) {
        auto u = tproxy::UDPListener::NewUDP(addr, tunnel, base_.GetAdditions());
        if (!u) return Fail(u.error());
        udp_.push_back(*u);
      }
    }
    log::Infoln("TProxy[%s] proxy listening at: %s", Name(), Address());
    return {};
  }
  Result<void> Close() override {
    std::vector<Error> errs;
    closeAll(tcp_, "tcp", errs);
    closeAll(udp_, "udp", errs);
    return joined(std::move(errs));
  }

 private:
  std::vector<tproxy::ListenerPtr> tcp_;
  std::vector<tproxy::UDPListenerPtr> udp_;
};

// Opens one listener for each pair of address and network, all forwarding to the same target: two
// ports with "tcp" and "udp" make four listeners.
class TunnelKind final : public Wrapper<TunnelOption> {
 public:
  using Wrapper::Wrapper;
  std::string Address() const override {
    std::string t = joinAddresses(tcp_, "tcp://");
    std::string u = joinAddresses(udp_, "udp://");
    if (t.empty()) return u;
    if (u.empty()) return t;
    return t + "," + u;
  }
  Result<void> Listen(constant::TunnelPtr tunnel) override {
    for (const auto& addr : base_.RawAddresses()) {
      for (const auto& network : option_->Network) {
        if (network == "tcp") {
          auto l = tunnel::Listener::New(addr, option_->Target, option_->SpecialProxy, tunnel, base_.GetAdditions());
          if (!l) return Fail(l.error());
          tcp_.push_back(*l);
        } else if (network == "udp") {
          auto u =
              tunnel::PacketConn::NewUDP(addr, option_->Target, option_->SpecialProxy, tunnel, base_.GetAdditions());
          if (!u) return Fail(u.error());
          udp_.push_back(*u);
        } else {
          // An unknown name is skipped, not treated as an error, so Listen can succeed with
          // nothing opened if no name matches. The match is exact: "TCP" in capitals ends up here.
          log::Warnln("unknown network type: %s, passed", network);
        }
      }
    }
    log::Infoln("Tunnel[%s](%s)proxy listening at: %s", Name(), option_->Target, Address());
    return {};
  }
  Result<void> Close() override {
    std::vector<Error> errs;
    closeAll(tcp_, "tcp", errs);
    closeAll(udp_, "udp", errs);
    return joined(std::move(errs));
  }

 private:
  std::vector<tunnel::ListenerPtr> tcp_;
  std::vector<tunnel::PacketConnPtr> udp_;
};

// tun: one TUN inbound, not one per address (listen and port are parsed but not used).
class TunKind final : public Wrapper<TunOption> {
 public:
  using Wrapper::Wrapper;
  // Empty until Listen has succeeded, since tun_ is null before that.
  std::string Address() const override { return tun_ ? tun_->Address() : std::string(); }
  Result<void> Listen(constant::TunnelPtr tunnel) override {
    // Conversion happens here and not in NewTun, so a malformed prefix or stack name shows up as a
    // Listen error, before the device listener is created.
    auto opts = tunOptionsOf(*option_);
    if (!opts) return Fail(opts.error());
    auto l = tun::Listener::New(std::move(tunnel), base_.GetAdditions(), std::move(*opts));
    if (!l) return Fail(l.error());
    tun_ = *l;
    log::Infoln("Tun[%s] proxy listening at: %s", Name(), Address());
    return {};
  }
  // Closing an inbound that never opened succeeds. tun_ stays set afterwards, so a later Close
  // reaches the same listener again.
  Result<void> Close() override {
    if (!tun_) return {};
    return tun_->Close();
  }

 private:
  static Result<std::vector<iface::Prefix>> prefixes(const std::vector<std::string>& texts) {
    std::vector<iface::Prefix> out;
    for (const auto& t : texts) {
      auto slash = t.find('/');
      auto ip = IPAddr::Parse(std::string_view(t).substr(0, slash));
      int bits = -1;
      if (slash != std::string::npos) {
        auto b = std::string_view(t).substr(slash + 1);
        auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
        if (ec != std::errc() || p != b.data() + b.size()) bits = -1;
      }
      if (!ip || bits < 0 || bits > ip->BitLen()) return Fail(Errorf("netip.ParsePrefix(%q): invalid prefix", t));
      out.push_back({*ip, bits});
    }
    return out;
  }
  static Result<tun::Options> tunOptionsOf(const TunOption& o) {
    tun::Options t;
    t.Enable = true;
    t.Device = o.Device;
    if (!o.Stack.empty()) {
      if (auto r = constant::UnmarshalText(o.Stack, t.Stack); !r) return Fail(r.error());
    }
    t.DNSHijack = o.DNSHijack;
    t.AutoRoute = o.AutoRoute;
    t.AutoDetectInterface = o.AutoDetectInterface;
    t.MTU = o.MTU;
    t.GSO = o.GSO;
    t.GSOMaxSize = o.GSOMaxSize;
    struct PrefixField {
      const std::vector<std::string>* in;
      std::vector<iface::Prefix>* out;
    };
    for (auto f :
         {PrefixField{&o.Inet4Address, &t.Inet4Address}, PrefixField{&o.Inet6Address, &t.Inet6Address},
          PrefixField{&o.RouteAddress, &t.RouteAddress}, PrefixField{&o.RouteExcludeAddress, &t.RouteExcludeAddress},
          PrefixField{&o.Inet4RouteAddress, &t.Inet4RouteAddress},
          PrefixField{&o.Inet6RouteAddress, &t.Inet6RouteAddress},
          PrefixField{&o.Inet4RouteExcludeAddress, &t.Inet4RouteExcludeAddress},
          PrefixField{&o.Inet6RouteExcludeAddress, &t.Inet6RouteExcludeAddress}}) {
      auto p = prefixes(*f.in);
      if (!p) return Fail(p.error());
      *f.out = std::move(*p);
    }
    t.IPRoute2TableIndex = static_cast<uint32_t>(o.IPRoute2TableIndex);
    t.IPRoute2RuleIndex = static_cast<uint32_t>(o.IPRoute2RuleIndex);
    t.AutoRedirectInputMark = o.AutoRedirectInputMark;
    t.AutoRedirectOutputMark = o.AutoRedirectOutputMark;
    t.AutoRedirectIPRoute2FallbackRuleIndex = static_cast<uint32_t>(o.AutoRedirectIPRoute2FallbackRuleIndex);
    for (const auto& a : o.LoopbackAddress) {
      auto ip = IPAddr::Parse(a);
      if (!ip) return Fail(Errorf("ParseAddr(%q): unable to parse IP", a));
      t.LoopbackAddress.push_back(*ip);
    }
    t.StrictRoute = o.StrictRoute;
    t.IncludeInterface = o.IncludeInterface;
    t.ExcludeInterface = o.ExcludeInterface;
    t.IncludeUID = o.IncludeUID;
    t.IncludeUIDRange = o.IncludeUIDRange;
    t.ExcludeUID = o.ExcludeUID;
    t.ExcludeUIDRange = o.ExcludeUIDRange;
    t.ExcludeSrcPort = o.ExcludeSrcPort;
    t.ExcludeSrcPortRange = o.ExcludeSrcPortRange;
    t.ExcludeDstPort = o.ExcludeDstPort;
    t.ExcludeDstPortRange = o.ExcludeDstPortRange;
    t.IncludeMACAddress = o.IncludeMACAddress;
    t.ExcludeMACAddress = o.ExcludeMACAddress;
    t.EndpointIndependentNat = o.EndpointIndependentNat;
    t.UDPTimeout = o.UDPTimeout;
    t.DisableICMPForwarding = o.DisableICMPForwarding;
    t.FileDescriptor = static_cast<int>(o.FileDescriptor);
    t.RecvMsgX = o.RecvMsgX;
    t.SendMsgX = o.SendMsgX;
    return t;
  }

  // Set only once the listener has been created; null means not listening yet.
  tun::ListenerPtr tun_;
};

template <class Opt>
Result<Base> baseOf(const std::shared_ptr<Opt>& option) {
  return Base::New(static_cast<frame::BaseOption&>(*option));
}

}  // namespace

auth::AuthStorePtr GetAuthStore(const frame::AuthUsers& users) {
  if (!users) return auth::Default();
  std::vector<auth::AuthUser> list;
  for (const auto& u : *users) list.push_back({u.Username, u.Password});
  return auth::NewAuthStore(auth::NewAuthenticator(list));
}

// As in the factories below, baseOf must run before option is moved into the wrapper. A bad
// address or port is reported here, ahead of Listen.
Result<constant::InboundListenerPtr> NewHTTP(std::shared_ptr<HTTPOption> option) {
  auto b = baseOf(option);
  if (!b) return Fail(b.error());
  return std::make_shared<AuthKind<HTTPOption, http::Listener, false>>(std::move(option), std::move(*b), "HTTP");
}

// The true argument only compiles in UDP support; the UDP option decides whether sockets are
// opened.
Result<constant::InboundListenerPtr> NewSocks(std::shared_ptr<SocksOption> option) {
  auto b = baseOf(option);
  if (!b) return Fail(b.error());
  return std::make_shared<AuthKind<SocksOption, socks::Listener, true>>(std::move(option), std::move(*b), "SOCKS");
}

Result<constant::InboundListenerPtr> NewMixed(std::shared_ptr<MixedOption> option) {
  auto b = baseOf(option);
  if (!b) return Fail(b.error());
  return std::make_shared<AuthKind<MixedOption, mixed::Listener, true>>(std::move(option), std::move(*b),
                                                                        "Mixed(http+socks)");
}

Result<constant::InboundListenerPtr> NewRedir(std::shared_ptr<RedirOption> option) {
  auto b = baseOf(option);
  if (!b) return Fail(b.error());
  return std::make_shared<RedirKind>(std::move(option), std::move(*b));
}

Result<constant::InboundListenerPtr> NewTProxy(std::shared_ptr<TProxyOption> option) {
  auto b = baseOf(option);
  if (!b) return Fail(b.error());
  return std::make_shared<TProxyKind>(std::move(option), std::move(*b));
}

Result<constant::InboundListenerPtr> NewTunnel(std::shared_ptr<TunnelOption> option) {
  auto b = baseOf(option);
  if (!b) return Fail(b.error());
  return std::make_shared<TunnelKind>(std::move(option), std::move(*b));
}

// The Base supplies the name and additions. Listen and port are still parsed here, so an invalid
// value fails the tun inbound even though it opens no address.
Result<constant::InboundListenerPtr> NewTun(std::shared_ptr<TunOption> option) {
  auto b = baseOf(option);
  if (!b) return Fail(b.error());
  return std::make_shared<TunKind>(std::move(option), std::move(*b));
}

}  // namespace vantorel::listener::named
