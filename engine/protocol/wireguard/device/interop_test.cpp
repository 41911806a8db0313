// The device against wireguard-go in a network namespace: pings through the tunnel in both
// directions of the handshake.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>

#include "protocol/wireguard/device/device.h"
#include "protocol/wireguard/device/noise.h"
#include "protocol/wireguard/device/test_support.h"
#include "tests/support/wg_netns.h"

namespace vantorel::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

// The same addresses appear as text in the AllowedIPs lines and the ping command below, so change
// them together; a mismatch makes the receiver drop the packets.
constexpr std::array<uint8_t, 4> kEngineTunnel{10, 99, 0, 9};
constexpr std::array<uint8_t, 4> kServerTunnel{10, 99, 0, 1};

template <class T>
T AwaitTask(Task<T> t) {
  // Blocks until the task has finished, so it belongs on the test thread.
  auto fut = asio::co_spawn(Runtime::Default().Next(), std::move(t), asio::use_future);
  return fut.get();
}

std::string HexKey(const Key& k) {
  char h[65];
  sodium_bin2hex(h, sizeof h, k.data(), 32);
  return h;
}

// The wg configuration format takes keys in base64, while the device's UAPI text takes hex. The
// length macro already counts the terminator.
std::string Base64Key(const Key& k) {
  char b[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b, sizeof b, k.data(), 32, sodium_base64_VARIANT_ORIGINAL);
  return b;
}

// A UDP socket bound to the client end of the veth, opened inside the client namespace.
int ClientFd(const wgtest::Netns& ns, uint16_t port) {
  // A socket stays in the network namespace it was created in, so only the opening has to happen
  // inside; the descriptor then works from any thread. The caller owns it, and gets -1 if the bind
  // fails.
  return ns.Within([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, wgtest::kClientVeth, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

// Assumes an IPv4 header without options, 20 bytes, followed by 8 bytes of ICMP. The size test
// comes first and guards the indexes: byte 9 is the protocol (1 for ICMP), 12 to 15 the source, 20
// the type (0 for a reply), 26 and 27 the sequence number.
bool IsEchoReply(const Bytes& p, std::array<uint8_t, 4> from, uint16_t seq) {
  return p.size() >= 28 && p[9] == 1 && std::equal(from.begin(), from.end(), p.begin() + 12) && p[20] == 0 &&
         (uint16_t(p[26]) << 8 | p[27]) == seq;
}

TEST(WireGuardInterop, PingThroughWireGuardGo) {
  if (auto why = wgtest::WgGoServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    bool psk;
    bool amnezia;  // AmneziaWG mode with every value at zero speaks plain WireGuard
  } cases[] = {{"plain", false, false}, {"pre-shared key", true, false}, {"amnezia all zero", false, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = wgtest::WgGoServer::Create("wgi");
    ASSERT_TRUE(srv);
    Key priv = GeneratePrivate();
    Key psk = GeneratePrivate();
    std::string pskLine = c.psk ? "PresharedKey = " + Base64Key(psk) + "\n" : "";
    ASSERT_TRUE(srv->SetConf("[Peer]\nPublicKey = " + Base64Key(PublicFromPrivate(priv)) + "\n" + pskLine +
                             "AllowedIPs = 10.99.0.9/32\n"));
    auto& clientNs = srv->Client();
    auto bind = std::make_shared<testing::UdpBind>([&](uint16_t port) { return ClientFd(clientNs, port); });
    auto tun = std::make_shared<testing::QueueTun>();
    auto dev = Device::Create({tun, bind, {}, 0, c.amnezia});
    ASSERT_TRUE(dev->IpcSet("private_key=" + HexKey(priv) + "\npublic_key=" + wgtest::Hex(srv->Keys().pub) + "\n" +
                            (c.psk ? "preshared_key=" + HexKey(psk) + "\n" : "") + "endpoint=" + wgtest::kServerVeth +
                            ":" + std::to_string(wgtest::kServerPort) + "\nallowed_ip=10.99.0.0/24\n"));
    ASSERT_TRUE(AwaitTask(dev->Up()));
    // The engine initiates: an echo request to the server's tunnel address comes back answered.
    Bytes payload(600, 0x5a);
    tun->Inject(testing::Ipv4(kEngineTunnel, kServerTunnel, 1, testing::EchoRequest(77, 1, payload)));
    bool answered = false;
    for (auto p = tun->WaitInbound(15s); p; p = tun->WaitInbound(15s)) {
      if (IsEchoReply(*p, kServerTunnel, 1)) {
        answered = true;
        EXPECT_EQ(p->size(), 20u + 8 + payload.size());
        break;
      }
    }
    EXPECT_TRUE(answered);
    dev->Close();
  }
}

// wireguard-go starts the handshake (persistent keep-alive towards our listening socket): the
// engine answers as responder and a ping from the server namespace reaches the engine's tun.
TEST(WireGuardInterop, WireGuardGoInitiates) {
  if (auto why = wgtest::WgGoServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto srv = wgtest::WgGoServer::Create("wgr");
  ASSERT_TRUE(srv);
  Key priv = GeneratePrivate();
  auto& clientNs = srv->Client();
  auto bind = std::make_shared<testing::UdpBind>([&](uint16_t port) { return ClientFd(clientNs, port); });
  auto tun = std::make_shared<testing::QueueTun>();
  auto dev = Device::Create({tun, bind, {}, 0, false});
  ASSERT_TRUE(dev->IpcSet("private_key=" + HexKey(priv) + "\nlisten_port=0\npublic_key=" +
                          wgtest::Hex(srv->Keys().pub) + "\nallowed_ip=10.99.0.0/24\n"));
  ASSERT_TRUE(AwaitTask(dev->Up()));
  ASSERT_TRUE(srv->SetConf("[Peer]\nPublicKey = " + Base64Key(PublicFromPrivate(priv)) +
                           "\nAllowedIPs = 10.99.0.9/32\nEndpoint = " + wgtest::kClientVeth + ":" +
                           std::to_string(bind->Port()) + "\nPersistentKeepalive = 1\n"));
  std::thread pinger([&] { srv->Exec("ping -c 3 -i 0.5 -w 4 10.99.0.9"); });
  bool seen = false;
  for (auto p = tun->WaitInbound(20s); p; p = tun->WaitInbound(20s)) {
    if (p->size() >= 28 && (*p)[9] == 1 && (*p)[20] == 8 &&
        std::equal(kServerTunnel.begin(), kServerTunnel.end(), p->begin() + 12)) {
      seen = true;
      break;
    }
  }
  pinger.join();
  EXPECT_TRUE(seen);
  // The server now knows our endpoint; its handshake time is set.
  auto shown =
      wgtest::Output("ip netns exec " + srv->Server().Name() + " wg show " + srv->Iface() + " latest-handshakes");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->find("\t0"), std::string::npos) << *shown;
  dev->Close();
}

}  // namespace
}  // namespace vantorel::wireguard
