// The DHCP, system, rcode and Tailscale clients and the system resolver: the system client against
// dnsmasq on a loopback address of its own (port 53, so root), the DHCP client's states with a fake
// discovery and a fake clock, and the whole discovery against dnsmasq's DHCP server in network
// namespaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/runtime.h"
#include "component/dhcp/dhcp.h"
#include "component/iface/iface.h"
#include "dns/resolver.h"
#include "dns/system_clients.h"
#include "tests/support/net_util.h"
#include "tests/support/netns.h"
#include "tests/support/peers.h"

namespace vantorel::dns {
namespace {

using net::nettest::RunTask;
using namespace std::chrono_literals;

// Checks the name-server clients from the outside: a query with a fixed id goes through
// ExchangeContext, is run to its end on the test's own io_context, and its first IPv4 answer or
// its error is compared with what the fixture was set up to give. Refresh and check intervals pass
// by moving a fake clock, while time limits on a discovery or a context run in real time. Fixtures
// that cannot start their server skip their tests. The blacklist and the Tailscale registry are
// shared by the whole process, so a test that adds to them takes its entries out again.
Msg aQuery(const std::string& name) {
  Msg m;
  m.Hdr.Id = 77;
  m.SetQuestion(name, TypeA);
  return m;
}

// Gives a string in every case, so a failed comparison prints the cause: the address, "error: ..."
// for a failed exchange, or "no answer" for a reply without an A record.
std::string firstA(const Result<Msg>& r) {
  if (!r) return "error: " + r.error().Message();
  for (const auto& rr : r->Answer) {
    // Other record types, such as a CNAME ahead of the address, are passed over.
    if (rr.Rrtype != TypeA) continue;
    auto d = r->DataOf(rr);
    if (d.size() == 4) return IPAddr::V4({d[0], d[1], d[2], d[3]}).String();
  }
  return "no answer";
}

// A loopback address of this test process's own, so parallel tests never share port 53.
std::string ownLoopback(int n) { return fmt::format("127.83.{}.{}", ::getpid() % 250, n); }

// dnsmasq answering on addr:53 (UDP and TCP).
struct Dns53 {
  std::unique_ptr<testing::TempDir> dir;
  std::unique_ptr<testing::Process> proc;
  // Not empty when the server cannot be used, with the reason. Start returns it instead of ending
  // the test, so a caller can choose to skip or to fail.
  std::string skip;

  static Dns53 Start(const std::string& addr, std::vector<std::string> extra) {
    Dns53 d;
    std::string bin = testing::FindProgram("dnsmasq");
    if (::geteuid() != 0) d.skip = "dnsmasq on port 53 needs root";
    if (bin.empty()) d.skip = "dnsmasq is not installed";
    if (!d.skip.empty()) return d;
    d.dir = std::make_unique<testing::TempDir>();
    std::vector<std::string> argv = {bin,          "--keep-in-foreground",     "--log-facility=-",  "--log-queries",
                                     "--port=53",  "--listen-address=" + addr, "--bind-interfaces", "--no-resolv",
                                     "--no-hosts", "--conf-file=/dev/null",    "--pid-file=",       "--cache-size=0",
                                     "--user=root"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    d.proc = std::make_unique<testing::Process>(argv, d.dir->Path() + "/dnsmasq.log");
    for (int i = 0; i < 100 && d.proc->Log().find("started") == std::string::npos; i++)
      std::this_thread::sleep_for(20ms);
    if (!d.proc->Running()) d.skip = "dnsmasq did not start: " + d.proc->Log();
    return d;
  }
};

// ---- rcode ----

TEST(RCodeClient, EveryNameAnswersAtOnceWithItsCode) {
  asio::io_context io;
  // The codes are written as numbers, not as the Rcode constants, so a wrong constant would show
  // up as well.
  const std::pair<const char*, uint8_t> table[] = {{"success", 0},    {"format_error", 1},    {"server_failure", 2},
                                                   {"name_error", 3}, {"not_implemented", 4}, {"refused", 5}};
  for (const auto& [name, code] : table) {
    // Made through transform, which also covers the step from the "rcode" network name to the
    // client.
    auto c = transform({{.Net = "rcode", .Addr = name}}, nullptr)[0];
    EXPECT_EQ(c->Address(), std::string("rcode://") + name);
    auto r = RunTask(io, c->ExchangeContext(Context::Background(), aQuery("a.test")));
    ASSERT_TRUE(r) << name;
    EXPECT_TRUE(r->Hdr.Response);
    EXPECT_EQ(r->Hdr.Rcode, code);
    EXPECT_EQ(r->Hdr.Id, 77);
    ASSERT_EQ(r->Questions.size(), 1u);
    EXPECT_EQ(r->NameOf(r->Questions[0]), "a.test.");
  }
  auto bad = newRCodeClient("teapot");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported RCode type: teapot");
}

// Echoes the query as its answer and counts the calls, so a test can tell which client was asked
// without a server.
class countingClient final : public dnsClient {
 public:
  std::string Address() const override { return "counting"; }
  void ResetConnection() override {}
  Task<Result<Msg>> ExchangeContext(const Context&, const Msg& m) override {
    asked++;
    co_return m;
  }
  std::atomic<int> asked{0};
};

TEST(RCodeClient, BatchExchangeTakesItsAnswerWithoutAskingTheOthers) {
  asio::io_context io;
  auto other = std::make_shared<countingClient>();
  Clients cs = {*newRCodeClient("refused"), other};
  auto [r, cacheable] = RunTask(io, Resolver::batchExchange(Context::Background(), cs, aQuery("a.test")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Hdr.Rcode, RcodeRefused);
  EXPECT_FALSE(cacheable);
  // Zero shows that the fixed code ended the batch before the other client was called, not merely
  // that it answered first.
  EXPECT_EQ(other->asked, 0);
}

// ---- resolv.conf ----

TEST(ResolvConf, WhatCountsAsAServer) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"nameserver 10.0.0.1\n# nameserver 10.0.0.2\nnameserver not-an-address\n", {"10.0.0.1"}},
      {"; c\n\tnameserver\t  192.0.2.1  extra\r\nsearch a.test\noptions ndots:2\n", {"192.0.2.1"}},
      {"nameserver fe80::1%eth0\nnameserver ::ffff:10.0.0.9\nnameserver 2001:DB8::1",
       {"fe80::1%eth0", "::ffff:10.0.0.9", "2001:db8::1"}},
      {"nameserver\nnameserverx 10.0.0.1\n nameserver 10.0.0.3\n", {"10.0.0.3"}},
      {"nameserver " + std::string(70000, 'x') + "\nnameserver 10.0.0.4\n", {"10.0.0.4"}},
      {"nameserver 10.0.0.1 " + std::string(70000, ' ') + "\n", {}},
      {"nameserver 10.0.0.5\nnameserver 10.0.0.5\nnameserver 10.0.0.6\n", {"10.0.0.5", "10.0.0.6"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseResolvConf(c.text), c.want) << c.text.substr(0, 60);
}

// A broken or hostile file: every query goes to all listed servers at once, so only the first few
// are taken, and a file cut at the read bound does not yield the cut line as an address.
TEST(ResolvConf, OnlyTheFirstServersOfAHugeFileCount) {
  std::string text;
  for (int i = 0; i < 100000; i++)
    text += "nameserver 10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
            std::to_string(i % 256) + "\n";
  auto got = parseResolvConf(text);
  ASSERT_EQ(got.size(), kMaxSystemServers);
  EXPECT_EQ(got.front(), "10.0.0.0");
  EXPECT_EQ(got.back(), "10.0.0." + std::to_string(kMaxSystemServers - 1));

  testing::TempDir dir;
  // The bound falls before the last "2": its first bytes end in "nameserver 10.0.0.1".
  std::string cut = std::string(kMaxResolvConfBytes - 20, '#') + "\nnameserver 10.0.0.12\n";
  EXPECT_EQ(*dnsReadConfig(dir.Write("cut.conf", cut)), std::vector<std::string>{});
  EXPECT_EQ(*dnsReadConfig(dir.Write("first.conf", "nameserver 10.0.0.7\n" + cut)),
            std::vector<std::string>{"10.0.0.7"});
}

TEST(ResolvConf, FileErrorsNameThePath) {
  auto r = dnsReadConfig("/nonexistent/resolv.conf");
  ASSERT_FALSE(r);
  // rfind with position 0 is a "starts with" test: the rest of the message is the system's own
  // text and may differ.
  EXPECT_EQ(r.error().Message().rfind("failed to read /nonexistent/resolv.conf: ", 0), 0u) << r.error().Message();
  testing::TempDir dir;
  auto p = dir.Write("resolv.conf", "nameserver 10.0.0.1\n");
  EXPECT_EQ(*dnsReadConfig(p), std::vector<std::string>{"10.0.0.1"});
}

// ---- the system client ----

struct FakeClock {
  std::shared_ptr<std::atomic<Clock::rep>> t =
      std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  NowFunc Func() const {
    return [t = t] { return Clock::time_point(Clock::duration(t->load())); };
  }
  void Advance(Clock::duration d) const { *t += d.count(); }
};

class SystemClient : public ::testing::Test {
 protected:
  void SetUp() override {
    served_ = ownLoopback(1);
    dns_ = Dns53::Start(served_, {"--address=/sys.test/10.7.7.7"});
    if (!dns_.skip.empty()) GTEST_SKIP() << dns_.skip;
  }
  void list(const std::vector<std::string>& addrs) {
    std::string text;
    for (const auto& a : addrs) text += "nameserver " + a + "\n";
    path_ = dir_.Write("resolv.conf", text);
  }
  dnsClientPtr client(Clients defaultNS = {}) {
    return newSystemClient(
        {.Path = dir_.Path() + "/resolv.conf", .Now = clock_.Func(), .DefaultNS = std::move(defaultNS)});
  }
  std::string ask(const dnsClientPtr& c) {
    return firstA(RunTask(io_, c->ExchangeContext(Context::Background(), aQuery("sys.test"))));
  }

  asio::io_context io_;
  testing::TempDir dir_;
  std::string path_, served_;
  Dns53 dns_;
  FakeClock clock_;
};

TEST_F(SystemClient, AsksTheListedServersAndRereadsAfterFiveMinutes) {
  std::string silent = ownLoopback(2);
  list({served_});
  auto c = client();
  EXPECT_EQ(ask(c), "10.7.7.7");
  EXPECT_EQ(c->Address(), "system(udp://" + served_ + ":53)");
  list({silent});
  // 299 seconds is within the interval, so the query does not move the time of the last read; the
  // 2 seconds further down then make 301, which is over 300.
  clock_.Advance(299s);
  EXPECT_EQ(ask(c), "10.7.7.7");  // not read again yet
  EXPECT_EQ(c->Address(), "system(udp://" + served_ + ":53)");
  clock_.Advance(2s);
  // The served address has one miss now and is out of use, and no server was started on the silent
  // one, so the known answer cannot come back.
  EXPECT_NE(ask(c), "10.7.7.7");  // only the silent one is in use now
  EXPECT_EQ(c->Address(), "system(udp://" + silent + ":53)");
  list({served_, silent});
  clock_.Advance(301s);
  // Being listed again sets the miss count back to 0, and the entry that was kept is in use at
  // once.
  EXPECT_EQ(ask(c), "10.7.7.7");
  EXPECT_EQ(c->Address(), "system(udp://" + served_ + ":53,udp://" + silent + ":53)");
}

TEST_F(SystemClient, BlacklistedServersAreNotAddedButKeptUntilTheirFourteenthMiss) {
  // Off the blacklist again: added at the next query, which reads the file again since no server
  // was in use.
  list({served_});
  resolver::AddSystemDnsBlacklist({served_});
  auto c = client();
  auto r = RunTask(io_, c->ExchangeContext(Context::Background(), aQuery("sys.test")));
  // The only listed address is barred and there is no fallback, so the exchange has no server to
  // ask.
  EXPECT_FALSE(r);
  EXPECT_EQ(c->Address(), "system()");
  resolver::RemoveSystemDnsBlacklist({served_});
  EXPECT_EQ(ask(c), "10.7.7.7");

  // An entry that exists stays usable while listed although blacklisted; the blacklist shows
  // whether it was dropped: a dropped one is not added again.
  std::string other = ownLoopback(3);
  // Gives another address for the same name, which shows which of the two servers answered.
  auto other53 = Dns53::Start(other, {"--address=/sys.test/10.7.7.8"});
  ASSERT_TRUE(other53.skip.empty()) << other53.skip;
  // After 13 misses the entry still exists and being listed again revives it; the 14th miss erases
  // it, and the blacklist then stops it from being added anew.
  for (int misses : {13, 14}) {
    // A new client each round, so no miss counts carry over.
    auto s = client();
    list({served_, other});
    ASSERT_NE(ask(s), "no answer");
    resolver::AddSystemDnsBlacklist({served_});
    list({other});
    for (int i = 0; i < misses; i++) {
      // Each step passes the interval once, and `other` stays listed, so every query makes exactly
      // one refresh and thus one miss.
      clock_.Advance(301s);
      EXPECT_EQ(ask(s), "10.7.7.8");
    }
    list({served_, other});
    clock_.Advance(301s);
    // Run only for the refresh it sets off; either server may answer, so the result is not looked
    // at.
    ask(s);
    bool inUse = s->Address().find(served_) != std::string::npos;
    EXPECT_EQ(inUse, misses == 13) << misses << " misses: " << s->Address();
    // Without this the next round's new client could not add the address at its first query.
    resolver::RemoveSystemDnsBlacklist({served_});
  }
}

TEST_F(SystemClient, AMissingFileFailsUnlessThereAreFallbackServers) {
  auto c = client();
  auto r = RunTask(io_, c->ExchangeContext(Context::Background(), aQuery("sys.test")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("failed to read " + dir_.Path() + "/resolv.conf: ", 0), 0u)
      << r.error().Message();

  auto fallback = transform({{.Addr = served_ + ":53"}}, nullptr);
  auto sys = newSystemResolver({.Path = dir_.Path() + "/resolv.conf", .Now = clock_.Func(), .DefaultNS = fallback});
  auto ips = RunTask(io_, sys->LookupIPv4(Context::Background(), "sys.test"));
  ASSERT_TRUE(ips) << ips.error().Message();
  EXPECT_EQ((*ips)[0].String(), "10.7.7.7");
  auto withFallback = client(fallback);
  EXPECT_EQ(ask(withFallback), "10.7.7.7");
  EXPECT_EQ(withFallback->Address(), "system[defaultNS](udp://" + served_ + ":53)");
  // The loopback names never leave the machine (dnsmasq logs every query it gets).
  auto before = dns_.proc->Log();
  EXPECT_EQ((*RunTask(io_, sys->LookupIPv4(Context::Background(), "localhost")))[0].String(), "127.0.0.1");
  EXPECT_EQ((*RunTask(io_, sys->LookupIPv6(Context::Background(), "a.LocalHost.")))[0].String(), "::1");
  EXPECT_EQ(dns_.proc->Log().size(), before.size());
}

// ---- the DHCP client's states, with a fake discovery ----

class DhcpStates : public ::testing::Test {
 protected:
  void SetUp() override {
    served_ = ownLoopback(4);
    dns_ = Dns53::Start(served_, {"--address=/dhcp.test/10.6.6.6"});
    if (!dns_.skip.empty()) GTEST_SKIP() << dns_.skip;
  }
  // Discoveries wait until released; each counts.
  DHCPClientOptions options() {
    DHCPClientOptions o;
    o.Now = clock_.Func();
    // Reads addr_ and ifaceErr_ under mu_, so a test must hold it when it changes them between
    // queries.
    o.InterfaceAddr = [this](const std::string&) -> Result<iface::Prefix> {
      std::lock_guard lk(mu_);
      if (ifaceErr_) return Fail(*ifaceErr_);
      return iface::Prefix{*IPAddr::Parse(addr_), 24};
    };
    o.Discover = [this](const Context& ctx, std::string name) -> Task<Result<std::vector<IPAddr>>> {
      EXPECT_EQ(name, "lo");
      // Counted before the wait, so a discovery that is still held back or later fails is
      // included.
      discoveries_++;
      Context c = ctx;
      while (!release_ && !c.Done()) co_await SleepUnder(c, 5ms);
      // An ended context wins over a release, so a discovery past its limit reports the error even
      // if it was let go at the same moment.
      if (c.Done()) co_return Fail(dhcp::ErrNotResponding());
      co_return std::vector<IPAddr>{*IPAddr::Parse(served_)};
    };
    return o;
  }
  Result<Msg> ask(const dnsClientPtr& c, const Context& ctx = Context::Background()) {
    return RunTask(io_, c->ExchangeContext(ctx, aQuery("dhcp.test")));
  }

  asio::io_context io_;
  std::string served_;
  Dns53 dns_;
  FakeClock clock_;
  std::mutex mu_;
  std::string addr_ = "192.0.2.10";
  std::optional<Error> ifaceErr_;
  std::atomic<bool> release_{true};
  std::atomic<int> discoveries_{0};
};

TEST_F(DhcpStates, QueriesShareOneDiscoveryAndWaitForIt) {
  release_ = false;
  auto c = newDHCPClient("lo", options());
  EXPECT_EQ(c->Address(), "");
  auto results = RunTask(io_, [&]() -> Task<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < 5; i++) {
      Spawn(ex, [c, done]() -> Task<> {
        // Named locals, because ExchangeContext takes both by reference and they have to live
        // until the awaited exchange ends.
        const Context ctx = Context::Background();
        const Msg q = aQuery("dhcp.test");
        auto r = co_await c->ExchangeContext(ctx, q);
        done->push_back(firstA(r));
      });
    }
    const Context bg = Context::Background();
    // Gives all five queries time to reach the held discovery. Released at once, it could finish
    // before the later ones asked, and sharing would not be tested.
    co_await SleepUnder(bg, 50ms);
    release_ = true;
    while (done->size() < 5) co_await SleepUnder(bg, 5ms);
    co_return *done;
  });
  EXPECT_EQ(results, std::vector<std::string>(5, "10.6.6.6"));
  EXPECT_EQ(discoveries_, 1);
  EXPECT_EQ(c->Address(), "udp://" + served_ + ":53");
}

TEST_F(DhcpStates, ASilentServerFailsQueriesAfterTheLimitOrTheirOwnContext) {
  release_ = false;
  auto o = options();
  o.DiscoveryLimit = 300ms;
  auto c = newDHCPClient("lo", o);
  // Real time, like the 300 ms limit: the fake clock stands still until both queries have failed.
  auto [shortCtx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto early = ask(c, shortCtx);
  cancel();
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrDeadlineExceeded())) << early.error().Message();
  auto late = ask(c);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "DHCP not responding");
  // The first query gave up after 50 ms, but its discovery went on: the second one joined it and
  // got its error instead of starting another.
  EXPECT_EQ(discoveries_, 1);
  // The error stays until the next discovery: none is due before the hour (same address).
  clock_.Advance(30s);
  EXPECT_FALSE(ask(c));
  EXPECT_EQ(discoveries_, 1);
}

TEST_F(DhcpStates, InterfaceChecksStartRediscoveriesAndTheirErrorsClear) {
  auto c = newDHCPClient("lo", options());
  EXPECT_EQ(firstA(ask(c)), "10.6.6.6");
  EXPECT_EQ(discoveries_, 1);
  {
    std::lock_guard lk(mu_);
    addr_ = "192.0.2.11";
  }
  clock_.Advance(10s);  // within 20 s of the last check: not looked at
  EXPECT_EQ(firstA(ask(c)), "10.6.6.6");
  EXPECT_EQ(discoveries_, 1);
  clock_.Advance(11s);
  // 10 + 11 = 21 seconds since the last check, so the interface is looked at, the changed address
  // is seen and a second discovery starts, while the query is still answered.
  EXPECT_EQ(firstA(ask(c)), "10.6.6.6");
  EXPECT_EQ(discoveries_, 2);

  // A failed check fails queries; the next good check (same address) clears it, no discovery.
  {
    std::lock_guard lk(mu_);
    ifaceErr_ = iface::ErrIfaceNotFound();
  }
  clock_.Advance(21s);
  auto r = ask(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "interface not found");
  {
    std::lock_guard lk(mu_);
    ifaceErr_.reset();
  }
  clock_.Advance(21s);
  EXPECT_EQ(firstA(ask(c)), "10.6.6.6");
  EXPECT_EQ(discoveries_, 2);
  // The address has not changed since the second discovery, so only its age can cause the third.
  clock_.Advance(1h);  // the hourly rediscovery
  EXPECT_EQ(firstA(ask(c)), "10.6.6.6");
  EXPECT_EQ(discoveries_, 3);
}

// ---- the Tailscale registry ----

TEST(TailscaleRegistry, TheLaterRegistrationWinsAndOutlivesTheEarliersUnregister) {
  asio::io_context io;
  // Made before anything is registered: the name is looked up at each query, so the same object
  // fails, works and fails again as registrations come and go.
  auto c = newTailscaleClient("ts-a");
  EXPECT_EQ(c->Address(), "tailscale://ts-a");
  auto none = RunTask(io, c->ExchangeContext(Context::Background(), aQuery("a.test")));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "proxy \"ts-a\" does not provide Tailscale DNS");
  auto first = std::make_shared<countingClient>(), second = std::make_shared<countingClient>();
  auto unFirst = RegisterTailscaleDnsClient("ts-a", first);
  auto unSecond = RegisterTailscaleDnsClient("ts-a", second);
  // The entry belongs to the second registration by now, so the first one's undo must leave it in
  // place.
  unFirst();
  ASSERT_TRUE(RunTask(io, c->ExchangeContext(Context::Background(), aQuery("a.test"))));
  EXPECT_EQ(first->asked, 0);
  EXPECT_EQ(second->asked, 1);
  unSecond();
  EXPECT_FALSE(RunTask(io, c->ExchangeContext(Context::Background(), aQuery("a.test"))));
}

// ---- the whole discovery, against dnsmasq's DHCP server in network namespaces ----

TEST(DhcpNetns, DiscoveryRediscoveryAndASilentServer) {
  if (auto why = dialer::nstest::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string bin = testing::FindProgram("dnsmasq");
  if (bin.empty()) GTEST_SKIP() << "dnsmasq is not installed";
  auto srv = dialer::nstest::Netns::Create("dhs"), cli = dialer::nstest::Netns::Create("dhc");
  ASSERT_TRUE(srv && cli);
  std::string tag = std::to_string(::getpid() % 100000);
  std::string vs = "vds" + tag, vc = "vdc" + tag;
  ASSERT_TRUE(dialer::nstest::Run("ip link add " + vs + " netns " + srv->Name() + " type veth peer name " + vc +
                                  " netns " + cli->Name()));
  ASSERT_TRUE(srv->Ip("addr add 10.77.0.1/24 dev " + vs) && srv->Ip("link set " + vs + " up"));
  ASSERT_TRUE(cli->Ip("addr add 10.77.0.2/24 dev " + vc) && cli->Ip("link set " + vc + " up"));

  testing::TempDir dir;
  auto server = std::make_unique<testing::Process>(
      std::vector<std::string>{testing::FindProgram("ip"),
                               "netns",
                               "exec",
                               srv->Name(),
                               bin,
                               "--keep-in-foreground",
                               "--log-facility=-",
                               "--log-dhcp",
                               "--log-queries",
                               "--port=53",
                               "--interface=" + vs,
                               "--bind-interfaces",
                               "--no-resolv",
                               "--no-hosts",
                               "--conf-file=/dev/null",
                               "--pid-file=",
                               "--user=root",
                               "--dhcp-range=10.77.0.100,10.77.0.150,255.255.255.0,1h",
                               "--dhcp-option=option:dns-server,10.77.0.1,10.77.0.53",
                               "--dhcp-leasefile=" + dir.Path() + "/leases",
                               "--address=/dhcp.test/10.9.9.9"},
      dir.Path() + "/dnsmasq.log");
  for (int i = 0; i < 200 && server->Log().find("DHCP, IP range") == std::string::npos; i++)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(server->Running()) << server->Log();

  auto discovers = [&] {
    auto log = server->Log();
    int n = 0;
    for (size_t at = 0; (at = log.find("DHCPDISCOVER(", at)) != std::string::npos; at++) n++;
    return n;
  };
  asio::io_context io;
  dialer::nstest::Enter in(*cli);
  ASSERT_TRUE(in.Ok());
  iface::FlushCache();
  FakeClock clock;
  auto c = newDHCPClient(vc, {.Now = clock.Func()});
  EXPECT_EQ(firstA(RunTask(io, c->ExchangeContext(Context::Background(), aQuery("dhcp.test")))), "10.9.9.9");
  EXPECT_EQ(c->Address(), "udp://10.77.0.1:53,udp://10.77.0.53:53");
  EXPECT_EQ(discovers(), 1);

  // A new address on the interface: the check 20 s later starts a rediscovery while the old
  // servers answer.
  ASSERT_TRUE(cli->Ip("addr del 10.77.0.2/24 dev " + vc) && cli->Ip("addr add 10.77.0.3/24 dev " + vc));
  iface::FlushCache();
  clock.Advance(21s);
  EXPECT_EQ(firstA(RunTask(io, c->ExchangeContext(Context::Background(), aQuery("dhcp.test")))), "10.9.9.9");
  RunTask(io, [&]() -> Task<> {
    const Context bg = Context::Background();
    for (int i = 0; i < 250 && discovers() < 2; i++) co_await SleepUnder(bg, 20ms);
  });
  EXPECT_EQ(discovers(), 2);

  // The server goes quiet: a new client's queries fail once the discovery's limit passes.
  server.reset();
  auto silent = newDHCPClient(vc, {.Now = clock.Func(), .DiscoveryLimit = 500ms});
  auto r = RunTask(io, silent->ExchangeContext(Context::Background(), aQuery("dhcp.test")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "DHCP not responding");
  iface::FlushCache();
}

}  // namespace
}  // namespace vantorel::dns
