#include "component/proxydialer/proxydialer.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "common/utils/ranges.h"
#include "tests/support/net_util.h"

namespace vantorel::proxydialer {
namespace {

using net::nettest::Bytes;
using net::nettest::RunTask;

// Dereferences the parse result unchecked, so s must be a valid IP literal.
IPAddr ip(const char* s) { return *IPAddr::Parse(s); }

// A packet connection through an outbound that records where it sends.
class FakePacketConn final : public constant::PacketConn {
 public:
  explicit FakePacketConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte>) override { co_return Fail(net::ErrEOF()); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    // Records the destination as text and reports the whole buffer as sent, so a write through
    // this fake succeeds.
    sentTo.push_back(to.String());
    co_return b.size();
  }
  Result<void> Close() override {
    closed = true;
    return {};
  }
  NetAddr LocalAddr() const override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }
  Task<Result<void>> ResolveUDP(const Context&, constant::Metadata& m) override {
    // Counted before the failure check, so a failed attempt counts too.
    ++resolves;
    if (resolveFails) co_return Fail(Error::New("no such host"));
    m.DstIP = ip("10.0.0.53");
    co_return Result<void>{};
  }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return {}; }

  std::vector<std::string> sentTo;
  bool closed = false;
  bool resolveFails = false;
  int resolves = 0;

 private:
  asio::any_io_executor ex_;
};

// A stream that is at EOF from the start and accepts writes without keeping them; the tests only
// need a connection to exist.
class FakeConn final : public constant::Conn {
 public:
  explicit FakeConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(net::ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  asio::any_io_executor Executor() const override { return ex_; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return {}; }

 private:
  asio::any_io_executor ex_;
};

// An outbound that records the metadata it is asked to dial.
class FakeProxy final : public constant::Proxy {
 public:
  explicit FakeProxy(std::string name) : name_(std::move(name)) {}

  std::string Addr() const override { return {}; }
  Result<void> Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& m) override {
    seen.push_back(m);
    if (seen.size() > 100) co_return Fail(Error::New("no end"));  // a loop that nothing broke
    if (via) {
      auto c = co_await via->DialContext(ctx, "tcp", m.RemoteAddress());
      if (!c) co_return Fail(c.error());
    }
    co_return constant::ConnPtr(std::make_shared<FakeConn>(co_await asio::this_coro::executor));
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx, const constant::Metadata& m) override {
    seen.push_back(m);
    if (seen.size() > 100) co_return Fail(Error::New("no end"));
    if (via) {
      auto c = co_await via->ListenPacket(ctx, "udp", "", m.AddrPort());
      if (!c) co_return Fail(c.error());
    }
    pc = std::make_shared<FakePacketConn>(co_await asio::this_coro::executor);
    pc->resolveFails = resolveFails;
    co_return constant::PacketConnPtr(pc);
  }
  Result<boost::json::object> MarshalJSON() const override { return boost::json::object{}; }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Socks5; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return 0; }
  Task<Result<uint16_t>> URLTest(const Context&, std::string, utils::IntRanges<uint16_t>) override { co_return 0; }

  std::vector<constant::Metadata> seen;
  std::shared_ptr<FakePacketConn> pc;
  bool resolveFails = false;
  constant::DialerPtr via;  // the dialer this outbound reaches its server through (its dialer-proxy)

 private:
  std::string name_;
};

// Implements only constant::Tunnel, so the by-name dialer's cast to proxydialer::Tunnel fails on
// it.
class PlainTunnel : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr, constant::MetadataPtr) override { co_return; }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTablePtr NatTable() override { return nullptr; }
};

class NamedTunnel final : public Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr, constant::MetadataPtr) override { co_return; }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTablePtr NatTable() override { return nullptr; }
  // Returns a copy of the public map below, which a test edits between dials to imitate a changed
  // configuration.
  std::map<std::string, constant::ProxyPtr> Proxies() override { return proxies; }
  std::map<std::string, constant::ProxyPtr> proxies;
};

// Counts what the statistics would file.
struct TrackerCounts {
  int tcp = 0, udp = 0;
  TrackerCounts() {
    // The hooks capture this and return the connection unchanged, so counting does not affect what
    // the dialer delivers. The object must outlive the dials that may call them.
    SetTrackers({[this](constant::ConnPtr c, const constant::Metadata&) {
                   ++tcp;
                   return c;
                 },
                 [this](constant::PacketConnPtr c, const constant::Metadata&) {
                   ++udp;
                   return c;
                 }});
  }
  // Removes both hooks, since they would otherwise point to a destroyed object when a later test
  // dials.
  ~TrackerCounts() { SetTrackers({}); }
};

// Uses one proxy for a plain and a counting dialer, so the expectations on seen and pc depend on
// the order of the dials.
TEST(ProxyDialerTest, StreamsAndPacketsThroughTheAdapter) {
  asio::io_context io;
  TrackerCounts counts;
  auto proxy = std::make_shared<FakeProxy>("p");
  RunTask(io, [&]() -> Task<> {
    auto plain = New(proxy, false);
    auto c = co_await plain->DialContext(Context::Background(), "tcp", "example.test:443");
    CO_ASSERT_TRUE(c.has_value());
    CO_ASSERT_EQ(proxy->seen.size(), 1u);
    EXPECT_EQ(proxy->seen[0].Type, constant::Type::INNER);
    EXPECT_EQ(proxy->seen[0].NetWork, constant::NetWork::TCP);
    EXPECT_EQ(proxy->seen[0].RemoteAddress(), "example.test:443");
    // The hooks are installed, yet a dialer made with statistic false must not call them.
    EXPECT_EQ(counts.tcp, 0);
    // The address has no port, so parsing fails.
    auto bad = co_await plain->DialContext(Context::Background(), "tcp", "example.test");
    EXPECT_FALSE(bad.has_value());

    // UDP to a name: the packet connection resolves it and the stream writes only there.
    auto counted = New(proxy, true);
    auto u = co_await counted->DialContext(Context::Background(), "udp", "example.test:53");
    CO_ASSERT_TRUE(u.has_value());
    EXPECT_EQ(proxy->seen.back().NetWork, constant::NetWork::UDP);
    EXPECT_EQ(proxy->pc->resolves, 1);
    // The address comes from the fake resolver and the port from the dialed string, so this shows
    // that the peer was read after ResolveUDP had filled in the metadata.
    EXPECT_EQ((*u)->RemoteAddr().String(), "10.0.0.53:53");
    (void)co_await (*u)->Write(Bytes("q"));
    EXPECT_EQ(proxy->pc->sentTo, std::vector<std::string>{"10.0.0.53:53"});
    EXPECT_EQ(counts.udp, 1);
    auto literal = co_await counted->DialContext(Context::Background(), "udp", "10.1.1.1:53");
    CO_ASSERT_TRUE(literal.has_value());
    // This dial made a new FakePacketConn, so zero means that the literal address was not resolved
    // at all, not that an earlier count was reset.
    EXPECT_EQ(proxy->pc->resolves, 0);

    // Takes effect in the packet connection that the next dial creates.
    proxy->resolveFails = true;
    auto failed = co_await counted->DialContext(Context::Background(), "udp", "nowhere.test:53");
    CO_ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Message(), "no such host");
    // The failed dial returned no connection, so the dialer itself has to close the one it had
    // opened.
    EXPECT_TRUE(proxy->pc->closed);

    // Arguments are built before each co_await: GCC 12 mishandles brace temporaries inside it.
    AddrPort none, mapped{ip("::ffff:10.2.2.2"), 5353};
    auto tcpListen = co_await counted->ListenPacket(Context::Background(), "tcp", "", none);
    CO_ASSERT_FALSE(tcpListen.has_value());
    // The network is checked before the adapter is asked, so the invalid address in none plays no
    // part in this error.
    EXPECT_EQ(tcpListen.error().Message(), "proxyDialer only support udp network, but got: tcp");
    auto udpListen = co_await counted->ListenPacket(Context::Background(), "udp4", "0.0.0.0:0", mapped);
    CO_ASSERT_TRUE(udpListen.has_value());
    // The IPv4-mapped destination reaches the proxy unmapped. The "udp4" network passes because
    // only the prefix is checked, and the local address leaves no trace in the metadata.
    EXPECT_EQ(proxy->seen.back().AddrPort().String(), "10.2.2.2:5353");
  });
}

// Changes the tunnel's map between calls on the same dialer, so a proxy remembered from the first
// call would make the later expectations fail.
TEST(ProxyDialerTest, ByNameLooksTheProxyUpAtEveryDial) {
  asio::io_context io;
  TrackerCounts counts;
  auto tunnel = std::make_shared<NamedTunnel>();
  auto p1 = std::make_shared<FakeProxy>("p1");
  tunnel->proxies["p1"] = p1;
  RunTask(io, [&]() -> Task<> {
    auto d = NewByName("p1", tunnel);
    auto c = co_await d->DialContext(Context::Background(), "tcp", "example.test:80");
    CO_ASSERT_TRUE(c.has_value());
    EXPECT_EQ(p1->seen.size(), 1u);
    EXPECT_EQ(counts.tcp, 1);  // by-name dialers always count
    tunnel->proxies.clear();
    // The same proxy object is still present, but under another key, so the failure below shows
    // that the lookup goes by name alone.
    tunnel->proxies["renamed"] = p1;
    auto gone = co_await d->DialContext(Context::Background(), "tcp", "example.test:80");
    CO_ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().Message(), "proxyName[p1] not found");
    AddrPort none;
    // The network is a valid one, so this failure comes from the name lookup and not from the UDP
    // check.
    auto gonePacket = co_await d->ListenPacket(Context::Background(), "udp", "", none);
    EXPECT_FALSE(gonePacket.has_value());

    // The name would not matter here: the tunnel's class is rejected before any lookup.
    auto wrong = NewByName("p1", std::make_shared<PlainTunnel>());
    auto w = co_await wrong->DialContext(Context::Background(), "tcp", "example.test:80");
    CO_ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().Message().starts_with("tunnel is invalid, must be proxydialer.Tunnel, but got: "))
        << w.error().Message();
    // The demangled name also carries its namespaces, so the test searches for the class name
    // instead of comparing the whole message.
    EXPECT_NE(w.error().Message().find("PlainTunnel"), std::string::npos);
  });
}

TEST(ProxyDialerTest, ByNameChainThatComesBackToANameFails) {
  asio::io_context io;
  TrackerCounts counts;
  auto tunnel = std::make_shared<NamedTunnel>();
  // x reaches its server through g and g through x: each dial would start the next.
  auto x = std::make_shared<FakeProxy>("x"), g = std::make_shared<FakeProxy>("g");
  x->via = NewByName("g", tunnel);
  g->via = NewByName("x", tunnel);
  // a through b through c, each name once: a chain that ends.
  auto a = std::make_shared<FakeProxy>("a"), b = std::make_shared<FakeProxy>("b"), c = std::make_shared<FakeProxy>("c");
  a->via = NewByName("b", tunnel);
  b->via = NewByName("c", tunnel);
  tunnel->proxies = {{"x", x}, {"g", g}, {"a", a}, {"b", b}, {"c", c}};
  RunTask(io, [&]() -> Task<> {
    AddrPort to{ip("10.0.0.1"), 53};
    auto loop = co_await x->via->DialContext(Context::Background(), "tcp", "example.test:80");
    CO_ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error().Message(), "dialer-proxy [g] leads back to itself");
    auto loopPacket = co_await x->via->ListenPacket(Context::Background(), "udp", "", to);
    CO_ASSERT_FALSE(loopPacket.has_value());
    EXPECT_EQ(loopPacket.error().Message(), "dialer-proxy [g] leads back to itself");
    EXPECT_EQ(x->seen.size(), 2u);

    auto chain = co_await a->via->DialContext(Context::Background(), "tcp", "example.test:80");
    EXPECT_TRUE(chain.has_value());
    auto chainPacket = co_await a->via->ListenPacket(Context::Background(), "udp", "", to);
    EXPECT_TRUE(chainPacket.has_value());
    EXPECT_EQ(c->seen.size(), 2u);
  });
  // Each proxy's dialer holds the tunnel, which holds the proxies.
  tunnel->proxies.clear();
}

// An engine dialer that records its calls and fails them.
class RecordingDialer final : public constant::Dialer {
 public:
  Task<Result<net::ConnPtr>> DialContext(const Context&, std::string network, std::string address) override {
    calls.push_back("dial " + network + " " + address);
    co_return Fail(Error::New("refused"));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context&, std::string network, std::string address,
                                                AddrPort r) override {
    calls.push_back("listen " + network + " [" + address + "] " + (r.addr.IsValid() ? r.addr.String() : "-") + " " +
                    std::to_string(r.port));
    co_return Fail(Error::New("refused"));
  }
  std::vector<std::string> calls;
};

TEST(ProxyDialerTest, ProtocolAndSlowDownDialers) {
  asio::io_context io;
  auto rec = std::make_shared<RecordingDialer>();
  RunTask(io, [&]() -> Task<> {
    auto pd = NewProtocolDialer(rec);
    // Arguments are built before each co_await: GCC 12 mishandles brace temporaries inside it.
    NetAddr byName{"tcp", {}, "a.test", 80}, byIP = NetAddr::Tcp(AddrPort{ip("::1"), 81});
    NetAddr udpName{"udp", {}, "b.test", 53}, udpIP = NetAddr::Udp(AddrPort{ip("10.0.0.1"), 54});
    (void)co_await pd->DialContext(Context::Background(), "tcp", byName);
    (void)co_await pd->DialContext(Context::Background(), "tcp", byIP);
    // A name is not resolved here: only its port is passed on.
    (void)co_await pd->ListenPacket(Context::Background(), udpName);
    (void)co_await pd->ListenPacket(Context::Background(), udpIP);
    EXPECT_EQ(rec->calls, (std::vector<std::string>{"dial tcp a.test:80", "dial tcp [::1]:81", "listen udp [] - 53",
                                                    "listen udp [] 10.0.0.1 54"}));

    auto slow = NewSlowDownDialer(rec);
    for (int i = 0; i < 12; ++i) (void)co_await slow->DialContext(Context::Background(), "tcp", "x:1");
    EXPECT_EQ(slow->Slowdown->ErrTimes(), 12);
    EXPECT_EQ(slow->Slowdown->Attempt(), 1);  // the twelfth dial waited
    AddrPort none;
    (void)co_await slow->ListenPacket(Context::Background(), "udp", "", none);
    EXPECT_EQ(slow->Slowdown->Attempt(), 2);  // packet listens share the same pacing
  });
}

}  // namespace
}  // namespace vantorel::proxydialer
