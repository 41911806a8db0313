/*
 * Checks the proxy groups, their member filtering, health checks and YAML parsing against fake
 * members, so no test needs the network. A test sets a fake's liveness and delay, builds a group
 * over a provider holding it, and then reads the group's choice through Now, Unwrap or
 * MarshalJSON. Coroutines are spawned on the default runtime and awaited through a future, which
 * blocks the test thread until they finish. A URL-test group keeps its choice for ten seconds, so
 * tests that change a delay call ResetFast before expecting another member.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "adapter/outboundgroup/groups.h"
#include "adapter/outboundgroup/parser.h"
#include "adapter/provider/provider.h"
#include "common/asio.h"
#include "common/runtime.h"
#include "component/profile/profile.h"

namespace vantorel::outboundgroup {
namespace {

using constant::AdapterType;

// A member whose liveness and delay the test sets; URL tests count and answer with the delay.
class FakeProxy final : public constant::Proxy {
 public:
  FakeProxy(std::string name, AdapterType type = AdapterType::Socks5) : name_(std::move(name)), type_(type) {}
  std::string Addr() const override { return {}; }
  Result<void> Close() override { return {}; }
  // Fails on purpose with the text in dialError, so a test can drive a group's failure handling
  // and choose which kind of error it sees.
  Task<Result<constant::ConnPtr>> DialContext(const Context&, const constant::Metadata&) override {
    dials++;
    co_return Fail(Error::New(dialError));
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context&, const constant::Metadata&) override {
    co_return Fail(Error::New("no udp"));
  }
  Result<boost::json::object> MarshalJSON() const override { return boost::json::object{}; }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return type_; }
  // A fake has nothing inside it, so what a group's Unwrap returns can be compared directly with
  // the fake placed in its list.
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return alive.load(); }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  // A dead member reports 0xffff, the largest uint16_t, so it cannot look faster than a live one.
  uint16_t LastDelayForTestUrl(const std::string&) const override { return alive.load() ? delay.load() : 0xffff; }
  Task<Result<uint16_t>> URLTest(const Context&, std::string, utils::IntRanges<uint16_t>) override {
    // Raises maxRunning to the number of tests in flight. A failed exchange reloads seen, so the
    // loop ends once this thread has stored its count or another has stored one at least as high:
    // with now 4 and seen 3 it tries to store 4, and stops if it then reads 5.
    int now = ++running;
    int seen = maxRunning.load();
    while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
    }
    tests++;
    // Waits without blocking the executor's thread, so that tests started together overlap and
    // running can rise above 1.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(testMs));
    co_await t.async_wait(asio::use_awaitable);
    // Lowered before liveness is looked at, so a failing test also gives its place back. Liveness
    // is read after the wait, so a member killed in the middle of a test fails it.
    --running;
    if (!alive.load()) co_return Fail(Error::New("dead"));
    co_return delay.load();
  }

  // Atomic because coroutines on the runtime's threads use these while the test thread reads or
  // changes them. The plain fields below have no such protection and must be set before anything
  // is spawned.
  std::atomic<bool> alive{true};
  std::atomic<uint16_t> delay{100};
  std::atomic<int> tests{0};
  std::atomic<int> dials{0};
  std::string dialError = "dial failed";
  bool udp = true;
  int testMs = 0;
  // Shared by all fakes, since the limit being measured applies across members. The peak carries
  // over from one test to the next, so a test that reads it has to reset it first.
  static inline std::atomic<int> running{0};
  static inline std::atomic<int> maxRunning{0};

 private:
  std::string name_;
  AdapterType type_;
};
using Fake = std::shared_ptr<FakeProxy>;

// Holds the same objects twice: fakes gives a test access to their controls, list is what
// providers take. A change made through operator[] is therefore seen at once by the group.
struct Members {
  std::vector<Fake> fakes;
  std::vector<constant::ProxyPtr> list;
  explicit Members(std::initializer_list<std::string> names) {
    for (const auto& n : names) {
      fakes.push_back(std::make_shared<FakeProxy>(n));
      list.push_back(fakes.back());
    }
  }
  FakeProxy& operator[](size_t i) { return *fakes[i]; }
};

// A provider whose list the test replaces, raising the version.
class ListProvider final : public provider::BaseProvider {
 public:
  // The health check gets no members and no URL, so the provider has no test URL of its own; the
  // parsing test for p1 depends on that.
  ListProvider(std::string name, std::vector<constant::ProxyPtr> list, constant::provider::VehicleType vt)
      : BaseProvider(std::move(name), std::move(list), provider::NewHealthCheck({}, "", 0, 0, true, {})), vt_(vt) {}
  Task<Result<void>> Initial() override { co_return Result<void>{}; }
  Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::provider::VehicleType VehicleType() const override { return vt_; }
  // Makes the base's setter callable from a test, standing for a subscription that has downloaded
  // a new list.
  void Replace(std::vector<constant::ProxyPtr> list) { setProxies(std::move(list)); }

 private:
  constant::provider::VehicleType vt_;
};

// Wraps a plain member list as a group's own provider. Its health check covers that same list, so
// a check started by a group reaches the fakes and shows in their tests counters.
constant::provider::ProxyProviderPtr compat(const std::vector<constant::ProxyPtr>& list) {
  return *provider::NewCompatibleProvider(
      "g", list, provider::NewHealthCheck(list, "https://test.invalid/generate_204", 0, 0, true, {}));
}

// Options that parse without error. The URL differs from the default test URL, because a selector
// reports the default one as empty text.
GroupCommonOption opts(std::string name = "g") {
  GroupCommonOption o;
  o.Name = std::move(name);
  o.URL = "https://test.invalid/generate_204";
  o.ExpectedStatus = "*";
  return o;
}

std::vector<std::string> names(const std::vector<constant::ProxyPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->Name());
  return out;
}

TEST(SelectorTest, UsesTheChosenMemberOrTheFirst) {
  Members m{"a", "b"};
  auto s = *NewSelector(opts(), {compat(m.list)});
  EXPECT_EQ(s->Now(), "a");
  // A refused Set leaves the earlier choice in place, whereas ForceSet below stores the name
  // without looking for it.
  EXPECT_EQ(s->Set("c").error().Message(), "proxy not exist");
  EXPECT_EQ(s->Now(), "a");
  ASSERT_TRUE(s->Set("b"));
  EXPECT_EQ(s->Now(), "b");
  s->ForceSet("c");  // not a member: the first serves
  EXPECT_EQ(s->Now(), "a");
  auto j = *s->MarshalJSON();
  EXPECT_EQ(j["testUrl"], "https://test.invalid/generate_204");
  auto def = opts();
  def.URL = profile::DefaultTestURL();
  // The default test URL is reported as empty text, unlike the URL of its own checked above.
  EXPECT_EQ((*(*NewSelector(def, {compat(m.list)}))->MarshalJSON())["testUrl"], "");
  def.DisableUDP = true;
  // The fakes support UDP, so the false comes from the option alone.
  EXPECT_FALSE((*NewSelector(def, {compat(m.list)}))->SupportUDP());
}

TEST(URLTestGroupTest, ToleranceFixedMemberAndTenSecondChoice) {
  Members m{"a", "b"};
  m[0].delay = 100;
  m[1].delay = 80;
  // The first computation picks the fastest; within the tolerance the group stays.
  auto g = *NewURLTest(opts(), {compat(m.list)}, 50);
  // 80 beats 100, and with no earlier choice the tolerance plays no part.
  EXPECT_EQ(g->Now(), "b");
  m[1].delay = 120;
  g->ResetFast();
  EXPECT_EQ(g->Now(), "b");  // 120 is not above 100 + 50
  m[1].delay = 200;
  g->ResetFast();
  // 200 is above 100 + 50, so now the group moves.
  EXPECT_EQ(g->Now(), "a");
  // Within ten seconds a changed delay does not move the group.
  m[1].delay = 10;
  EXPECT_EQ(g->Now(), "a");
  g->ResetFast();
  // The kept member's 100 is above 10 + 50, so the fresh computation moves back to the faster one.
  EXPECT_EQ(g->Now(), "b");
  // A live fixed member wins; a dead one is passed over and stays fixed.
  ASSERT_TRUE(g->Set("a"));
  EXPECT_EQ(g->Now(), "a");
  m[0].alive = false;
  g->ResetFast();
  EXPECT_EQ(g->Now(), "b");
  EXPECT_EQ((*g->MarshalJSON())["fixed"], "a");
  // No member alive: the first.
  m[1].alive = false;
  // An empty name removes the fixed member, so the answer comes from the ordinary search, in which
  // both members are now dead.
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "a");
}

TEST(URLTestGroupTest, TheStandInOfAProviderNotLoadedYetIsNotKept) {
  // Asked before its provider has loaded (its own download goes through the rules), the group
  // answers the stand-in; once the members arrive the next connection takes one of them.
  auto sub =
      std::make_shared<ListProvider>("sub", std::vector<constant::ProxyPtr>{}, constant::provider::VehicleType::HTTP);
  auto g = *NewURLTest(opts(), {sub});
  // An empty provider gives the group COMPATIBLE in place of a member.
  EXPECT_EQ(g->Now(), "COMPATIBLE");
  Members m{"a", "b"};
  sub->Replace(m.list);
  EXPECT_EQ(g->Now(), "a");
}

TEST(URLTestGroupTest, AKeptChoiceIsTheNodeOfItsNameInTheProvidersNewList) {
  // The subscription moved "a" to another server: the group keeps its choice of "a", and dials
  // the new node, not the one the provider dropped.
  Members before{"a", "b"};
  // Makes "a" the choice, 100 against 200, in the old list and again in the new one.
  before[1].delay = 200;
  auto sub = std::make_shared<ListProvider>("sub", before.list, constant::provider::VehicleType::HTTP);
  auto g = *NewURLTest(opts(), {sub});
  // Compares pointers, as the names in the old and new lists are equal and could not tell the
  // nodes apart.
  EXPECT_EQ(g->Unwrap({}, false), before.list[0]);
  Members after{"a", "b"};
  after[1].delay = 200;
  sub->Replace(after.list);
  g->ResetFast();
  EXPECT_EQ(g->Unwrap({}, false), after.list[0]);
  // Of two nodes of one name the one chosen stays.
  Members twins{"a", "a"};
  twins[0].delay = 300;
  sub->Replace(twins.list);
  g->ResetFast();
  // The second twin wins with 100 against 300. The next reset starts from a kept choice whose name
  // fits both nodes, and must not end at the first of them.
  EXPECT_EQ(g->Unwrap({}, false), twins.list[1]);
  g->ResetFast();
  EXPECT_EQ(g->Unwrap({}, false), twins.list[1]);
}

TEST(URLTestGroupTest, TiesKeepTheEarlierMember) {
  Members m{"a", "b", "c"};
  m[0].alive = false;
  m[1].delay = 50;
  m[2].delay = 50;
  auto g = *NewURLTest(opts(), {compat(m.list)});
  // "a" is dead, and "c" is only as fast as "b", not faster, so the first live member stays ahead.
  EXPECT_EQ(g->Now(), "b");
}

TEST(FallbackTest, FirstLiveMemberAndDeadFixedMemberDropped) {
  Members m{"a", "b", "c", "d"};
  m[0].alive = false;
  auto g = *NewFallback(opts(), {compat(m.list)});
  EXPECT_EQ(g->Now(), "b");
  g->ForceSet("c");
  // The fixed member is used although the live "b" comes before it in the list.
  EXPECT_EQ(g->Now(), "c");
  m[2].alive = false;
  // The search that finds the fixed member dead drops it and goes on after it.
  auto j = *g->MarshalJSON();
  EXPECT_EQ(j["now"], "d");
  EXPECT_EQ(j["fixed"], "");
  // With nothing fixed any more, the search starts from the top again and stops at "b", the first
  // live member, not at "d".
  EXPECT_EQ(g->Now(), "b");
  for (auto& f : m.fakes) f->alive = false;
  // With no live member left the group still answers, with the first of its list.
  EXPECT_EQ(g->Now(), "a");
}

TEST(FallbackTest, SetTestsADeadMemberAtOnce) {
  Members m{"a", "b"};
  m[1].alive = false;
  auto g = *NewFallback(opts(), {compat(m.list)});
  // The future resolves only when the test of "b" is over, so its counter can be read without
  // waiting. The fake stays dead and its URL test fails, yet the result is a success.
  auto r = asio::co_spawn(Runtime::Default().Next(), g->SetAndTest("b"), asio::use_future).get();
  EXPECT_TRUE(r);
  EXPECT_EQ(m[1].tests.load(), 1);
  auto bad = asio::co_spawn(Runtime::Default().Next(), g->SetAndTest("zz"), asio::use_future).get();
  EXPECT_EQ(bad.error().Message(), "proxy not exist");
}

TEST(LoadBalanceTest, RoundRobinSkipsDeadMembersAndTouchlessPicksDoNotMove) {
  Members m{"1", "2", "3"};
  auto g = *NewLoadBalance(opts(), {compat(m.list)}, "round-robin");
  constant::Metadata md;
  std::vector<std::string> got;
  for (int i = 0; i < 4; i++) {
    // With touch true each pick moves the index on, so four picks over three members wrap round to
    // "1".
    got.push_back(g->Unwrap(md, true)->Name());
    (void)g->IsL3Protocol(md);  // touch false: the index stays
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "1"}));
  m[1].alive = false;
  got.clear();
  for (int i = 0; i < 4; i++) got.push_back(g->Unwrap(md, true)->Name());
  // The fourth pick above was "1", so the next in turn is the dead "2". It is skipped, and the
  // picks alternate between the other two.
  EXPECT_EQ(got, (std::vector<std::string>{"3", "1", "3", "1"}));
  EXPECT_TRUE(g->SupportUDP());
}

TEST(LoadBalanceTest, ConsistentHashingKeepsARegistrableDomainOnOneMember) {
  Members m{"a", "b", "c", "d", "e"};
  auto g = *NewLoadBalance(opts(), {compat(m.list)}, "consistent-hashing");
  for (const char* suffix : {"example.com", "example.co.uk", "a.b.example.org"}) {
    constant::Metadata x, y;
    x.Host = std::string("www.") + suffix;
    y.Host = std::string("api.") + suffix;
    EXPECT_EQ(g->Unwrap(x, true), g->Unwrap(y, true)) << suffix;
  }
  constant::Metadata ip;
  ip.Host = "192.0.2.1";
  EXPECT_EQ(GetKey(&ip), "192.0.2.1");
  ip.Host = "www.example.co.uk";
  EXPECT_EQ(GetKey(&ip), "example.co.uk");
  for (auto& f : m.fakes) f->alive = false;
  // When no live member is found the hash no longer decides, and the first member is returned.
  EXPECT_EQ(g->Unwrap(ip, true)->Name(), "a");
}

TEST(LoadBalanceTest, StickySessionsBindAPairAndRebindWhenItsMemberDies) {
  Members m{"a", "b", "c", "d"};
  auto g = *NewLoadBalance(opts(), {compat(m.list)}, "sticky-sessions");
  constant::Metadata md;
  md.Host = "example.com";
  md.SrcIP = *IPAddr::Parse("10.0.0.1");
  auto first = g->Unwrap(md, true);
  // Repeated picks for one source and host must return the bound member. A random choice per call
  // would have to hit the same one of four twenty times in a row.
  for (int i = 0; i < 20; i++) EXPECT_EQ(g->Unwrap(md, true), first);
  std::static_pointer_cast<FakeProxy>(first)->alive = false;
  // A pick tries four random members and then takes the first one, dead or not: with one of four
  // dead, one connection in 64 may still meet a dead member before the pair is bound anew.
  auto second = g->Unwrap(md, true);
  // Asks again while the pair is still bound to a dead member; ten tries make a false failure very
  // unlikely.
  for (int i = 0; i < 10 && !second->AliveForTestUrl(""); i++) second = g->Unwrap(md, true);
  EXPECT_TRUE(second->AliveForTestUrl(""));
  for (int i = 0; i < 20; i++) EXPECT_EQ(g->Unwrap(md, true), second);
}

TEST(LoadBalanceTest, StrategyNamesAreExact) {
  Members m{"a"};
  EXPECT_EQ(NewLoadBalance(opts(), {compat(m.list)}, "Round-Robin").error().Message(),
            "unsupported strategy: Round-Robin");
  // Zero buckets yields 0 instead of an invalid index.
  EXPECT_EQ(JumpHash(12345, 0), 0);
  // The reference values of the jump hash.
  EXPECT_EQ(JumpHash(1, 1), 0);
  std::map<int32_t, int> spread;
  // The product wraps modulo 2^64, which turns the consecutive values of k into widely scattered
  // keys. With 10000 of them, each of the ten buckets must be hit.
  for (uint64_t k = 0; k < 10000; k++) spread[JumpHash(k * 0x9e3779b97f4a7c15ULL, 10)]++;
  EXPECT_EQ(spread.size(), 10u);
}

TEST(GroupBaseTest, FiltersOrderAndExclusions) {
  // Builds a list of fakes from name and type pairs, since the type exclusions look at the adapter
  // type and not at the name.
  auto mk = [](std::initializer_list<std::pair<std::string, AdapterType>> ps) {
    std::vector<constant::ProxyPtr> out;
    for (const auto& [n, t] : ps) out.push_back(std::make_shared<FakeProxy>(n, t));
    return out;
  };
  auto p1 = std::make_shared<ListProvider>(
      "p1", mk({{"x1", AdapterType::Vmess}, {"y1", AdapterType::Trojan}, {"z1", AdapterType::Shadowsocks}}),
      constant::provider::VehicleType::HTTP);
  auto p2 = std::make_shared<ListProvider>("p2", mk({{"y2", AdapterType::Socks5}, {"x2", AdapterType::Http}}),
                                           constant::provider::VehicleType::File);
  auto own = compat(mk({{"own", AdapterType::Socks5}}));
  auto o = opts();
  o.Filter = "x`y";
  auto g = *NewSelector(o, {own, p1, p2});
  // Across two providers and two expressions: "x" matches first, then "y", then the rest.
  EXPECT_EQ(names(g->Proxies()), (std::vector<std::string>{"x1", "x2", "y1", "y2", "own"}));
  o.Filter = "";
  o.ExcludeType = "vmess|TROJAN";
  o.ExcludeFilter = "^z";
  g = *NewSelector(o, {p1});
  EXPECT_EQ(names(g->Proxies()), std::vector<std::string>{"COMPATIBLE"});
  // A new version with matching members is used again.
  p1->Replace(mk({{"w", AdapterType::Socks5}}));
  EXPECT_EQ(names(g->Proxies()), std::vector<std::string>{"w"});
  o = opts();
  o.Filter = "(";
  // A malformed expression is reported when the group is created, not when its members are first
  // listed.
  EXPECT_TRUE(NewSelector(o, {p1}).error().Message().starts_with("invalid filter regex: "));
}

TEST(GroupBaseTest, FailureCounterStartsAHealthCheck) {
  Members m{"a", "d"};
  auto g = *NewURLTest(opts(), {compat(m.list)});
  constant::Metadata md;
  // Runs one dial through the group and waits for its result, so failures are counted one after
  // another.
  auto dial = [&] {
    return asio::co_spawn(Runtime::Default().Next(), g->DialContext(Context::Background(), md), asio::use_future).get();
  };
  // Five failures inside the window: the group's health check tests every member.
  m[1].alive = false;
  // "d" is dead, so each dial goes to "a" and fails there.
  for (int i = 0; i < 5; i++) EXPECT_FALSE(dial());
  // The check runs in the background after the dial has returned, so the test polls for up to two
  // seconds (100 times 20 ms).
  for (int i = 0; i < 100 && m[0].tests.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(m[0].tests.load(), 1);
  // A refused connection starts one at once, whatever the count.
  Members r{"r"};
  r[0].dialError = "dial tcp 127.0.0.1:1: connect: connection refused";
  auto g2 = *NewURLTest(opts(), {compat(r.list)});
  EXPECT_FALSE(
      asio::co_spawn(Runtime::Default().Next(), g2->DialContext(Context::Background(), md), asio::use_future).get());
  for (int i = 0; i < 100 && r[0].tests.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(r[0].tests.load(), 1);
  // DIRECT members are never counted.
  auto direct = std::make_shared<FakeProxy>("DIRECT", AdapterType::Direct);
  auto g3 = *NewURLTest(opts(), {compat({direct})});
  // Six failures would pass the limit of five if they were counted.
  for (int i = 0; i < 6; i++) {
    EXPECT_FALSE(
        asio::co_spawn(Runtime::Default().Next(), g3->DialContext(Context::Background(), md), asio::use_future).get());
  }
  // Nothing signals that a check did not start, so the test allows 100 ms for one to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(direct->tests.load(), 0);
}

TEST(HealthCheckTest, RunsTenAtATimeAndReusesARecentRun) {
  std::vector<constant::ProxyPtr> list;
  std::vector<Fake> fakes;
  for (int i = 0; i < 25; i++) {
    fakes.push_back(std::make_shared<FakeProxy>("p" + std::to_string(i)));
    // Long enough for the tests of one batch to overlap; with no delay they might end before the
    // limit is reached.
    fakes.back()->testMs = 30;
    list.push_back(fakes.back());
  }
  FakeProxy::maxRunning = 0;
  auto hc = provider::NewHealthCheck(list, "https://t.invalid/", 0, 0, true, {});
  auto run = [&] { asio::co_spawn(Runtime::Default().Next(), hc->Check(), asio::use_future).get(); };
  run();
  // Equality checks both sides: the limit is never passed, and it is really reached, as 25 members
  // are more than enough to fill it.
  EXPECT_EQ(FakeProxy::maxRunning.load(), provider::kHealthCheckConcurrency);
  for (auto& f : fakes) EXPECT_EQ(f->tests.load(), 1);
  run();  // within a second of the last run: no tests
  EXPECT_EQ(fakes[0]->tests.load(), 1);
}

TEST(HealthCheckTest, RegisteredURLsAndTheirFilters) {
  auto hc = provider::NewHealthCheck({}, "https://main.invalid/", 0, 0, true, {});
  // Surrounding spaces are trimmed before the comparison with the main URL.
  hc->RegisterTask(" https://main.invalid/ ", {}, "", 60);  // the main URL: ignored
  hc->RegisterTask("   ", {}, "", 60);
  EXPECT_TRUE(hc->Extra().empty());
  EXPECT_EQ(hc->IntervalSec(), 0u);
  hc->RegisterTask("https://x.invalid/", *utils::NewUnsignedRanges<uint16_t>("204"), "  a`  b  ", 60);
  // Registering a URL again merges into the existing entry: filter "c" joins "a" and "b", the
  // empty status leaves 204 in force, and the interval of 30 does not lower the 60.
  hc->RegisterTask("https://x.invalid/", {}, "c", 30);
  auto extra = hc->Extra();
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra["https://x.invalid/"].Filters, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(extra["https://x.invalid/"].ExpectedStatus.String(), "204");
  EXPECT_EQ(hc->IntervalSec(), 60u);
  // Without a URL there is no interval and any status is expected.
  auto none = provider::NewHealthCheck({}, "", 0, 300, true, *utils::NewUnsignedRanges<uint16_t>("200"));
  EXPECT_EQ(none->IntervalSec(), 0u);
  // A timeout of 0 is replaced by 5000 ms.
  EXPECT_EQ(none->TimeoutMs(), 5000u);
  EXPECT_TRUE(none->ExpectedStatus().empty());
}

// ---- parsing ----

structure::ValueMap entry(std::string yaml) {
  auto v = structure::FromYAML(yaml);
  EXPECT_TRUE(v) << yaml;
  return *v->If<structure::ValueMap>();
}

// The surroundings a group is parsed in. Parsing a group with `proxies` adds a provider under the
// group's name to providers, so calls on one fixture affect each other; tests use that to reach
// the group's health check.
struct ParseFixture {
  ProxyMap proxies;
  ProviderMap providers;
  // The names that include-all-proxies takes, kept apart from the proxies map, so DIRECT and
  // COMPATIBLE can be referred to by name without being included.
  std::vector<std::string> all;
  ParseFixture() {
    for (const char* n : {"hk-1", "jp-1", "us-1"}) {
      proxies[n] = std::make_shared<FakeProxy>(n);
      all.push_back(n);
    }
    proxies["DIRECT"] = std::make_shared<FakeProxy>("DIRECT", AdapterType::Direct);
    proxies["COMPATIBLE"] = CompatibleProxy();
  }
  Result<constant::ProxyAdapterPtr> parse(const std::string& yaml, std::vector<std::string> allProviders = {}) {
    return ParseProxyGroup(entry(yaml), proxies, providers, all, allProviders);
  }
};

TEST(ParseProxyGroupTest, Errors) {
  // Messages are compared in full. The last case lists 29 statuses, one more than the 28 ranges
  // allowed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{name: g}", "format error"},
      {"{name: g, type: select}", "g: `use` or `proxies` missing"},
      {"{name: g, type: select, proxies: [nope]}", "g: 'nope' not found"},
      {"{name: g, type: select, use: [nope]}", "g: 'nope' not found"},
      {"{name: g, type: relay, proxies: [DIRECT]}",
       "unsupported type: The group [g] with relay type was removed, please using dialer-proxy instead"},
      {"{name: g, type: Select, proxies: [DIRECT]}", "unsupported type: Select"},
      {"{name: g, type: load-balance, proxies: [DIRECT], strategy: Round-Robin}", "unsupported strategy: Round-Robin"},
      {"{name: g, type: select, proxies: [DIRECT], expected-status: "
       "'1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28/29'}",
       "g: intRanges error, too many ranges to use, maximum support 28 ranges"},
  };
  for (const auto& [yaml, want] : cases) {
    // A fresh fixture for each case, because the cases share the name "g" and a provider left by
    // one would give the next a duplicate name error.
    ParseFixture f;
    auto g = f.parse(yaml);
    ASSERT_FALSE(g) << yaml;
    EXPECT_EQ(g.error().Message(), want) << yaml;
  }
}

TEST(ParseProxyGroupTest, MembersToleranceStrategyAndIntervals) {
  ParseFixture f;
  // include-all-proxies with two expressions that both match one name lists it twice.
  auto g = f.parse("{name: a, type: url-test, include-all-proxies: true, filter: 'hk`1', tolerance: 70000}");
  ASSERT_TRUE(g) << g.error().Message();
  auto u = std::dynamic_pointer_cast<URLTestGroup>(*g);
  // The tolerance is cut to 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(u->Tolerance(), 4464);
  // "hk" takes hk-1 first, then "1" matches all three names, hk-1 among them.
  EXPECT_EQ(names(u->Proxies()), (std::vector<std::string>{"hk-1", "hk-1", "jp-1", "us-1"}));
  auto hc = std::static_pointer_cast<provider::CompatibleProvider>(f.providers["a"])->Check();
  // A url-test group without an interval gets 300 seconds, while the select group below gets 0.
  EXPECT_EQ(hc->IntervalSec(), 300u);
  EXPECT_EQ(hc->URL(), profile::DefaultTestURL());

  auto t = f.parse("{name: b, type: url-test, proxies: [DIRECT], tolerance: '70'}");
  // A quoted number is text, and counts as no tolerance instead of being an error.
  EXPECT_EQ(std::dynamic_pointer_cast<URLTestGroup>(*t)->Tolerance(), 0);
  auto s = f.parse("{name: c, type: select, proxies: [DIRECT]}");
  EXPECT_EQ(std::static_pointer_cast<provider::CompatibleProvider>(f.providers["c"])->Check()->IntervalSec(), 0u);
  auto lb = f.parse("{name: d, type: load-balance, proxies: [DIRECT], strategy: 5}");
  ASSERT_TRUE(lb);  // not a text: consistent hashing
  // A group named like an existing provider fails with `proxies`, not with `use` only.
  EXPECT_EQ(f.parse("{name: c, type: select, proxies: [DIRECT]}").error().Message(), "c: duplicate provider name");
  // The provider "c" exists since the select group above, but a group may not use the provider
  // that bears its own name.
  EXPECT_EQ(f.parse("{name: c, type: select, use: [c]}").error().Message(), "c: proxy group c can't contains in `use`");
  // No proxies in the configuration: COMPATIBLE alone.
  ParseFixture empty;
  // Only the name list is emptied; the proxies map still has its entries, so the result shows that
  // include-all-proxies goes by the list.
  empty.all.clear();
  auto e = empty.parse("{name: e, type: select, include-all-proxies: true}");
  EXPECT_EQ(names(std::dynamic_pointer_cast<Selector>(*e)->Proxies()), std::vector<std::string>{"COMPATIBLE"});
}

TEST(ParseProxyGroupTest, TestURLFromTheFirstProviderThatHasOne) {
  ParseFixture f;
  Members m{"m"};
  f.providers["p1"] = std::make_shared<ListProvider>("p1", m.list, constant::provider::VehicleType::HTTP);
  // A file provider with a test URL: the second in `use`, the first that has one.
  class Wrap final : public provider::BaseProvider {
   public:
    using BaseProvider::BaseProvider;
    Task<Result<void>> Initial() override { co_return Result<void>{}; }
    Task<Result<void>> Update() override { co_return Result<void>{}; }
    constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::File; }
  };
  f.providers["p2"] =
      std::make_shared<Wrap>("p2", m.list, provider::NewHealthCheck(m.list, "https://p2.invalid/", 0, 0, true, {}));
  auto g = f.parse("{name: g, type: fallback, use: [p1, p2]}");
  ASSERT_TRUE(g) << g.error().Message();
  // p1 has no test URL, so the search goes on to p2, and the group takes over that one.
  EXPECT_EQ((*(*g)->MarshalJSON())["testUrl"], "https://p2.invalid/");
  // The provider without a URL of its own is given the group's to test; p2 has it already.
  auto extra = [&](const char* name) {
    std::vector<std::string> urls;
    for (const auto& [url, opt] : std::static_pointer_cast<provider::BaseProvider>(f.providers[name])->Check()->Extra())
      urls.push_back(url);
    // The URLs come in the order of Extra's keys, not of registration, which is why own.invalid is
    // expected before p2.invalid further down although it is added later.
    return urls;
  };
  EXPECT_EQ(extra("p1"), std::vector<std::string>{"https://p2.invalid/"});
  EXPECT_TRUE(extra("p2").empty());
  // With its own url, the group registers it with the providers it uses.
  auto h = f.parse("{name: h, type: fallback, use: [p1], url: 'https://own.invalid/', interval: 60, filter: 'm'}");
  ASSERT_TRUE(h);
  // The second group adds its URL beside the one registered for the first, so both groups keep
  // being served by p1.
  EXPECT_EQ(extra("p1"), (std::vector<std::string>{"https://own.invalid/", "https://p2.invalid/"}));
}

}  // namespace
}  // namespace vantorel::outboundgroup
