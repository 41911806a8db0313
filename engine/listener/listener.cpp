#include "listener/listener.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include <boost/json.hpp>

#include "adapter/registry.h"
#include "common/atomic/shared_ptr.h"
#include "common/log/log.h"
#include "common/structure/decoder.h"
#include "common/structure/marshal.h"
#include "common/text/printf.h"
#include "inbound/listen.h"
#include "listener/auth/auth.h"
#include "listener/http/http.h"
#include "listener/mixed/mixed.h"
#include "listener/named/inbound.h"
#include "listener/redir/redir.h"
#include "listener/socks/socks.h"
#include "listener/tproxy/tproxy.h"
#include "listener/tun/tun.h"
#include "listener/tunnel/tunnel.h"

namespace vantorel::listener {

// A slot's running listeners, published whole so that GetPorts never sees half a change.
template <class T>
using Slot = atomic::SharedPtr<T>;

struct Manager::State {
  std::atomic<bool> allowLan{false};
  std::mutex bindMu;
  std::string bindAddress = "*";

  std::mutex httpMu, socksMu, redirMu, tproxyMu, mixedMu, tunMu, tunnelMu, namedMu;
  Slot<http::Listener> http;
  Slot<socks::Listener> socksTCP;
  Slot<socks::UDPListener> socksUDP;
  Slot<redir::Listener> redirTCP;
  // The redirect kind pairs its own TCP listener with the UDP listener of the tproxy kind.
  Slot<tproxy::UDPListener> redirUDP;
  Slot<tproxy::Listener> tproxyTCP;
  Slot<tproxy::UDPListener> tproxyUDP;
  Slot<mixed::Listener> mixedTCP;
  Slot<socks::UDPListener> mixedUDP;
  // The running TUN inbound with the record it was made from, and the last record given.
  struct RunningTun {
    tun::ListenerPtr listener;
    // Kept next to the listener so that both are swapped in one store and a reader can't pair a
    // listener with another one's record.
    Tun record;
  };
  Slot<RunningTun> tun;
  // Starts as the empty record and is never null, so ReCreateTun and GetTunConf can dereference it
  // without a check.
  Slot<const Tun> lastTun{std::make_shared<const Tun>(EmptyTun())};

  using TunnelKey = std::tuple<std::string, std::string, std::string>;  // address, target, proxy
  std::map<TunnelKey, tunnel::ListenerPtr> tunnelTCP;
  std::map<TunnelKey, tunnel::PacketConnPtr> tunnelUDP;
  std::map<std::string, constant::InboundListenerPtr> named;
  // The top-level protocol servers by their settings key.
  std::mutex serversMu;
  std::map<std::string, RunningServer> servers;
  // The socket options the running listeners were made with (TCP Fast Open, multipath TCP).
  std::mutex optsMu;
  std::optional<std::pair<bool, bool>> opts;
  // What the last re-creation of each listener could not open, by listener.
  std::mutex failuresMu;
  std::map<std::string, std::string> failures;
};

namespace {

std::string listenAddr(Manager::State& m) {
  std::string bind;
  {
    std::lock_guard lk(m.bindMu);
    bind = m.bindAddress;
  }
  return bind;
}

auth::AuthStorePtr defaultStore() { return auth::Default(); }

// Logs a listener's start failure as an error and keeps it for Failures() until the next
// re-creation of the same listener.
template <class... Args>
void startFailed(Manager::State& m, const std::string& key, std::string_view format, const Args&... args) {
  std::string line = text::Sprintf(format, args...);
  log::Errorln("%s", line);
  std::lock_guard lk(m.failuresMu);
  m.failures[key] = std::move(line);
}

void clearFailure(Manager::State& m, const std::string& key) {
  std::lock_guard lk(m.failuresMu);
  m.failures.erase(key);
}

void clearFailures(Manager::State& m, std::string_view prefix) {
  std::lock_guard lk(m.failuresMu);
  auto& f = m.failures;
  for (auto it = f.lower_bound(std::string(prefix)); it != f.end() && it->first.starts_with(prefix);) it = f.erase(it);
}

AuthServer authServer(const std::string& addr) {
  AuthServer s;
  s.Enable = true;
  s.Listen = addr;
  s.AuthStore = defaultStore();
  return s;
}

// Empties the slot before closing, so a concurrent GetPorts no longer finds the listener, and of
// two callers only one gets the pointer to close. An empty slot is left as it is.
template <class T>
void closeSlot(Slot<T>& slot) {
  if (auto l = slot.exchange(nullptr)) (void)l->Close();
}

// Compares with RawAddress, not with the Address that GetPorts reports. An empty slot matches no
// address.
template <class T>
bool sameAddr(const Slot<T>& slot, const std::string& addr) {
  auto l = slot.load();
  return l && l->RawAddress() == addr;
}

int portOf(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return 0;
  int v = 0;
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), v);
  if (ec != std::errc() || p != hp->port.data() + hp->port.size()) return 0;
  return v;
}

// SOCKS and mixed: a TCP listener and a SOCKS UDP listener on one address.
template <class TCP>
void reCreatePair(Manager::State& m, std::mutex& mu, Slot<TCP>& tcpSlot, Slot<socks::UDPListener>& udpSlot, int port,
                  const constant::TunnelPtr& tunnel, const char* label) {
  std::lock_guard lk(mu);
  std::string addr = detail::GenAddr(listenAddr(m), port, m.allowLan.load());
  bool tcpKept = false, udpKept = false;
  if (tcpSlot.load()) {
    if (sameAddr(tcpSlot, addr)) {
      tcpKept = true;
    } else {
      closeSlot(tcpSlot);
    }
  }
  if (udpSlot.load()) {
    if (sameAddr(udpSlot, addr)) {
      udpKept = true;
    } else {
      closeSlot(udpSlot);
    }
  }
  if (tcpKept && udpKept) return;
  clearFailure(m, label);
  // One half alone is not a working listener: make both anew.
  closeSlot(tcpSlot);
  closeSlot(udpSlot);
  if (auto why = detail::UnusableAddr(addr, port))
    return startFailed(m, label, "Start %s server error: %s", label, *why);
  if (detail::PortIsZero(addr)) return;
  auto t = TCP::NewWithConfig(authServer(addr), tunnel, {});
  if (!t) return startFailed(m, label, "Start %s server error: %s", label, t.error());
  auto u = socks::UDPListener::NewUDP(addr, tunnel, {});
  if (!u) {
    (void)(*t)->Close();
    return startFailed(m, label, "Start %s server error: %s", label, u.error());
  }
  tcpSlot.store(*t);
  udpSlot.store(*u);
  log::Infoln("%s proxy listening at: %s", label, (*t)->Address());
}

template <class TCP, class MakeTCP>
void reCreateTransparent(Manager::State& m, std::mutex& mu, Slot<TCP>& tcpSlot, Slot<tproxy::UDPListener>& udpSlot,
                         int port, const constant::TunnelPtr& tunnel, MakeTCP make, const char* kind,
                         const char* listening) {
  std::lock_guard lk(mu);
  std::string addr = detail::GenAddr(listenAddr(m), port, m.allowLan.load());
  if (sameAddr(tcpSlot, addr)) return;
  clearFailure(m, kind);
  closeSlot(tcpSlot);
  if (sameAddr(udpSlot, addr)) return;
  closeSlot(udpSlot);
  if (auto why = detail::UnusableAddr(addr, port)) return startFailed(m, kind, "Start %s server error: %s", kind, *why);
  if (detail::PortIsZero(addr)) return;
  auto t = make(addr, tunnel);
  if (!t) return startFailed(m, kind, "Start %s server error: %s", kind, t.error());
  tcpSlot.store(*t);
  auto u = tproxy::UDPListener::NewUDP(addr, tunnel, {});
  std::optional<Error> failure;
  if (!u) {
    log::Warnln("Failed to start %s UDP Listener: %s", kind, u.error());
    failure = u.error();
  } else {
    udpSlot.store(*u);
  }
  log::Infoln(listening, (*t)->Address());
  if (failure) startFailed(m, kind, "Start %s server error: %s", kind, *failure);
}

// Copies the configuration record into the options of the TUN listener, member by member. A new
// key has no effect on the device until it is added here as well.
tun::Options tunOptions(const Tun& t) {
  tun::Options o;
  o.Enable = t.Enable;
  o.Device = t.Device;
  o.Stack = t.Stack.Value;
  o.DNSHijack = t.DNSHijack;
  o.AutoRoute = t.AutoRoute;
  o.AutoDetectInterface = t.AutoDetectInterface;
  o.MTU = t.MTU;
  o.GSO = t.GSO;
  o.GSOMaxSize = t.GSOMaxSize;
  // Builds each iface::Prefix from a config::CIDR through the vector's range constructor, keeping
  // the order that Sort gave the record.
  auto prefixes = [](const std::vector<config::CIDR>& in) { return std::vector<iface::Prefix>(in.begin(), in.end()); };
  o.Inet4Address = prefixes(t.Inet4Address);
  o.Inet6Address = prefixes(t.Inet6Address);
  o.IPRoute2TableIndex = static_cast<uint32_t>(t.IPRoute2TableIndex);
  o.IPRoute2RuleIndex = static_cast<uint32_t>(t.IPRoute2RuleIndex);
  o.AutoRedirect = t.AutoRedirect;
  o.AutoRedirectInputMark = t.AutoRedirectInputMark;
  o.AutoRedirectOutputMark = t.AutoRedirectOutputMark;
  o.AutoRedirectIPRoute2FallbackRuleIndex = static_cast<uint32_t>(t.AutoRedirectIPRoute2FallbackRuleIndex);
  for (const auto& a : t.LoopbackAddress) o.LoopbackAddress.push_back(a.Addr);
  o.StrictRoute = t.StrictRoute;
  o.RouteAddress = prefixes(t.RouteAddress);
  o.Inet4RouteAddress = prefixes(t.Inet4RouteAddress);
  o.Inet6RouteAddress = prefixes(t.Inet6RouteAddress);
  o.RouteExcludeAddress = prefixes(t.RouteExcludeAddress);
  o.Inet4RouteExcludeAddress = prefixes(t.Inet4RouteExcludeAddress);
  o.Inet6RouteExcludeAddress = prefixes(t.Inet6RouteExcludeAddress);
  o.IncludeInterface = t.IncludeInterface;
  o.ExcludeInterface = t.ExcludeInterface;
  o.IncludeUID = t.IncludeUID;
  o.IncludeUIDRange = t.IncludeUIDRange;
  o.ExcludeUID = t.ExcludeUID;
  o.ExcludeUIDRange = t.ExcludeUIDRange;
  o.ExcludeSrcPort = t.ExcludeSrcPort;
  o.ExcludeSrcPortRange = t.ExcludeSrcPortRange;
  o.ExcludeDstPort = t.ExcludeDstPort;
  o.ExcludeDstPortRange = t.ExcludeDstPortRange;
  o.IncludeMACAddress = t.IncludeMACAddress;
  o.ExcludeMACAddress = t.ExcludeMACAddress;
  o.EndpointIndependentNat = t.EndpointIndependentNat;
  o.UDPTimeout = t.UDPTimeout;
  o.DisableICMPForwarding = t.DisableICMPForwarding;
  o.FileDescriptor = static_cast<int>(t.FileDescriptor);
  o.RecvMsgX = t.RecvMsgX;
  o.SendMsgX = t.SendMsgX;
  return o;
}

}  // namespace

namespace detail {

std::string GenAddr(const std::string& bind, int port, bool allowLan) {
  if (!allowLan) return "127.0.0.1:" + std::to_string(port);
  if (bind == "*") return ":" + std::to_string(port);
  return bind + ":" + std::to_string(port);
}

// A malformed address counts as port zero, so callers close the old listener and stop there. The
// range isn't checked here: "70000" passes and is left for the listener to refuse.
bool PortIsZero(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  return !hp || hp->port.empty() || hp->port == "0";
}

std::optional<std::string> UnusableAddr(const std::string& addr, int port) {
  if (port == 0) return std::nullopt;
  std::string why;
  if (SplitHostPort(addr, &why)) return std::nullopt;
  // The bind address is joined to the port as it is written.
  if (addr.front() != '[' && std::count(addr.begin(), addr.end(), ':') > 1) {
    why += "; an IPv6 bind-address is written in brackets, as \"[::1]\"";
  }
  return why;
}

}  // namespace detail

std::string Ports::MarshalJSON() const {
  // A Boost.JSON object keeps the order of insertion, so the order of these lines is the order of
  // the keys in the output.
  boost::json::object o;
  o["port"] = Port;
  o["socks-port"] = SocksPort;
  o["redir-port"] = RedirPort;
  o["tproxy-port"] = TProxyPort;
  o["mixed-port"] = MixedPort;
  o["ss-config"] = ShadowSocksConfig;
  o["vmess-config"] = VmessConfig;
  return boost::json::serialize(o);
}

Manager::Manager() : s_(std::make_shared<State>()) {}
Manager::~Manager() { StopListener(); }

void Manager::SetAllowLan(bool allow) { s_->allowLan.store(allow); }
bool Manager::AllowLan() const { return s_->allowLan.load(); }
void Manager::SetBindAddress(std::string host) {
  std::lock_guard lk(s_->bindMu);
  s_->bindAddress = std::move(host);
}
std::string Manager::BindAddress() const { return listenAddr(*s_); }

void Manager::ReCreateHTTP(int port, constant::TunnelPtr tunnel) {
  auto& m = *s_;
  std::lock_guard lk(m.httpMu);
  std::string addr = detail::GenAddr(listenAddr(m), port, m.allowLan.load());
  if (m.http.load()) {
    if (sameAddr(m.http, addr)) return;
    closeSlot(m.http);
  }
  clearFailure(m, "HTTP");
  if (auto why = detail::UnusableAddr(addr, port)) return startFailed(m, "HTTP", "Start HTTP server error: %s", *why);
  if (detail::PortIsZero(addr)) return;
  auto l = http::Listener::NewWithConfig(authServer(addr), std::move(tunnel), {});
  if (!l) return startFailed(m, "HTTP", "Start HTTP server error: %s", l.error());
  m.http.store(*l);
  log::Infoln("HTTP proxy listening at: %s", (*l)->Address());
}

void Manager::ReCreateSocks(int port, constant::TunnelPtr tunnel) {
  auto& m = *s_;
  reCreatePair(m, m.socksMu, m.socksTCP, m.socksUDP, port, tunnel, "SOCKS");
}

void Manager::ReCreateMixed(int port, constant::TunnelPtr tunnel) {
  auto& m = *s_;
  reCreatePair(m, m.mixedMu, m.mixedTCP, m.mixedUDP, port, tunnel, "Mixed(http+socks)");
}

void Manager::ReCreateRedir(int port, constant::TunnelPtr tunnel) {
  auto& m = *s_;
  reCreateTransparent(
      m, m.redirMu, m.redirTCP, m.redirUDP, port, tunnel,
      [](const std::string& addr, const constant::TunnelPtr& t) { return redir::Listener::New(addr, t, {}); }, "Redir",
      "Redirect proxy listening at: %s");
}

void Manager::ReCreateTProxy(int port, constant::TunnelPtr tunnel) {
  auto& m = *s_;
  reCreateTransparent(
      m, m.tproxyMu, m.tproxyTCP, m.tproxyUDP, port, tunnel,
      [](const std::string& addr, const constant::TunnelPtr& t) { return tproxy::Listener::New(addr, t, {}); },
      "TProxy", "TProxy server listening at: %s");
}

// Clears the members named here on top of a default-constructed Tun. A new member of Tun with a
// non-empty default has to be reset here too.
Tun EmptyTun() {
  Tun t;
  t.DNSHijack.clear();
  t.AutoRoute = false;
  t.AutoDetectInterface = false;
  t.Inet6Address.clear();
  t.RecvMsgX = false;
  return t;
}

void Manager::ReCreateTun(Tun record, constant::TunnelPtr tunnel) {
  record.Sort();
  auto& m = *s_;
  std::lock_guard lk(m.tunMu);
  // A record equal to the last one is running or not wanted (a failed start keeps its record
  // switched off): either way no failure stands.
  clearFailure(m, "TUN");
  if (record.Equal(*m.lastTun.load())) {
    if (auto running = m.tun.load()) running->listener->OnReload();
  } else {
    if (auto running = m.tun.exchange(nullptr)) (void)running->listener->Close();
    if (record.Enable) {
      auto l = tun::Listener::New(std::move(tunnel), {}, tunOptions(record));
      if (l) {
        m.tun.store(std::make_shared<Manager::State::RunningTun>(Manager::State::RunningTun{*l, record}));
        log::Infoln("[TUN] Tun adapter listening at: %s", (*l)->Address());
      } else {
        startFailed(m, "TUN", "Start TUN listening error: %s", l.error());
        record.Enable = false;
      }
    }
  }
  m.lastTun.store(std::make_shared<const Tun>(std::move(record)));
}

Tun Manager::GetTunConf() const {
  auto& m = *s_;
  if (auto running = m.tun.load()) return running->record;
  return *m.lastTun.load();
}

void Manager::Cleanup() {
  auto& m = *s_;
  std::lock_guard lk(m.tunMu);
  if (auto running = m.tun.exchange(nullptr)) (void)running->listener->Close();
}

void Manager::PatchTunnel(const std::vector<Tunnel>& tunnels, constant::TunnelPtr tunnel) {
  auto& m = *s_;
  std::lock_guard lk(m.tunnelMu);
  using Entry = std::tuple<std::string, std::string, std::string, std::string>;  // network, addr, target, proxy
  std::set<Entry> old;
  for (const auto& [k, v] : m.tunnelTCP) old.insert({"tcp", std::get<0>(k), std::get<1>(k), std::get<2>(k)});
  for (const auto& [k, v] : m.tunnelUDP) old.insert({"udp", std::get<0>(k), std::get<1>(k), std::get<2>(k)});
  std::vector<Entry> next;
  for (const auto& t : tunnels) {
    for (const auto& n : t.Network) next.push_back({n, t.Address, t.Target, t.Proxy});
  }
  std::set<Entry> nextSet(next.begin(), next.end());
  clearFailures(m, "tunnel ");
  for (const auto& e : old) {
    if (nextSet.contains(e)) continue;
    Manager::State::TunnelKey k{std::get<1>(e), std::get<2>(e), std::get<3>(e)};
    if (std::get<0>(e) == "tcp") {
      if (auto it = m.tunnelTCP.find(k); it != m.tunnelTCP.end()) {
        (void)it->second->Close();
        m.tunnelTCP.erase(it);
      }
    } else if (auto it = m.tunnelUDP.find(k); it != m.tunnelUDP.end()) {
      (void)it->second->Close();
      m.tunnelUDP.erase(it);
    }
  }
  for (const auto& e : next) {
    if (old.contains(e)) continue;
    const auto& [network, addr, target, proxy] = e;
    Manager::State::TunnelKey k{addr, target, proxy};
    const std::string key = "tunnel " + network + " " + addr + " " + target + " " + proxy;
    if (network == "tcp") {
      auto l = tunnel::Listener::New(addr, target, proxy, tunnel, {});
      if (!l) {
        startFailed(m, key, "Start tunnel %s error: %s", target, l.error());
        continue;
      }
      m.tunnelTCP[k] = *l;
      log::Infoln("Tunnel(tcp/%s) proxy %s listening at: %s", target, proxy, (*l)->Address());
    } else {
      auto l = tunnel::PacketConn::NewUDP(addr, target, proxy, tunnel, {});
      if (!l) {
        startFailed(m, key, "Start tunnel %s error: %s", target, l.error());
        continue;
      }
      m.tunnelUDP[k] = *l;
      log::Infoln("Tunnel(udp/%s) proxy %s listening at: %s", target, proxy, (*l)->Address());
    }
  }
}

void Manager::ReCreateServer(const std::string& key, TopLevelServer server, constant::TunnelPtr tunnel) {
  auto& m = *s_;
  std::lock_guard lk(m.serversMu);
  auto& slot = m.servers[key];
  slot.Last = server.Record;
  if (slot.Server) {
    if (slot.Identity == server.Identity) return;
    (void)slot.Server->Close();
    slot.Server.reset();
  }
  slot.Identity.clear();
  slot.Record.reset();
  clearFailure(m, "server " + key);
  if (!server.Start) return;
  auto s = server.Start(std::move(tunnel));
  if (!s) return startFailed(m, "server " + key, "Start %s server error: %s", server.Label, s.error());
  if (!*s) return;
  slot.Server = std::move(*s);
  slot.Identity = std::move(server.Identity);
  slot.Record = std::move(server.Record);
  if (server.EachAddress) {
    for (const auto& a : slot.Server->AddrList()) log::Infoln("%s proxy listening at: %s", server.Label, a.String());
    return;
  }
  std::string addrs;
  for (const auto& a : slot.Server->AddrList()) addrs += (addrs.empty() ? "" : ",") + a.String();
  log::Infoln("%s proxy listening at: %s", server.Label, addrs);
}

RunningServer Manager::GetServer(const std::string& key) const {
  auto& m = *s_;
  std::lock_guard lk(m.serversMu);
  auto it = m.servers.find(key);
  return it == m.servers.end() ? RunningServer{} : it->second;
}

void Manager::PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& listeners,
                                    constant::TunnelPtr tunnel, bool dropMissing) {
  auto& m = *s_;
  std::lock_guard lk(m.namedMu);
  // Listeners that are gone close first: a new one may need what an old one holds (its port, the
  // one interface finder that auto-detect-interface allows).
  if (dropMissing) {
    {
      std::lock_guard fl(m.failuresMu);
      for (auto it = m.failures.lower_bound("listener ");
           it != m.failures.end() && it->first.starts_with("listener ");) {
        if (listeners.contains(it->first.substr(std::string_view("listener ").size())))
          ++it;
        else
          it = m.failures.erase(it);
      }
    }
    for (auto it = m.named.begin(); it != m.named.end();) {
      if (listeners.contains(it->first)) {
        ++it;
        continue;
      }
      (void)it->second->Close();
      it = m.named.erase(it);
    }
  }
  for (const auto& [name, fresh] : listeners) {
    if (auto it = m.named.find(name); it != m.named.end()) {
      auto running = it->second->Config();
      auto next = fresh->Config();
      if (running && next && running->Equal(*next)) continue;
      (void)it->second->Close();
      m.named.erase(it);
    }
    clearFailure(m, "listener " + name);
    if (auto r = fresh->Listen(tunnel); !r) {
      startFailed(m, "listener " + name, "Listener %s listen err: %s", name, r.error());
      (void)fresh->Close();
      continue;
    }
    m.named[name] = fresh;
  }
}

namespace {
using EngineKinds = std::map<std::string, adapter::DescribedKind<adapter::InboundConstructor>, std::less<>>;
const EngineKinds& engineKinds() {
  using adapter::InboundOf;
  static const EngineKinds& kinds = *new EngineKinds{
      {"redir", InboundOf<named::RedirOption>(&named::NewRedir)},
      {"tproxy", InboundOf<named::TProxyOption>(&named::NewTProxy)},
      {"tunnel", InboundOf<named::TunnelOption>(&named::NewTunnel)},
      {"tun", InboundOf<named::TunOption>(&named::NewTun)},
  };
  return kinds;
}
const adapter::DescribedKind<adapter::InboundConstructor>* engineKind(std::string_view kind) {
  auto it = engineKinds().find(kind);
  return it == engineKinds().end() ? nullptr : &it->second;
}
}  // namespace

std::map<std::string, std::vector<std::string>> EngineInboundKeys() {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [kind, make] : engineKinds()) out[kind] = make.keys();
  return out;
}

Result<constant::InboundListenerPtr> ParseListener(const structure::ValueMap& entry) {
  auto* type = entry.Find("type");
  if (type == nullptr || !type->IsString()) return Fail(Error::New("missing type"));
  const std::string& kind = *type->If<std::string>();
  structure::Decoder dec({"inbound", true, &structure::UnderscoreToHyphen});
  // The engine's own inbounds here, decoded as the protocols' are; the protocols' from the registry.
  if (const auto* make = engineKind(kind)) return (*make)(dec, entry);
  if (const auto* make = adapter::Protocols().FindInbound(kind)) return (*make)(dec, entry);
  return Fail(Errorf("unsupport proxy type: %s", kind));
}

Ports Manager::GetPorts() const {
  auto& m = *s_;
  Ports p;
  if (auto l = m.http.load()) p.Port = portOf(l->Address());
  if (auto l = m.socksTCP.load()) p.SocksPort = portOf(l->Address());
  if (auto l = m.redirTCP.load()) p.RedirPort = portOf(l->Address());
  if (auto l = m.tproxyTCP.load()) p.TProxyPort = portOf(l->Address());
  if (auto l = m.mixedTCP.load()) p.MixedPort = portOf(l->Address());
  // The two text-configured servers report their settings with the ports.
  if (auto ss = GetServer("ss-config"); ss.Server) p.ShadowSocksConfig = ss.Identity;
  if (auto vmess = GetServer("vmess-config"); vmess.Server) p.VmessConfig = vmess.Server->Config();
  return p;
}

void Manager::ApplyListenOptions() {
  auto& m = *s_;
  const std::pair<bool, bool> now{vantorel::inbound::Tfo(), vantorel::inbound::MPTCP()};
  {
    std::lock_guard lk(m.optsMu);
    const bool changed = m.opts && *m.opts != now;
    m.opts = now;
    if (!changed) return;
  }
  log::Infoln("[Listener] socket options changed (tfo %s, mptcp %s): listeners are made anew", now.first ? "on" : "off",
              now.second ? "on" : "off");
  auto closeAll = [](std::mutex& mu, auto&... slots) {
    std::lock_guard lk(mu);
    (closeSlot(slots), ...);
  };
  closeAll(m.httpMu, m.http);
  closeAll(m.socksMu, m.socksTCP, m.socksUDP);
  closeAll(m.redirMu, m.redirTCP, m.redirUDP);
  closeAll(m.tproxyMu, m.tproxyTCP, m.tproxyUDP);
  closeAll(m.mixedMu, m.mixedTCP, m.mixedUDP);
  {
    std::lock_guard lk(m.namedMu);
    for (auto& [name, l] : m.named) (void)l->Close();
    m.named.clear();
  }
  // The top-level servers stop as an empty setting stops them; the re-creation starts them again.
  std::vector<std::string> keys;
  {
    std::lock_guard lk(m.serversMu);
    for (const auto& [key, slot] : m.servers) keys.push_back(key);
  }
  for (const auto& key : keys) ReCreateServer(key, {}, nullptr);
}

std::vector<std::string> Manager::Failures() const {
  auto& m = *s_;
  std::lock_guard lk(m.failuresMu);
  std::vector<std::string> out;
  for (const auto& [_, line] : m.failures) out.push_back(line);
  return out;
}

void Manager::StopListener() {
  ReCreateHTTP(0, nullptr);
  ReCreateSocks(0, nullptr);
  ReCreateRedir(0, nullptr);
  ReCreateTProxy(0, nullptr);
  ReCreateMixed(0, nullptr);
  ReCreateTun(EmptyTun(), nullptr);
  PatchTunnel({}, nullptr);
  PatchInboundListeners({}, nullptr, true);
  // Each top-level server stops as an empty setting stops it.
  std::vector<std::string> keys;
  {
    auto& m = *s_;
    std::lock_guard lk(m.serversMu);
    for (const auto& [key, slot] : m.servers) keys.push_back(key);
  }
  for (const auto& key : keys) ReCreateServer(key, {}, nullptr);
}

}  // namespace vantorel::listener
