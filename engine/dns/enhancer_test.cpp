// The handler chain by mode, the enhancer's address tests, and the local server over UDP and TCP
// against dig.

#include "dns/enhancer.h"
#include "common/asio.h"
#include "dns/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>

#include "common/log/log.h"
#include "component/resolver/hosts_table.h"
#include "tests/support/log_tap.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace vantorel::dns {
namespace {

using net::nettest::RunTask;

// Answers A with 93.184.216.34 and 127.0.0.9, TXT "big.test" with 60 records of 100 bytes, and
// every other question with one MX record; counts the exchanges.
class stubResolver final : public resolver::Resolver {
 public:
  // Atomic because in the LocalServer tests the server counts while the test body runs on its own
  // thread.
  std::atomic<int> exchanges{0};
  Task<Result<Msg>> ExchangeContext(const Context&, const Msg& q) override {
    exchanges++;
    // Copying the query keeps its identifier, question and names, so only the response bit and the
    // records have to be added.
    Msg m = q;
    m.Hdr.Response = true;
    const auto& qq = q.Questions[0];
    // A copy of the name, so that it does not depend on any message's storage while records are
    // added.
    std::string name(q.NameOf(qq));
    if (qq.Qtype == TypeA) {
      m.AddRR(m.Answer, name, TypeA, ClassINET, 60, std::array<uint8_t, 4>{93, 184, 216, 34});
      m.AddRR(m.Answer, name, TypeA, ClassINET, 60, std::array<uint8_t, 4>{127, 0, 0, 9});
    } else if (qq.Qtype == TypeTXT) {
      // A TXT string is a length byte and its text: 100, then 100 times 'x', which makes 101
      // bytes. Sixty of them are 6,060 bytes of data, too much for either UDP size tested below
      // but well within a TCP message.
      std::vector<uint8_t> txt(101, 'x');
      txt[0] = 100;
      for (int i = 0; i < 60; i++) m.AddRR(m.Answer, name, TypeTXT, ClassINET, 60, txt);
    } else {
      // MX data starts with a 16-bit preference, here 10, and the mail host's name follows.
      std::vector<uint8_t> mx{0, 10};
      NameToWire("mail.test.", mx);
      m.AddRR(m.Answer, name, TypeMX, ClassINET, 60, mx);
    }
    co_return m;
  }
  // The handler chain calls ExchangeContext alone, so the lookups just satisfy the interface with
  // empty lists.
  Task<Result<resolver::IPs>> LookupIP(const Context&, std::string) override { co_return resolver::IPs{}; }
  Task<Result<resolver::IPs>> LookupIPv4(const Context&, std::string) override { co_return resolver::IPs{}; }
  Task<Result<resolver::IPs>> LookupIPv6(const Context&, std::string) override { co_return resolver::IPs{}; }
  bool Invalid() const override { return true; }
};

iface::Prefix prefix(std::string_view s) {
  auto slash = s.find('/');
  return {*IPAddr::Parse(s.substr(0, slash)), std::stoi(std::string(s.substr(slash + 1)))};
}
IPAddr ip(std::string_view s) { return *IPAddr::Parse(s); }

// Matches whole names exactly. The chain strips the final dot before it asks the skipper, so names
// are listed without one.
struct Names final : constant::DomainMatcher {
  std::vector<std::string> names;
  bool MatchDomain(std::string_view d) const override {
    return std::find(names.begin(), names.end(), d) != names.end();
  }
};

// The records of an answer as "TYPE ttl data" texts (A and AAAA as addresses, CNAME as a name).
std::vector<std::string> records(const Msg& m) {
  std::vector<std::string> out;
  for (const auto& rr : m.Answer) {
    // Types not handled below leave data empty, so an MX record reads "MX 60 " with a space at the
    // end, as the table of cases expects.
    auto d = m.DataOf(rr);
    std::string data;
    if (rr.Rrtype == TypeA) data = IPAddr::V4({d[0], d[1], d[2], d[3]}).String();
    if (rr.Rrtype == TypeAAAA) {
      std::array<uint8_t, 16> b;
      std::copy(d.begin(), d.end(), b.begin());
      data = IPAddr::V6(b).String();
    }
    if (rr.Rrtype == TypeCNAME) {
      const char* err = nullptr;
      // Names are read back in full form, so a CNAME shows its final dot: "target.test.".
      ReadName(d, 0, data, &err);
    }
    out.push_back(TypeName(rr.Rrtype) + " " + std::to_string(rr.Ttl) + " " + data);
  }
  return out;
}

// Puts a hosts table in place for the whole process and removes it after each test. State that
// lasts between questions sits in the enhancer passed to ask, since ask builds a new HandlerChain
// every time.
class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hosts = std::make_shared<resolver::HostsTable>();
    hosts->Insert("fixed.test", *resolver::NewHostValue({"10.1.1.1", "10.1.1.2", "fd00::1"}));
    // target.test has no entry of its own, so an A question for alias.test has to take the alias
    // path of withHosts.
    hosts->Insert("alias.test", *resolver::NewHostValueByDomain("target.test"));
    resolver::SetDefaultHosts(hosts);
  }
  void TearDown() override { resolver::SetDefaultHosts(nullptr); }

  // Both pools are passed in every mode, which lets the tests show that the mode and the ipv6 flag
  // decide their use. The TTL given is 0, so fake records must come out with 1. Every call makes
  // new pools, so addresses are handed out from the start again.
  std::shared_ptr<ResolverEnhancer> enhancer(constant::DNSMode mode, bool useHosts = true, bool ipv6 = false) {
    auto skipper = std::make_shared<fakeip::Skipper>();
    auto names = std::make_shared<Names>();
    names->names = {"real.test"};
    skipper->Host = {names};
    return NewEnhancer(ipv6, mode, *fakeip::New(prefix("198.18.0.1/16"), 1000, false),
                       *fakeip::New(prefix("fdfe::1/64"), 1000, false), skipper, 0, useHosts);
  }
  Result<Msg> ask(const std::shared_ptr<ResolverEnhancer>& e, std::string_view name, uint16_t type,
                  std::string* kind = nullptr) {
    HandlerChain h(resolver_, e);
    Msg q;
    q.Hdr.Id = 4242;
    q.SetQuestion(name, type);
    // The coroutine uses the captures of a temporary lambda, which lives until this statement
    // ends; RunTask has the result by then.
    return RunTask(io_, [&]() -> Task<Result<Msg>> {
      context::DNSContext ctx(Context::Background());
      auto r = co_await h.Serve(ctx, q);
      // Read after Serve, because the steps of the chain set the type while they answer.
      if (kind) *kind = ctx.Type();
      co_return r;
    });
  }

  asio::io_context io_;
  std::shared_ptr<stubResolver> resolver_ = std::make_shared<stubResolver>();
};

// Runs each case through Serve and then through Local on the same enhancer, and compares the two
// answers.
TEST_F(Chain, AnswersByMode) {
  using M = constant::DNSMode;
  struct Case {
    const char* what;
    M mode;
    bool useHosts;
    const char* name;
    uint16_t type;
    std::vector<std::string> want;  // "fake" stands for one A record in the fake range
    // An empty text means the type is not checked: the empty answers of the fake-IP step set none.
    const char* kind;
    // Zero also means that Local must be able to answer.
    int exchanges;
  };
  const std::vector<Case> cases = {
      {"normal without hosts goes to the resolver",
       M::Normal,
       false,
       "fixed.test",
       TypeA,
       {"A 60 93.184.216.34", "A 60 127.0.0.9"},
       "raw",
       1},
      {"hosts answer first, TTL 10, the pool untouched",
       M::FakeIP,
       true,
       "fixed.test",
       TypeA,
       {"A 10 10.1.1.1", "A 10 10.1.1.2"},
       "host",
       0},
      {"hosts AAAA", M::FakeIP, true, "fixed.test", TypeAAAA, {"AAAA 10 fd00::1"}, "host", 0},
      {"a fake address with TTL 1 for fake-ip-ttl 0", M::FakeIP, true, "web.test", TypeA, {"fake"}, "fakeip", 0},
      {"AAAA without IPv6 is empty", M::FakeIP, true, "web.test", TypeAAAA, {}, "", 0},
      {"HTTPS is empty", M::FakeIP, true, "web.test", TypeHTTPS, {}, "", 0},
      {"MX goes to the resolver", M::FakeIP, true, "web.test", TypeMX, {"MX 60 "}, "raw", 1},
      {"a skipped name gets real addresses",
       M::FakeIP,
       true,
       "real.test",
       TypeA,
       {"A 60 93.184.216.34", "A 60 127.0.0.9"},
       "raw",
       1},
      {"CNAME of an alias", M::FakeIP, true, "alias.test", TypeCNAME, {"CNAME 10 target.test."}, "host", 0},
      {"redir-host asks the resolver",
       M::Mapping,
       true,
       "web.test",
       TypeA,
       {"A 60 93.184.216.34", "A 60 127.0.0.9"},
       "raw",
       1},
  };
  for (const auto& c : cases) {
    // The resolver is shared by all cases, so its count starts again here, while the enhancer and
    // its pools are new each time.
    resolver_->exchanges = 0;
    auto e = enhancer(c.mode, c.useHosts);
    std::string kind;
    auto r = ask(e, c.name, c.type, &kind);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->Hdr.Id, 4242) << c.what;
    EXPECT_EQ(r->Hdr.Rcode, RcodeSuccess) << c.what;
    EXPECT_TRUE(r->Hdr.Response) << c.what;
    auto got = records(*r);
    if (c.want == std::vector<std::string>{"fake"}) {
      ASSERT_EQ(got.size(), 1u) << c.what;
      EXPECT_EQ(got[0], "A 1 198.18.0.4") << c.what;
      EXPECT_TRUE(r->Hdr.Authoritative) << c.what;
      // The pool must treat names alike whatever their letter case. This second question must not
      // reach the resolver either, as the count checked below includes it.
      EXPECT_EQ(records(*ask(e, "WEB.test", TypeA))[0], "A 1 198.18.0.4") << c.what;
      EXPECT_TRUE(e->IsFakeIP(ip("198.18.0.4")));
      EXPECT_EQ(e->FindHostByIP(ip("198.18.0.4")), "web.test");
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
    if (*c.kind) {
      EXPECT_EQ(kind, c.kind) << c.what;
    }
    EXPECT_EQ(resolver_->exchanges, c.exchanges) << c.what;
    // The server's hot path answers at once exactly what needs no exchange, and alike.
    Msg q;
    q.Hdr.Id = 4242;
    q.SetQuestion(c.name, c.type);
    Msg local;
    const bool answered = HandlerChain(resolver_, e).Local(q, local);
    EXPECT_EQ(answered, c.exchanges == 0) << c.what;
    if (answered) {
      // web.test already has its address from Serve, so the records can be compared whole, fake
      // address included.
      EXPECT_EQ(records(local), records(*r)) << c.what;
      EXPECT_EQ(local.Hdr.Id, 4242) << c.what;
      EXPECT_TRUE(local.Hdr.Authoritative) << c.what;
    }
  }
}

TEST_F(Chain, MappingAliasesAndAddressTests) {
  // One enhancer serves most of this test and gathers bindings as it goes, so the order of the
  // questions matters.
  auto e = enhancer(constant::DNSMode::FakeIP);
  // A skipped name's real global addresses map back to it; loopback ones do not.
  ASSERT_TRUE(ask(e, "real.test", TypeA));
  EXPECT_EQ(e->FindHostByIP(ip("93.184.216.34")), "real.test");
  EXPECT_FALSE(e->FindHostByIP(ip("127.0.0.9")));
  ASSERT_TRUE(ask(e, "fixed.test", TypeA));
  // Every address of the entry that was put in the answer is recorded, not just the first.
  EXPECT_EQ(e->FindHostByIP(ip("10.1.1.2")), "fixed.test");

  // An alias to a name without an entry: the target is asked, the answer is the client's.
  auto r = ask(e, "alias.test", TypeA);
  ASSERT_TRUE(r);
  // The chain asked for target.test; the reply must carry the client's own question again.
  EXPECT_EQ(r->NameOf(r->Questions[0]), "alias.test.");
  auto got = records(*r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "CNAME 10 target.test.");
  // The CNAME has the hosts TTL of 10, the fake record after it the pool's TTL of 1.
  EXPECT_TRUE(got[1].starts_with("A 1 198.18.0.")) << got[1];

  EXPECT_FALSE(e->IsFakeIP(ip("198.18.0.1")));  // gateway
  EXPECT_FALSE(e->IsFakeIP(ip("198.18.255.255")));
  // Never handed out in this test: the range alone decides.
  EXPECT_TRUE(e->IsFakeIP(ip("198.18.0.2")));
  EXPECT_TRUE(e->IsFakeBroadcastIP(ip("198.18.255.255")));
  // This enhancer holds the same pool, but outside fake-ip mode the test is false for any address.
  EXPECT_FALSE(enhancer(constant::DNSMode::Mapping)->IsFakeBroadcastIP(ip("198.18.255.255")));
  EXPECT_FALSE(e->IsFakeIP(ip("fdfe::5")));  // the IPv6 pool is kept only with ipv6 on
  EXPECT_TRUE(enhancer(constant::DNSMode::FakeIP, true, true)->IsFakeIP(ip("fdfe::5")));

  // A new enhancer takes over the bindings.
  auto next = enhancer(constant::DNSMode::FakeIP);
  next->PatchFrom(*e);
  EXPECT_EQ(next->FindHostByIP(ip("93.184.216.34")), "real.test");
  // target.test holds this address: real.test was skipped and fixed.test came from the hosts
  // table, so neither took one from the pool.
  EXPECT_EQ(next->FindHostByIP(ip("198.18.0.4")), e->FindHostByIP(ip("198.18.0.4")));
  ASSERT_TRUE(next->FlushFakeIP());
  EXPECT_FALSE(next->FindHostByIP(ip("198.18.0.4")));

  auto svc = NewService(resolver_, e);
  // A message without a question must be stopped by ServeMsg, before the chain reads Questions[0].
  Msg empty;
  auto none =
      RunTask(io_, [&]() -> Task<Result<Msg>> { co_return co_await svc->ServeMsg(Context::Background(), empty); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "at least one question is required");
}

using vantorel::testing::LogTap;

TEST(LocalServer, UDPTruncatesToTheClientSizeAndTCPAnswersWhole) {
  if (testing::RunShell("dig -v").status != 0) GTEST_SKIP() << "dig is not installed";
  auto res = std::make_shared<stubResolver>();
  // Normal mode without hosts sends every question to the stub, so the sizes depend on its TXT
  // answer alone.
  auto e = NewEnhancer(false, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  // Made before the server starts, so that its listening lines are caught.
  LogTap tap;
  ReCreateServer(addr, NewService(res, e));
  EXPECT_EQ(tap.Count("DNS server(UDP) listening at: " + addr), 1);
  EXPECT_EQ(tap.Count("open resolver"), 0);  // loopback
  const std::string port = addr.substr(addr.rfind(':') + 1);
  auto digRun = [&](const std::string& flags) {
    // With +ignore dig does not repeat a truncated answer over TCP, which would hide the tc flag.
    // One try of three seconds bounds the wait when nothing answers.
    return testing::RunShell("dig +tries=1 +time=3 +ignore " + flags + " -p " + port + " @127.0.0.1 big.test TXT");
  };
  struct Case {
    const char* flags;
    size_t maxBytes;
    bool truncated;
  };
  // Without EDNS a UDP answer is limited to 512 bytes, and +bufsize announces 1232; TCP must bring
  // all 60 records.
  for (const auto& c :
       std::vector<Case>{{"+noedns", 512, true}, {"+bufsize=1232", 1232, true}, {"+tcp", 65535, false}}) {
    auto r = digRun(c.flags);
    ASSERT_EQ(r.status, 0) << c.flags << r.out;
    EXPECT_EQ(r.out.find("flags: qr tc") != std::string::npos || r.out.find(" tc") != std::string::npos, c.truncated)
        << c.flags << r.out;
    auto sz = r.out.find("MSG SIZE  rcvd: ");
    ASSERT_NE(sz, std::string::npos) << r.out;
    // The searched text is 16 characters long, two spaces included, so the number starts right
    // after it.
    EXPECT_LE(std::stoul(r.out.substr(sz + 16)), c.maxBytes) << c.flags;
    if (!c.truncated) {
      EXPECT_NE(r.out.find("ANSWER: 60"), std::string::npos) << r.out;
    }
  }
  // The same address only swaps the service: no new listening line.
  ReCreateServer(addr, NewService(res, e));
  // The first start logged one line for UDP and one for TCP; a restart on this address would have
  // made it four.
  EXPECT_EQ(tap.Count("listening at"), 2);
  EXPECT_EQ(digRun("+tcp").status, 0);
  // Port 0 stops the server, which shows as an empty address.
  ReCreateServer("127.0.0.1:0", NewService(res, e));
  EXPECT_EQ(ServerAddress(), "");
  // No answer: the query waits in a socket not yet closed, or the closed port refuses it.
  const std::string gone = digRun("").out;
  EXPECT_TRUE(gone.find("timed out") != std::string::npos || gone.find("connection refused") != std::string::npos)
      << gone;
  // The server belongs to the process, so each of these tests ends by stopping it.
  ReCreateServer("", nullptr);
}

// Clients on sockets of their own (spread by the system over the server's sockets), each sending
// a burst in which unreadable datagrams and a query needing an exchange sit among fake-IP ones:
// every query gets its own answer, the same name the same address whichever socket answered.
TEST(LocalServer, BurstsFromManyClientsAnswerEveryQuery) {
  auto res = std::make_shared<stubResolver>();
  auto pool = fakeip::New(prefix("198.18.0.1/16"), 1000, false);
  ASSERT_TRUE(pool);
  // The skipper has no rules and hosts are off, so every A question gets a fake address and MX
  // questions go to the stub.
  auto e = NewEnhancer(false, constant::DNSMode::FakeIP, *pool, nullptr, std::make_shared<fakeip::Skipper>(), 1, false);
  const uint16_t port = testing::FreePort();
  ReCreateServer("127.0.0.1:" + std::to_string(port), NewService(res, e));
  ASSERT_FALSE(ServerAddress().empty());

  constexpr int kClients = 12, kNames = 24;
  // Lies outside 0 to 23, the identifiers of the A questions, so the MX answer can be told apart.
  constexpr uint16_t kSlowId = 999;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  for (int c = 0; c < kClients; c++) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // A connected socket can use plain send and recv and receives datagrams from the server's
    // address alone.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  // ASSERT macros need a function returning void; a failure here leaves the lambda, not the test.
  auto sendMsg = [](int fd, const Msg& m) {
    std::vector<uint8_t> w;
    ASSERT_EQ(m.Pack(w), nullptr);
    ASSERT_EQ(::send(fd, w.data(), w.size(), 0), static_cast<ssize_t>(w.size()));
  };
  for (int fd : fds) {
    Msg reply;  // a response is not a query: no answer
    reply.SetQuestion("n0.test", TypeA);
    reply.Hdr.Response = true;
    // Identifiers 4000 and 4001 belong to no query that expects an answer, so a reply to either
    // would fail the checks below.
    reply.Hdr.Id = 4000;
    Msg cut;  // a question cut short
    cut.Hdr.Id = 4001;
    cut.SetQuestion("n1.test", TypeA);
    std::vector<uint8_t> cutWire;
    ASSERT_EQ(cut.Pack(cutWire), nullptr);
    // A question ends with two bytes of type and two of class. Cutting six also takes the name's
    // closing zero and its last letter, while the header still announces one question.
    cutWire.resize(cutWire.size() - 6);
    for (int i = 0; i < kNames; i++) {
      if (i == 3) {
        // Three bytes cannot even hold the 12-byte DNS header.
        ASSERT_EQ(::send(fd, "\x01\x02\x03", 3, 0), 3);
      }
      if (i == 7) {
        ASSERT_EQ(::send(fd, cutWire.data(), cutWire.size(), 0), static_cast<ssize_t>(cutWire.size()));
      }
      if (i == 11) sendMsg(fd, reply);
      if (i == 13) {
        Msg mx;
        mx.Hdr.Id = kSlowId;
        mx.SetQuestion("mail.test", TypeMX);
        sendMsg(fd, mx);
      }
      Msg q;
      // The identifier is the number in the name, so the reading side can tell from it which name
      // an answer must carry.
      q.Hdr.Id = static_cast<uint16_t>(i);
      q.SetQuestion("n" + std::to_string(i) + ".test", TypeA);
      sendMsg(fd, q);
    }
  }

  std::map<std::string, std::string> addrOf;  // name -> address, as every client must see it
  for (int fd : fds) {
    std::set<uint16_t> ids;
    std::array<uint8_t, 1500> buf;
    // Each client is owed 24 A answers and one MX answer. They are matched by identifier, not by
    // order, as the MX answer needs an exchange and may arrive late.
    while (ids.size() < kNames + 1) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1) << "answers missing: got " << ids.size();
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      ASSERT_GT(n, 0);
      Msg a;
      ASSERT_EQ(a.Unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n))), nullptr);
      EXPECT_TRUE(a.Hdr.Response);
      EXPECT_EQ(a.Hdr.Rcode, RcodeSuccess);
      ASSERT_TRUE(ids.insert(a.Hdr.Id).second) << "a second answer to " << a.Hdr.Id;
      auto got = records(a);
      ASSERT_EQ(got.size(), 1u);
      if (a.Hdr.Id == kSlowId) {
        EXPECT_TRUE(got[0].starts_with("MX 60")) << got[0];
        continue;
      }
      ASSERT_LT(a.Hdr.Id, kNames);
      const std::string name = "n" + std::to_string(a.Hdr.Id) + ".test.";
      EXPECT_EQ(a.NameOf(a.Questions[0]), name);
      ASSERT_TRUE(got[0].starts_with("A 1 198.18.")) << got[0];
      // The first client to see a name sets its address; emplace changes nothing for later ones,
      // so theirs is compared with it.
      auto [it, fresh] = addrOf.emplace(name, got[0]);
      EXPECT_EQ(it->second, got[0]) << name;
    }
  }
  // Nothing more: the unreadable datagrams and the response got no answer.
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 50), 0);
    ::close(fd);
  }
  std::set<std::string> distinct;
  for (const auto& [name, a] : addrOf) distinct.insert(a);
  // Together with the check above, this shows one address for each name and no address shared by
  // two names.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kNames));
  // One MX question from each of the 12 clients; none of the 288 A questions reached the stub.
  EXPECT_EQ(res->exchanges, kClients);
  ReCreateServer("", nullptr);
}

TEST(LocalServer, NonLoopbackListenWarnsOnce) {
  auto res = std::make_shared<stubResolver>();
  auto e = NewEnhancer(false, constant::DNSMode::Normal, nullptr, nullptr, nullptr, 1, false);
  LogTap tap;
  ReCreateServer("0.0.0.0:" + std::to_string(testing::FreePort()), NewService(res, e));
  // One warning in all, although the server listens on both UDP and TCP; the loopback address in
  // the test with dig gives none.
  EXPECT_EQ(tap.Count("open resolver"), 1);
  ReCreateServer("", nullptr);
}

}  // namespace
}  // namespace vantorel::dns
