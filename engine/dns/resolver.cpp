/*
 * Answers DNS questions from a cache and, on a miss, from the configured servers. Raw exchanges
 * and address look-ups meet in exchangeWithoutCache, where callers with the same question share
 * one run through group_; that run picks servers by policy, main list or fallback, and
 * batchExchange races them. Expired cache entries are still handed to raw exchanges while a
 * background query renews them. The shared run has its own time limit, so a caller that leaves
 * does not stop it. NewResolver builds the default resolver first, because the clients of the
 * others are made with it.
 */
#include "dns/resolver.h"

#include <ctime>
#include <random>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "dns/transform.h"

namespace vantorel::dns {
namespace {

// Bounds a batch as well as the shared exchange around it. A batch started inside such an exchange
// inherits a deadline no later than its own would be.
constexpr auto kQueryTimeout = resolver::DefaultDNSTimeout;

// Allocated once and never freed, so tasks still running on other threads during process exit can
// go on using the reference.
const Error& errAllFailed() {
  static const Error& e = *new Error(Error::New("all DNS requests failed"));
  return e;
}

// Returns a view into s, so the text behind s must stay alive. "example.com." becomes
// "example.com", and the root name "." becomes empty, which callers test for.
std::string_view trimDots(std::string_view s) {
  while (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

uint16_t randomID() {
  // One generator per thread, so no lock is needed; the cast keeps the low 16 bits, the size of a
  // DNS message ID.
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint16_t>(rng());
}

std::string localTime(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's tm, whereas localtime shares one static buffer between threads.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Tells a caller that ran out of time or was cancelled from servers that failed; only the former
// makes the exchange functions start a background refresh.
bool isContextError(const Error& e) { return e.Is(ErrCanceled()) || e.Is(ErrDeadlineExceeded()); }

resolver::IPs one(IPAddr ip) {
  resolver::IPs out;
  out.push_back(std::move(ip));
  return out;
}

}  // namespace

// ---- batchExchange ----

Task<std::pair<Result<Msg>, bool>> Resolver::batchExchange(const Context& ctx, const Clients& clients, const Msg& m) {
  if (clients.empty()) co_return std::pair<Result<Msg>, bool>{Fail(errAllFailed()), true};
  std::string domain = m.Questions.empty() ? "" : std::string(trimDots(m.NameOf(m.Questions[0])));
  std::string typeName = m.Questions.empty() ? "" : TypeName(m.Questions[0].Qtype);
  if (clients.size() == 1 && !clients[0]->IsRcodeClient()) {
    // One server (a system or DHCP client's usual case): asked in this task, without a channel.
    // A caller whose context ends within the time limit already (an outer batch) needs no timer
    // of its own: each context with a deadline costs a timer and a wake-up of its thread.
    const auto& c = clients[0];
    if (log::detail::Wanted(log::LogLevel::Debug))
      log::Debugln("[DNS] resolve %s %s from %s", domain, typeName, c->Address());
    auto deadline = ctx.Deadline();
    Result<Msg> r = Fail(errAllFailed());
    // Holds for queries coming from exchangeWithoutCache, whose context was given the same limit
    // slightly earlier.
    if (deadline && *deadline <= Clock::now() + kQueryTimeout) {
      r = co_await c->ExchangeContext(ctx, m);
    } else {
      auto [limited, cancel] = WithTimeout(ctx, kQueryTimeout);
      r = co_await c->ExchangeContext(limited, m);
      cancel();
    }
    // SERVFAIL and REFUSED become errors, so a broken server can't win over a working one. Other
    // codes, such as a name error, count as real answers. The spawned tasks below apply the same
    // rule.
    if (r && (r->Hdr.Rcode == RcodeServerFailure || r->Hdr.Rcode == RcodeRefused)) {
      r = Fail(Errorf("server failure: %s", RcodeName(r->Hdr.Rcode)));
    } else if (r && log::detail::Wanted(log::LogLevel::Debug)) {
      log::Debugln("[DNS] %s --> %s from %s", domain, msgToLogString(*r), c->Address());
    }
    if (r) co_return std::pair<Result<Msg>, bool>{std::move(r), true};
    co_return std::pair<Result<Msg>, bool>{Fail(Errorf("%w, first error: %w", errAllFailed(), r.error())), true};
  }
  // Ends at the caller's deadline or after kQueryTimeout, whichever is first, and cancel() ends it
  // for every client task together.
  auto [shared, cancel] = WithTimeout(ctx, kQueryTimeout);
  auto ex = co_await asio::this_coro::executor;
  auto req = std::make_shared<const Msg>(m);
  // One slot per client lets each task deliver its result without waiting, even after this
  // function has returned. The tasks hold the channel and the request by shared_ptr for the same
  // reason.
  auto results = std::make_shared<Channel<Result<Msg>>>(ex, clients.size());
  size_t started = 0;
  for (const auto& c : clients) {
    // An rcode client settles the batch by itself: in a list of a server followed by an rcode
    // entry, the server's query is cancelled and the fixed answer is returned.
    if (c->IsRcodeClient()) {
      // No temporary in the co_await expression: GCC 12 destroys those twice.
      auto r = co_await c->ExchangeContext(shared, *req);
      cancel();
      co_return std::pair<Result<Msg>, bool>{std::move(r), false};
    }
    started++;
    Spawn(ex, [c, shared, req, results, domain, typeName]() -> Task<> {
      if (log::detail::Wanted(log::LogLevel::Debug)) {
        log::Debugln("[DNS] resolve %s %s from %s", domain, typeName, c->Address());
      }
      auto r = co_await c->ExchangeContext(shared, *req);
      if (r && (r->Hdr.Rcode == RcodeServerFailure || r->Hdr.Rcode == RcodeRefused)) {
        r = Fail(Errorf("server failure: %s", RcodeName(r->Hdr.Rcode)));
      } else if (r && log::detail::Wanted(log::LogLevel::Debug)) {
        log::Debugln("[DNS] %s --> %s from %s", domain, msgToLogString(*r), c->Address());
      }
      results->TrySend(std::move(r));
    });
  }
  std::optional<Error> first;
  // Waits for as many results as tasks were started. Errors are passed over until a success
  // arrives, and only the first to arrive is kept for the message.
  for (size_t i = 0; i < started; i++) {
    auto r = co_await results->Receive();
    if (!r) break;
    if (*r) {
      // The others are cancelled and finish on their own.
      cancel();
      co_return std::pair<Result<Msg>, bool>{std::move(*r), true};
    }
    if (!first) first = r->error();
  }
  cancel();
  if (first) co_return std::pair<Result<Msg>, bool>{Fail(Errorf("%w, first error: %w", errAllFailed(), *first)), true};
  co_return std::pair<Result<Msg>, bool>{Fail(errAllFailed()), true};
}

// ---- policies and fallback ----

const Clients* Resolver::matchPolicy(const Msg& m) const {
  if (!policy_ || policy_->empty() || m.Questions.empty()) return nullptr;
  auto domain = trimDots(m.NameOf(m.Questions[0]));
  if (domain.empty()) return nullptr;
  for (const auto& p : *policy_) {
    if (const Clients* c = p->Match(domain); c && !c->empty()) return c;
  }
  return nullptr;
}

// True only when fallback servers and domain filters both exist and one filter matches; ipExchange
// then never asks the main servers about that name.
bool Resolver::shouldOnlyQueryFallback(const Msg& m) const {
  if (fallback_.empty() || fallbackDomainFilters_.empty() || m.Questions.empty()) return false;
  auto domain = trimDots(m.NameOf(m.Questions[0]));
  if (domain.empty()) return false;
  for (const auto& f : fallbackDomainFilters_) {
    if (f->MatchDomain(domain)) return true;
  }
  return false;
}

// Picks servers for address questions in order: a matching policy, fallback alone for filtered
// domains, then main. With fallback servers configured, main's answer is kept only if it has
// addresses and no IP filter matches any of them.
Task<Result<Msg>> Resolver::ipExchange(const Context& ctx, const Msg& m) {
  if (const Clients* c = matchPolicy(m)) co_return (co_await batchExchange(ctx, *c, m)).first;
  if (shouldOnlyQueryFallback(m)) co_return (co_await batchExchange(ctx, fallback_, m)).first;
  auto r = (co_await batchExchange(ctx, main_, m)).first;
  if (fallback_.empty()) co_return r;
  if (r) {
    auto ips = msgToIP(*r);
    bool filtered = false;
    for (const auto& ip : ips) {
      for (const auto& f : fallbackIPFilters_) {
        if (f->MatchIp(ip)) {
          filtered = true;
          break;
        }
      }
      if (filtered) break;
    }
    if (!ips.empty() && !filtered) co_return r;
  }
  // Reached when main failed, gave no address or was filtered. The fallback's result is final,
  // even if it is an error.
  co_return (co_await batchExchange(ctx, fallback_, m)).first;
}

// ---- exchanges ----

Task<Result<MsgPtr>> Resolver::exchangeWithoutCache(const Context& ctx, std::shared_ptr<const Msg> req) {
  const Question q = req->Questions[0];
  const std::string name(req->NameOf(q));
  // Used by group_ to join callers: the same name, type and class share one run, whatever their
  // message IDs.
  const std::string key = Msg::QuestionKey(name, q.Qtype, q.Qclass);
  auto failures = std::make_shared<std::atomic<int>>(0);
  auto self = shared_from_this();
  auto fn = [self, req, failures, name, q]() -> Task<Result<outcome>> {
    // An exchange for this question may have filled the cache between the caller's look-up and
    // this run: use it rather than ask again.
    if (auto [cached, expire, ok] = getMsgFromCacheShared(*self->cache_, name, q.Qtype, q.Qclass);
        ok && cached && expire >= std::chrono::system_clock::now()) {
      co_return outcome{cached, std::nullopt, 0};
    }
    // Built on the background context, not the caller's: others may be waiting on this run, and
    // the first caller's cancellation would fail them all.
    auto [c, cancel] = WithTimeout(Context::Background(), kQueryTimeout);
    Result<Msg> r = Fail(errAllFailed());
    bool cacheable = true;
    // Only address questions can use the fallback servers and their filters; other types go to a
    // matching policy or to main.
    if (isIPRequest(q)) {
      r = co_await self->ipExchange(c, *req);
    } else {
      const Clients* clients = self->matchPolicy(*req);
      auto br = co_await batchExchange(c, clients ? *clients : self->main_, *req);
      r = std::move(br.first);
      cacheable = br.second;
    }
    cancel();
    outcome o;
    if (!r) {
      // A query failure travels inside outcome, not as the flight's own Err, so that the count
      // goes with it. fetch_add returns the old value, so the first failure carries 0.
      o.err = r.error();
      o.count = failures->fetch_add(1);
    } else {
      if (cacheable) putMsgToCache(*self->cache_, name, q.Qtype, q.Qclass, *r);
      o.msg = std::make_shared<const Msg>(std::move(*r));
    }
    co_return o;
  };
  // The shared exchange and its retries run on the engine's executors, which outlive any caller:
  // on the caller's own loop when it is one of them (no hop between threads either way), else on
  // the next one.
  auto ex = co_await asio::this_coro::executor;
  if (!Runtime::Default().Owns(ex)) ex = Runtime::Default().Next();
  auto g = group_;
  // Asks again only after a failure nobody else shared. The new run's channel is dropped, so the
  // present caller still gets its error, and a successful retry is seen by later callers through
  // the cache.
  auto retryIfDue = [g, ex, key, fn](const singleflight::Result<outcome>& res) {
    if (res.Val.err && !res.Shared && res.Val.count < 3) (void)g->DoChan(ex, key, fn);
  };
  auto ch = g->DoChan(ex, key, fn);
  std::optional<singleflight::Result<outcome>> got;
  // got stays empty if ctx has already ended or ends during the wait; the flight itself carries
  // on.
  if (!ctx.Done()) got = co_await ch->Receive(ctx);
  if (!got) {
    // The caller has gone: watch the outcome and retry a lone failure in the background.
    Spawn(ex, [ch, retryIfDue]() -> Task<> {
      if (auto r = co_await ch->Receive()) retryIfDue(*r);
    });
    co_return Fail(ctx.Err().value_or(ErrCanceled()));
  }
  if (got->Err) co_return Fail(*got->Err);
  retryIfDue(*got);
  if (got->Val.err) co_return Fail(*got->Val.err);
  co_return got->Val.msg;
}

// Returns an entry even when it has expired, and starts a refresh in that case, so the caller must
// compare the expiry itself if it cares. m must have a question.
std::optional<std::pair<MsgPtr, SysTime>> Resolver::cachedAnswer(const Msg& m) {
  const Question& q = m.Questions[0];
  auto [cached, expire, ok] = getMsgFromCacheShared(*cache_, m.NameOf(q), q.Qtype, q.Qclass);
  if (!ok || !cached) return std::nullopt;
  if (log::detail::Wanted(log::LogLevel::Debug)) {
    log::Debugln("[DNS] cache hit %s --> %s, expire at %s", std::string(trimDots(m.NameOf(q))), msgToLogString(*cached),
                 localTime(expire));
  }
  if (expire < std::chrono::system_clock::now()) refreshInBackground(m);
  return std::pair{std::move(cached), expire};
}

Task<Result<Msg>> Resolver::ExchangeContext(const Context& ctx, const Msg& m) {
  static const Error& errNoQuestion = *new Error(Error::New("should have one question at least"));
  if (m.Questions.empty()) co_return Fail(errNoQuestion);
  if (auto hit = cachedAnswer(m)) {
    // The cached message is shared with other readers, so the TTLs are changed on a copy.
    Msg copy = *hit->first;
    auto now = std::chrono::system_clock::now();
    if (hit->second < now) {
      // An expired answer gets a TTL of 1 second, so the client soon asks again and can find the
      // refreshed entry. A fresh one gets the time left, in whole seconds: 41.7 s becomes 41.
      setMsgTTL(copy, 1);
    } else {
      updateMsgTTL(copy,
                   static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(hit->second - now).count()));
    }
    co_return copy;
  }
  auto r = co_await exchangeWithoutCache(ctx, std::make_shared<const Msg>(m));
  if (!r) {
    // The caller's time ran out, but the answer is still wanted for the cache, so a query free of
    // that deadline is started or joined.
    if (isContextError(r.error())) refreshInBackground(m);
    co_return Fail(r.error());
  }
  co_return **r;  // a copy: the shared answer stays untouched
}

// Like ExchangeContext, but hands out the shared message itself with its TTLs unadjusted. Callers
// may only read it.
Task<Result<MsgPtr>> Resolver::exchangeShared(const Context& ctx, std::shared_ptr<const Msg> req) {
  if (auto hit = cachedAnswer(*req)) co_return std::move(hit->first);
  auto r = co_await exchangeWithoutCache(ctx, req);
  if (!r && isContextError(r.error())) refreshInBackground(*req);
  co_return r;
}

void Resolver::refreshInBackground(const Msg& m) {
  auto ex = Runtime::Default().Next();
  // Takes a copy of the message and a reference to the resolver, because the caller may be gone
  // before the task runs.
  Spawn(ex, [self = shared_from_this(), req = m]() -> Task<> {
    auto [c, cancel] = WithTimeout(Context::Background(), kQueryTimeout);
    (void)co_await self->exchangeWithoutCache(c, std::make_shared<const Msg>(req));
    cancel();
  });
}

// ---- address look-ups ----

std::optional<resolver::IPs> Resolver::cachedIPs(std::string_view fqdn, uint16_t type) {
  std::optional<resolver::IPs> out;
  const auto now = std::chrono::system_clock::now();
  cache_->Peek(Msg::QuestionKey(fqdn, type, ClassINET), [&](const Msg& cached, SysTime expire) {
    if (expire < now) return;
    if (log::detail::Wanted(log::LogLevel::Debug)) {
      log::Debugln("[DNS] cache hit %s --> %s, expire at %s", std::string(trimDots(fqdn)), msgToLogString(cached),
                   localTime(expire));
    }
    out = msgToIP(cached);
  });
  return out;
}

Task<Result<resolver::IPs>> Resolver::lookupIP(const Context& ctx, std::string host, uint16_t type) {
  if (auto ip = IPAddr::Parse(host)) {
    auto u = ip->Unmap();
    if ((type == TypeAAAA && !u.Is4()) || (type == TypeA && u.Is4())) co_return one(u);
    co_return Fail(resolver::ErrIPVersion());
  }
  if (!host.ends_with('.')) host.push_back('.');
  // A fresh cached answer is read in place: no query, no copy.
  if (auto ips = cachedIPs(host, type)) {
    if (ips->empty()) co_return Fail(resolver::ErrIPNotFound());
    co_return std::move(*ips);
  }
  auto q = std::make_shared<Msg>();
  q->Hdr.Id = randomID();
  q->SetQuestion(host, type);
  // The answer is only read: shared, not copied.
  auto r = co_await exchangeShared(ctx, std::move(q));
  if (!r) co_return Fail(r.error());
  auto ips = msgToIP(**r);
  if (ips.empty()) co_return Fail(resolver::ErrIPNotFound());
  co_return ips;
}

// Not a coroutine: it passes on lookupIP's task, which holds ctx by reference, so ctx must live
// until that task is done.
Task<Result<resolver::IPs>> Resolver::LookupIPv4(const Context& ctx, std::string host) {
  return lookupIP(ctx, std::move(host), TypeA);
}

Task<Result<resolver::IPs>> Resolver::LookupIPv6(const Context& ctx, std::string host) {
  return lookupIP(ctx, std::move(host), TypeAAAA);
}

// Looks up both families at once and returns IPv4 addresses first. The A result is always awaited;
// AAAA gets only a limited extra wait after it.
Task<Result<resolver::IPs>> Resolver::LookupIP(const Context& ctx, std::string host) {
  if (!IPAddr::Parse(host)) {
    // Both families fresh in the cache: answer without starting the AAAA task.
    std::string fqdn = host.ends_with('.') ? host : host + ".";
    auto v4 = cachedIPs(fqdn, TypeA);
    if (v4) {
      if (auto v6 = cachedIPs(fqdn, TypeAAAA)) {
        // Two fresh but empty answers don't end here; they go through the normal path, which
        // reports ErrIPNotFound.
        if (!v4->empty() || !v6->empty()) {
          v4->insert(v4->end(), v6->begin(), v6->end());
          co_return std::move(*v4);
        }
      }
    }
  }
  auto ex = co_await asio::this_coro::executor;
  auto ch = std::make_shared<Channel<resolver::IPs>>(ex, 1);
  // Copies ctx and host and keeps the resolver alive, since this task can outlast the caller once
  // the timer below wins.
  Spawn(ex, [self = shared_from_this(), ctx, host, ch]() -> Task<> {
    auto r = co_await self->lookupIP(ctx, host, TypeAAAA);
    // An answer stays buffered for the receiver; only a failure closes the channel. Closing after
    // the send would discard the answer whenever it came before the receiver waited (an IPv6
    // literal or a hosts entry answers at once), and the caller would see no AAAA at all.
    if (r) {
      ch->TrySend(std::move(*r));
    } else {
      ch->Close();
    }
  });
  auto a = co_await lookupIP(ctx, host, TypeA);
  // The wait starts when the A look-up has finished: with A done after 30 ms and the 100 ms
  // default, AAAA has about 130 ms in all.
  auto wait = ipv6Timeout_.count() > 0 ? ipv6Timeout_ : std::chrono::milliseconds(100);
  auto aaaa = co_await WithTimer(ch->Receive(), wait);
  // The outer optional tells whether the channel beat the timer, the inner one whether it gave
  // addresses or was closed by a failure. One family's success is enough.
  if (aaaa) {
    if (!*aaaa && !a) co_return Fail(resolver::ErrIPNotFound());
    resolver::IPs out = a ? std::move(*a) : resolver::IPs{};
    if (*aaaa) out.insert(out.end(), (*aaaa)->begin(), (*aaaa)->end());
    co_return out;
  }
  // The timer won: the A list. When the A look-up failed as well, say so rather than hand back
  // an empty success.
  if (!a) {
    co_return Fail(Errorf("%w: IPv4 look-up failed (%w) and IPv6 look-up gave no answer within %dms",
                          resolver::ErrIPNotFound(), a.error(), static_cast<int>(wait.count())));
  }
  co_return std::move(*a);
}

Task<Result<std::vector<uint8_t>>> Resolver::ResolveECH(const Context& ctx, std::string host) {
  static const Error& errNoECH = *new Error(Error::New("no ECH config found in DNS records"));
  if (!host.ends_with('.')) host.push_back('.');
  Msg q;
  q.Hdr.Id = randomID();
  q.SetQuestion(host, TypeHTTPS);
  auto r = co_await ExchangeContext(ctx, q);
  if (!r) co_return Fail(r.error());
  std::vector<SVCBParam> params;
  for (const auto& rr : r->Answer) {
    // Skips other record types in the answer, such as a CNAME, and HTTPS records that don't parse;
    // the first ECH value found is returned.
    if (rr.Rrtype != TypeHTTPS || !ParseSVCB(r->DataOf(rr), nullptr, params)) continue;
    for (const auto& p : params) {
      if (p.Key == SVCBECH) co_return std::vector<uint8_t>(p.Value.begin(), p.Value.end());
    }
  }
  co_return Fail(errNoECH);
}

void Resolver::ClearCache() { cache_->Clear(); }

void Resolver::ResetConnection() {
  for (const auto& c : main_) c->ResetConnection();
  for (const auto& c : fallback_) c->ResetConnection();
  // Goes one level deep only, as NewResolver gives the default resolver no default of its own.
  if (defaultResolver_) defaultResolver_->ResetConnection();
}

void Resolvers::ClearCache() {
  for (const auto& r : {Main, ProxyResolver, DirectResolver}) {
    if (r) r->ClearCache();
  }
}

void Resolvers::ResetConnection() {
  // The proxy and direct resolvers are null when not configured. The default resolver is reached
  // through Main, which alone holds it.
  for (const auto& r : {Main, ProxyResolver, DirectResolver}) {
    if (r) r->ResetConnection();
  }
}

// ---- construction ----

struct Builder {
  // A reference, so the Config must outlive the Builder.
  const Config& cfg;
  std::shared_ptr<Resolver> def;
  std::vector<std::pair<NameServer, dnsClientPtr>> table;

  Clients build(const std::vector<NameServer>& servers) {
    Clients out;
    for (const auto& s : servers) {
      dnsClientPtr c;
      // Equal entries share one client across all lists built here, so a server named in both main
      // and a policy is not given a second client.
      for (const auto& [ns, client] : table) {
        if (ns.Equal(s)) {
          c = client;
          break;
        }
      }
      if (!c) {
        c = transform({s}, def)[0];
        table.emplace_back(s, c);
      }
      out.push_back(std::move(c));
    }
    return out;
  }

  // Keeps the configured order, which matchPolicy depends on. Neighbouring domain entries are
  // gathered into one trie, and a matcher ends the group: a, b, matcher, c becomes trie {a, b},
  // matcher, trie {c}.
  std::shared_ptr<const std::vector<dnsPolicyPtr>> policies(const std::vector<Policy>& ps) {
    auto out = std::make_shared<std::vector<dnsPolicyPtr>>();
    std::optional<trie::DomainTrie<Clients>> pending;
    auto close = [&] {
      if (pending) out->push_back(std::make_shared<domainTriePolicy>(std::move(*pending)));
      // A moved-from optional still holds a value, so without the reset the next domain would be
      // inserted into the used-up trie.
      pending.reset();
    };
    for (const auto& p : ps) {
      Clients clients = build(p.NameServers);
      if (p.Matcher) {
        close();
        out->push_back(std::make_shared<domainMatcherPolicy>(p.Matcher, std::move(clients)));
        continue;
      }
      if (!pending) pending.emplace();
      (void)pending->Insert(p.Domain, std::move(clients));
    }
    close();
    return out;
  }

  // Each resolver gets its own cache, so an answer from the proxy servers is never served for a
  // main query.
  std::shared_ptr<Resolver> fresh() {
    auto r = std::make_shared<Resolver>();
    r->ipv6Timeout_ = std::chrono::milliseconds(cfg.IPv6Timeout);
    r->cache_ = newCache(cfg.CacheAlgorithm, cfg.CacheMaxSize);
    return r;
  }
};

ResolversPtr NewResolver(const Config& config) {
  Builder b{config, nullptr, {}};
  auto d = b.fresh();
  // Made with no resolver behind it, since this is the one the other clients are given; b.def must
  // be set before the first build call.
  d->main_ = transform(config.DefaultNameserver, nullptr);
  b.def = d;

  auto m = b.fresh();
  m->main_ = b.build(config.Main);
  m->policy_ = b.policies(config.NameServerPolicy);
  m->defaultResolver_ = d;

  auto out = std::make_shared<Resolvers>();
  out->Main = m;
  if (!config.ProxyServerNameserver.empty()) {
    auto p = b.fresh();
    p->main_ = b.build(config.ProxyServerNameserver);
    p->policy_ = b.policies(config.ProxyServerPolicy);
    out->ProxyResolver = p;
  }
  if (!config.DirectNameServer.empty()) {
    auto r = b.fresh();
    r->main_ = b.build(config.DirectNameServer);
    // Shares the same policy list and its clients instead of building them again.
    if (config.DirectFollowPolicy) r->policy_ = m->policy_;
    out->DirectResolver = r;
  }
  if (!config.Fallback.empty()) {
    // Main is already stored in out, but as a pointer to the same object, so these fields still
    // reach it. Only Main gets a fallback.
    m->fallback_ = b.build(config.Fallback);
    m->fallbackIPFilters_ = config.FallbackIPFilter;
    m->fallbackDomainFilters_ = config.FallbackDomainFilter;
  }
  return out;
}

// Starts from an empty configuration and swaps in ready-made clients, so there are no policies,
// fallback, proxy or direct resolvers.
ResolversPtr newResolverWithMain(Clients main) {
  auto out = NewResolver(Config{});
  out->Main->main_ = std::move(main);
  return out;
}

}  // namespace vantorel::dns
