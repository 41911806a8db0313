/*
 * Turns a host and port into a connection, or a local address into a packet socket, under one
 * record of options. A dial resolves the host, picks a strategy from the network, the preference
 * and the concurrent setting, and ends in dialContext, which prepares and dials a single address.
 * The strategies nest: the family race runs a serial or parallel dial inside each family. Racing
 * tasks report over unbuffered channels, which must be ended once an answer is chosen so that late
 * tasks close their own connections.
 */
#include "component/dialer/dialer.h"

#include <charconv>
#include <deque>
#include <optional>

#include "common/asio.h"
#include "common/sockopt/sockopt.h"
#include "component/dialer/bind.h"
#include "component/dialer/tfo.h"
#include "component/iface/iface.h"

namespace vantorel::dialer {

const Error& ErrNoIPAddress() {
  // Allocated once and never destroyed, so the reference stays valid even while other static
  // objects are torn down at exit.
  static const Error& e = *new Error(Error::New("no ip address"));
  return e;
}

const Error& ErrInvalidNetworkStack() {
  static const Error& e = *new Error(Error::New("invalided network stack"));
  return e;
}

// ---- options ----

Option WithInterface(std::string name) {
  // The closure keeps its own copy and assigns from it, so one Option can be applied to many
  // records.
  return [name = std::move(name)](DialOptions& o) { o.InterfaceName = name; };
}
Option WithRoutingMark(int mark) {
  return [mark](DialOptions& o) { o.RoutingMark = mark; };
}
Option WithOnlySingleStack(bool isIPv4) {
  return [isIPv4](DialOptions& o) { o.Network = isIPv4 ? 4 : 6; };
}
Option WithPreferIPv4() {
  return [](DialOptions& o) { o.Prefer = 4; };
}
Option WithPreferIPv6() {
  return [](DialOptions& o) { o.Prefer = 6; };
}
Option WithTFO(bool tfo) {
  return [tfo](DialOptions& o) { o.TFO = tfo; };
}
Option WithMPTCP(bool mptcp) {
  return [mptcp](DialOptions& o) { o.MPTCP = mptcp; };
}
Option WithResolver(resolver::ResolverPtr r) {
  return [r = std::move(r)](DialOptions& o) { o.Resolver = r; };
}
Option WithNetDialer(NetDialerPtr d) {
  return [d = std::move(d)](DialOptions& o) { o.NetDialer = d; };
}
Option WithAddrReuse(bool reuse) {
  return [reuse](DialOptions& o) { o.AddrReuse = reuse; };
}
Option WithOption(DialOptions opt) {
  return [opt = std::move(opt)](DialOptions& o) { o = opt; };
}
Option WithOptions(std::vector<Option> options) {
  return [options = std::move(options)](DialOptions& o) {
    for (const auto& f : options) {
      // Empty functions are skipped, so a list may hold options that were not set.
      if (f) f(o);
    }
  };
}

// ---- process-wide settings ----

namespace {
std::atomic<bool> tcpConcurrent{false};
}  // namespace

void SetTcpConcurrent(bool concurrent) { tcpConcurrent.store(concurrent); }
bool GetTcpConcurrent() { return tcpConcurrent.load(); }

atomic::TypedValue<std::string>& GlobalInterfaceName() {
  // A function-local static is built on first use, so static initialisers elsewhere can use it
  // without depending on initialisation order.
  static atomic::TypedValue<std::string> v;
  return v;
}

std::atomic<int32_t>& GlobalRoutingMark() {
  static std::atomic<int32_t> v{0};
  return v;
}

atomic::TypedValue<InterfaceFinderPtr>& GlobalInterfaceFinder() {
  static atomic::TypedValue<InterfaceFinderPtr> v;
  return v;
}

// ---- dialling ----

namespace {

DialOptions applyOptions(const std::vector<Option>& options) {
  DialOptions o;
  for (const auto& f : options) {
    if (f) f(o);
  }
  return o;
}

// The interface for traffic to destination: the record's, the process-wide one, the finder's.
std::string chooseInterface(const std::string& own, const IPAddr& destination) {
  if (!own.empty()) return own;
  if (auto name = GlobalInterfaceName().Load(); !name.empty()) return name;
  // The finder may also answer "", in which case the callers bind to no interface.
  if (auto finder = GlobalInterfaceFinder().Load()) return finder->FindInterfaceName(destination);
  return {};
}

struct dialResult {
  IPAddr ip;
  Result<net::ConnPtr> conn;
  bool isPrimary = false;
};

using dialFunc = Task<Result<net::ConnPtr>> (*)(Context ctx, std::string network, std::vector<IPAddr> ips,
                                                std::string port, DialOptions opt);

// Connects nothing itself: the finished configuration moves into a function that dials once it is
// called with early data. The result is therefore a success here, and a connect error cannot show
// up in it.
Task<Result<net::ConnPtr>> dialTFO(std::string network, std::string address, SocketDialer cfg) {
  auto ex = co_await asio::this_coro::executor;
  auto dialFn = [cfg = std::move(cfg), network = std::move(network), address = std::move(address)](
                    const Context& ctx, std::span<const std::byte> earlyData) {
    return cfg.DialFastOpen(ctx, network, address, earlyData);
  };
  co_return net::ConnPtr(std::make_shared<TfoConn>(ex, std::move(dialFn)));
}

// Dials one address.
Task<Result<net::ConnPtr>> dialContext(Context ctx, std::string network, IPAddr destination, std::string port,
                                       DialOptions opt) {
  // This may replace both address and port, so it must precede the port parsing and the choice of
  // interface.
  std::tie(destination, port) = resolver::LookupIP4P(destination, std::move(port));
  // The socket layer takes the address as it is; the text is made only for a dial that needs it.
  std::optional<uint16_t> portNumber;
  if (uint16_t n = 0; !port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The whole text must be a number that fits 16 bits: "443" qualifies, while "http" and "70000"
    // leave portNumber empty and are dialled as text.
    if (ec == std::errc() && end == port.data() + port.size()) portNumber = n;
  }
  auto address = [&] { return JoinHostPort(destination.String(), port); };

  SocketDialer cfg;
  if (opt.NetDialer) {
    auto* base = dynamic_cast<SocketDialer*>(opt.NetDialer.get());
    // A foreign dialer takes over completely: the keep-alive, interface, mark, multipath and Fast
    // Open settings below do not reach it.
    if (!base) co_return co_await opt.NetDialer->DialContext(ctx, network, address());
    // Works on a copy, so the control steps and local address added below do not pile up in the
    // shared base dialer.
    cfg = *base;
  }
  keepalive::SetNetDialer(cfg.KeepAlive);
  cfg.MultipathTCP = opt.MPTCP;

  // Interface before mark, which is also the order in which their control steps run. A failed bind
  // setup ends the dial instead of letting it leave by another interface.
  if (auto name = chooseInterface(opt.InterfaceName, destination); !name.empty()) {
    auto r =
        opt.FallbackBind ? fallbackBindIfaceToDialer(name, cfg, network, destination) : bindIfaceToDialer(name, cfg);
    if (!r) co_return Fail(r.error());
  }
  // Zero means unset, so a record cannot use it to switch off the process-wide mark.
  int mark = opt.RoutingMark != 0 ? opt.RoutingMark : GlobalRoutingMark().load();
  bindMarkToDialer(mark, cfg);

  // Fast Open exists for TCP only; a UDP dial with the option set dials plainly.
  if (opt.TFO && network.starts_with("tcp")) co_return co_await dialTFO(network, address(), std::move(cfg));
  if (portNumber) {
    // Built before the co_await: GCC 12 mishandles brace temporaries inside it.
    AddrPort target{destination, *portNumber};
    co_return co_await cfg.DialAddr(ctx, network, std::move(target));
  }
  co_return co_await cfg.DialContext(ctx, network, address());
}

Task<Result<net::ConnPtr>> serialDialContext(Context ctx, std::string network, std::vector<IPAddr> ips,
                                             std::string port, DialOptions opt) {
  if (ips.empty()) co_return Fail(ErrNoIPAddress());
  std::vector<Error> errs;
  // Strictly in list order: an address is tried only after the one before it has failed, so a slow
  // failure delays the rest. If none connects, the errors are joined in that order.
  for (const auto& ip : ips) {
    auto c = co_await dialContext(ctx, network, ip, port, opt);
    if (c) co_return c;
    errs.push_back(c.error());
  }
  co_return Fail(Error::Join(std::move(errs)));
}

using resultChannel = asio::experimental::concurrent_channel<void(error_code, dialResult)>;

// Ends a result channel once the caller has its answer. close() completes waiting receivers only:
// a task whose send was already waiting (its dial finished before the caller took another result)
// would wait for good, holding its connection open. Cancelled first, it gets an error and closes
// what it got; sends after the close fail at once.
template <class Channel>
void endResults(Channel& ch) {
  ch.cancel();
  ch.close();
}

// Every address at once; the first connection wins, the others are closed as they arrive.
Task<Result<net::ConnPtr>> parallelDialContext(Context ctx, std::string network, std::vector<IPAddr> ips,
                                               std::string port, DialOptions opt) {
  if (ips.empty()) co_return Fail(ErrNoIPAddress());
  if (ips.size() == 1) co_return co_await dialContext(ctx, network, ips.front(), port, opt);

  auto ex = co_await asio::this_coro::executor;
  // Unbuffered: a result is either taken by this call or, once it has returned (the channel is
  // closed), closed by its task; none is left behind.
  auto results = std::make_shared<resultChannel>(ex, 0);
  for (const auto& ip : ips) {
    // The task copies all it uses, since this call can return with the first connection while
    // other dials are still running. They are not cancelled; each runs to its end.
    asio::co_spawn(
        ex,
        [=]() -> Task<> {
          auto c = co_await dialContext(ctx, network, ip, port, opt);
          // A second handle on the connection: res is moved into the send, and a failed send must
          // still be able to close it.
          auto conn = c ? *c : nullptr;
          // Values built before the co_await: GCC 12 mishandles brace temporaries inside it.
          dialResult res{ip, std::move(c), true};
          auto [ec] = co_await results->async_send(error_code{}, std::move(res), kUseTuple);
          if (ec && conn) (void)conn->Close();
        },
        asio::detached);
  }
  std::vector<Error> errs;
  // Each task sends exactly one result, so waiting for as many results as there are addresses
  // cannot hang once all dials have ended.
  for (size_t i = 0; i < ips.size(); ++i) {
    auto [ec, res] = co_await results->async_receive(kUseTuple);
    if (ec) {
      endResults(*results);
      co_return Fail(ContextError(ctx, ec));
    }
    if (res.conn) {
      endResults(*results);
      co_return std::move(res.conn);
    }
    // Errors are collected in order of arrival, not of the address list.
    errs.push_back(res.conn.error());
  }
  endResults(*results);
  co_return Fail(Error::Join(std::move(errs)));
}

// One event of a family race.
struct raceEvent {
  bool tick = false;
  dialResult result;
};
using raceChannel = asio::experimental::concurrent_channel<void(error_code, raceEvent)>;

constexpr Clock::duration kFallbackTick = std::chrono::milliseconds(300);

// Races the two families: a connection of a primary family wins at once; one of the other family
// is used at the next tick, or as soon as the primary family has failed.
Task<Result<net::ConnPtr>> dualStackDialContext(dialFunc dialFn, Context ctx, std::string network,
                                                std::vector<IPAddr> ips, std::string port, DialOptions opt) {
  std::vector<IPAddr> v4, v6;
  // Mapped addresses go with IPv4. The order within each family is kept, which a serial dial then
  // follows.
  for (auto& ip : ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip);
  if (v4.empty() && v6.empty()) co_return Fail(ErrNoIPAddress());
  // With a single family there is nothing to race, so its dial runs directly, without ticks or a
  // preference.
  if (v4.empty()) co_return co_await dialFn(ctx, network, std::move(v6), port, opt);
  if (v6.empty()) co_return co_await dialFn(ctx, network, std::move(v4), port, opt);

  auto ex = co_await asio::this_coro::executor;
  auto ch = std::make_shared<raceChannel>(ex, 0);
  // Derived from ctx, so the ticker stops with the caller's context or through stopTicker,
  // whichever comes first. The dials keep ctx itself and are not stopped by stopTicker.
  auto [tickCtx, stopTicker] = WithCancel(ctx);

  auto start = [&](std::vector<IPAddr> family, bool primary) {
    asio::co_spawn(
        ex,
        [=, family = std::move(family)]() -> Task<> {
          auto c = co_await dialFn(ctx, network, family, port, opt);
          auto conn = c ? *c : nullptr;
          // The address is left empty, as the race needs only the outcome and whether the family
          // is primary.
          raceEvent ev{false, dialResult{{}, std::move(c), primary}};
          auto [ec] = co_await ch->async_send(error_code{}, std::move(ev), kUseTuple);
          if (ec && conn) (void)conn->Close();
        },
        asio::detached);
  };
  // With Prefer 0 both families are primary and the first connection wins. With 4 only IPv4 is
  // primary, with 6 only IPv6.
  start(std::move(v4), opt.Prefer != 6);
  start(std::move(v6), opt.Prefer != 4);
  asio::co_spawn(
      ex,
      [ch, tickCtx = tickCtx]() -> Task<> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto next = Clock::now();
        for (;;) {
          // Advancing from the previous deadline rather than from now keeps the ticks at 300, 600
          // and 900 ms without drift.
          next += kFallbackTick;
          timer.expires_at(next);
          auto [ec] = co_await Await(tickCtx, [&](auto tok) { return timer.async_wait(tok); });
          if (ec || tickCtx.Done()) co_return;
          raceEvent tick{true, {}};
          // Waits until the race loop takes the tick, and fails once the channel has ended, which
          // stops the ticker.
          auto [sec] = co_await ch->async_send(error_code{}, std::move(tick), kUseTuple);
          if (sec) co_return;
        }
      },
      asio::detached);

  std::optional<net::ConnPtr> fallback;
  std::deque<Error> errs;
  int finished = 0;
  std::optional<Result<net::ConnPtr>> out;
  while (!out) {
    auto [ec, ev] = co_await ch->async_receive(kUseTuple);
    if (ec) {
      out = Fail(ContextError(ctx, ec));
      break;
    }
    if (ev.tick) {
      // With IPv4 preferred and still pending, an IPv6 connection made at 120 ms is used at the
      // 300 ms tick; one made at 350 ms waits until 600 ms. The exchange empties fallback, so the
      // cleanup below does not close the connection being returned.
      if (fallback) out = std::exchange(fallback, std::nullopt).value();
      continue;
    }
    // Ticks have been skipped above, so this counts family dials only and ends at 2.
    ++finished;
    auto& r = ev.result;
    if (r.conn) {
      if (r.isPrimary) {
        out = std::move(r.conn);
        break;
      }
      // Held open but not yet returned: the primary family may still win until the next tick.
      fallback = *r.conn;
    } else {
      auto err = Errorf("connect failed: %w", r.conn.error());
      if (r.isPrimary) {
        // The primary family's error is listed first, whichever family failed first.
        errs.push_front(std::move(err));
      } else {
        errs.push_back(std::move(err));
      }
    }
    // Both families are done, so waiting for a tick is pointless. This covers a primary that fails
    // after the fallback connected and a fallback that connects after the primary failed.
    if (finished == 2) {
      if (fallback) {
        out = std::exchange(fallback, std::nullopt).value();
      } else {
        out = Fail(Error::Join(std::vector<Error>(errs.begin(), errs.end())));
      }
    }
  }
  // Every way out of the loop passes here. The ticker is stopped first, then ending the channel
  // makes a dial that is still running close its connection when it tries to send.
  stopTicker();
  endResults(*ch);
  // Still set only when something else was chosen, such as a late primary connection or an error;
  // without this the spare connection would stay open.
  if (fallback) (void)(*fallback)->Close();
  co_return std::move(*out);
}

Task<Result<resolver::IPs>> lookup(const Context& ctx, const std::string& network, std::string host,
                                   resolver::ResolverPtr r) {
  if (network == "tcp4" || network == "udp4") co_return co_await resolver::LookupIPv4WithResolver(ctx, host, r);
  if (network == "tcp6" || network == "udp6") co_return co_await resolver::LookupIPv6WithResolver(ctx, host, r);
  co_return co_await resolver::LookupIPWithResolver(ctx, host, r);
}

}  // namespace

Task<Result<net::ConnPtr>> DialContext(const Context& ctx, std::string network, std::string address,
                                       std::vector<Option> options) {
  Context c = ctx;
  DialOptions opt = applyOptions(options);
  // Rewrites the network before the lookup, so that only addresses of the wanted version are asked
  // for: "tcp6" with Network 4 becomes "tcp4". A name without "tcp" in it becomes UDP.
  if (opt.Network == 4 || opt.Network == 6) {
    network = std::string(network.find("tcp") != std::string::npos ? "tcp" : "udp") + (opt.Network == 4 ? "4" : "6");
  }

  std::string splitErr;
  auto hp = SplitHostPort(address, &splitErr);
  if (!hp) co_return Fail(Error::New(splitErr));
  auto r = opt.Resolver ? opt.Resolver : resolver::ProxyServerHostResolver();
  auto ips = co_await lookup(c, network, hp->host, r);
  if (!ips) co_return Fail(Errorf("dns resolve failed: %w", ips.error()));
  // Mapped addresses become plain IPv4 before they are sorted, bound or dialled.
  for (auto& ip : *ips) ip = ip.Unmap();

  bool concurrent = GetTcpConcurrent();
  // One address: every way below dials just it (a serial dial's list of one error is that
  // error), without their layers.
  if (ips->size() == 1 && (network == "tcp" || network == "udp" || network == "tcp4" || network == "tcp6" ||
                           network == "udp4" || network == "udp6")) {
    co_return co_await dialContext(c, network, ips->front(), hp->port, opt);
  }
  if (network == "tcp" || network == "udp") {
    // With concurrency and a preference, each family dials its addresses in parallel and the
    // families race. Without a preference, all addresses share one race. Without concurrency, the
    // families race but each tries its addresses one by one.
    if (concurrent && opt.Prefer != 0) {
      co_return co_await dualStackDialContext(parallelDialContext, c, network, std::move(*ips), hp->port, opt);
    }
    if (concurrent) co_return co_await parallelDialContext(c, network, std::move(*ips), hp->port, opt);
    co_return co_await dualStackDialContext(serialDialContext, c, network, std::move(*ips), hp->port, opt);
  }
  if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    if (concurrent) co_return co_await parallelDialContext(c, network, std::move(*ips), hp->port, opt);
    co_return co_await serialDialContext(c, network, std::move(*ips), hp->port, opt);
  }
  co_return Fail(ErrInvalidNetworkStack());
}

Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, std::string network, std::string address,
                                              AddrPort rAddrPort, std::vector<Option> options) {
  Context c = ctx;
  DialOptions opt = applyOptions(options);
  ListenConfig lc;
  if (opt.AddrReuse) {
    // Set before the interface and mark steps are chained, so it becomes the first step run on the
    // socket.
    lc.Control = [](std::string_view, std::string_view, int fd) { return sockopt::RawConnReuseaddr(fd); };
  }
  IPAddr remote = rAddrPort.addr.Unmap();
  std::string name = chooseInterface(opt.InterfaceName, remote);
  // Overrides even an interface named in the options. The control step sees only the local
  // address, so a loopback peer has to be recognised here.
  if (remote.IsLoopback()) name.clear();
  if (!name.empty()) {
    // The fallback changes address, which the listen call below uses; the other way changes only
    // lc.
    auto r =
        opt.FallbackBind ? fallbackBindIfaceToListenConfig(name, network, address) : bindIfaceToListenConfig(name, lc);
    if (!r) co_return Fail(r.error());
  }
  int mark = opt.RoutingMark != 0 ? opt.RoutingMark : GlobalRoutingMark().load();
  bindMarkToListenConfig(mark, lc);
  co_return co_await lc.ListenPacket(c, std::move(network), std::move(address));
}

ControlFunc ICMPControl(IPAddr destination) {
  return [destination](std::string_view network, std::string_view address, int fd) -> Result<void> {
    // A scratch configuration that is never dialled: it only collects the bind and mark steps. It
    // is built on each call, so the current process-wide settings apply, not those present when
    // the function was made.
    SocketDialer cfg;
    if (auto name = chooseInterface({}, destination); !name.empty()) {
      if (auto r = bindIfaceToDialer(name, cfg); !r) return r;
    }
    bindMarkToDialer(GlobalRoutingMark().load(), cfg);
    // Empty when there is neither an interface nor a usable mark; the socket is then left as it
    // is. The control signature carries no context, so the background one stands in.
    if (cfg.ControlContext) return cfg.ControlContext(Context::Background(), network, address, fd);
    return {};
  };
}

Task<Result<net::ConnPtr>> Dialer::DialContext(const Context& ctx, std::string network, std::string address) {
  // The record is copied at the call, so a later change to Opt affects later dials only.
  return dialer::DialContext(ctx, std::move(network), std::move(address), {WithOption(Opt)});
}

Task<Result<net::PacketConnPtr>> Dialer::ListenPacket(const Context& ctx, std::string network, std::string address,
                                                      AddrPort rAddrPort) {
  return dialer::ListenPacket(ctx, std::move(network), std::move(address), rAddrPort, {WithOption(Opt)});
}

// The options run once, here; the dialer keeps the resulting record, not the functions.
Dialer NewDialer(std::vector<Option> options) { return Dialer(applyOptions(options)); }

}  // namespace vantorel::dialer
