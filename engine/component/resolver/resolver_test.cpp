/*
 * Checks the look-up functions, the system resolver and the IP4P conversion against expected
 * strings. An in-memory hosts table and a resolver that logs its calls stand in for the real ones,
 * so a test can tell which source answered and which was never asked. The coroutine tests run on
 * the fixture's I/O context. Hosts table and switches are process-wide, so each test sets what it
 * needs and the fixture puts the start values back.
 */
#include "component/resolver/resolver.h"

#include <map>

#include <gtest/gtest.h>

#include "common/asio.h"
#include "tests/support/net_util.h"

namespace vantorel::resolver {
namespace {

using net::nettest::RunTask;

// For literals known to parse only: the result is dereferenced unchecked.
IPAddr ip(const char* s) { return *IPAddr::Parse(s); }

// Finds exact keys only: the flag is ignored and an alias entry comes back as it stands,
// unfollowed.
class MapHosts final : public Hosts {
 public:
  std::map<std::string, HostValue> entries;
  std::pair<std::optional<HostValue>, bool> Search(const std::string& name, bool) const override {
    auto it = entries.find(name);
    if (it == entries.end()) return {std::nullopt, false};
    return {it->second, true};
  }
};

// Records the look-ups it is asked for; usable only when `servers` is set.
class RecordingResolver final : public Resolver {
 public:
  // Returned as is by Invalid(), where true means usable.
  bool servers = true;
  std::vector<std::string> calls;
  Task<Result<IPs>> LookupIP(const Context&, std::string host) override {
    return reply("all " + host, {ip("::2"), ip("10.0.0.2")});
  }
  Task<Result<IPs>> LookupIPv4(const Context&, std::string host) override {
    return reply("v4 " + host, {ip("10.0.0.2")});
  }
  Task<Result<IPs>> LookupIPv6(const Context&, std::string host) override { return reply("v6 " + host, {ip("::2")}); }
  bool Invalid() const override { return servers; }

 private:
  // The parameters are taken by value so that they live in the coroutine frame; the callers pass
  // temporaries that are gone once they return the task.
  Task<Result<IPs>> reply(std::string call, IPs answer) {
    calls.push_back(std::move(call));
    co_return answer;
  }
};

std::string showIPs(const Result<IPs>& r) {
  if (!r) return "error: " + r.error().Message();
  std::string out;
  for (const auto& a : *r) out += (out.empty() ? "" : " ") + a.String();
  return out;
}

class ResolverTest : public ::testing::Test {
 protected:
  // Without this, a table or switch set by one test would change the results of the next one in
  // the same process.
  void TearDown() override {
    SetDefaultHosts(nullptr);
    SetDisableIPv6(true);
    SetIP4PConvert(false);
  }
  asio::io_context io;
};

TEST_F(ResolverTest, HostsLiteralsAndTheIPv6Switch) {
  auto hosts = std::make_shared<MapHosts>();
  hosts->entries["only6.test"] = HostValue{false, {ip("fd00::6")}, ""};
  hosts->entries["both.test"] = HostValue{false, {ip("fd00::6"), ip("10.6.6.6")}, ""};
  SetDefaultHosts(hosts);
  auto r = std::make_shared<RecordingResolver>();
  struct Case {
    const char* kind;
    const char* host;
    bool ipv6;
    std::string want;
  };
  // The order matters: the log of calls checked after the loop follows it.
  std::vector<Case> cases = {
      {"v4", "only6.test", true, "10.0.0.2"},  // a hosts entry without IPv4 falls through
      {"v4", "both.test", true, "10.6.6.6"},           {"v4", "::ffff:10.0.0.1", true, "10.0.0.1"},
      {"v4", "::1", true, "error: ip version error"},  {"v6", "::ffff:10.0.0.1", true, "error: ip version error"},
      {"v6", "fe80::1%eth0", true, "fe80::1%eth0"},    {"v6", "both.test", false, "error: ipv6 disabled"},
      {"all", "only6.test", false, "fd00::6"},          // the hosts table answers before the switch
      {"all", "::ffff:1.2.3.4", true, "::2 10.0.0.2"},  // a usable resolver gets literals too
      {"all", "name.test", false, "10.0.0.2"},          // asked for IPv4 only
  };
  RunTask(io, [&]() -> Task<> {
    for (auto& c : cases) {
      // The column says whether IPv6 is allowed, the switch whether it is disabled, hence the
      // negation.
      SetDisableIPv6(!c.ipv6);
      std::string kind = c.kind;
      Result<IPs> got;
      if (kind == "v4") {
        got = co_await LookupIPv4WithResolver(Context::Background(), c.host, r);
      } else if (kind == "v6") {
        got = co_await LookupIPv6WithResolver(Context::Background(), c.host, r);
      } else {
        got = co_await LookupIPWithResolver(Context::Background(), c.host, r);
      }
      EXPECT_EQ(showIPs(got), c.want) << c.kind << " " << c.host;
    }
    // Three of the ten cases reach the resolver. The literal arrives in its mapped form, and
    // name.test arrives as an IPv4 look-up because the switch was on.
    EXPECT_EQ(r->calls, (std::vector<std::string>{"v4 only6.test", "all ::ffff:1.2.3.4", "v4 name.test"}));

    // Without a usable resolver, literals are answered here and names go to the system resolver.
    r->servers = false;
    // The last case left IPv6 disabled.
    SetDisableIPv6(false);
    EXPECT_EQ(showIPs(co_await LookupIPWithResolver(Context::Background(), "::ffff:1.2.3.4", r)), "1.2.3.4");
    // Searched for rather than compared, since localhost may also yield ::1.
    EXPECT_NE(showIPs(co_await LookupIPWithResolver(Context::Background(), "localhost", r)).find("127.0.0.1"),
              std::string::npos);
    EXPECT_EQ(showIPs(co_await LookupIPv4WithResolver(Context::Background(), "localhost", nullptr)), "127.0.0.1");
    // Still three: neither the unusable resolver nor the null one led to a further call.
    EXPECT_EQ(r->calls.size(), 3u);
  });
}

TEST_F(ResolverTest, ResolveIPPrefersIPv4AndWrapsEmptyAnswers) {
  auto hosts = std::make_shared<MapHosts>();
  hosts->entries["mixed.test"] = HostValue{false, {ip("fd00::1"), ip("10.0.0.1"), ip("fd00::2"), ip("10.0.0.2")}, ""};
  hosts->entries["six.test"] = HostValue{false, {ip("fd00::1")}, ""};
  hosts->entries["empty.test"] = HostValue{false, {}, ""};
  SetDefaultHosts(hosts);
  RunTask(io, [&]() -> Task<> {
    // The pick is random, so one draw proves little. Were it made among all four addresses, twenty
    // IPv4 results in a row would have a chance of 1 in 2^20.
    for (int i = 0; i < 20; ++i) {
      auto a = co_await ResolveIPWithResolver(Context::Background(), "mixed.test", nullptr);
      // The plain gtest ASSERT macros use return, which a coroutine does not allow.
      CO_ASSERT_TRUE(a.has_value());
      EXPECT_TRUE(a->Is4()) << a->String();
    }
    auto six = co_await ResolveIPWithResolver(Context::Background(), "six.test", nullptr);
    EXPECT_EQ(six ? six->String() : "", "fd00::1");
    auto none = co_await ResolveIPWithResolver(Context::Background(), "empty.test", nullptr);
    CO_ASSERT_FALSE(none.has_value());
    // A failed system look-up would read "lookup empty.test: ..." instead, so this text shows that
    // the empty entry itself was the answer.
    EXPECT_EQ(none.error().Message(), "couldn't find ip: empty.test");
    EXPECT_TRUE(none.error().Is(ErrIPNotFound()));
  });
  HostValue alias{true, {}, "example.test"};
  EXPECT_EQ(alias.RandIP().error().Message(), "value type is error");
}

TEST_F(ResolverTest, SystemResolverHonoursTheContext) {
  RunTask(io, [&]() -> Task<> {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before the call, so the look-up fails on its first check and getaddrinfo is never
    // queued.
    cancel();
    auto r = co_await SystemResolver()->LookupIP(ctx, "localhost");
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrCanceled()));
    auto v4 = co_await SystemResolver()->LookupIPv4(Context::Background(), "localhost");
    EXPECT_EQ(showIPs(v4), "127.0.0.1");
  });
}

TEST_F(ResolverTest, IP4PConversion) {
  struct Case {
    bool on;
    const char* addr;
    std::string want;
  };
  std::vector<Case> cases = {
      {true, "2001::1f90:c0a8:101", "192.168.1.1:8080"},
      {false, "2001::1f90:c0a8:101", "[2001::1f90:c0a8:101]:443"},
      {true, "32.1.0.0", "32.1.0.0:443"},
      {true, "2002::1f90:c0a8:101", "[2002::1f90:c0a8:101]:443"},
  };
  for (auto& c : cases) {
    SetIP4PConvert(c.on);
    // 443 is the port that must survive whenever no conversion takes place.
    auto [a, port] = LookupIP4P(ip(c.addr), "443");
    EXPECT_EQ(JoinHostPort(a.String(), port), c.want) << c.addr;
  }
}

}  // namespace
}  // namespace vantorel::resolver
