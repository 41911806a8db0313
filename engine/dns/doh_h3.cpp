/*
 * Picks HTTP/3 or leaves the choice to the TCP versions, then carries DoH GET requests over
 * HTTP/3. probeH3 comes first: the "ip:port" text it returns is what the http3Transport
 * constructor takes, and the transport's Dial hook connects there through dialQuic. The probe's
 * QUIC dial and the transport's both pass through dialQuicWith, which runs them on the executor
 * that dnsQUICExecutor gives. In the transport, closed_ and inFlight_, both guarded by mu_, decide
 * whether Close or the last request's leave shuts the base transport.
 */
#include "dns/doh_h3.h"

#include <charconv>

#include "common/log/log.h"
#include "common/net/conn.h"
#include "common/netip.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "common/text/strings.h"
#include "component/ca/tls_conn.h"
#include "component/resolver/resolver.h"
#include "dns/doq.h"

namespace vantorel::dns {

using namespace std::chrono_literals;

namespace {

// A whole request: connecting, handshakes, sending and reading the body.
constexpr auto kRequestTimeout = resolver::DefaultDNSTimeout;
// Bounds the TLS handshake alone; the TCP dial before it is limited only by the caller's context.
constexpr auto kProbeTLSHandshakeTimeout = 10s;

// The client settings of a QUIC connection to a DoH server: ALPN "h3" (the other versions are
// TCP's), TLS 1.3, early data when the dial allows it.
tls::ConfigPtr quicTLS(const ca::TLSConfig& base, const std::string& serverName, tls::SessionCachePtr cache,
                       bool early) {
  auto c = std::make_shared<tls::Config>();
  c->Base = base;
  // Set after base is copied in, so a server name or ALPN list in the caller's config never
  // reaches the QUIC handshake.
  c->Base.ServerName = serverName;
  c->Base.NextProtos = {std::string(http3::kALPN)};
  c->MinVersion = tls::kVersionTLS13;
  c->QUIC = true;
  c->ClientSessionCache = std::move(cache);
  c->EnableEarlyData = early;
  return c;
}

Task<Result<net::ConnPtr>> tlsDial(const Context& ctx, const dohH3Target& t, const ca::TLSConfig& tlsCfg) {
  std::string network = "tcp", address = JoinHostPort(t.Host, t.Port);
  auto raw = co_await t.Dialer->DialContext(ctx, network, address);
  if (!raw) co_return Fail(raw.error());
  auto cfg = std::make_shared<ca::TLSConfig>(tlsCfg);
  cfg->ServerName = t.Host;
  auto [hctx, cancel] = WithTimeout(ctx, kProbeTLSHandshakeTimeout);
  auto tlsConn = co_await ca::Client(hctx, *raw, cfg);
  // Comes before the error check so that the timer is released on both paths.
  cancel();
  if (!tlsConn) {
    (void)(*raw)->Close();
    co_return Fail(tlsConn.error());
  }
  co_return net::ConnPtr(*tlsConn);
}

// dialQuic with the session cache of its TLS (null: the process-wide one), where it runs: on
// dnsQUICExecutor(), with copies of everything (the caller's loop may end first).
Task<Result<quic::ConnectionPtr>> dialQuicHere(Context ctx, dohH3Target t, std::string address, ca::TLSConfig tlsCfg,
                                               quic::ConfigPtr quicCfg, bool early, tls::SessionCachePtr cache) {
  std::string err;
  auto hp = SplitHostPort(address, &err);
  if (!hp) co_return Fail(Error::New(err));
  uint16_t port = 0;
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  // Both conditions are needed: "65536" overflows uint16_t and sets ec, while "443x" parses as 443
  // without an error but leaves p at the "x". An empty port fails through ec.
  if (ec != std::errc() || p != hp->port.data() + hp->port.size()) {
    co_return Fail(Errorf("invalid port %q", hp->port));
  }
  // Only an IP literal is accepted, since nothing here resolves names; t.Host serves just as the
  // TLS server name.
  auto ip = IPAddr::Parse(hp->host);
  if (!ip) co_return Fail(Errorf("invalid address %s", address));
  std::string network = "udp";
  auto pc = co_await t.Dialer->ListenPacket(ctx, network, address);
  if (!pc) co_return Fail(pc.error());
  net::PacketConnPtr sock = *pc;
  auto cfg = quicTLS(tlsCfg, t.Host, std::move(cache), early);
  NetAddr remote = NetAddr::Udp(AddrPort{*ip, port});
  auto c = co_await quic::Dial(ctx, sock, true, remote, cfg, quicCfg, early);
  if (!c) {
    (void)sock->Close();
    co_return Fail(c.error());
  }
  co_return *c;
}

Task<Result<quic::ConnectionPtr>> dialQuicWith(const Context& ctx, const dohH3Target& t, const std::string& address,
                                               const ca::TLSConfig& tlsCfg, quic::ConfigPtr quicCfg, bool early,
                                               tls::SessionCachePtr cache) {
  // The call copies its arguments into the task's own frame, so the task can run on another
  // executor without relying on this function's reference parameters.
  auto dial = dialQuicHere(ctx, t, address, tlsCfg, std::move(quicCfg), early, std::move(cache));
  auto here = co_await asio::this_coro::executor;
  auto there = dnsQUICExecutor(here);
  if (there == here) co_return co_await std::move(dial);
  co_return co_await net::RunOnOutlivingCaller(there, std::move(dial));
}

}  // namespace

Task<Result<quic::ConnectionPtr>> dialQuic(const Context& ctx, const dohH3Target& t, const std::string& address,
                                           const ca::TLSConfig& tlsCfg, quic::ConfigPtr quicCfg, bool early) {
  tls::SessionCachePtr processWide;
  co_return co_await dialQuicWith(ctx, t, address, tlsCfg, quicCfg, early, processWide);
}

Task<Result<std::string>> probeH3(const Context& ctx, const dohH3Target& t, const ca::TLSConfig& tlsCfg,
                                  quic::ConfigPtr quicCfg, bool h3Only) {
  std::string network = "udp", hostPort = JoinHostPort(t.Host, t.Port);
  // Opened only to learn which address the dialer settles on, and closed right after that is read.
  // With h3Only no handshake follows, so a server without QUIC shows up at the first request's
  // dial.
  auto udp = co_await t.Dialer->DialContext(ctx, network, hostPort);
  if (!udp) co_return Fail(Errorf("failed to dial: %w", udp.error()));
  std::string address = (*udp)->RemoteAddr().String();
  (void)(*udp)->Close();
  if (h3Only) co_return address;

  // No custom certificate check in the probes (the TLS probe over TCP keeps no sessions).
  ca::TLSConfig probe = tlsCfg;
  probe.VerifyConnection = nullptr;

  struct report {
    bool quic;
    std::optional<Error> err;
  };
  auto ex = co_await asio::this_coro::executor;
  // One slot for each probe: the slower one's TrySend still finds room after the winner was
  // received. Both tasks hold the channel and their inputs by value because the slower one may run
  // on after probeH3 has returned.
  auto reports = std::make_shared<Channel<report>>(ex, 2);
  Spawn(ex, [ctx, t, address, probe, quicCfg, reports]() -> Task<> {
    auto start = Clock::now();
    // A session cache of its own: the probe neither resumes nor leaves a ticket behind.
    auto cache = std::make_shared<tls::SessionCache>();
    // With an empty cache there is no ticket for 0-RTT, so the race measures a full QUIC handshake
    // even though early is true.
    auto c = co_await dialQuicWith(ctx, t, address, probe, quicCfg, true, cache);
    if (!c) {
      reports->TrySend(report{true, Errorf("opening QUIC connection to %s: %w", t.Addr, c.error())});
      co_return;
    }
    (void)(*c)->CloseWithError(0, "");
    reports->TrySend(report{true, std::nullopt});
    log::Debugln("elapsed on establishing a QUIC connection: %s", text::FormatDuration(Clock::now() - start));
  });
  Spawn(ex, [ctx, t, probe, reports]() -> Task<> {
    auto start = Clock::now();
    auto c = co_await tlsDial(ctx, t, probe);
    if (!c) {
      reports->TrySend(report{false, Errorf("opening TLS connection: %w", c.error())});
      co_return;
    }
    (void)(*c)->Close();
    reports->TrySend(report{false, std::nullopt});
    log::Debugln("elapsed on establishing a TLS connection: %s", text::FormatDuration(Clock::now() - start));
  });
  // Only the first report counts. QUIC first: its success gives the address, its failure ends the
  // probe without waiting for TLS.
  auto first = co_await reports->Receive();
  if (!first) co_return Fail(ErrCanceled());
  if (first->quic) {
    if (first->err) co_return Fail(*first->err);
    co_return address;
  }
  // A failed TLS probe selects HTTP/3 before QUIC has reported. If TCP is refused at once, the
  // address is returned while the QUIC handshake is still under way, and a QUIC failure then
  // surfaces in the first request.
  if (first->err) {
    log::Debugln("probing TLS: %v", *first->err);
    co_return address;
  }
  co_return Fail(Error::New("TLS was faster than QUIC, prefer it"));
}

http3Transport::http3Transport(dohH3Target t, std::string address, ca::TLSConfig tlsCfg, quic::ConfigPtr quicCfg) {
  http3::TransportOptions opts;
  // Every connection goes to the probed address, whatever the request names.
  opts.Dial = [t = std::move(t), address = std::move(address), tlsCfg = std::move(tlsCfg),
               quicCfg = std::move(quicCfg)](const Context& ctx, std::string) -> Task<Result<quic::ConnectionPtr>> {
    return dialQuic(ctx, t, address, tlsCfg, quicCfg, true);
  };
  baseTransport_ = http3::NewTransport(std::move(opts));
}

// A running RoundTrip holds a shared_ptr to the transport, so no such request is in flight here.
http3Transport::~http3Transport() { (void)baseTransport_->Close(); }

Result<void> http3Transport::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  // Success here means only that closing is deferred; an error from the later close in leave() is
  // dropped.
  if (inFlight_ > 0) return {};  // the last request closes it
  return baseTransport_->Close();
}

void http3Transport::CloseIdleConnections() { baseTransport_->CloseIdleConnections(); }

void http3Transport::leave() {
  std::lock_guard lk(mu_);
  // With two requests running when Close is called, the first to end brings the count to 1 and
  // does nothing, the second brings it to 0 and closes. Without closed_, reaching 0 keeps the
  // connections for reuse.
  if (--inFlight_ == 0 && closed_) (void)baseTransport_->Close();
}

Task<Result<dohResponse>> http3Transport::RoundTrip(const Context& parent, std::string authority, std::string target,
                                                    std::string authorization) {
  // Needs an object owned by a shared_ptr. Declared before the guards, self is destroyed after
  // them, so leave() still runs on a live transport.
  auto self = shared_from_this();
  {
    // The check and the increment share one lock; otherwise Close could see a count of 0 in
    // between and shut the base transport under this request. The lock ends before the first
    // co_await.
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(net::ErrClosed());
    ++inFlight_;
  }
  struct leaving {
    http3Transport* t;
    ~leaving() { t->leave(); }
  } guard{this};
  auto [ctx, cancel] = WithTimeout(parent, kRequestTimeout);
  struct canceller {
    CancelFunc f;
    ~canceller() { f(); }
  } cg{cancel};
  auto r = co_await roundTrip(ctx, authority, target, authorization);
  // Only this request's own timeout is reworded, in a form that still matches
  // net::ErrDeadlineExceeded. If the parent has ended too, the error passes unchanged, and a
  // result that arrived is kept.
  if (!r && ctx.Err() && !parent.Err()) {
    r = Fail(Errorf("%w (Client.Timeout exceeded)", net::ErrDeadlineExceeded()));
  }
  co_return r;
}

Task<Result<dohResponse>> http3Transport::roundTrip(const Context& ctx, const std::string& authority,
                                                    const std::string& target, const std::string& authorization) {
  // Builds a fresh request for each attempt, because RoundTrip is given its request by move.
  auto request = [&] {
    http3::Request req;
    req.Authority = authority;
    req.Path = target;
    req.Header.push_back({"accept", "application/dns-message"});
    if (!authorization.empty()) req.Header.push_back({"authorization", authorization});
    req.AllowEarly = true;  // a GET: it may go in 0-RTT data
    return req;
  };
  // An existing connection first; a new one only when there is none.
  http3::RoundTripOptions cachedOnly{.OnlyCachedConn = true}, any;
  http3::Request req = request();
  auto res = co_await baseTransport_->RoundTrip(ctx, std::move(req), cachedOnly);
  // Only the lack of a cached connection leads to a second attempt; other errors on an existing
  // connection go back to the caller.
  if (!res && res.error().Is(http3::ErrNoCachedConn())) {
    http3::Request again = request();
    res = co_await baseTransport_->RoundTrip(ctx, std::move(again), any);
  }
  if (!res) co_return Fail(res.error());
  // The status is handed on unjudged: a 404 is a successful result here, with its body read like
  // that of a 200.
  dohResponse out{.Status = res->Status, .Body = {}};
  http3::StreamPtr body = res->Body;
  if (!body) co_return out;
  // Closes the stream on each way out, including the early returns that leave part of the body
  // unread.
  struct closing {
    http3::StreamPtr s;
    ~closing() { (void)s->Close(); }
  } guard{body};
  std::byte chunk[4096];
  for (;;) {
    auto n = co_await body->Read(chunk);
    if (!n) {
      // End of stream is the normal finish; another read error discards the part collected so far.
      if (n.error().Is(net::ErrEOF())) break;
      co_return Fail(n.error());
    }
    // Checked before appending, so Body never grows past the limit. With 100 bytes left, a read of
    // 100 is accepted and one of 101 fails.
    if (out.Body.size() + *n > kDoHMaxBody) co_return Fail(ErrDoHBodyTooLarge());
    auto* p = reinterpret_cast<const uint8_t*>(chunk);
    out.Body.insert(out.Body.end(), p, p + *n);
  }
  co_return out;
}

}  // namespace vantorel::dns
