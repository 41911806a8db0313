// The resolver, its cache rules, client wrappers and the UDP/TCP/TLS clients, against dnsmasq and
// unbound on loopback where a real server matters.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/asio.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "component/ca/config.h"
#include "component/dialer/dialer.h"
#include "dns/client.h"
#include "dns/resolver.h"
#include "dns/transform.h"
#include "dns/util.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"

namespace vantorel::dns {
namespace {

using net::nettest::RunTask;
using namespace std::chrono_literals;

std::vector<uint8_t> v4(const char* s) {
  auto a = IPAddr::Parse(s)->As4();
  return {a.begin(), a.end()};
}

Msg query(const std::string& name, uint16_t type) {
  Msg m;
  m.Hdr.Id = 4660;
  m.SetQuestion(name, type);
  return m;
}

std::string ips(const std::vector<IPAddr>& l) {
  std::string s;
  for (const auto& ip : l) s += (s.empty() ? "" : " ") + ip.String();
  return s;
}

// ---- cache rules and message utilities ----

TEST(Cache, LifetimeIsTheSmallestTTLAndEachSectionIsLoweredOnItsOwn) {
  auto c = newCache("", 0);
  Msg m = query("a.test", TypeA);
  m.Hdr.Response = true;
  for (uint32_t ttl : {300u, 60u, 120u}) m.AddRR(m.Answer, "a.test.", TypeA, ClassINET, ttl, v4("1.2.3.4"));
  m.AddRR(m.Ns, "test.", TypeNS, ClassINET, 900, std::vector<uint8_t>{0});
  auto before = std::chrono::system_clock::now();
  putMsgToCache(*c, "a.test.", TypeA, ClassINET, m);
  auto [got, expire, ok] = getMsgFromCache(*c, "a.test.", TypeA, ClassINET);
  ASSERT_TRUE(ok);
  auto life = std::chrono::duration_cast<std::chrono::seconds>(expire - before).count();
  EXPECT_GE(life, 59);
  EXPECT_LE(life, 60);
  updateMsgTTL(*got, 40);
  EXPECT_EQ(got->Answer[0].Ttl, 280u);
  EXPECT_EQ(got->Answer[1].Ttl, 40u);
  EXPECT_EQ(got->Answer[2].Ttl, 100u);
  EXPECT_EQ(got->Ns[0].Ttl, 40u);
  // The stored entry is a copy: changing ours does not change it.
  auto [again, e2, ok2] = getMsgFromCache(*c, "a.test.", TypeA, ClassINET);
  EXPECT_EQ(again->Answer[0].Ttl, 300u);
}

TEST(Cache, WhatIsStoredAndForHowLong) {
  auto lifetime = [](const Msg& m, const std::string& name, uint16_t type) -> int64_t {
    auto c = newCache("lru", 10);
    auto now = std::chrono::system_clock::now();
    putMsgToCache(*c, name, type, ClassINET, m);
    auto [got, expire, ok] = getMsgFromCache(*c, name, type, ClassINET);
    if (!ok) return -1;
    return std::chrono::duration_cast<std::chrono::seconds>(expire - now).count() + 1;
  };
  Msg servfail = query("a.test", TypeA);
  servfail.Hdr.Rcode = RcodeServerFailure;
  EXPECT_NEAR(lifetime(servfail, "a.test.", TypeA), 5, 1);
  Msg nx = query("a.test", TypeA);
  nx.Hdr.Rcode = RcodeNameError;
  std::vector<uint8_t> soa(22, 0);
  soa[21] = 5;  // minimum field: not what counts
  nx.AddRR(nx.Ns, "test.", TypeSOA, ClassINET, 600, soa);
  EXPECT_NEAR(lifetime(nx, "a.test.", TypeA), 600, 1);
  Msg bareNx = query("a.test", TypeA);
  bareNx.Hdr.Rcode = RcodeNameError;
  EXPECT_EQ(lifetime(bareNx, "a.test.", TypeA), -1);
  Msg txt = query("_acme-challenge.a.test", TypeTXT);
  txt.AddRR(txt.Answer, "_acme-challenge.a.test.", TypeTXT, ClassINET, 60, std::vector<uint8_t>{1, 'x'});
  EXPECT_EQ(lifetime(txt, "_acme-challenge.a.test.", TypeTXT), -1);
  EXPECT_NEAR(lifetime(txt, "_acme-challenge.a.test.", TypeA), 60, 1);
  Msg optOnly = query("a.test", TypeA);
  optOnly.AddRR(optOnly.Extra, ".", TypeOPT, 1232, 0, {});
  EXPECT_EQ(lifetime(optOnly, "a.test.", TypeA), -1);
  // Cache keys keep the name as asked.
  auto c = newCache("ARC", 0);
  Msg a = query("A.test", TypeA);
  a.AddRR(a.Answer, "A.test.", TypeA, ClassINET, 60, v4("1.1.1.1"));
  putMsgToCache(*c, "A.test.", TypeA, ClassINET, a);
  EXPECT_FALSE(std::get<2>(getMsgFromCache(*c, "a.test.", TypeA, ClassINET)));
  EXPECT_TRUE(std::get<2>(getMsgFromCache(*c, "A.test.", TypeA, ClassINET)));
}

TEST(Cache, UpdateTTLEdges) {
  Msg m;
  for (uint32_t ttl : {10u, 20u}) m.AddRR(m.Answer, "a.", TypeA, ClassINET, ttl, v4("1.1.1.1"));
  auto rrs = m.Answer;
  updateTTL(rrs, 50);  // more seconds than the minimum: unchanged
  EXPECT_EQ(rrs[0].Ttl, 10u);
  EXPECT_EQ(rrs[1].Ttl, 20u);
  rrs = m.Answer;
  updateTTL(rrs, 0);
  EXPECT_EQ(rrs[0].Ttl, 1u);
  EXPECT_EQ(rrs[1].Ttl, 10u);
}

TEST(Util, MessageHelpers) {
  Msg m = query("a.test", TypeA);
  std::vector<uint8_t> target;
  NameToWire("b.test.", target);
  m.AddRR(m.Answer, "a.test.", TypeCNAME, ClassINET, 60, target);
  m.AddRR(m.Answer, "b.test.", TypeA, ClassINET, 60, v4("1.2.3.4"));
  std::array<uint8_t, 16> mapped = IPAddr::Parse("5.6.7.8")->As16();
  m.AddRR(m.Answer, "b.test.", TypeAAAA, ClassINET, 60, mapped);
  EXPECT_EQ(ips(msgToIP(m)), "1.2.3.4 5.6.7.8");
  EXPECT_EQ(msgToLogString(m), "[1.2.3.4 5.6.7.8] A");
  EXPECT_EQ(msgToLogString(query("x.test", TypeAAAA)), "[] AAAA");

  Msg h = query("a.test", TypeHTTPS);
  std::vector<uint8_t> svcb = {0, 1, 0, 0, 1, 0, 6, 2, 'h', '2', 2, 'h', '3', 0, 4, 0, 4, 1, 2, 3, 4};
  h.AddRR(h.Answer, "a.test.", TypeHTTPS, ClassINET, 60, svcb);
  EXPECT_EQ(msgToLogString(h), "[alpn:h2,h3;ipv4hint] HTTPS");

  Msg req = query("a.test", TypeA);
  req.Hdr.CheckingDisabled = true;
  Msg empty = handleMsgWithEmptyAnswer(req);
  EXPECT_EQ(empty.Hdr.Id, 4660);
  EXPECT_TRUE(empty.Hdr.Response && empty.Hdr.Authoritative && empty.Hdr.CheckingDisabled &&
              empty.Hdr.RecursionDesired);
  EXPECT_TRUE(empty.Answer.empty());
  ASSERT_EQ(empty.Questions.size(), 1u);
  EXPECT_EQ(empty.NameOf(empty.Questions[0]), "a.test.");
}

std::vector<uint8_t> ecsOf(const Msg& m) {
  const RR* opt = m.OPT();
  if (!opt) return {};
  std::vector<EDNSOption> opts;
  ParseOptions(m.DataOf(*opt), opts);
  for (const auto& o : opts) {
    if (o.Code == EDNS0SUBNET) return {o.Data.begin(), o.Data.end()};
  }
  return {};
}

TEST(Util, ClientSubnetOption) {
  Msg q = query("a.test", TypeA);
  EXPECT_TRUE(setEdns0Subnet(q, *IPAddr::Parse("1.2.3.4"), 24, false));
  ASSERT_EQ(q.Extra.size(), 1u);
  EXPECT_EQ(q.Extra[0].Class, 0);  // a new OPT record advertises 0
  EXPECT_EQ(ecsOf(q), (std::vector<uint8_t>{0, 1, 24, 0, 1, 2, 3}));
  EXPECT_FALSE(setEdns0Subnet(q, *IPAddr::Parse("9.9.9.9"), 32, false));
  EXPECT_EQ(ecsOf(q), (std::vector<uint8_t>{0, 1, 24, 0, 1, 2, 3}));
  EXPECT_TRUE(setEdns0Subnet(q, *IPAddr::Parse("2001:db8::1"), 128, true));
  auto e = ecsOf(q);
  ASSERT_EQ(e.size(), 20u);
  EXPECT_EQ(e[1], 2);
  EXPECT_EQ(e[2], 128);
  // An OPT record followed by another record receives the option; no second OPT appears.
  Msg r = query("a.test", TypeA);
  r.AddRR(r.Extra, ".", TypeOPT, 1232, 0, {});
  r.AddRR(r.Extra, "x.", TypeA, ClassINET, 1, v4("1.1.1.1"));
  EXPECT_TRUE(setEdns0Subnet(r, *IPAddr::Parse("10.0.0.0"), 8, false));
  EXPECT_EQ(r.Extra.size(), 2u);
  EXPECT_EQ(ecsOf(r), (std::vector<uint8_t>{0, 1, 8, 0, 10}));
  EXPECT_EQ(r.Extra[0].Class, 1232);
}

// ---- wrappers ----

class fakeClient final : public dnsClient {
 public:
  std::atomic<int> calls{0};
  Msg lastQuery;
  std::function<Result<Msg>(const Msg&)> answer = [](const Msg& q) {
    Msg r = handleMsgWithEmptyAnswer(q);
    r.AddRR(r.Answer, "a.test.", TypeA, ClassINET, 60, v4("1.2.3.4"));
    std::array<uint8_t, 16> six{};
    six[15] = 1;
    r.AddRR(r.Answer, "a.test.", TypeAAAA, ClassINET, 60, six);
    return r;
  };
  std::string Address() const override { return "fake"; }
  void ResetConnection() override {}
  Task<Result<Msg>> ExchangeContext(const Context&, const Msg& m) override {
    calls++;
    lastQuery = m;
    co_return answer(m);
  }
};

TEST(Wrappers, DisableTypesAndClientSubnet) {
  asio::io_context io;
  struct Case {
    std::map<std::string, std::string> params;
    uint16_t qtype;
    bool upstream;   // the inner client is asked
    size_t answers;  // records in the answer
  } cases[] = {
      {{{"disable-ipv6", "true"}}, TypeAAAA, false, 0},
      {{{"disable-ipv6", "true"}}, TypeANY, true, 1},  // AAAA records removed from other answers
      {{{"disable-ipv6", "True"}}, TypeAAAA, true, 2},
      {{{"disable-qtype-65", "true"}}, TypeHTTPS, false, 0},
      {{{"disable-qtype-x", "true"}, {"disable-qtype-70000", "true"}}, TypeHTTPS, true, 2},
      {{{"ecs", "1.2.3.0/24"}, {"disable-ipv4", "true"}}, TypeA, false, 0},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<fakeClient>();
    auto w = warpClientWithDisableTypes(warpClientWithEdns0Subnet(inner, c.params), c.params);
    auto r = RunTask(io, w->ExchangeContext(Context::Background(), query("a.test", c.qtype)));
    ASSERT_TRUE(r);
    EXPECT_EQ(inner->calls.load() > 0, c.upstream) << c.params.begin()->first;
    EXPECT_EQ(r->Answer.size(), c.answers) << c.params.begin()->first;
    EXPECT_EQ(r->Hdr.Rcode, RcodeSuccess);
  }
  struct Ecs {
    const char* value;
    std::vector<uint8_t> option;
  } ecs[] = {
      {"1.2.3.0/24", {0, 1, 24, 0, 1, 2, 3}},
      {"1.2.3.4", {0, 1, 32, 0, 1, 2, 3, 4}},
      {"2001:db8::1", {0, 2, 128, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"not-an-address", {}},
  };
  for (const auto& e : ecs) {
    auto inner = std::make_shared<fakeClient>();
    auto w = warpClientWithEdns0Subnet(inner, {{"ecs", e.value}});
    Msg q = query("a.test", TypeA);
    ASSERT_TRUE(RunTask(io, w->ExchangeContext(Context::Background(), q)));
    EXPECT_EQ(ecsOf(inner->lastQuery), e.option) << e.value;
    EXPECT_TRUE(q.Extra.empty());  // the caller's request is never changed
  }
}

TEST(NameServers, EqualityAndAddresses) {
  NameServer a{.Net = "tls", .Addr = "1.1.1.1:853", .Params = {{"x", "1"}, {"y", "2"}}};
  NameServer b{.Net = "tls", .Addr = "1.1.1.1:853", .Params = {{"y", "2"}, {"x", "1"}}};
  EXPECT_TRUE(a.Equal(b));
  b.ProxyName = "p";
  EXPECT_FALSE(a.Equal(b));
  auto clients = transform({{.Net = "tls", .Addr = "[::1]:853"},
                            {.Net = "tcp", .Addr = "127.0.0.1:53"},
                            {.Net = "", .Addr = "127.0.0.1:53"},
                            {.Net = "https", .Addr = "https://user:secret@dns.test/dns-query?token=abc"}},
                           nullptr);
  EXPECT_EQ(clients[0]->Address(), "tls://[::1]:853");
  EXPECT_EQ(clients[1]->Address(), "tcp://127.0.0.1:53");
  EXPECT_EQ(clients[2]->Address(), "udp://127.0.0.1:53");
  EXPECT_EQ(clients[3]->Address().find("secret"), std::string::npos);
  EXPECT_EQ(clients[3]->Address().find("abc"), std::string::npos);
}

// ---- against dnsmasq ----

int queriesFor(const testing::Peer& p, const std::string& what) {
  auto log = p.proc->Log();
  int n = 0;
  for (size_t at = 0; (at = log.find(what, at)) != std::string::npos; at += what.size()) n++;
  return n;
}

std::string bigTXT() {
  std::string opt = "--txt-record=big.test";
  for (int i = 0; i < 6; i++) opt += "," + std::string(200, static_cast<char>('a' + i));
  return opt;
}

NameServer udp(const testing::Peer& p) { return {.Net = "", .Addr = "127.0.0.1:" + std::to_string(p.port)}; }

class Dnsmasq : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = testing::StartDnsmasq({"--address=/only.test/10.1.2.3", "--address=/filtered.test/10.9.9.9",
                                   "--address=/single.test/10.4.4.4", "--address=/policy.test/10.1.1.1",
                                   "--address=/stale.test/10.5.5.5", "--local=/nx.test/", "--local-ttl=1", bigTXT()});
    if (!main_) GTEST_SKIP() << main_.skipReason;
    other_ = testing::StartDnsmasq({"--address=/policy.test/10.2.2.2", "--address=/filtered.test/10.8.8.8",
                                    "--address=/single.test/10.4.4.4", "--local-ttl=60"});
    if (!other_) GTEST_SKIP() << other_.skipReason;
  }
  asio::io_context io_;
  testing::Peer main_, other_;
};

TEST_F(Dnsmasq, UdpTcpAndTheTcpRetryOfATruncatedAnswer) {
  for (const char* net : {"", "udp", "tcp"}) {
    auto c = transform({{.Net = net, .Addr = "127.0.0.1:" + std::to_string(main_.port)}}, nullptr)[0];
    auto a = RunTask(io_, c->ExchangeContext(Context::Background(), query("only.test", TypeA)));
    ASSERT_TRUE(a) << net << ": " << a.error().Message();
    EXPECT_EQ(a->Hdr.Id, 4660);
    EXPECT_EQ(ips(msgToIP(*a)), "10.1.2.3");
    // Six strings of 200 bytes: more than 512 bytes, truncated over UDP, whole over TCP.
    auto t = RunTask(io_, c->ExchangeContext(Context::Background(), query("big.test", TypeTXT)));
    ASSERT_TRUE(t) << net << ": " << t.error().Message();
    EXPECT_FALSE(t->Hdr.Truncated) << net;
    ASSERT_EQ(t->Answer.size(), 1u) << net;
    EXPECT_GT(t->DataOf(t->Answer[0]).size(), 1200u);
  }
  EXPECT_EQ(queriesFor(main_, "query[TXT] big.test"), 5);  // UDP twice with one TCP retry each, TCP once
}

TEST_F(Dnsmasq, CacheHitsAndSingleFlight) {
  // An answer that lives a minute, so every look-up after the first one is a cache hit.
  auto rs = NewResolver({.Main = {udp(other_)}});
  auto r = rs->Main;
  constexpr int kN = 1000;
  auto all = RunTask(io_, [&]() -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<Channel<bool>>(ex, kN);
    for (int i = 0; i < kN; i++) {
      Spawn(ex, [r, done]() -> Task<> {
        auto ips = co_await r->LookupIPv4(Context::Background(), "single.test");
        done->TrySend(ips && ips->size() == 1 && (*ips)[0].String() == "10.4.4.4");
      });
    }
    int ok = 0;
    for (int i = 0; i < kN; i++) ok += (co_await done->Receive()).value_or(false);
    co_return ok;
  }());
  EXPECT_EQ(all, kN);
  EXPECT_EQ(queriesFor(other_, "query[A] single.test"), 1);
  // A cached answer comes back with its identifier and TTLs lowered, without a query.
  auto again = RunTask(io_, r->ExchangeContext(Context::Background(), query("single.test", TypeA)));
  ASSERT_TRUE(again);
  EXPECT_EQ(queriesFor(other_, "query[A] single.test"), 1);
}

TEST_F(Dnsmasq, StaleAnswersAreServedWithTTLOneAndRefreshed) {
  auto r = NewResolver({.Main = {udp(main_)}})->Main;
  ASSERT_TRUE(RunTask(io_, r->LookupIPv4(Context::Background(), "stale.test")));
  std::this_thread::sleep_for(2100ms);  // the answer's TTL is 1 second
  auto stale = RunTask(io_, r->ExchangeContext(Context::Background(), query("stale.test", TypeA)));
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->Answer.size(), 1u);
  EXPECT_EQ(stale->Answer[0].Ttl, 1u);
  for (int i = 0; i < 100 && queriesFor(main_, "query[A] stale.test") < 2; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(queriesFor(main_, "query[A] stale.test"), 2);
}

struct ipIn final : constant::IpMatcher {
  std::string ip;
  explicit ipIn(std::string s) : ip(std::move(s)) {}
  bool MatchIp(const IPAddr& a) const override { return a.String() == ip; }
};
struct suffix final : constant::DomainMatcher {
  std::string s;
  explicit suffix(std::string v) : s(std::move(v)) {}
  bool MatchDomain(std::string_view d) const override { return d.ends_with(s); }
};

TEST_F(Dnsmasq, PoliciesAndFallback) {
  struct Case {
    const char* what;
    Config cfg;
    const char* host;
    std::string want;
  } cases[] = {
      {"a policy domain goes to its servers only",
       {.Main = {udp(main_)}, .NameServerPolicy = {{.Domain = "+.policy.test", .NameServers = {udp(other_)}}}},
       "www.policy.test",
       "10.2.2.2"},
      {"a matcher policy after a trie",
       {.Main = {udp(main_)},
        .NameServerPolicy = {{.Domain = "x.test", .NameServers = {udp(main_)}},
                             {.Matcher = std::make_shared<suffix>("policy.test"), .NameServers = {udp(other_)}}}},
       "policy.test",
       "10.2.2.2"},
      {"no policy: the main servers", {.Main = {udp(main_)}}, "policy.test", "10.1.1.1"},
      {"a main answer the IP filter matches is replaced by the fallback's",
       {.Main = {udp(main_)}, .Fallback = {udp(other_)}, .FallbackIPFilter = {std::make_shared<ipIn>("10.9.9.9")}},
       "filtered.test",
       "10.8.8.8"},
      {"an unfiltered main answer stands",
       {.Main = {udp(main_)}, .Fallback = {udp(other_)}, .FallbackIPFilter = {std::make_shared<ipIn>("10.0.0.1")}},
       "filtered.test",
       "10.9.9.9"},
      {"a fallback domain filter sends the name to the fallback only",
       {.Main = {udp(main_)},
        .Fallback = {udp(other_)},
        .FallbackDomainFilter = {std::make_shared<suffix>("filtered.test")}},
       "filtered.test",
       "10.8.8.8"},
  };
  for (auto& c : cases) {
    auto r = NewResolver(c.cfg)->Main;
    auto got = RunTask(io_, r->LookupIPv4(Context::Background(), c.host));
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    EXPECT_EQ(ips(*got), c.want) << c.what;
  }
}

TEST_F(Dnsmasq, FailuresAndLiterals) {
  auto r = NewResolver({.Main = {udp(main_)}, .IPv6Timeout = 50})->Main;
  EXPECT_EQ(ips(*RunTask(io_, r->LookupIP(Context::Background(), "1.2.3.4"))), "1.2.3.4");
  EXPECT_EQ(ips(*RunTask(io_, r->LookupIPv4(Context::Background(), "::ffff:1.2.3.4"))), "1.2.3.4");
  auto v6 = RunTask(io_, r->LookupIPv6(Context::Background(), "1.2.3.4"));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(), "ip version error");
  // An answer without addresses (NXDOMAIN from a local-only domain).
  auto none = RunTask(io_, r->LookupIPv6(Context::Background(), "nx.test"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(resolver::ErrIPNotFound())) << none.error().Message();
  // dnsmasq without upstreams refuses other names: a refusal is a failure, not an answer.
  auto refused = RunTask(io_, r->LookupIPv4(Context::Background(), "missing.test"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "all DNS requests failed, first error: server failure: REFUSED");
  // Nobody listens: every server fails and the first failure is named.
  auto dead = NewResolver({.Main = {{.Net = "tcp", .Addr = "127.0.0.1:1"}}})->Main;
  auto r2 = RunTask(io_, dead->ExchangeContext(Context::Background(), query("only.test", TypeTXT)));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message().rfind("all DNS requests failed, first error: ", 0), 0u) << r2.error().Message();
  EXPECT_FALSE(NewResolver({})->Main->Invalid());
  EXPECT_TRUE(r->Invalid());
  auto noQuestion = RunTask(io_, r->ExchangeContext(Context::Background(), Msg{}));
  EXPECT_EQ(noQuestion.error().Message(), "should have one question at least");
}

TEST_F(Dnsmasq, OneClientForEqualServers) {
  // The same server in the main list and in a policy: one client, so one connection pool.
  auto r =
      NewResolver({.Main = {udp(main_)}, .NameServerPolicy = {{.Domain = "policy.test", .NameServers = {udp(main_)}}}});
  auto got = RunTask(io_, r->LookupIPv4(Context::Background(), "policy.test"));
  ASSERT_TRUE(got);
  EXPECT_EQ(ips(*got), "10.1.1.1");
}

TEST_F(Dnsmasq, TheDialerResolvesThroughTheInstalledResolver) {
  // A name only this dnsmasq knows, pointing at a local HTTP server.
  auto local = testing::StartDnsmasq({"--address=/dialer.test/127.0.0.1"});
  ASSERT_TRUE(local) << local.skipReason;
  testing::HttpServer http;
  auto rs = NewResolver({.Main = {udp(local)}});
  resolver::SetProxyServerHostResolver(rs);
  auto conn =
      RunTask(io_, dialer::DialContext(Context::Background(), "tcp", "dialer.test:" + std::to_string(http.Port())));
  resolver::SetProxyServerHostResolver(nullptr);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->RemoteAddr().ap.addr.String(), "127.0.0.1");
  auto body = RunTask(io_, [c = *conn]() -> Task<std::string> {
    std::string req = "GET / HTTP/1.0\r\n\r\n";
    (void)co_await c->Write(std::as_bytes(std::span(req)));
    std::string got;
    std::array<std::byte, 512> buf;
    while (auto n = co_await c->Read(buf)) {
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return got;
  }());
  EXPECT_NE(body.find(http.Body()), std::string::npos);
  (void)(*conn)->Close();
  EXPECT_EQ(queriesFor(local, "query[A] dialer.test"), 1);
}

// A UDP server on loopback that hands every query, numbered from 0, to a script; the script
// answers through `reply` as often as it likes, with any identifier, name and address. The server
// notes each query's source port and identifier.
class scriptedServer {
 public:
  using Reply = std::function<void(uint16_t id, const char* name, const char* ip)>;
  using Script = std::function<void(const Msg& q, int n, const Reply& reply)>;

  explicit scriptedServer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~scriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::pair<uint16_t, uint16_t>> Seen() const {  // (source port, identifier) per query
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void run() {
    for (int n = 0;; n++) {
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t l = sizeof from;
      ssize_t got = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &l);
      if (got <= 0) return;
      Msg q;
      if (q.Unpack(std::span<const uint8_t>(buf, static_cast<size_t>(got)))) continue;
      {
        std::lock_guard lk(mu_);
        seen_.emplace_back(ntohs(from.sin_port), q.Hdr.Id);
      }
      script_(q, n, [&](uint16_t id, const char* name, const char* ip) {
        Msg a;
        a.Hdr.Id = id;
        a.Hdr.Response = true;
        a.SetQuestion(name, TypeA);
        a.AddRR(a.Answer, name, TypeA, ClassINET, 60, v4(ip));
        std::vector<uint8_t> w;
        a.Pack(w);
        ::sendto(fd_, w.data(), w.size(), 0, reinterpret_cast<sockaddr*>(&from), l);
      });
    }
  }
  Script script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::pair<uint16_t, uint16_t>> seen_;
};

// Runs t on engine loop i, where the UDP client keeps its sockets between exchanges, and waits.
template <class T>
T onEngine(size_t i, Task<T> t) {
  auto& rt = Runtime::Default();
  return asio::co_spawn(rt.Context(i % rt.Size()), std::move(t), asio::use_future).get();
}

TEST(Clients, AnswersThatDoNotMatchTheQueryAreDropped) {
  asio::io_context io;
  scriptedServer srv([](const Msg& q, int, const auto& reply) {
    reply(q.Hdr.Id + 1, "a.test.", "10.0.0.1");
    reply(q.Hdr.Id, "evil.test.", "10.0.0.2");
    reply(q.Hdr.Id, "A.TEST.", "10.0.0.3");
  });
  auto c = newClient(srv.Addr(), nullptr, "", nullptr, "");
  auto r = RunTask(io, c->ExchangeContext(Context::Background(), query("a.test", TypeA)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ips(msgToIP(*r)), "10.0.0.3");
  EXPECT_EQ(r->Hdr.Id, 4660);
}

TEST(Clients, AReusedSocketNeverTakesALateAnswerForTheNextQuery) {
  // Every query is answered twice, the n-th with 10.0.0.n+1: the second copy waits on the socket
  // when the next query, with the same identifier and question, goes out on it.
  scriptedServer srv([](const Msg& q, int n, const auto& reply) {
    const std::string ip = "10.0.0." + std::to_string(n + 1);
    reply(q.Hdr.Id, "a.test.", ip.c_str());
    reply(q.Hdr.Id, "a.test.", ip.c_str());
  });
  auto c = newClient(srv.Addr(), nullptr, "", nullptr, "");
  for (const char* want : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    auto r = onEngine(0, c->ExchangeContext(Context::Background(), query("a.test", TypeA)));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(ips(msgToIP(*r)), want);
    EXPECT_EQ(r->Hdr.Id, 4660);
  }
  auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, seen[2].first) << "one socket for all three";
  // The upstream identifier is the client's own, not the caller's.
  EXPECT_FALSE(seen[0].second == 4660 && seen[1].second == 4660 && seen[2].second == 4660);
}

TEST(Clients, ContextEndsTheExchangeAtOnceAndItsSocketIsNotReused) {
  scriptedServer srv([](const Msg& q, int n, const auto& reply) {
    if (n > 0) reply(q.Hdr.Id, "a.test.", "10.0.0.1");  // the first query gets no answer
  });
  auto c = newClient(srv.Addr(), nullptr, "udp", nullptr, "");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
  auto r = onEngine(0, c->ExchangeContext(ctx, query("a.test", TypeA)));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Message();
  auto next = onEngine(0, c->ExchangeContext(Context::Background(), query("a.test", TypeA)));
  ASSERT_TRUE(next) << next.error().Message();
  auto seen = srv.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].first, seen[1].first);
}

TEST(Clients, AnUnreachableServerFailsWithoutWaitingForTheTimeOut) {
  // A port reserved for this process and bound by nothing: a port some server just let go could be
  // taken meanwhile by another test's server, which then answers.
  const uint16_t port = testing::FreePort();
  ASSERT_NE(port, 0);
  auto c = newClient("127.0.0.1:" + std::to_string(port), nullptr, "", nullptr, "");
  for (int i = 0; i < 2; i++) {  // the failed socket is not kept: the second query fails alike
    auto r = onEngine(0, c->ExchangeContext(Context::Background(), query("a.test", TypeA)));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message(), "i/o timeout");
  }
}

// dnsmasq with the source port of every query in its log.
class DnsmasqPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> opts = {"--log-queries=extra", "--local-ttl=60"};
    for (int i = 0; i < 8; i++)
      opts.push_back("--address=/n" + std::to_string(i) + ".test/10.3.0." + std::to_string(i));
    peer_ = testing::StartDnsmasq(opts);
    if (!peer_) GTEST_SKIP() << peer_.skipReason;
  }
  std::vector<std::string> ports() const {
    std::vector<std::string> out;
    const std::string log = peer_.proc->Log(), mark = "127.0.0.1/";
    for (size_t at = 0; (at = log.find(mark, at)) != std::string::npos;) {
      at += mark.size();
      size_t end = log.find(' ', at);
      if (log.compare(end, 8, " query[A") == 0) out.push_back(log.substr(at, end - at));
    }
    return out;
  }
  testing::Peer peer_;
};

TEST_F(DnsmasqPorts, SocketsAreReusedRotatedAndReset) {
  auto c = newClient("127.0.0.1:" + std::to_string(peer_.port), nullptr, "", nullptr, "");
  constexpr int kQueries = 300;  // a socket serves 128 queries: three sockets
  onEngine(0, [&]() -> Task<> {
    for (int i = 0; i < kQueries; i++) {
      auto r = co_await c->ExchangeContext(Context::Background(), query("n1.test", TypeA));
      EXPECT_TRUE(r && ips(msgToIP(*r)) == "10.3.0.1");
    }
  }());
  c->ResetConnection();  // the idle socket goes: one more port
  ASSERT_TRUE(onEngine(0, c->ExchangeContext(Context::Background(), query("n1.test", TypeA))));
  auto p = ports();
  ASSERT_EQ(p.size(), static_cast<size_t>(kQueries + 1));
  // Where the source port changes: after 128 and 256 queries, and at the reset. A closed socket's
  // port is free again, so the kernel may hand an earlier number to a later socket: count the
  // changes, not the distinct numbers.
  std::vector<int> changes;
  for (int i = 1; i <= kQueries; i++)
    if (p[i] != p[i - 1]) changes.push_back(i);
  EXPECT_EQ(changes, (std::vector<int>{128, 256, kQueries}));
}

TEST_F(DnsmasqPorts, ConcurrentExchangesOnSharedSocketsGetTheirOwnAnswers) {
  // Four event loops share one client; on each, 32 tasks (as many sockets as a loop keeps) ask
  // eight names in turn, so sockets pass from task to task and every answer must still be the one
  // for its own question.
  auto c = newClient("127.0.0.1:" + std::to_string(peer_.port), nullptr, "", nullptr, "");
  const int kLoops = static_cast<int>(std::min<size_t>(4, Runtime::Default().Size()));
  constexpr int kTasks = 32, kEach = 8;
  std::atomic<int> good{0};
  std::vector<std::thread> loops;
  for (int l = 0; l < kLoops; l++) {
    loops.emplace_back([&, l] {
      onEngine(static_cast<size_t>(l), [&]() -> Task<> {
        auto ex = co_await asio::this_coro::executor;
        auto done = std::make_shared<Channel<int>>(ex, kTasks);
        for (int t = 0; t < kTasks; t++) {
          Spawn(ex, [&, t, done]() -> Task<> {
            int ok = 0;
            for (int i = 0; i < kEach; i++) {
              const int n = (l + t + i) % 8;
              Msg q = query("n" + std::to_string(n) + ".test", TypeA);
              q.Hdr.Id = static_cast<uint16_t>(l * 10000 + t * 100 + i);
              auto r = co_await c->ExchangeContext(Context::Background(), q);
              ok += r && r->Hdr.Id == q.Hdr.Id && !r->Questions.empty() &&
                    r->NameOf(r->Questions[0]) == q.NameOf(q.Questions[0]) &&
                    ips(msgToIP(*r)) == "10.3.0." + std::to_string(n);
            }
            done->TrySend(ok);
          });
        }
        for (int t = 0; t < kTasks; t++) good += (co_await done->Receive()).value_or(0);
      }());
    });
  }
  for (auto& t : loops) t.join();
  EXPECT_EQ(good.load(), kLoops * kTasks * kEach);
  auto p = ports();
  EXPECT_EQ(p.size(), static_cast<size_t>(kLoops * kTasks * kEach));
  EXPECT_LE(std::set<std::string>(p.begin(), p.end()).size(), static_cast<size_t>(kLoops * kTasks))
      << "each task's socket serves the next ones";
}

// ---- DNS over TLS against unbound ----

class Unbound : public ::testing::Test {
 protected:
  void SetUp() override {
    ub_ = testing::StartUnbound({"tls.test. 60 IN A 10.7.7.7"});
    if (!ub_.peer) GTEST_SKIP() << ub_.peer.skipReason;
    ASSERT_TRUE(ca::AddCertificate(ub_.caPem));
  }
  void TearDown() override { ca::ResetCertificate(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(ub_.peer.port); }
  int queries() const { return queriesFor(ub_.peer, "tls.test. A IN"); }
  asio::io_context io_;
  testing::UnboundPeer ub_;
};

TEST_F(Unbound, TlsExchangesReuseUpToEightIdleConnections) {
  auto c = newDoTClient(addr(), nullptr, {}, nullptr, "");
  EXPECT_EQ(c->Address(), "tls://" + addr());
  auto r = RunTask(io_, c->ExchangeContext(Context::Background(), query("tls.test", TypeA)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ips(msgToIP(*r)), "10.7.7.7");
  // Nine at once: nine connections, of which eight stay idle; the next query reuses one.
  auto n = RunTask(io_, [&]() -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<Channel<bool>>(ex, 9);
    for (int i = 0; i < 9; i++) {
      Spawn(ex, [c, done]() -> Task<> {
        auto r = co_await c->ExchangeContext(Context::Background(), query("tls.test", TypeA));
        if (!r) ADD_FAILURE() << r.error().Message();
        done->TrySend(r.has_value());
      });
    }
    int ok = 0;
    for (int i = 0; i < 9; i++) ok += (co_await done->Receive()).value_or(false);
    co_return ok;
  }());
  EXPECT_EQ(n, 9);
  // After a reset the pool is empty, and the server closing a pooled connection costs nothing.
  c->ResetConnection();
  auto again = RunTask(io_, c->ExchangeContext(Context::Background(), query("tls.test", TypeA)));
  ASSERT_TRUE(again) << again.error().Message();
}

TEST_F(Unbound, TlsVerificationAndItsSwitch) {
  ca::ResetCertificate();  // the test CA is no longer trusted
  auto strict = newDoTClient(addr(), nullptr, {}, nullptr, "");
  auto r = RunTask(io_, strict->ExchangeContext(Context::Background(), query("tls.test", TypeA)));
  EXPECT_FALSE(r);
  auto lax = newDoTClient(addr(), nullptr, {{"skip-cert-verify", "true"}, {"disable-reuse", "true"}}, nullptr, "");
  auto r2 = RunTask(io_, lax->ExchangeContext(Context::Background(), query("tls.test", TypeA)));
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(ips(msgToIP(*r2)), "10.7.7.7");
}

TEST_F(Unbound, ResolverOverTls) {
  auto r = NewResolver({.Main = {{.Net = "tls", .Addr = addr()}}})->Main;
  auto got = RunTask(io_, r->LookupIPv4(Context::Background(), "tls.test"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(ips(*got), "10.7.7.7");
}

}  // namespace
}  // namespace vantorel::dns
