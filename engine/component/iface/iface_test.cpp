#include "component/iface/iface.h"

#include <net/if.h>

#include <gtest/gtest.h>

namespace vantorel::iface {
namespace {

// Dereferences the parse result unchecked, so pass valid literals only; a case with an empty
// string has to build IPAddr{} itself.
IPAddr ip(const char* s) { return *IPAddr::Parse(s); }

// Sets mask bits from the top of each byte: 20 bits give 255, 255, 240, 0. The mask has four
// bytes, so bits must stay within 0 to 32.
platform::SystemAddress v4(std::array<uint8_t, 4> a, int bits) {
  platform::SystemAddress e{{a.begin(), a.end()}, std::vector<uint8_t>(4, 0)};
  for (int i = 0; i < bits; i++) e.mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return e;
}

platform::SystemInterface sys(std::string name, bool up, std::vector<platform::SystemAddress> addrs) {
  platform::SystemInterface s;
  s.name = std::move(name);
  s.flags = up ? kFlagUp : 0;
  s.addresses = std::move(addrs);
  return s;
}

// Folds both outcomes into one string, so a case can expect an interface name or an error message
// in the same column.
std::string nameOf(const Result<InterfacePtr>& r) { return r ? (*r)->Name : r.error().Message(); }

TEST(IfaceTest, LoopbackOfThisMachine) {
  // Without this the lookups could be answered from a table kept by earlier code in the same
  // process.
  FlushCache();
  auto lo = ResolveInterface("lo");
  ASSERT_TRUE(lo) << lo.error().Message();
  EXPECT_EQ((*lo)->Index, static_cast<int>(if_nametoindex("lo")));
  EXPECT_TRUE((*lo)->Up());
  EXPECT_GT((*lo)->MTU, 0);
  auto p = (*lo)->PickIPv4Addr(IPAddr{});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->String(), "127.0.0.1/8");
  EXPECT_EQ(IsLocalIp(ip("127.0.0.1")).value(), true);
  EXPECT_EQ(IsLocalIp(ip("127.0.0.2")).value(), false);
  EXPECT_EQ(nameOf(ResolveInterfaceByAddr(ip("127.3.2.1"))), "lo");  // inside lo's network
  EXPECT_TRUE(ResolveInterface("no-such-if0").error().Is(ErrIfaceNotFound()));
  auto all = Interfaces();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->contains("lo"));
}

TEST(IfaceTest, TableLookups) {
  platform::SystemAddress mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 9, 8, 7}, {255, 255, 0, 0}};
  platform::SystemAddress bare6{std::vector<uint8_t>(16, 0), {}};
  bare6.addr[0] = 0x20;
  bare6.addr[1] = 0x01;
  bare6.addr[15] = 1;
  platform::SystemAddress oddMask{{172, 16, 0, 1}, {255, 0, 255, 0}};
  platform::SystemAddress otherKind{{1, 2, 3, 4, 5, 6}, {}};
  platform::SystemAddress tooLong{{10, 0, 0, 1}, std::vector<uint8_t>(16, 0xff)};
  auto t = Table::Build({
      sys("eth0", true, {v4({10, 1, 0, 9}, 8), v4({192, 168, 1, 2}, 24)}),
      sys("eth1", true, {v4({10, 1, 0, 7}, 16), mapped, bare6, otherKind, tooLong}),
      // An odd mask counts as /0; on an up interface that would cover everything.
      sys("down0", false, {v4({203, 0, 113, 5}, 24), oddMask}),
      sys("dup", true, {v4({192, 168, 1, 3}, 24)}),
  });

  // Owner wins over a longer covering prefix; otherwise the longest prefix; later duplicates win.
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {
      {"10.1.0.9", "eth0"},
      {"10.1.2.3", "eth1"},
      {"10.200.0.1", "eth0"},
      {"192.168.1.2", "eth0"},
      {"192.168.1.77", "dup"},
      {"203.0.113.5", "interface not found"},
      {"198.51.100.1", "interface not found"},
      {"10.9.1.1", "eth1"},
      {"2001::1", "eth1"},
      {"2001::2", "interface not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(nameOf(t.ByAddr(ip(c.addr))), c.want) << c.addr;

  // A down interface is known by name only.
  EXPECT_EQ(nameOf(t.ByName("down0")), "down0");
  EXPECT_FALSE(t.IsLocal(ip("203.0.113.5")));
  EXPECT_TRUE(t.IsLocal(ip("10.1.0.7")));

  // Conversions: mapped + 4-byte mask -> IPv4; bare -> full width; other kinds dropped.
  auto eth1 = *t.ByName("eth1");
  std::vector<std::string> got;
  for (const auto& p : eth1->Addresses) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"10.1.0.7/16", "10.9.8.7/16", "2001::1/128"}));
  EXPECT_EQ((*t.ByName("down0"))->Addresses.back().String(), "172.16.0.1/0");
  EXPECT_EQ(eth1->PickIPv6Addr(IPAddr{})->String(), "2001::1/128");
  EXPECT_TRUE((*t.ByName("eth0"))->PickIPv6Addr(IPAddr{}).error().Is(ErrAddrNotFound()));
}

TEST(IfaceTest, PickSkipsLinkLocalUnlessDestinationIsInside) {
  Interface ifc;
  // The link-local address comes first on purpose: a pick by list order alone would return it and
  // fail the first and last case.
  ifc.Addresses = {{ip("169.254.3.4"), 16}, {ip("192.0.2.10"), 24}, {ip("198.51.100.7"), 24}};
  struct Case {
    const char* dest;
    const char* want;
  } cases[] = {
      {"", "192.0.2.10/24"},              // no destination: first non-link-local
      {"169.254.9.9", "169.254.3.4/16"},  // inside the link-local prefix
      {"198.51.100.1", "198.51.100.7/24"},
      {"203.0.113.1", "192.0.2.10/24"},  // nothing contains it: fallback
  };
  for (const auto& c : cases) {
    IPAddr d = *c.dest ? ip(c.dest) : IPAddr{};
    EXPECT_EQ(ifc.PickIPv4Addr(d)->String(), c.want) << c.dest;
  }
  Interface onlyLinkLocal;
  onlyLinkLocal.Addresses = {{ip("fe80::1"), 64}};
  EXPECT_TRUE(onlyLinkLocal.PickIPv6Addr(IPAddr{}).error().Is(ErrAddrNotFound()));
  // The same address that was refused without a destination is returned once the destination lies
  // in its /64.
  EXPECT_EQ(onlyLinkLocal.PickIPv6Addr(ip("fe80::2"))->String(), "fe80::1/64");
}

TEST(IfaceTest, CacheKeepsOutcomeForTwentySeconds) {
  Clock::time_point now{};
  int builds = 0;
  std::vector<platform::SystemInterface> system = {sys("a0", true, {v4({10, 0, 0, 1}, 8)})};
  bool failing = false;
  // Both lambdas capture by reference, so changing system, failing or now between calls steers the
  // cache. Those variables are declared first and therefore outlive it.
  Cache cache(
      [&]() -> Result<std::vector<platform::SystemInterface>> {
        builds++;
        if (failing) return Fail(Error::New("enumeration failed"));
        return system;
      },
      [&] { return now; });

  auto first = cache.Get();
  ASSERT_TRUE(first);
  system.push_back(sys("b0", true, {}));
  now += std::chrono::seconds(19);
  EXPECT_FALSE((*cache.Get())->ByName("b0"));  // kept table, new interface not seen
  EXPECT_EQ(builds, 1);
  cache.Flush();
  // The clock has not moved since the last Get, so only the flush can have caused this second
  // build.
  EXPECT_TRUE((*cache.Get())->ByName("b0"));
  EXPECT_EQ(builds, 2);

  // A failed build is kept just the same, then retried once the time is up.
  failing = true;
  // The last build was at 19 s, so the clock now reads 39 s. An age of exactly 20 s already counts
  // as expired, and the third build runs and fails.
  now += std::chrono::seconds(20);
  EXPECT_EQ(cache.Get().error().Message(), "enumeration failed");
  failing = false;
  now += std::chrono::seconds(10);
  // At 49 s the failure is 10 s old and still returned, although enumeration would work again; at
  // 59 s it expires and the fourth build succeeds.
  EXPECT_FALSE(cache.Get());
  EXPECT_EQ(builds, 3);
  now += std::chrono::seconds(10);
  EXPECT_TRUE(cache.Get());
  EXPECT_EQ(builds, 4);
}

}  // namespace
}  // namespace vantorel::iface
