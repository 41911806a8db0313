#include "adapter/proxy.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/log/log.h"
#include "common/netip.h"
#include "common/text/strings.h"
#include "common/utils/ranges.h"
#include "component/ca/config.h"
#include "component/http/client.h"

namespace vantorel::adapter {

namespace {

constexpr size_t kMaxHistory = 10;

// Relaxed order is enough for it, as no other data is published through the flag.
std::atomic<bool> unifiedDelay{false};
std::mutex hookMu;
DelayHookFunc delayHook;  // guarded by hookMu

DelayHookFunc currentHook() {
  // Returns a copy, so the hook runs without the lock and may itself call SetDelayHook.
  std::lock_guard lk(hookMu);
  return delayHook;
}

void append(collections::Queue<constant::DelayHistory>& q, constant::DelayHistory h) {
  // Put comes first, so a full queue holds 11 entries for a moment before the oldest is dropped.
  q.Put(h);
  if (q.Len() > kMaxHistory) q.Pop();
}

// Every object's keys in ascending order, all the way down: how the adapter's own description is
// written.
boost::json::value sorted(const boost::json::value& v) {
  if (v.is_object()) {
    // The map sorts the keys and holds pointers into v, which outlives it; the recursion below
    // makes the copies.
    std::map<std::string, const boost::json::value*> keys;
    for (const auto& kv : v.get_object()) keys[std::string(kv.key())] = &kv.value();
    boost::json::object out;
    for (const auto& [k, val] : keys) out.emplace(k, sorted(*val));
    return out;
  }
  if (v.is_array()) {
    boost::json::array out;
    for (const auto& e : v.get_array()) out.push_back(sorted(e));
    return out;
  }
  return v;
}

// Wraps a finished connection as a task, the form the Dial option returns. The parameter is taken
// by value so that the coroutine frame owns it.
Task<Result<net::ConnPtr>> ready(net::ConnPtr conn) { co_return conn; }

std::string redactedURL(const std::string& raw) {
  auto u = boost::urls::parse_uri_reference(raw);
  if (!u) return raw;
  return http::Redacted(*u);
}

}  // namespace

void SetDelayHook(DelayHookFunc hook) {
  std::lock_guard lk(hookMu);
  delayHook = std::move(hook);
}

void SetUnifiedDelay(bool on) { unifiedDelay.store(on, std::memory_order_relaxed); }
bool UnifiedDelay() { return unifiedDelay.load(std::memory_order_relaxed); }

Result<constant::Metadata> URLToMetadata(const std::string& rawURL) {
  auto u = boost::urls::parse_uri_reference(rawURL);
  if (!u) return Fail(Errorf("parse %s: %s", text::Quote(redactedURL(rawURL)), u.error().message()));
  std::string port(u->port());
  if (port.empty()) {
    std::string scheme(u->scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (scheme == "https") {
      port = "443";
    } else if (scheme == "http") {
      port = "80";
    } else {
      return Fail(Errorf("%s scheme not Support", redactedURL(rawURL)));
    }
  }
  constant::Metadata m;
  // host_address() gives an IPv6 literal without its brackets, so host and port are not simply
  // glued together with a colon.
  if (auto r = m.SetRemoteAddress(JoinHostPort(std::string(u->host_address()), port)); !r) return Fail(r.error());
  return m;
}

Proxy::Proxy(constant::ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter) {
  return std::make_shared<Proxy>(std::move(adapter));
}

bool Proxy::AliveForTestUrl(const std::string& url) const {
  auto [st, ok] = extra_.Load(url);
  // A URL not yet tested through this proxy falls back to the overall state.
  return ok ? st->alive.Load() : alive_.Load();
}

std::vector<constant::DelayHistory> Proxy::DelayHistory() const { return history_.Copy(); }

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  extra_.Range([&](const std::string& url, const UrlStatePtr& st) {
    out[url] = constant::ProxyState{st->alive.Load(), st->history.Copy()};
    return true;
  });
  return out;
}

uint16_t Proxy::LastDelayForTestUrl(const std::string& url) const {
  // The highest value means no usable delay, so an untested or failed proxy never compares as
  // faster than a measured one.
  constexpr uint16_t kNone = 0xffff;
  auto [st, ok] = extra_.Load(url);
  if (!ok || !st->alive.Load()) return kNone;
  auto last = st->history.Last();
  return last.Delay == 0 ? kNone : last.Delay;
}

Task<Result<uint16_t>> Proxy::URLTest(const Context& ctx, std::string url, utils::IntRanges<uint16_t> expectedStatus) {
  // Stays false when measure leaves early, so a failed test cannot count as a fitting status. A
  // response with the wrong status is still returned as a success; the mismatch shows in the
  // per-URL state.
  bool satisfied = false;
  auto r = co_await measure(ctx, url, expectedStatus, satisfied);
  record(url, r, satisfied);
  co_return r;
}

Task<Result<uint16_t>> Proxy::measure(const Context& ctx, const std::string& url,
                                      const utils::IntRanges<uint16_t>& expected, bool& satisfied) {
  const bool unified = UnifiedDelay();
  auto md = URLToMetadata(url);
  if (!md) co_return Fail(md.error());
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) co_return Fail(Errorf("parse %s: %s", text::Quote(redactedURL(url)), parsed.error().message()));

  // Taken before the dial, so the plain delay covers connecting through the outbound, a TLS
  // handshake if there is one, and the HEAD exchange.
  auto start = Clock::now();
  auto dialed = co_await adapter_->DialContext(ctx, *md);
  if (!dialed) co_return Fail(dialed.error());
  net::ConnPtr conn = *dialed;
  // Closes the connection on each way out. Destructors run in reverse order, so closeIdle below
  // goes first and the client drops its idle connections before this close.
  struct CloseConn {
    net::ConnPtr c;
    ~CloseConn() { (void)c->Close(); }
  } closeConn{conn};

  auto tls = ca::GetTLSConfig(ca::Option{});
  if (!tls) co_return Fail(tls.error());

  http::ClientOptions opts;
  // Every connection the client asks for is the one already dialled through the outbound.
  opts.Dial = [conn](const Context&, std::string, std::string) { return ready(conn); };
  opts.TLSConfig = *tls;
  opts.MaxIdleConns = 100;
  opts.IdleConnTimeout = std::chrono::seconds(90);
  opts.TLSHandshakeTimeout = std::chrono::seconds(10);
  opts.Timeout = std::chrono::seconds(30);
  // A redirect counts as the answer. Following it could lead to another host, while Dial would
  // still hand out the connection made for the first.
  opts.FollowRedirects = false;
  auto client = http::Client::New(std::move(opts));
  struct CloseIdle {
    http::ClientPtr c;
    ~CloseIdle() { c->CloseIdleConnections(); }
  } closeIdle{client};

  http::Request req;
  req.Method = "HEAD";
  req.URL = *parsed;
  auto resp = co_await client->Do(ctx, req);
  if (!resp) co_return Fail(resp.error());
  (*resp)->Body->Close();

  if (unified) {
    // The connection is set up by now, so the second exchange is timed without dial and handshake:
    // with 300 ms for the first and 80 ms for the second, the result is 80. If the second fails,
    // the first response stands and the test still succeeds.
    auto start2 = Clock::now();
    auto resp2 = co_await client->Do(ctx, req);
    if (resp2) {
      (*resp2)->Body->Close();
      resp = std::move(resp2);
      start = start2;
    } else if (url.starts_with("http://")) {
      log::Errorln("%s failed to get the second response from %s: %v", Name(), redactedURL(url), resp2.error());
      log::Warnln(
          "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure better reliability. "
          "Due to some proxy providers hijacking test addresses and not being compatible with repeated HEAD requests, "
          "using HTTP may result in failed tests.");
    }
  }

  int status = (*resp)->StatusCode;
  satisfied = expected.Check(uint16_t(status));
  // The cast truncates: 0.4 ms becomes 0, which the clamp below lifts to 1.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // 0 stands for a failed test: a success reads at least 1 ms; the top saturates.
  co_return uint16_t(std::clamp<int64_t>(ms, 1, 0xffff));
}

void Proxy::record(const std::string& url, const Result<uint16_t>& r, bool satisfied) {
  const bool ok = r.has_value();
  const uint16_t delay = ok ? *r : 0;
  // The hook runs before the state below changes. It gets 0 for a failure and the measured delay
  // for a response, even one with an unexpected status.
  if (auto hook = currentHook()) hook(url, Name(), delay);

  auto now = std::chrono::system_clock::now();
  // The overall state asks just for a response. With 204 expected, a 404 after 120 ms records
  // alive and 120 here, but not alive and 0 for the URL below.
  alive_.Store(ok);
  append(history_, {now, delay});

  // The first test of a URL creates its state, and later ones add to it.
  auto [st, loaded] = extra_.LoadOrStoreFn(url, [] { return std::make_shared<UrlState>(); });
  (void)loaded;
  st->alive.Store(ok && satisfied);
  append(st->history, {now, ok && satisfied ? delay : uint16_t(0)});
}

Result<boost::json::object> Proxy::MarshalJSON() const {
  auto base = adapter_->MarshalJSON();
  if (!base) return Fail(base.error());
  // The adapter's description is the base; the keys set below replace those of the same name in
  // it.
  boost::json::object m = sorted(*base).as_object();

  boost::json::array history;
  for (const auto& h : DelayHistory()) history.push_back(boost::json::value_from(h));
  boost::json::object extra;
  for (const auto& [url, st] : ExtraDelayHistories()) extra[url] = boost::json::value_from(st);

  auto info = ProxyInfo();
  m["history"] = std::move(history);
  m["extra"] = std::move(extra);
  m["alive"] = alive_.Load();
  m["name"] = Name();
  m["udp"] = SupportUDP();
  m["uot"] = SupportUOT();
  m["xudp"] = info.XUDP;
  m["tfo"] = info.TFO;
  m["mptcp"] = info.MPTCP;
  m["smux"] = info.SMUX;
  m["interface"] = info.Interface;
  m["routing-mark"] = info.RoutingMark;
  m["provider-name"] = info.ProviderName;
  m["dialer-proxy"] = info.DialerProxy;
  // The top level in ascending key order; history entries and URL states keep their field order.
  std::map<std::string, boost::json::value*> keys;
  // The pointers into m stay valid because m gains no key from here on. The values are then moved
  // out, so m must not be read afterwards.
  for (auto& kv : m) keys[std::string(kv.key())] = &kv.value();
  boost::json::object out;
  for (auto& [k, v] : keys) out.emplace(k, std::move(*v));
  return out;
}

}  // namespace vantorel::adapter
