/*
 * Turns a network name and an address into a bound TCP or UDP socket under process-wide listen
 * settings. PreResolve screens the host, endpointOf works out address, port and families, and a
 * dual-stack endpoint that cannot be opened gets one single-stack retry. Opening holds the
 * settings lock shared and the setters take it exclusively, so a change waits for opens in
 * progress. Keep-alive settings carry a version, by which an accepted socket can tell whether its
 * listener already passed on the current ones.
 */
#include "inbound/listen.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/asio.h"
#include "common/netip.h"
#include "common/platform/socket.h"
#include "common/runtime.h"
#include "component/keepalive/keepalive.h"

namespace vantorel::inbound {

namespace {

// Default and Disabled both open ordinary TCP sockets; they differ in what MPTCP() reports, true
// for Default and false for Disabled.
enum class Multipath { Default, Enabled, Disabled };

struct ListenConfig {
  std::shared_mutex mu;
  bool disableTFO = true;
  Multipath mptcp = Multipath::Default;
  keepalive::NetKeepAlive keepAlive;
  uint64_t keepAliveVersion = 0;  // counts the changes of keepAlive (under mu)
  std::shared_ptr<utils::Callback<bool>::Closer> closer;

  ListenConfig() {
    // Sets the starting values without waiting for a notice. This also lifts the version from 0 to
    // 1, which leaves 0 free to mean "nothing inherited".
    update(keepalive::DisableKeepAlive());
    closer = keepalive::DisableKeepAliveNotice().Register([this](bool disabled) { update(disabled); });
  }

  void update(bool disabled) {
    std::unique_lock lk(mu);
    // Raised under the same lock as the values it describes, so one version stands for one set of
    // settings.
    ++keepAliveVersion;
    if (disabled) {
      // A negative duration together with Enable off is how ApplyAcceptedKeepAlive recognises that
      // keep-alive is switched off.
      keepAlive.KeepAlive = keepalive::Duration(-1);
      keepAlive.Config.Enable = false;
    } else {
      keepAlive.Config.Enable = true;
      keepAlive.Config.Idle = keepalive::KeepAliveIdle();
      keepAlive.Config.Interval = keepalive::KeepAliveInterval();
      keepAlive.Config.Count = 0;
    }
  }
};

ListenConfig& config() {
  static ListenConfig* c = new ListenConfig();  // lives for the process; callbacks may still run at exit
  return *c;
}

bool looked(std::string_view network) {
  static constexpr std::string_view kNets[] = {"ip", "ip4", "ip6", "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"};
  for (auto n : kNets) {
    if (n == network) return true;
  }
  return false;
}

// Goes by the last character alone: "tcp4" gives 4, "udp6" gives 6, and "tcp" gives 0, meaning no
// restriction.
int familyOf(std::string_view network) {
  if (!network.empty() && network.back() == '4') return 4;
  if (!network.empty() && network.back() == '6') return 6;
  return 0;
}

struct Endpoint {
  asio::ip::address addr;
  uint16_t port = 0;
  bool dualStack = false;
  // Where a dual-stack socket cannot be had: an empty host takes every IPv4 interface (a host
  // without IPv6), "::" the IPv6 ones alone (its port may be held by an IPv4 listener already).
  asio::ip::address singleStack;
};

Result<Endpoint> endpointOf(std::string_view network, std::string_view address) {
  auto resolved = PreResolve(network, address);
  if (!resolved) return Fail(resolved.error());
  std::string err;
  auto hp = SplitHostPort(*resolved, &err);
  if (!hp) return Fail(Errorf("address %s: %s", std::string(address), err));
  Endpoint ep;
  const auto& port = hp->port;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // An empty port is accepted and leaves 0, so the system chooses one. Otherwise the whole text
  // must be a number: "80x" stops early at the x, and 70000 parses but is out of range.
  if (!port.empty() && (ec != std::errc() || p != port.data() + port.size() || v > 65535)) {
    return Fail(Errorf("address %s: invalid port", std::string(address)));
  }
  ep.port = static_cast<uint16_t>(v);
  int family = familyOf(network);
  auto host = detail::ListenHost(hp->host, family);
  if (!host) return Fail(host.error());
  ep.addr = *host;
  // "::" serves both families as the empty host does, the system's own default for the IPv6
  // wildcard; "0.0.0.0" stays IPv4.
  bool v6Any = ep.addr.is_v6() && ep.addr.is_unspecified() && ep.addr.to_v6().scope_id() == 0;
  ep.dualStack = family == 0 && (hp->host.empty() || v6Any);
  ep.singleStack = hp->host.empty() ? asio::ip::address(asio::ip::address_v4::any()) : ep.addr;
  return ep;
}

// Works on a copy. With dualStack off, a "::" endpoint is then opened as IPv6 only, which can
// succeed beside an IPv4 listener on the same port.
Endpoint singleStackOf(Endpoint ep) {
  ep.addr = ep.singleStack;
  ep.dualStack = false;
  return ep;
}

Error listenError(std::string_view op, std::string_view network, std::string_view address, error_code ec) {
  return Errorf("%s %s %s: %w", std::string(op), std::string(network), std::string(address), Error::FromCode(ec));
}

asio::any_io_executor pick(asio::any_io_executor ex) {
  if (ex) return ex;
  return Runtime::Default().Next();
}

Result<asio::ip::tcp::acceptor> openTCP(const Endpoint& ep, asio::any_io_executor ex, bool tfo, bool mptcp) {
  asio::ip::tcp::acceptor a(ex);
  asio::ip::tcp::endpoint e(ep.addr, ep.port);
  error_code ec;
  int fd = -1;
#ifdef IPPROTO_MPTCP
  // The descriptor stays -1 when multipath is off or the kernel refuses it; an ordinary TCP socket
  // is then opened below, so asking for multipath cannot make listening fail.
  if (mptcp) fd = ::socket(e.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
#else
  (void)mptcp;
#endif
  if (fd >= 0) {
    // The acceptor owns the descriptor only once this succeeds, so a failure has to close it by
    // hand.
    a.assign(e.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return Fail(ec);
    }
  } else {
    a.open(e.protocol(), ec);
    if (ec) return Fail(ec);
  }
  // Has to come before the bind, so that a restarted listener can take its port again while old
  // connections linger in TIME_WAIT.
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (ep.addr.is_v6()) {
    // Set explicitly in both directions, since the system's default can be configured, and before
    // the bind, which fixes the families. A refusal of the option itself does not stop the
    // listener.
    a.set_option(asio::ip::v6_only(!ep.dualStack), ec);
    ec = {};
  }
  a.bind(e, ec);
  if (ec) return Fail(ec);
#ifdef TCP_FASTOPEN
  if (tfo) {
#ifdef __APPLE__
    // macOS takes this option as an on/off switch; elsewhere it is the number of Fast Open
    // connections that may be pending. The call's result is ignored, so a system without Fast Open
    // still listens.
    int qlen = 1;
#else
    int qlen = 256;
#endif
    (void)::setsockopt(a.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen);
  }
#else
  (void)tfo;
#endif
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(ec);
  return a;
}

}  // namespace

void SetTfo(bool enable) {
  std::unique_lock lk(config().mu);
  config().disableTFO = !enable;
}

bool Tfo() {
  std::shared_lock lk(config().mu);
  return !config().disableTFO;
}

void SetMPTCP(bool enable) {
  std::unique_lock lk(config().mu);
  config().mptcp = enable ? Multipath::Enabled : Multipath::Disabled;
}

bool MPTCP() {
  std::shared_lock lk(config().mu);
  return config().mptcp != Multipath::Disabled;
}

Result<std::string> PreResolve(std::string_view network, std::string_view address) {
  if (!looked(network)) return std::string(address);
  auto hp = SplitHostPort(address);
  // Text that cannot be split is returned as it is; endpointOf splits it again and reports the
  // reason.
  if (!hp || hp->host.empty()) return std::string(address);
  if (hp->host == "localhost") {
    bool v6 = network == "ip6" || network == "tcp6" || network == "udp6";
    return (v6 ? std::string("[::1]:") : std::string("127.0.0.1:")) + hp->port;
  }
  if (!IPAddr::Parse(hp->host)) return Fail(Errorf("invalid network address: %s", std::string(address)));
  return std::string(address);
}

Result<asio::ip::address> detail::ListenHost(std::string_view host, int family) {
  if (host.empty()) {
    if (family == 4) return asio::ip::address(asio::ip::address_v4::any());
    // Also the answer when both families are wanted; whether the socket then serves IPv4 is
    // decided by endpointOf's dualStack.
    return asio::ip::address(asio::ip::address_v6::any());
  }
  auto ip = IPAddr::Parse(host);
  if (!ip) return Fail(Errorf("invalid network address: %s", std::string(host)));
  if (family == 4 && !ip->Unmap().Is4()) return Fail(Errorf("address %s: no suitable address", std::string(host)));
  if (family == 6 && !ip->Is6()) return Fail(Errorf("address %s: no suitable address", std::string(host)));
  return ip->ToAsio();
}

Result<asio::ip::tcp::acceptor> ListenContext(const Context& ctx, std::string_view network, std::string_view address,
                                              asio::any_io_executor ex) {
  // Cancellation is looked at only here; once opening starts, it runs to its end.
  if (auto e = ctx.Err()) return Fail(*e);
  auto ep = endpointOf(network, address);
  if (!ep) return Fail(ep.error());
  std::shared_lock lk(config().mu);
  bool tfo = !config().disableTFO;
  // Stricter than MPTCP(): the untouched default reads true there but opens an ordinary socket
  // here.
  bool mptcp = config().mptcp == Multipath::Enabled;
  auto ex2 = pick(ex);
  auto a = openTCP(*ep, ex2, tfo, mptcp);
  // The retry follows any failure of the dual-stack attempt, and if it fails too, its error is the
  // one reported.
  if (!a && ep->dualStack) a = openTCP(singleStackOf(*ep), ex2, tfo, mptcp);
  if (!a) return Fail(listenError("listen", network, address, a.error().Code()));
  return std::move(*a);
}

Result<asio::ip::tcp::acceptor> Listen(std::string_view network, std::string_view address, asio::any_io_executor ex) {
  return ListenContext(Context::Background(), network, address, std::move(ex));
}

Result<asio::ip::udp::socket> ListenUDPSocket(std::string_view network, std::string_view address,
                                              asio::any_io_executor ex, const std::function<void(int)>& beforeBind) {
  auto ep = endpointOf(network, address);
  if (!ep) return Fail(ep.error());
  // Held until the socket is bound, so beforeBind runs under it and must not call SetTfo or
  // SetMPTCP, which would wait for this same lock.
  std::shared_lock lk(config().mu);
  auto open = [&](const Endpoint& p) -> Result<asio::ip::udp::socket> {
    asio::ip::udp::socket s(pick(ex));
    asio::ip::udp::endpoint e(p.addr, p.port);
    error_code ec;
    s.open(e.protocol(), ec);
    if (ec) return Fail(ec);
    if (p.addr.is_v6()) {
      s.set_option(asio::ip::v6_only(!p.dualStack), ec);
      ec = {};
    }
    // Runs once per attempt: after a dual-stack failure it is called again with the descriptor of
    // a new socket.
    if (beforeBind) beforeBind(s.native_handle());
    s.bind(e, ec);
    if (ec) return Fail(ec);
    return s;
  };
  auto s = open(*ep);
  if (!s && ep->dualStack) s = open(singleStackOf(*ep));
  if (!s) return Fail(listenError("listen", network, address, s.error().Code()));
  return std::move(*s);
}

Result<std::shared_ptr<net::UdpConn>> ListenPacketContext(const Context& ctx, std::string_view network,
                                                          std::string_view address, asio::any_io_executor ex) {
  if (auto e = ctx.Err()) return Fail(*e);
  auto s = ListenUDPSocket(network, address, std::move(ex));
  if (!s) return Fail(s.error());
  return net::UdpConn::New(std::move(*s));
}

Result<std::shared_ptr<net::UdpConn>> ListenPacket(std::string_view network, std::string_view address,
                                                   asio::any_io_executor ex) {
  return ListenPacketContext(Context::Background(), network, address, std::move(ex));
}

namespace {
// The keep-alive settings and their version, read together.
std::pair<keepalive::NetKeepAlive, uint64_t> keepAliveSettings() {
  std::shared_lock lk(config().mu);
  return {config().keepAlive, config().keepAliveVersion};
}
}  // namespace

uint64_t ApplyListenerKeepAlive(int fd) {
  if (fd < 0) return 0;
  auto [ka, version] = keepAliveSettings();
  keepalive::ApplyNetKeepAlive(fd, ka);
#ifdef __linux__
  return version;
#else
  // With no inheritance to rely on, 0 makes ApplyAcceptedKeepAlive set up each accepted socket
  // itself.
  return 0;
#endif
}

void ApplyAcceptedKeepAlive(int fd, uint64_t inherited) {
  if (fd < 0) return;
  auto [ka, version] = keepAliveSettings();
  // Spares the system calls for a connection that inherited current settings. If the listener was
  // set up at version 1 and the settings are now at 2, the socket goes on to get the new ones.
  if (inherited != 0 && version == inherited) return;
  keepalive::ApplyNetKeepAlive(fd, ka);
  // The listener's settings turned keep-alive on; settings without it leave a socket alone.
  if (inherited != 0 && !ka.Config.Enable && ka.KeepAlive < keepalive::Duration::zero()) {
    (void)platform::SetKeepAlive(fd, false);
  }
}

}  // namespace vantorel::inbound
