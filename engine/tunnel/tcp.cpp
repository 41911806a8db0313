// The stream path: status gate, metadata completion, sniffing, the first-byte wait, routing,
// dialling with retries and early data, tracking and the relay.

#include <chrono>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/buffered_conn.h"
#include "common/net/relay.h"
#include "component/loopback/detector.h"
#include "component/resolver/resolver.h"
#include "component/sniffer/dispatcher.h"
#include "tunnel/retry.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"
#include "tunnel/tunnel.h"

namespace vantorel::tunnel {

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr auto kFirstByteWait = std::chrono::milliseconds(200);
// How long (in 20 ms steps) an inner connection waits for an apply in progress: 5 s.
constexpr int kInnerApplyWaits = 250;

// Runs a function when the scope ends.
template <class F>
struct scopeExit {
  F fn;
  ~scopeExit() { fn(); }
};
template <class F>
scopeExit(F) -> scopeExit<F>;

// Orders the first-byte wait with the dial's early-data read and the relay. Every user runs on
// the connection's executor, so a flag and a timer to wake waiters are enough.
class peekGate {
 public:
  explicit peekGate(asio::any_io_executor ex) : timer_(ex, Clock::time_point::max()) {}
  void Hold() { busy_ = true; }
  void Release() {
    busy_ = false;
    timer_.cancel();
  }
  // Waits until the first-byte wait has ended.
  Task<void> Wait() {
    while (busy_) co_await timer_.async_wait(kUseTuple);
  }

 private:
  bool busy_ = false;
  asio::steady_timer timer_;
};

bool chainHasReject(const constant::Connection& c) {
  for (const auto& name : c.Chains()) {
    if (name == "REJECT") return true;
  }
  return false;
}

}  // namespace

// The connection's own task: no frame of its own in front of it.
Task<void> Tunnel::HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata) {
  return handleTCPConn(std::move(conn), std::move(metadata));
}

Task<void> Tunnel::handleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata) {
  if (!conn) co_return;
  if (!metadata) {
    (void)conn->Close();
    co_return;
  }
  // Read through a buffer: the sniffers and the first-byte wait look at the first bytes.
  auto client = net::NewBufferedConn(std::move(conn));
  auto& m = *metadata;

  auto status = Status();
  // The engine's own connections opened while a configuration is applied (a listener that the
  // apply opened registering at its rendezvous service) wait for the apply to finish: the tunnel
  // lets them through from its next state on. Closing them would cost the listener a retry.
  for (int i = 0; i < kInnerApplyWaits && status == TunnelStatus::Suspend && m.Type == constant::Type::INNER; ++i) {
    co_await Sleep(std::chrono::milliseconds(20));
    status = Status();
  }
  if (status != TunnelStatus::Running && !(status == TunnelStatus::Inner && m.Type == constant::Type::INNER)) {
    (void)client->Close();
    co_return;
  }
  scopeExit closeClient{[&client] { (void)client->Close(); }};
  const auto mode = Mode();
  const auto fpm = FindProcessMode();

  if (!m.Valid()) {
    log::Warnln("[Metadata] not valid: %#v", GoSyntax(m));
    co_return;
  }
  // A connection one of the engine's outbounds opened to its server, arriving here: a node whose
  // server is this listener. It goes on, knowing the listeners its request came through; one
  // that comes through the same listener again is in a loop (routed back to a node that leads
  // here), where each pass would dial again until no descriptor is left: refused, the request
  // that started it fails once.
  auto passed = loopback::ServerConns().CheckServerConn(m);
  if (!passed) {
    log::Warnln("[TCP] %s --> %s refused: it came back to listener %s through a node whose server is this engine: %s",
                m.SourceDetail(), m.RemoteAddress(), AddrPort{m.InIP.Unmap(), m.InPort}.String(), passed.error());
    co_return;
  }
  FixMetadata(m);
  std::optional<Error> preErr;
  if (auto r = PreHandleMetadata(m); !r) {
    log::Debugln("[Metadata PreHandle] error: %s", r.error());
    preErr = r.error();
  }

  client->ResetPeeked();
  if (auto sn = sniffer_.load(); sn->sniffing && sn->dispatcher && sn->dispatcher->Enable()) {
    auto sniff = sn->dispatcher->TCPSniff(client, m);
    if (co_await std::move(sniff)) preErr.reset();
  }
  if (preErr) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection %s --> %s, give up", m.SourceDetail(),
                 m.RemoteAddress());
    co_return;
  }

  auto ex = co_await asio::this_coro::executor;
  // Made only for a first-byte wait: a connection whose first bytes are here has none to order.
  std::shared_ptr<peekGate> gate;
  // Wait briefly for the client's first bytes beside the routing work, so that an outbound that
  // sends them with its handshake has them. A connection without read deadlines skips it: the
  // wait could not be cut short.
  if (!client->Peeked() && client->SetReadDeadline(Clock::now() + kFirstByteWait)) {
    gate = std::make_shared<peekGate>(ex);
    gate->Hold();
    asio::co_spawn(
        ex,
        [client, gate]() -> Task<void> {
          (void)co_await client->Peek(1);
          (void)client->SetReadDeadline(net::kNoDeadline);
          gate->Release();
        },
        asio::detached);
  }

  auto resolving = ResolveMetadata(m, mode, fpm);
  auto route = co_await std::move(resolving);
  if (!route) {
    log::Warnln("[Metadata] parse failed: %s", route.error());
    co_return;
  }

  constant::MetadataPtr dialMetadata = metadata;
  if (auto hosts = resolver::DefaultHosts(); hosts && !m.Host.empty()) {
    auto [value, found] = hosts->Search(m.Host, false);
    if (found && value && !value->IsDomain) {
      if (auto ip = value->RandIP()) {
        auto enhancer = resolver::CurrentEnhancer();
        if (!enhancer || !enhancer->IsFakeIP(*ip)) {
          m.DstIP = ip->Unmap();
          m.DNSMode = constant::DNSMode::Hosts;
          dialMetadata = m.Pure();
        }
      }
    }
  }

  // The dial's deadline runs on this connection's executor: a context deadline would cost every
  // connection three trips through the shared timer thread (arm, stop, release). Its timer is
  // armed only when the dial waits, by a check posted now that runs at the first wait: a dial
  // the kernel finishes within its calls (a local target's connect) is over by then and leaves
  // the reactor's timer alone. Armed late, it still expires 5 s after the dial began.
  auto timeout = WithCancel(*passed ? loopback::WithPassed(Context::Background(), *passed) : Context::Background());
  const auto dialDeadline = Clock::now() + kDialTimeout;
  std::optional<asio::steady_timer> dialTimer;
  bool inDial = true;
  // The context is cancelled before this frame ends (cancelDial): while it is not, the frame
  // and what the check refers to are there, so the check looks at the context first.
  asio::post(ex, [ctx = timeout.first, ex, dialDeadline, &dialTimer, &inDial] {
    if (ctx.Done() || !inDial) return;
    dialTimer.emplace(ex, dialDeadline);
    dialTimer->async_wait([ctx](error_code ec) {
      if (!ec) ctx.Cancel(ErrDeadlineExceeded());
    });
  });
  scopeExit cancelDial{[&] {
    if (dialTimer) dialTimer->cancel();
    timeout.second();
  }};

  int64_t earlyBytes = 0;
  const auto& proxy = route->proxy;
  auto dial = [&](const Context& ctx) -> Task<Result<constant::ConnPtr>> {
    auto dialing = proxy->DialContext(ctx, *dialMetadata);
    auto r = co_await std::move(dialing);
    if (!r) co_return r;
    auto out = *r;
    if (!net::NeedHandshake(out.get())) co_return out;
    // The outbound sends what the client already sent together with its handshake.
    if (gate) co_await gate->Wait();
    auto peeked = co_await client->Peek(client->Buffered());
    auto w = co_await out->Write(peeked.data);
    if (!w) {
      (void)out->Close();
      if (chainHasReject(*out)) co_return out;
      co_return Fail(w.error());
    }
    earlyBytes = static_cast<int64_t>(*w);
    (void)co_await client->Discard(*w);
    co_return out;
  };
  auto onErr = [&](const Error& err) { LogMetadataErr(m, route->rule.get(), *proxy, err); };
  auto retrying = Retry<constant::ConnPtr>(timeout.first, dial, onErr);
  auto outbound = co_await std::move(retrying);
  inDial = false;
  if (!outbound) {
    // No target: the client learns it as a reset, as it would from a refused connect, instead of
    // an orderly end that reads like a server that answered nothing (a TUN client's connection is
    // open by now).
    (void)client->Abort();
    co_return;
  }

  auto tracker =
      statistic::NewTCPTracker(*outbound, statistic::SharedManager(), metadata, route->rule.get(), earlyBytes, 0, true);
  scopeExit closeTracker{[&tracker] { (void)tracker->Close(); }};

  // Cut an unfinished first-byte wait short; no peek runs during the relay.
  if (gate) {
    (void)client->SetReadDeadline(Clock::now());
    co_await gate->Wait();
  }
  (void)client->SetReadDeadline(net::kNoDeadline);

  net::ConnPtr left = client;
  net::ConnPtr right = tracker;
  // The connection's line is written once the relay has started: posted, it runs when this task
  // first waits, after the client's first bytes have gone on to the target instead of behind the
  // line's formatting and write. It still comes before anything logged at the relay's end.
  std::shared_ptr<bool> logPending;
  if (log::detail::Wanted(log::LogLevel::Info)) {
    logPending = std::make_shared<bool>(true);
    asio::post(ex, [logPending, metadata, rule = route->rule, out = *outbound, mode] {
      if (std::exchange(*logPending, false)) LogMetadata(*metadata, rule.get(), *out, mode);
    });
  }
  auto logNow = [&] {
    if (logPending && std::exchange(*logPending, false)) LogMetadata(m, route->rule.get(), **outbound, mode);
  };
  auto relay = net::RelayAndReport(left, right);
  auto err = co_await std::move(relay);
  logNow();
  // What broke the outbound side after its dial (a protocol error of the proxy or its transport)
  // is told like a dial error: the client itself sees only a closed connection.
  if (err && !net::ClosedOrCancelled(*err)) LogRelayErr(m, **outbound, *err);
}

}  // namespace vantorel::tunnel
