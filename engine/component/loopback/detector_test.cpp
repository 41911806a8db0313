#include "component/loopback/detector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "component/iface/iface.h"
#include "constant/adapters.h"
#include "constant/metadata.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantorel::loopback {
namespace {

// A direct connection with a given local endpoint; counts closes.
class FakeConn final : public constant::Conn {
 public:
  explicit FakeConn(NetAddr local, NetAddr remote = {}) : local_(std::move(local)), remote_(std::move(remote)) {}
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(net::ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Result<void> Close() override {
    closes++;
    return {};
  }
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  asio::any_io_executor Executor() const override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return {}; }
  int closes = 0;

 private:
  NetAddr local_;
  NetAddr remote_;
};

// A packet connection with a given local endpoint; optionally a descriptor of its own, or a wrapper
// around another connection (as the outbound's wrappers are).
class FakePacketConn final : public constant::PacketConn {
 public:
  explicit FakePacketConn(NetAddr local, int fd = -1, std::shared_ptr<net::PacketConn> inner = nullptr)
      : local_(std::move(local)), fd_(fd), inner_(std::move(inner)) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte>) override { co_return Fail(net::ErrClosed()); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr&) override { co_return b.size(); }
  Result<void> Close() override { return {}; }
  NetAddr LocalAddr() const override { return local_; }
  int NativeHandle() const override { return fd_; }
  net::PacketConn* Upstream() const override { return inner_.get(); }
  asio::any_io_executor Executor() const override { return {}; }
  Task<Result<void>> ResolveUDP(const Context&, constant::Metadata&) override { co_return Result<void>{}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return {}; }

 private:
  NetAddr local_;
  int fd_;
  std::shared_ptr<net::PacketConn> inner_;
};

NetAddr tcp(const char* s) { return NetAddr::Tcp(*AddrPort::Parse(s)); }
NetAddr udp(const char* s) { return NetAddr::Udp(*AddrPort::Parse(s)); }

constant::Metadata request(const char* src, uint16_t port) {
  constant::Metadata m;
  m.SrcIP = *IPAddr::Parse(src);
  m.SrcPort = port;
  m.Host = "example.com";
  m.DstPort = 443;
  return m;
}

// Sets DISABLE_LOOPBACK_DETECTOR for one test and restores the unset state after.
class SwitchGuard {
 public:
  explicit SwitchGuard(const char* value) {
    setenv("DISABLE_LOOPBACK_DETECTOR", value, 1);
    detail::ReloadSwitch();
  }
  ~SwitchGuard() {
    unsetenv("DISABLE_LOOPBACK_DETECTOR");
    detail::ReloadSwitch();
  }
};

TEST(LoopbackDetectorTest, StreamRequestFromLiveDirectConnectionIsRefused) {
  Detector d = NewDetector();
  ASSERT_TRUE(d);
  auto inner = std::make_shared<FakeConn>(tcp("10.0.0.2:50000"));
  auto conn = d.NewConn(inner);
  EXPECT_NE(conn.get(), inner.get());

  auto r = d.CheckConn(request("10.0.0.2", 50000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "reject loopback connection to: example.com:443");
  EXPECT_TRUE(r.error().Is(ErrReject()));
  // The same source written IPv4-mapped is the same endpoint.
  EXPECT_FALSE(d.CheckConn(request("::ffff:10.0.0.2", 50000)));
  EXPECT_TRUE(d.CheckConn(request("10.0.0.2", 50001)));
  EXPECT_TRUE(d.CheckConn(request("10.0.0.3", 50000)));

  (void)conn->Close();
  (void)conn->Close();
  EXPECT_EQ(inner->closes, 2);
  EXPECT_TRUE(d.CheckConn(request("10.0.0.2", 50000)));
}

// Linux hands one ephemeral port to connections to different destinations, so an unrelated client
// can share a live direct connection's source endpoint: only a request arriving where that
// connection went is the engine's own traffic coming back. Every kind arrives at its listener;
// only redirect, transparent-proxy and TUN requests carry the connection's own destination.
TEST(LoopbackDetectorTest, SharedSourcePortIsRefusedOnlyWhereTheConnectionWent) {
  using constant::Type;
  Detector d = NewDetector();
  // The engine's connection 127.0.0.1:40000 -> 127.0.0.1:8080 (a local server).
  auto conn = d.NewConn(std::make_shared<FakeConn>(tcp("127.0.0.1:40000"), tcp("127.0.0.1:8080")));
  struct Case {
    const char* name;
    Type type;
    const char* in;   // the listener the request reached
    const char* dst;  // the request's destination
    bool refused;
  } cases[] = {
      // A client from the same port asking a listener for the same server: a different connection.
      {"http to the server", Type::HTTP, "127.0.0.1:7890", "127.0.0.1:8080", false},
      {"connect to the server", Type::HTTPS, "127.0.0.1:7890", "127.0.0.1:8080", false},
      {"socks5 to the server", Type::SOCKS5, "127.0.0.1:7890", "127.0.0.1:8080", false},
      {"socks4 to elsewhere", Type::SOCKS4, "127.0.0.1:1080", "192.0.2.1:443", false},
      // The connection itself arriving at a listener: a listener at 8080.
      {"socks5 at its far end", Type::SOCKS5, "127.0.0.1:8080", "192.0.2.1:443", true},
      {"http at its far end", Type::HTTP, "127.0.0.1:8080", "127.0.0.1:8080", true},
      {"mapped listener address", Type::HTTP, "[::ffff:127.0.0.1]:8080", "192.0.2.1:80", true},
      // Captured on its way: the destination is the connection's own.
      {"redirected", Type::REDIR, "127.0.0.1:7892", "127.0.0.1:8080", true},
      {"transparent proxy", Type::TPROXY, "127.0.0.1:7893", "127.0.0.1:8080", true},
      {"tun", Type::TUN, "198.18.0.1:0", "127.0.0.1:8080", true},
      {"redirected elsewhere", Type::REDIR, "127.0.0.1:7892", "127.0.0.1:8081", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = request("127.0.0.1", 40000);
    m.Type = c.type;
    m.Host.clear();
    auto in = AddrPort::Parse(c.in);
    auto dst = AddrPort::Parse(c.dst);
    ASSERT_TRUE(in && dst);
    m.InIP = in->addr;
    m.InPort = in->port;
    m.DstIP = dst->addr;
    m.DstPort = dst->port;
    auto r = d.CheckConn(m);
    EXPECT_EQ(!r, c.refused);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrReject()));
    }
  }

  // A second live connection from the same endpoint, to a listener at 7890: closing the first
  // must not forget it.
  auto loop = d.NewConn(std::make_shared<FakeConn>(tcp("127.0.0.1:40000"), tcp("127.0.0.1:7890")));
  (void)conn->Close();
  auto m = request("127.0.0.1", 40000);
  m.Type = Type::SOCKS5;
  m.InIP = *IPAddr::Parse("127.0.0.1");
  m.InPort = 7890;
  EXPECT_FALSE(d.CheckConn(m));
  (void)loop->Close();
  EXPECT_TRUE(d.CheckConn(m));
}

TEST(LoopbackDetectorTest, ConnectionWithoutLocalAddressPassesUnregistered) {
  Detector d = NewDetector();
  auto inner = std::make_shared<FakeConn>(NetAddr{});
  EXPECT_EQ(d.NewConn(inner).get(), inner.get());
  auto pinner = std::make_shared<FakePacketConn>(NetAddr{});
  EXPECT_EQ(d.NewPacketConn(pinner).get(), pinner.get());
  constant::Metadata noSource;
  EXPECT_TRUE(d.CheckConn(noSource));
  EXPECT_TRUE(d.CheckPacketConn(noSource));
}

// The first up interface address of this machine that is not loopback, if there is one.
std::optional<IPAddr> ownAddress() {
  auto all = iface::Interfaces();
  if (!all) return std::nullopt;
  for (const auto& [name, i] : *all) {
    if (!i->Up()) continue;
    for (const auto& p : i->Addresses)
      if (p.addr.Is4() && !p.addr.IsLoopback()) return p.addr;
  }
  return std::nullopt;
}

// An outbound's connection to a server on this machine is known, until it closes or is dropped,
// at the listener it went to: the request arriving on it goes on knowing the listeners it came
// through, and one that comes through the same listener again is refused. A connection to a
// server elsewhere is neither registered nor wrapped.
TEST(LoopbackDetectorTest, ServerConnectionToThisMachineIsKnownAtItsListener) {
  Detector d = NewDetector();
  auto arriving = [](uint16_t port, uint16_t inPort) {
    auto m = request("127.0.0.1", port);
    m.InIP = *IPAddr::Parse("127.0.0.1");
    m.InPort = inPort;
    return m;
  };
  const AddrPort mixed = *AddrPort::Parse("127.0.0.1:7890"), other = *AddrPort::Parse("127.0.0.1:7891");
  auto serverConn = [&](const char* local, const AddrPort& server, const Context& ctx) {
    auto inner = std::make_shared<FakeConn>(tcp(local), NetAddr::Tcp(server));
    return std::pair{inner, d.NewServerConn(inner, ctx)};
  };

  // The client's request dialled the node: its connection arrives at the mixed port and goes on.
  auto [inner, conn] = serverConn("127.0.0.1:40000", mixed, Context::Background());
  EXPECT_NE(conn.get(), inner.get());
  EXPECT_EQ(conn->Upstream(), inner.get());
  auto first = d.CheckServerConn(arriving(40000, 7890));
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  EXPECT_EQ(**first, std::vector<AddrPort>{mixed});
  for (auto m : {arriving(40000, 7891), arriving(40001, 7890)}) {  // another listener; a client
    auto r = d.CheckServerConn(m);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }

  // That request, routed to the node again, comes back to the mixed port: refused. Arriving at
  // another listener it would go on, knowing both.
  auto ctx = WithPassed(Context::Background(), *first);
  auto [again, againConn] = serverConn("127.0.0.1:40001", mixed, ctx);
  auto loop = d.CheckServerConn(arriving(40001, 7890));
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().Is(ErrReject()));
  auto [on, onConn] = serverConn("127.0.0.1:40002", other, ctx);
  auto further = d.CheckServerConn(arriving(40002, 7891));
  ASSERT_TRUE(further && *further);
  EXPECT_EQ(**further, (std::vector<AddrPort>{mixed, other}));

  (void)conn->Close();
  EXPECT_EQ(inner->closes, 1);
  againConn.reset();  // dropped without a close
  for (auto m : {arriving(40000, 7890), arriving(40001, 7890)}) {
    auto r = d.CheckServerConn(m);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }

  auto far = std::make_shared<FakeConn>(tcp("10.0.0.2:40003"), tcp("203.0.113.9:443"));
  EXPECT_EQ(d.NewServerConn(far, Context::Background()).get(), far.get());
}

// A packet socket an outbound opened to send to its server on this machine is known, while it
// lives, where its datagrams arrive: from its port (on a loopback or local source address) at the
// listener on the server's port. Its flow goes on knowing the listeners it came through; a flow
// that comes through the same listener again is refused. A socket to a server elsewhere, a source
// elsewhere, another listener port and a socket that is gone are none of this.
TEST(LoopbackDetectorTest, ServerPacketSocketToThisMachineIsKnownAtItsListener) {
  Detector d = NewDetector();
  auto arriving = [](const char* src, uint16_t port, uint16_t inPort) {
    auto m = request(src, port);
    m.InIP = *IPAddr::Parse("127.0.0.1");
    m.InPort = inPort;
    return m;
  };
  const AddrPort mixed = *AddrPort::Parse("127.0.0.1:7890");
  net::PacketConnPtr first = std::make_shared<FakePacketConn>(udp("0.0.0.0:41000"));
  d.NewServerPacketConn(first, mixed, Context::Background());
  auto passed = d.CheckServerPacketConn(arriving("127.0.0.1", 41000, 7890));
  ASSERT_TRUE(passed && *passed);
  EXPECT_EQ(**passed, std::vector<AddrPort>{mixed});
  for (auto m :
       {arriving("203.0.113.9", 41000, 7890), arriving("127.0.0.1", 41000, 7891), arriving("127.0.0.1", 41001, 7890)}) {
    auto r = d.CheckServerPacketConn(m);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << m.SrcIP.String() << ":" << m.SrcPort << " at " << m.InPort;
  }

  // That flow, routed to the node again, opens another socket to the same listener: refused there.
  net::PacketConnPtr again = std::make_shared<FakePacketConn>(udp("0.0.0.0:41001"));
  d.NewServerPacketConn(again, mixed, WithPassed(Context::Background(), *passed));
  auto loop = d.CheckServerPacketConn(arriving("127.0.0.1", 41001, 7890));
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().Is(ErrReject()));

  again.reset();
  net::PacketConnPtr far = std::make_shared<FakePacketConn>(udp("0.0.0.0:41002"));
  d.NewServerPacketConn(far, *AddrPort::Parse("203.0.113.9:7890"), Context::Background());
  for (auto m : {arriving("127.0.0.1", 41001, 7890), arriving("127.0.0.1", 41002, 7890)}) {
    auto r = d.CheckServerPacketConn(m);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }

  // Many sockets come and go unchecked: the sweeps of those gone keep the one that lives.
  for (uint16_t port = 42000; port < 42600; ++port) {
    d.NewServerPacketConn(std::make_shared<FakePacketConn>(NetAddr::Udp(AddrPort{IPAddr::V4(0u), port})), mixed,
                          Context::Background());
  }
  auto still = d.CheckServerPacketConn(arriving("127.0.0.1", 41000, 7890));
  ASSERT_TRUE(still);
  EXPECT_TRUE(*still);
}

TEST(LoopbackDetectorTest, PacketRequestFromOwnAddressAndRegisteredPortIsRefused) {
  Detector d = NewDetector();
  auto pc = d.NewPacketConn(std::make_shared<FakePacketConn>(udp("0.0.0.0:53000")));

  auto r = d.CheckPacketConn(request("127.0.0.1", 53000));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrReject()));
  EXPECT_EQ(r.error().Message(), "reject loopback connection to: example.com:443");
  if (auto own = ownAddress()) {
    EXPECT_FALSE(d.CheckPacketConn(request(own->String().c_str(), 53000))) << own->String();
  }
  EXPECT_TRUE(d.CheckPacketConn(request("203.0.113.5", 53000)));  // another host
  EXPECT_TRUE(d.CheckPacketConn(request("127.0.0.1", 53001)));
  // A flow carried in a stream whose TCP source port is the socket's number: TCP and UDP ports are
  // apart, so it is some local client's, as is one a session labels; a datagram's is refused.
  struct Raw {
    NetAddr addr;
    bool refused;
  } raws[] = {
      {tcp("127.0.0.1:53000"), false},
      {NetAddr{"Trojan", {}, "2c1f6c2e-label", 0}, false},
      {udp("127.0.0.1:53000"), true},
  };
  for (const auto& raw : raws) {
    SCOPED_TRACE(raw.addr.String());
    auto m = request("127.0.0.1", 53000);
    m.RawSrcAddr = raw.addr;
    EXPECT_EQ(!d.CheckPacketConn(m), raw.refused);
  }

  (void)pc->Close();
  EXPECT_TRUE(d.CheckPacketConn(request("127.0.0.1", 53000)));
}

// A local client may hold the same port number as one of the engine's packet sockets wherever the
// system lets the two coexist: another address than a socket bound to one, or the other family.
TEST(LoopbackDetectorTest, PacketRequestIsRefusedOnlyFromTheSocketsOwnEndpoint) {
  Detector d = NewDetector();
  auto bound = d.NewPacketConn(std::make_shared<FakePacketConn>(udp("127.0.0.1:53100")));
  auto v4 = d.NewPacketConn(std::make_shared<FakePacketConn>(udp("0.0.0.0:53101")));
  auto v6 = d.NewPacketConn(std::make_shared<FakePacketConn>(udp("[::]:53102")));  // no descriptor: dual-stack
  // A real IPv6-only wildcard socket.
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t len = sizeof any;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len);
  uint16_t onlyPort = ntohs(any.sin6_port);
  // The detector sees the outbound's wrapper; the descriptor is found below it.
  auto onlyAddr = NetAddr::Udp(AddrPort{*IPAddr::Parse("::"), onlyPort});
  auto v6only =
      d.NewPacketConn(std::make_shared<FakePacketConn>(onlyAddr, -1, std::make_shared<FakePacketConn>(onlyAddr, fd)));

  struct Case {
    const char* src;
    uint16_t port;
    bool refused;
  } cases[] = {
      {"127.0.0.1", 53100, true},   // the bound socket's own endpoint
      {"127.0.0.2", 53100, false},  // another loopback address, same port
      {"::1", 53100, false},
      {"127.0.0.1", 53101, true},  // an IPv4 wildcard socket sends from every IPv4 address
      {"::1", 53101, false},       // but never from IPv6
      {"::1", 53102, true},        // a dual-stack wildcard socket sends from both
      {"127.0.0.1", 53102, true},
      {"::ffff:127.0.0.1", 53102, true},
      {"::1", onlyPort, true},  // an IPv6-only one from IPv6 alone
      {"127.0.0.1", onlyPort, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " " + std::to_string(c.port));
    auto r = d.CheckPacketConn(request(c.src, c.port));
    EXPECT_EQ(!r, c.refused);
  }
  for (auto* p : {&bound, &v4, &v6, &v6only}) (void)(*p)->Close();
  ::close(fd);
}

TEST(LoopbackDetectorTest, EnvironmentSwitch) {
  struct Case {
    const char* value;
    bool disabled;
  };
  for (auto c : {Case{"true", true}, Case{"1", true}, Case{"T", true}, Case{"yes", false}, Case{"0", false}}) {
    SCOPED_TRACE(c.value);
    SwitchGuard g(c.value);
    Detector d = NewDetector();
    EXPECT_EQ(static_cast<bool>(d), !c.disabled);
    auto inner = std::make_shared<FakeConn>(tcp("10.0.0.2:50000"));
    auto conn = d.NewConn(inner);
    EXPECT_EQ(conn.get() == inner.get(), c.disabled);
    EXPECT_EQ(static_cast<bool>(d.CheckConn(request("10.0.0.2", 50000))), c.disabled);
    (void)conn->Close();
  }
}

}  // namespace
}  // namespace vantorel::loopback
