// Hole punching through a real NAT: the server sits in a namespace behind a router namespace
// that masquerades it (iptables MASQUERADE), coturn and the client in the public namespace. The
// server learns its public address from coturn as the client does, the realm service hands each
// side the other's addresses, and both punch. Needs root (skipped otherwise).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "protocol/hysteria2/rendezvous/rendezvous.h"
#include "tests/support/net_util.h"
#include "tests/support/netns.h"
#include "tests/support/rendezvous_fixtures.h"

namespace vantorel::hysteria2::rendezvous {
namespace {

using dialer::nstest::Netns;
using net::nettest::RunTask;
using namespace std::chrono_literals;
using namespace rendezvous::testing;

// An unbound-to-port IPv4 UDP socket made inside ns, driven on ex.
Result<net::PacketConnPtr> UdpIn(const Netns& ns, asio::any_io_executor ex) {
  int fd = ns.Within([]() -> int {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
  if (fd < 0) return Fail(Error::New("no socket in the namespace"));
  return net::PacketConnPtr(net::UdpConn::New(asio::ip::udp::socket(ex, asio::ip::udp::v4(), fd)));
}

TEST(RendezvousNatTest, PunchThroughMasquerade) {
  if (auto why = dialer::nstest::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  std::string iptables = vantorel::testing::FindProgram("iptables");
  if (iptables.empty()) GTEST_SKIP() << "iptables is not installed";
  auto pub = Netns::Create("hyp"), router = Netns::Create("hyr"), priv = Netns::Create("hys");
  ASSERT_TRUE(pub && router && priv);
  // pub 10.77.1.2 <-> 10.77.1.1 router 10.77.2.1 <-> 10.77.2.2 priv
  ASSERT_TRUE(pub->Ip("link add p0 type veth peer name r0 netns " + router->Name()));
  ASSERT_TRUE(priv->Ip("link add s0 type veth peer name r1 netns " + router->Name()));
  ASSERT_TRUE(pub->Ip("addr add 10.77.1.2/24 dev p0") && pub->Ip("link set p0 up"));
  ASSERT_TRUE(router->Ip("addr add 10.77.1.1/24 dev r0") && router->Ip("link set r0 up"));
  ASSERT_TRUE(router->Ip("addr add 10.77.2.1/24 dev r1") && router->Ip("link set r1 up"));
  ASSERT_TRUE(priv->Ip("addr add 10.77.2.2/24 dev s0") && priv->Ip("link set s0 up"));
  ASSERT_TRUE(priv->Ip("route add default via 10.77.2.1"));
  auto inRouter = "ip netns exec " + router->Name() + " ";
  ASSERT_TRUE(dialer::nstest::Run(inRouter + "sysctl -w net.ipv4.ip_forward=1"));
  if (!dialer::nstest::Run(inRouter + iptables + " -t nat -A POSTROUTING -s 10.77.2.0/24 -o r0 -j MASQUERADE")) {
    GTEST_SKIP() << "iptables cannot masquerade here";
  }

  auto turn = StartCoturn(pub->Name(), "10.77.1.2");
  if (!turn.peer) GTEST_SKIP() << turn.peer.skipReason;
  const AddrPort stunAddr{IPAddr::V4({10, 77, 1, 2}), kSTUNDefaultPort};
  RealmFixture realm;

  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto server = UdpIn(*priv, ex);
    CO_ASSERT_TRUE(server);
    // The server's public address, through the NAT; coturn may take a moment to come up.
    std::vector<AddrPort> stunServers{stunAddr};
    Result<std::vector<AddrPort>> pubAddr = Fail(Error::New("not asked"));
    DiscoverTimings quick{{500ms, 500ms, 500ms}};
    for (int i = 0; i < 20 && !pubAddr; ++i) {
      auto bg = Context::Background();
      pubAddr = co_await Discover(bg, *server, stunServers, quick);
    }
    if (!pubAddr) ADD_FAILURE() << pubAddr.error().Message() << "\n" << turn.peer.proc->Log();
    CO_ASSERT_TRUE(pubAddr);
    CO_ASSERT_EQ(pubAddr->size(), 1u);
    EXPECT_EQ((*pubAddr)[0].addr, IPAddr::V4({10, 77, 1, 1})) << "the router's address, not the server's own";
    realm.SetServerAddresses(*pubAddr);
    // The server punches at the client once the realm service handed it the client's offer.
    auto serverResult = std::make_shared<std::optional<Result<PunchResult>>>();
    Spawn(ex, [&realm, sock = *server, serverResult]() -> Task<> {
      std::optional<PunchMetadata> m;
      while (!m) {
        co_await Sleep(20ms);
        m = realm.Secret();
      }
      auto peers = realm.ClientAddresses();
      auto bg = Context::Background();
      *serverResult = co_await Punch(bg, sock, peers, *m);
    });

    Options o;
    o.ServerURL = realm.URL();
    o.Token = "token";
    o.HTTPClient = DirectHTTPClient();
    o.RealmID = "nat";
    o.STUNServers = {"10.77.1.2"};  // the default port
    o.ListenPacket = [&pub](const Context&, std::string network, AddrPort) -> Task<Result<net::PacketConnPtr>> {
      if (network != "udp4") co_return Fail(Error::New("no IPv6 here"));
      co_return UdpIn(*pub, co_await asio::this_coro::executor);
    };
    auto bg = Context::Background();
    auto r = co_await Offer(bg, o);
    if (!r) ADD_FAILURE() << r.error().Message();
    CO_ASSERT_TRUE(r);
    // The router's address; its port may be another than the one STUN saw, since the client's
    // early probes already hold that mapping's reverse in the router's connection table.
    EXPECT_EQ(r->PeerAddr.addr, IPAddr::V4({10, 77, 1, 1}));
    for (int i = 0; i < 200 && !*serverResult; ++i) co_await Sleep(50ms);
    CO_ASSERT_TRUE(*serverResult && **serverResult);
    EXPECT_EQ((**serverResult)->PeerAddr.addr, IPAddr::V4({10, 77, 1, 2}));
    auto clientAddrs = realm.ClientAddresses();
    CO_ASSERT_EQ(clientAddrs.size(), 1u);
    EXPECT_EQ((**serverResult)->PeerAddr, clientAddrs[0]);
    // The punched path carries traffic both ways.
    std::vector<std::byte> hello(5, std::byte{'h'}), got(64);
    auto peer = NetAddr::Udp(r->PeerAddr);
    CO_ASSERT_TRUE(co_await r->Socket->WriteTo(hello, peer));
    (void)(*server)->SetReadDeadline(Clock::now() + 5s);
    auto in = co_await (*server)->ReadFrom(got);
    // Stray punch packets may come first: skip them.
    while (in && in->first != hello.size()) in = co_await (*server)->ReadFrom(got);
    CO_ASSERT_TRUE(in);
    EXPECT_EQ(in->second.ap, clientAddrs[0]);
    (void)r->Socket->Close();
    (void)(*server)->Close();
  });
}

}  // namespace
}  // namespace vantorel::hysteria2::rendezvous
