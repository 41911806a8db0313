/*
 * Checks alias following, the system hosts file, entry construction, the DNS relays and the
 * name-server blacklist with small fixed inputs. The hosts tests share a fixture that puts the
 * process-wide switch and file path back, since both outlive a single test. Search results are
 * compared as text built by show, and coroutines are run through RunTask.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/asio.h"
#include "component/resolver/hosts/hosts.h"
#include "component/resolver/hosts_table.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"

namespace vantorel::resolver {
namespace {

using net::nettest::RunTask;

// Both helpers dereference the result without a check, so they are for texts known to be valid.
HostValue addr(const char* s) { return *NewHostValue({s}); }
HostValue alias(const char* s) { return *NewHostValueByDomain(s); }

// Puts match flag, kind and content into one string for comparison. Each address is followed by a
// space, hence the trailing space in the expected texts.
std::string show(const std::pair<std::optional<HostValue>, bool>& r) {
  std::string s = r.second ? "matched " : "unmatched ";
  if (!r.first) return s + "none";
  if (r.first->IsDomain) return s + "alias " + r.first->Domain;
  for (const auto& ip : r.first->IPs) s += ip.String() + " ";
  return s;
}

class HostsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetUseSystemHosts(false);
    hosts::SetHostsPathForTest("/etc/hosts");
  }
};

TEST_F(HostsTest, AliasChains) {
  HostsTable h;
  h.Insert("n1.test", alias("n2.test"));
  h.Insert("n2.test", addr("10.0.0.2"));
  h.Insert("dangling.test", alias("n3.test"));
  h.Insert("plain.test", addr("10.0.0.1"));
  // Loops, one of them only through a wildcard key.
  h.Insert("loop-a.test", alias("loop-b.test"));
  // From loop-a.test the chain goes to loop-b.test and then to LOOP-A.test, which folds to the
  // first visited name and stops it. The alias comes back in its own spelling, without the final
  // dot.
  h.Insert("loop-b.test", alias("LOOP-A.test."));
  // y.wild.test leads to x.wild.test, which matches the same key and yields x.wild.test again;
  // that repeat ends the search.
  h.Insert("*.wild.test", alias("x.wild.test"));
  struct Case {
    const char* name;
    bool wantAlias;
    const char* want;
  } cases[] = {
      {"n1.test", false, "matched 10.0.0.2 "},
      {"n1.test", true, "matched alias n2.test"},
      {"dangling.test", false, "unmatched alias n3.test"},
      {"plain.test", true, "unmatched 10.0.0.1 "},
      {"loop-a.test", false, "unmatched alias LOOP-A.test"},
      {"y.wild.test", false, "unmatched alias x.wild.test"},
      {"absent.test", false, "unmatched none"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(h.Search(c.name, c.wantAlias)), c.want) << c.name;
}

TEST_F(HostsTest, SystemHostsFile) {
  testing::TempDir dir;
  // The first three lines yield no entry: a comment, an address without a name, and a name after a
  // text that is no address.
  std::string path = dir.Write("hosts",
                               "# comment only\n"
                               "10.0.0.9\n"
                               "notanip name.test\n"
                               "10.0.0.5 Mixed.Example.Test short\n"
                               "::ffff:10.0.0.1 mapped.test\n"
                               "10.0.0.3 first.test # second.test\n"
                               "10.0.0.6\tmixed.example.test\n");
  hosts::SetHostsPathForTest(path);
  // Two lines spell this name in different case and share one key, so both addresses come back in
  // file order.
  EXPECT_EQ(hosts::LookupStaticHost("mixed.example.test"), (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  EXPECT_EQ(hosts::LookupStaticHost("short"), (std::vector<std::string>{"10.0.0.5"}));
  EXPECT_TRUE(hosts::LookupStaticHost("second.test").empty());
  EXPECT_TRUE(hosts::LookupStaticHost("name.test").empty());

  HostsTable h;
  h.Insert("n1.test", alias("mixed.example.test"));
  EXPECT_EQ(show(h.Search("MIXED.example.test", false)), "unmatched none");  // switch off
  SetUseSystemHosts(true);
  for (const char* n : {"mixed.example.test", "MIXED.EXAMPLE.TEST", "mixed.example.test."}) {
    EXPECT_EQ(show(h.Search(n, false)), "matched 10.0.0.5 10.0.0.6 ") << n;
  }
  // The file holds the mapped form, and NewHostValue unmaps it on the way out of Search.
  EXPECT_EQ(show(h.Search("mapped.test", false)), "matched 10.0.0.1 ");
  // Alias targets never go to the file, nor do alias searches.
  EXPECT_EQ(show(h.Search("n1.test", false)), "unmatched alias mixed.example.test");
  EXPECT_EQ(show(h.Search("mapped.test", true)), "unmatched none");
}

TEST(HostValues, Constructors) {
  EXPECT_EQ(NewHostValue({}).error().Message(), "value is empty");
  EXPECT_EQ(NewHostValue({"router"}).error().Message(), "invalid domain");
  EXPECT_FALSE(NewHostValue({"10.0.0.1", "name.test"}));
  auto a = NewHostValue({".a.test."});
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->IsDomain);
  EXPECT_EQ(a->Domain, "a.test");
  auto m = NewHostValue({"::ffff:10.0.0.1", "::1"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->IPs[0].String(), "10.0.0.1");
  EXPECT_EQ(a->RandIP().error().Message(), "value type is error");
}

// ---- relays ----

class failingService final : public Service {
 public:
  // Fails each query, so the relay has to make up the reply by itself.
  Task<Result<dns::Msg>> ServeMsg(const Context&, const dns::Msg&) override { co_return Fail(Error::New("boom")); }
};

TEST(Relay, PacketsAndStreams) {
  asio::io_context io;
  dns::Msg q;
  q.Hdr.Id = 77;
  q.SetQuestion("a.test", dns::TypeA);
  std::vector<uint8_t> wire, out;
  q.Pack(wire);
  // Without a service: a server failure carrying the query's identifier and question.
  SetService(std::make_shared<failingService>());
  auto n = RunTask(io, RelayDnsPacket(Context::Background(), wire, out, 2048));
  // The service's failure is not the relay's: a packed SERVFAIL reply counts as success.
  ASSERT_TRUE(n);
  dns::Msg reply;
  ASSERT_EQ(reply.Unpack(out), nullptr);
  EXPECT_EQ(reply.Hdr.Id, 77);
  EXPECT_EQ(reply.Hdr.Rcode, dns::RcodeServerFailure);
  EXPECT_EQ(reply.NameOf(reply.Questions.at(0)), "a.test.");
  SetService(nullptr);
  // An empty packet does not decode, so there is no query to reply to and the relay itself fails.
  auto bad = RunTask(io, RelayDnsPacket(Context::Background(), std::span<const uint8_t>(), out, 0));
  EXPECT_FALSE(bad);

  // Streams: an oversized frame ends the relay quietly; an empty frame with a decoding error.
  struct Case {
    std::vector<uint8_t> frame;
    // 0x4001 is 16385, one more than the largest frame RelayDnsConn takes. A length of zero passes
    // the reads and fails in Unpack.
    bool fails;
  } cases[] = {{{0x40, 0x01}, false}, {{0, 0}, true}};
  for (const auto& c : cases) {
    // The closure is a temporary that lives until RunTask returns, so the coroutine may use its
    // captures.
    auto r = RunTask(io, [&]() -> Task<Result<void>> {
      auto [a, b] = co_await net::nettest::TcpPair();
      (void)co_await a->Write(std::as_bytes(std::span(c.frame)));
      co_return co_await RelayDnsConn(Context::Background(), b, std::chrono::seconds(1));
    }());
    EXPECT_EQ(!r, c.fails);
  }
  EXPECT_FALSE(IsSystemDnsBlacklisted({}));
  AddSystemDnsBlacklist({"10.0.0.53"});
  // One listed address among those given is enough.
  EXPECT_TRUE(IsSystemDnsBlacklisted({"1.1.1.1", "10.0.0.53"}));
  RemoveSystemDnsBlacklist({"10.0.0.53"});
  EXPECT_FALSE(IsSystemDnsBlacklisted({"10.0.0.53"}));
}

}  // namespace
}  // namespace vantorel::resolver
