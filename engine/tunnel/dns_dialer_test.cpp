#include "tunnel/dns_dialer.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "adapter/proxy.h"
#include "common/asio.h"
#include "common/net/udp_conn.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"
#include "tests/support/net_util.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker.h"

namespace vantorel::tunnel {
namespace {

using net::nettest::Bytes;
using net::nettest::RunTask;
using net::nettest::Str;

// Only for valid literals: the parse result is dereferenced without a check.
IPAddr dnsIP(const char* s) { return *IPAddr::Parse(s); }

// Answers every name with fixed addresses.
class FixedResolver final : public resolver::Resolver {
 public:
  explicit FixedResolver(resolver::IPs ips) : ips_(std::move(ips)) {}
  Task<Result<resolver::IPs>> LookupIP(const Context&, std::string) override { co_return ips_; }
  Task<Result<resolver::IPs>> LookupIPv4(const Context&, std::string) override { co_return ips_; }
  // An empty list rather than an error, so the only addresses on offer come from the other two
  // look-ups.
  Task<Result<resolver::IPs>> LookupIPv6(const Context&, std::string) override { co_return resolver::IPs{}; }
  bool Invalid() const override { return true; }

 private:
  resolver::IPs ips_;
};

// The outbound side of a connection: its chain and destination.
template <class Base>
class WithChain : public Base {
 public:
  // LoopAdapter calls this once for each connection it opens, so the expected chains are a single
  // name such as "Group".
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return remote_; }

 protected:
  constant::Chain chain_;
  std::string remote_;
};

// Passes the stream calls on to a dialed socket and adds the chain and destination a tracker
// reads. remote_ is set in the constructor body because a member of a base class cannot be named
// in the initializer list.
class OutConn final : public WithChain<constant::Conn> {
 public:
  OutConn(net::ConnPtr c, std::string remote) : c_(std::move(c)) { remote_ = std::move(remote); }
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  asio::any_io_executor Executor() const override { return c_->Executor(); }

 private:
  net::ConnPtr c_;
};

// The packet counterpart of OutConn. It leaves remote_ empty, since a packet connection has no
// single destination.
class OutPacketConn final : public WithChain<constant::PacketConn> {
 public:
  explicit OutPacketConn(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override { return pc_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override { return pc_->WriteTo(b, to); }
  Result<void> Close() override { return pc_->Close(); }
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  asio::any_io_executor Executor() const override { return pc_->Executor(); }
  Task<Result<void>> ResolveUDP(const Context&, constant::Metadata& m) override {
    // Fills in loopback only when no address is there, so one resolved earlier is kept.
    if (!m.DstIP.IsValid()) m.DstIP = dnsIP("127.0.0.1");
    co_return Result<void>{};
  }

 private:
  net::PacketConnPtr pc_;
};

// An outbound that connects straight to loopback and remembers what it was asked.
class LoopAdapter final : public constant::ProxyAdapter {
 public:
  LoopAdapter(std::string name, bool udp) : name_(std::move(name)), udp_(udp) {}

  std::string Addr() const override { return ""; }
  Result<void> Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& m) override {
    // Recorded before the failure check, so failed dials appear in seen as well.
    seen.push_back(m);
    if (fail) co_return Fail(*fail);
    auto target = JoinHostPort(m.DstIP.IsValid() ? m.DstIP.String() : "127.0.0.1", std::to_string(m.DstPort));
    auto c = co_await dialer::DialContext(ctx, "tcp", target);
    if (!c) co_return Fail(c.error());
    auto out = std::make_shared<OutConn>(*c, target);
    // Has to come before the connection is handed back, because the tunnel's log line and the
    // tracker take the chain from it.
    out->AppendToChains(*this);
    co_return constant::ConnPtr(out);
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return l3; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx, const constant::Metadata& m) override {
    seen.push_back(m);
    if (fail) co_return Fail(*fail);
    AddrPort none;
    // Port 0 lets the system pick a free port. The destination in m is only recorded; the caller
    // names it again with each WriteTo.
    auto pc = co_await dialer::ListenPacket(ctx, "udp", "127.0.0.1:0", none);
    if (!pc) co_return Fail(pc.error());
    auto out = std::make_shared<OutPacketConn>(*pc);
    out->AppendToChains(*this);
    co_return constant::PacketConnPtr(out);
  }
  Result<boost::json::object> MarshalJSON() const override { return boost::json::object{}; }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Socks5; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

  // Copies of the metadata in call order, TCP and UDP together; back() is the latest request.
  std::vector<constant::Metadata> seen;
  // When set, both ways of opening a connection fail with this error before any socket is made.
  std::optional<Error> fail;
  // Switched on in the middle of a test to make the dialer resolve the name and drop it.
  bool l3 = false;

 private:
  std::string name_;
  bool udp_;
};

class FixedRule final : public constant::Rule {
 public:
  std::string Adapter() const override { return "Group"; }
  constant::RuleMatch Match(constant::Metadata&, const constant::RuleMatchHelper&) override { return {true, "Group"}; }
  std::string Payload() const override { return "127.0.0.0/8"; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::IPCIDR; }
};

// The tunnel's side: a proxies table, one route for the rules and the log calls it got.
class FakeTunnel final : public DNSDialerTunnel {
 public:
  Task<Result<DNSDialerRoute>> ResolveMetadata(constant::Metadata& m) override {
    // Stored before the error check, as a snapshot of the metadata when the rules were asked. Its
    // DstIP therefore shows whether resolving came first.
    routed.push_back(m);
    if (routeErr) co_return Fail(*routeErr);
    co_return route;
  }
  constant::ProxyPtr FindProxy(const std::string& name) override {
    // Uses find and not operator[], which would add a null entry for an unknown name.
    auto it = proxies.find(name);
    return it == proxies.end() ? nullptr : it->second;
  }
  void LogMetadata(const constant::Metadata& m, const constant::Rule* rule, const constant::Connection& c) override {
    logged.push_back(m.SpecialProxy + "|" + (rule ? rule->Payload() : "") + "|" + c.Chains().String());
  }
  void LogMetadataErr(const constant::Metadata&, const constant::Rule*, const constant::ProxyAdapter& p,
                      const Error& err) override {
    // The "error " prefix tells failed dials from opened ones in the same list.
    logged.push_back("error " + p.Name() + ": " + err.Message());
  }

  std::map<std::string, constant::ProxyPtr> proxies;
  DNSDialerRoute route;
  std::optional<Error> routeErr;
  std::vector<constant::Metadata> routed;
  std::vector<std::string> logged;
};

// Searches the shared connection table by chain text. Each hit overwrites the one before, so the
// last match visited is returned, or null when there is none.
statistic::TrackerInfoPtr trackerFor(const std::string& chain) {
  statistic::TrackerInfoPtr found;
  statistic::SharedManager().Range([&](const statistic::TrackerPtr& t) {
    if (t->Info()->Chain.String() == chain) found = t->Info();
    return true;
  });
  return found;
}

class DNSDialerTest : public ::testing::Test {
 protected:
  // The adapters are kept beside their Proxy wrappers so that tests can read seen and set l3 on
  // the object the wrapper calls. The route is taken from the same table, so "RULES" and "Group"
  // end at one adapter.
  void SetUp() override {
    group_ = std::make_shared<LoopAdapter>("Group", true);
    noUDP_ = std::make_shared<LoopAdapter>("NoUDP", false);
    tunnel_->proxies = {{"Group", std::make_shared<adapter::Proxy>(group_)},
                        {"NoUDP", std::make_shared<adapter::Proxy>(noUDP_)}};
    tunnel_->route = {tunnel_->proxies["Group"], rule_};
  }
  // Without this the next test would start with the tunnel of this one still installed.
  void TearDown() override { SetDNSDialerTunnel(nullptr); }

  asio::io_context io;
  std::shared_ptr<FakeTunnel> tunnel_ = std::make_shared<FakeTunnel>();
  std::shared_ptr<LoopAdapter> group_, noUDP_;
  std::shared_ptr<FixedRule> rule_ = std::make_shared<FixedRule>();
  // Every name resolves to loopback, where the tests' servers listen.
  resolver::ResolverPtr r_ = std::make_shared<FixedResolver>(resolver::IPs{dnsIP("127.0.0.1")});
};

// An upstream over TCP: the way chosen, what the table lists and that the totals stay still.
TEST_F(DNSDialerTest, StreamsTakeTheChosenWay) {
  // Listening starts before any dial. The system completes a connection while it waits in the
  // backlog, so one coroutine can dial first and accept afterwards.
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  auto port = std::to_string(acc.local_endpoint().port());
  // Not in the tunnel's proxies table, so reaching it shows that the adapter itself was used and
  // no name was looked up.
  auto fixed = std::make_shared<LoopAdapter>("Fixed", true);
  struct Case {
    const char* name;
    constant::ProxyAdapterPtr adapter;
    std::string proxyName;
    std::string network;
    std::string logged;  // special proxy | rule payload | chain; "" for a direct dial
  };
  // The first case gives both an adapter and a valid name to show which wins. "lo" is in no
  // proxies table, so it falls through to the interface branch and needs a loopback interface of
  // that name.
  std::vector<Case> cases = {
      {"fixed adapter wins over the name", fixed, "Group", "tcp", "||Fixed"},
      {"rules", nullptr, "RULES", "tcp4", "|127.0.0.0/8|Group"},
      {"named proxy", nullptr, "Group", "tcp", "Group||Group"},
      {"interface name", nullptr, "lo", "tcp", ""},
      {"direct", nullptr, "", "tcp", ""},
  };
  SetDNSDialerTunnel(tunnel_);
  RunTask(io, [&]() -> Task<> {
    for (auto& c : cases) {
      // Emptied for each case so that the comparison below sees this dial's lines alone.
      tunnel_->logged.clear();
      // Taken before the dial, so traffic of the whole case would show as a difference.
      auto before = statistic::SharedManager().Total();
      DNSDialer d(r_, c.adapter, c.proxyName);
      auto conn = co_await d.DialContext(Context::Background(), c.network, "upstream.test:" + port);
      if (!conn) {
        // Moves on without a fatal stop, but must skip the accept below, which would wait for a
        // client that never comes.
        ADD_FAILURE() << c.name << ": " << conn.error().Message();
        continue;
      }
      auto peer = co_await acc.async_accept(asio::use_awaitable);
      auto w = co_await (*conn)->Write(Bytes("query"));
      EXPECT_TRUE(w.has_value());
      char buf[8];
      // A single read is enough here: five bytes sent in one write over loopback, into a buffer of
      // eight.
      auto n = co_await peer.async_read_some(asio::buffer(buf), asio::use_awaitable);
      EXPECT_EQ(std::string(buf, n), "query") << c.name;
      // A direct dial passes neither the tunnel's log nor a tracker, so there is no table entry to
      // look for.
      if (c.logged.empty()) {
        EXPECT_TRUE(tunnel_->logged.empty()) << c.name;
      } else {
        EXPECT_EQ(tunnel_->logged, std::vector<std::string>{c.logged}) << c.name;
        auto chain = c.logged.substr(c.logged.rfind('|') + 1);
        auto info = trackerFor(chain);
        // A plain ASSERT contains a return statement, which a coroutine does not allow; the CO_
        // form leaves the coroutine instead.
        CO_ASSERT_TRUE(info != nullptr);
        EXPECT_EQ(info->Metadata->Type, constant::Type::INNER);
        // Only the "RULES" case carries a rule; a fixed or named outbound leaves the text empty.
        EXPECT_EQ(info->Rule, c.proxyName == "RULES" ? "IPCIDR" : "") << c.name;
        // "query" is five bytes, so the connection's own counter moves although the totals do not.
        EXPECT_EQ(info->UploadTotal.Load(), 5) << c.name;
      }
      // Upstream traffic never counts into the engine's totals.
      EXPECT_EQ(statistic::SharedManager().Total(), before) << c.name;
      (void)(*conn)->Close();
    }
  });
  // The rules saw the upstream's address, resolved with the dialer's resolver, as a TCP record.
  ASSERT_EQ(tunnel_->routed.size(), 1u);
  // Of the five cases only "rules" asks for a route, hence the single record.
  EXPECT_EQ(tunnel_->routed[0].DstIP, dnsIP("127.0.0.1"));
  // Resolving adds the address and keeps the name, so domain rules can still match.
  EXPECT_EQ(tunnel_->routed[0].Host, "upstream.test");
  EXPECT_EQ(tunnel_->routed[0].NetWork, constant::NetWork::TCP);
  // An outbound that carries IP packets gets the address only.
  group_->l3 = true;
  RunTask(io, [&]() -> Task<> {
    // group_ is passed as the fixed adapter, so this dial asks the tunnel for no route and routed
    // keeps its one entry.
    DNSDialer d(r_, group_, "");
    auto conn = co_await d.DialContext(Context::Background(), "tcp", "upstream.test:" + port);
    CO_ASSERT_TRUE(conn.has_value());
    // Takes the waiting connection off the listener, so that dial and accept stay paired.
    auto peer = co_await acc.async_accept(asio::use_awaitable);
    (void)(*conn)->Close();
  });
  // back() is the dial just made; earlier entries come from the cases above, when l3 was still
  // off.
  EXPECT_EQ(group_->seen.back().Host, "");
  EXPECT_EQ(group_->seen.back().DstIP, dnsIP("127.0.0.1"));
}

// Covers both UDP forms for three ways out: through the rules, directly, and bound to an
// interface. One server socket serves them all and must get each datagram at its port.
TEST_F(DNSDialerTest, DatagramsReachTheResolvedUpstream) {
  SetDNSDialerTunnel(tunnel_);
  RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    // Bound before the loop, so a datagram sent before the matching receive waits in the socket's
    // buffer.
    asio::ip::udp::socket server(ex, {asio::ip::address_v4::loopback(), 0});
    auto port = std::to_string(server.local_endpoint().port());
    for (std::string name : {"RULES", "", "lo"}) {
      DNSDialer d(r_, nullptr, name);
      // "dns" has no "tcp" in it: a UDP upstream.
      auto conn = co_await d.DialContext(Context::Background(), "udp", "upstream.test:" + port);
      CO_ASSERT_TRUE(conn.has_value());
      auto w = co_await (*conn)->Write(Bytes("ask"));
      CO_ASSERT_TRUE(w.has_value());
      char buf[16];
      // Set by the receive to the address the dialer's socket sent from, which is where the answer
      // has to go.
      asio::ip::udp::endpoint from;
      auto n = co_await server.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      EXPECT_EQ(std::string(buf, n), "ask") << name;
      co_await server.async_send_to(asio::buffer("answer", 6), from, asio::use_awaitable);
      std::byte rb[16];
      // Reads from the same connection that sent the question, which shows that replies come back
      // through the stream wrapper.
      auto r = co_await (*conn)->Read(rb);
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_EQ(Str(std::span(rb, *r)), "answer") << name;
      (void)(*conn)->Close();

      auto pc = co_await d.ListenPacket(Context::Background(), "udp", "upstream.test:" + port);
      CO_ASSERT_TRUE(pc.has_value());
      // A packet connection has no fixed peer, so the destination is named in the write, unlike
      // the stream form above.
      auto to = NetAddr::Udp(AddrPort::FromAsio(server.local_endpoint()));
      auto sent = co_await (*pc)->WriteTo(Bytes("again"), to);
      CO_ASSERT_TRUE(sent.has_value());
      n = co_await server.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      EXPECT_EQ(std::string(buf, n), "again") << name;
      (void)(*pc)->Close();
    }
  });
  // The "RULES" dialer opens two connections, one with DialContext and one with ListenPacket, and
  // each logs one line. The direct and interface dialers add none.
  EXPECT_EQ(tunnel_->logged, (std::vector<std::string>{"|127.0.0.0/8|Group", "|127.0.0.0/8|Group"}));
  ASSERT_EQ(group_->seen.size(), 2u);
  EXPECT_EQ(group_->seen[0].NetWork, constant::NetWork::UDP);
  // The outbound gets an address and not just a name, because UDP destinations are resolved before
  // it is asked.
  EXPECT_EQ(group_->seen[0].DstIP, dnsIP("127.0.0.1"));
  EXPECT_EQ(tunnel_->routed.at(0).NetWork, constant::NetWork::UDP);
}

TEST_F(DNSDialerTest, Errors) {
  // Static and never freed, so the error outlives the coroutines that pass it along.
  static const Error& boom = *new Error(Error::New("boom"));
  static const Error& noRoute = *new Error(Error::New("proxy Missing not found"));
  SetDNSDialerTunnel(tunnel_);
  struct Case {
    const char* name;
    constant::ProxyAdapterPtr adapter;
    // want is the full message text. network also takes "udp-listen", a marker of this test that
    // selects ListenPacket.
    std::string proxyName, network, address, want;
  };
  auto failing = std::make_shared<LoopAdapter>("Failing", true);
  failing->fail = boom;
  // "no port" fails while the address is being parsed, before any outbound is chosen. The NoUDP
  // cases are refused before the adapter is asked for a socket, and "Failing" returns its error
  // before it dials.
  std::vector<Case> cases = {
      {"no port", nullptr, "", "tcp", "upstream.test", "address upstream.test: missing port in address"},
      {"no UDP", nullptr, "NoUDP", "udp", "127.0.0.1:53", "proxy adapter [NoUDP] UDP is not supported"},
      {"no UDP, packet", nullptr, "NoUDP", "udp-listen", "127.0.0.1:53", "proxy adapter [NoUDP] UDP is not supported"},
      {"outbound fails", failing, "", "tcp", "127.0.0.1:53", "boom"},
      {"outbound fails, UDP", failing, "", "udp", "127.0.0.1:53", "boom"},
      {"unknown interface", nullptr, "nope0", "tcp", "127.0.0.1:53", "interface not found"},
  };
  RunTask(io, [&]() -> Task<> {
    for (auto& c : cases) {
      DNSDialer d(r_, c.adapter, c.proxyName);
      std::string msg;
      if (c.network == "udp-listen") {
        auto r = co_await d.ListenPacket(Context::Background(), "udp", c.address);
        // "ok" equals none of the expected messages, so an unexpected success shows up as a
        // mismatch.
        msg = r ? "ok" : r.error().Message();
      } else {
        auto r = co_await d.DialContext(Context::Background(), c.network, c.address);
        msg = r ? "ok" : r.error().Message();
      }
      EXPECT_EQ(msg, c.want) << c.name;
    }
    // A failure of the rule walk is returned as it is.
    tunnel_->routeErr = noRoute;
    // Uses an address literal, so the only thing left to fail is the walk itself.
    DNSDialer rules(r_, nullptr, "RULES");
    auto r = co_await rules.DialContext(Context::Background(), "tcp", "127.0.0.1:53");
    CO_ASSERT_FALSE(r.has_value());
    // Compares by identity of the error, not by text, to show that the dialer did not replace it.
    EXPECT_TRUE(r.error().Is(noRoute));
    // Without a tunnel the rules cannot be asked.
    SetDNSDialerTunnel(nullptr);
    // The same dialer as before, now failing differently: it has no tunnel of its own and reads
    // the process-wide one at each call.
    auto none = co_await rules.ListenPacket(Context::Background(), "udp", "127.0.0.1:53");
    CO_ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Message(), "tunnel uninitialized");
  });
  // Each failed outbound dial was logged once.
  EXPECT_EQ(tunnel_->logged, (std::vector<std::string>{"error Failing: boom", "error Failing: boom"}));
}

}  // namespace
}  // namespace vantorel::tunnel
