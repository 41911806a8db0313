#include "protocol/wireguard/device/device.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <future>
#include <thread>

#include "protocol/wireguard/device/amnezia.h"
#include "protocol/wireguard/device/cookie.h"
#include "protocol/wireguard/device/noise.h"
#include "protocol/wireguard/device/replay.h"
#include "protocol/wireguard/device/test_support.h"
#include "protocol/wireguard/device/uapi.h"
#include "tests/support/peers.h"

namespace vantorel::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::QueueTun;
using testing::UdpBind;

// UAPI texts carry keys as hex: 32 bytes give 64 digits, and the 65th byte holds the terminator
// that sodium writes.
std::string Hex(const Key& k) {
  char h[65];
  sodium_bin2hex(h, sizeof h, k.data(), 32);
  return h;
}

// Runs a task to its end on the runtime and returns its result.
template <class T>
T Await(Task<T> t) {
  // get() blocks the calling thread and rethrows what the task threw, so call this from the test
  // thread and not from a task on the runtime.
  auto fut = asio::co_spawn(Runtime::Default().Next(), std::move(t), asio::use_future);
  return fut.get();
}

// One end of a tunnel. The logger holds a pointer to the Node, so a Node must stay where it was
// built; the mutex member already rules out copies and moves.
struct Node {
  Key priv = GeneratePrivate();
  Key pub = PublicFromPrivate(priv);
  std::shared_ptr<UdpBind> bind = std::make_shared<UdpBind>();
  std::shared_ptr<QueueTun> tun = std::make_shared<QueueTun>();
  std::shared_ptr<Device> dev;
  std::vector<std::string> log;
  std::mutex logMu;

  explicit Node(bool amnezia = false, int workers = 0) {
    Logger logger;
    logger.verbose = [this](std::string s) {
      // The device logs from its own tasks while the test may be reading, so writer and reader
      // both take logMu.
      std::lock_guard l(logMu);
      log.push_back(std::move(s));
    };
    logger.error = logger.verbose;
    dev = Device::Create({tun, bind, logger, workers, amnezia});
  }
  // Members are destroyed in reverse order, which takes log and logMu away before dev. Closing
  // here stops the device while its logger still has somewhere to write.
  ~Node() { dev->Close(); }
  // Meaningful once the bind is open: with listen_port=0 the system picks the port when Up opens
  // it.
  AddrPort Endpoint() { return *AddrPort::Parse("127.0.0.1:" + std::to_string(bind->Port())); }
  std::string Log() {
    std::lock_guard l(logMu);
    std::string all;
    for (auto& s : log) all += s + "\n";
    return all;
  }
};

// Builds the UDP header by hand: source port 12345, destination port 53, then the length with the
// high byte first. A body of 24 bytes gives a length of 32, stored as 0x00 0x20. The checksum
// stays zero, which IPv4 reads as "not computed".
Bytes UdpPacket(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, std::string_view body) {
  Bytes udp(8 + body.size());
  udp[0] = 0x30, udp[1] = 0x39, udp[2] = 0x00, udp[3] = 0x35;
  udp[4] = static_cast<uint8_t>(udp.size() >> 8), udp[5] = static_cast<uint8_t>(udp.size());
  std::copy(body.begin(), body.end(), udp.begin() + 8);
  return testing::Ipv4(src, dst, 17, udp);
}

// Server `b` listens (up); client `a` knows b's endpoint (configured, not up yet). Tunnel
// addresses 10.0.0.1 (a), 10.0.0.2 (b).
void Configure(Node& a, Node& b, const std::string& extraDevice = "", const std::string& psk = "",
               const std::string& extraDeviceB = "") {
  std::string pskLine = psk.empty() ? "" : "preshared_key=" + psk + "\n";
  ASSERT_TRUE(b.dev->IpcSet("private_key=" + Hex(b.priv) + "\nlisten_port=0\n" + extraDevice + extraDeviceB +
                            "public_key=" + Hex(a.pub) + "\n" + pskLine + "allowed_ip=10.0.0.1/32\n"));
  ASSERT_TRUE(Await(b.dev->Up()));
  ASSERT_TRUE(a.dev->IpcSet("private_key=" + Hex(a.priv) + "\n" + extraDevice + "public_key=" + Hex(b.pub) + "\n" +
                            pskLine + "endpoint=" + b.Endpoint().String() + "\nallowed_ip=10.0.0.0/24\n"));
}

// As Configure, with `a` up too.
void Pair(Node& a, Node& b, const std::string& extraDevice = "", const std::string& psk = "",
          const std::string& extraDeviceB = "") {
  ASSERT_NO_FATAL_FAILURE(Configure(a, b, extraDevice, psk, extraDeviceB));
  ASSERT_TRUE(Await(a.dev->Up()));
}

// The direction matters: a must send first, as after Pair only a knows where to reach its peer.
// That packet waits for the handshake, and b can answer once it has come through. The 10 s leave
// room for one handshake retry.
void ExpectCarried(Node& a, Node& b) {
  auto out = UdpPacket({10, 0, 0, 1}, {10, 0, 0, 2}, "hello through the tunnel");
  a.tun->Inject(out);
  auto got = b.tun->WaitInbound(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, out);  // padding removed by the IP header's length
  auto back = UdpPacket({10, 0, 0, 2}, {10, 0, 0, 1}, "and back");
  b.tun->Inject(back);
  auto got2 = a.tun->WaitInbound(10s);
  ASSERT_TRUE(got2);
  EXPECT_EQ(*got2, back);
}

TEST(WireGuardDevice, TwoDevicesCarryPacketsBothWays) {
  Key psk = GeneratePrivate();
  struct Case {
    const char* name;
    bool amnezia;
    std::string device;
    std::string psk;
    int workers = 0;
  } cases[] = {
      {"plain", false, "", ""},
      {"pre-shared key", false, "", Hex(psk)},
      {"amnezia all zero", true, "", ""},
      {"amnezia", true, "jc=3\njmin=10\njmax=20\ns1=15\ns2=20\ns3=7\ns4=8\nh1=100-200\nh2=300\nh3=400\nh4=500-600\n",
       ""},
      {"two workers", false, "", "", 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node a(c.amnezia, c.workers), b(c.amnezia, c.workers);
    Pair(a, b, c.device, c.psk);
    ExpectCarried(a, b);
    // Keys never reach the log.
    EXPECT_EQ(a.Log().find(Hex(a.priv)), std::string::npos);
    EXPECT_NE(a.Log().find("private_key=(hidden)"), std::string::npos);
    EXPECT_EQ(b.Log().find(Hex(psk)), std::string::npos);
    EXPECT_NE(a.dev->IpcGet().find("last_handshake_time_sec="), std::string::npos);
  }
}

// Up starts the device's loops on the runtime's next I/O context. When that is the caller's own,
// they begin at once, and with a packet already waiting in the tun the first takes the device's
// lock before it waits. Up used to start them with that lock held: the thread waited on itself.
// Then the packet is carried once the pair is up.
TEST(WireGuardDevice, UpOnTheCallersOwnContextWithAPacketWaiting) {
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(Configure(a, b));
  auto out = UdpPacket({10, 0, 0, 1}, {10, 0, 0, 2}, "waiting before up");
  a.tun->Inject(out);
  auto& rt = Runtime::Default();
  auto& ctx = rt.NextContext();
  // Round robin: after Size() - 1 more picks the next is ctx again, the one Up runs on.
  for (size_t i = 1; i < rt.Size(); ++i) (void)rt.Next();
  auto up = asio::co_spawn(ctx, a.dev->Up(), asio::use_future);
  ASSERT_EQ(up.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(up.get());
  auto got = b.tun->WaitInbound(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, out);
}

// Checks datagram by datagram what the AmneziaWG values do to the traffic. The order in a's send
// list is fixed: one signature datagram for i1, three junk datagrams for jc=3, the initiation,
// then transport data.
TEST(WireGuardDevice, AmneziaWireShape) {
  Node a(true), b(true);
  std::string opts = "jc=3\njmin=10\njmax=20\ns1=15\ns2=20\ns4=8\nh1=100-200\nh2=300\nh3=400\nh4=500-600\n";
  Pair(a, b, opts + "i1=<b 0xc0ffee><rd 2><t>\n");
  ExpectCarried(a, b);
  auto sent = a.bind->Sent();
  // The least possible count is 1 signature + 3 junk + 1 initiation + 1 data packet = 6. The
  // indexes below rely on it.
  ASSERT_GE(sent.size(), 6u);
  // The signature datagram, the junk, then the padded initiation with its type from H1.
  EXPECT_EQ(sent[0].size(), 9u);
  // The template gives 3 fixed bytes, 2 random digits and 4 bytes for the time, which makes the 9
  // bytes checked above.
  EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 3), (Bytes{0xc0, 0xff, 0xee}));
  EXPECT_TRUE(isdigit(sent[0][3]) && isdigit(sent[0][4]));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_GE(sent[i].size(), 10u);
    EXPECT_LE(sent[i].size(), 20u);
  }
  // s1=15 puts 15 bytes in front of the 148-byte initiation, so 163 in all, and the little-endian
  // type moves to offset 15.
  ASSERT_EQ(sent[4].size(), 148u + 15);
  uint32_t t = GetLE32(sent[4].data() + 15);
  EXPECT_TRUE(t >= 100 && t <= 200) << t;
  for (size_t i = 5; i < sent.size(); ++i) {
    // Transport messages carry 8 bytes for s4 before the 32-byte minimum of header and tag, so
    // their type sits at offset 8.
    ASSERT_GE(sent[i].size(), 8u + 32);
    uint32_t ty = GetLE32(sent[i].data() + 8);
    EXPECT_TRUE(ty >= 500 && ty <= 600) << ty;
  }
  auto resp = b.bind->Sent();
  ASSERT_FALSE(resp.empty());
  // The response is the first thing b sends although b has the same jc and i1: signature and junk
  // datagrams go only before an initiation. Its size is 92 plus s2=20, and h2=300 is a single
  // value, so the type is exact.
  ASSERT_EQ(resp[0].size(), 92u + 20);
  EXPECT_EQ(GetLE32(resp[0].data() + 20), 300u);
}

// One differing value is enough to keep b silent. With s1=16 b looks for the type one byte past
// the place where a wrote it; with h1=101 it finds type 100, which it does not know.
TEST(WireGuardDevice, MismatchedAmneziaValuesFailTheHandshake) {
  std::string base = "jc=2\njmin=10\njmax=20\ns1=15\ns2=20\nh1=100\nh2=200\nh3=300\nh4=400\n";
  struct Case {
    const char* name;
    std::string server;
  } cases[] = {
      {"s1", "s1=16\n"},
      {"h1", "h1=101\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node a(true), b(true);
    // c.server comes after base in b's text, so its s1 or h1 line replaces the shared one while a
    // keeps the base value.
    Pair(a, b, base, "", c.server);
    a.tun->Inject(UdpPacket({10, 0, 0, 1}, {10, 0, 0, 2}, "x"));
    EXPECT_FALSE(b.tun->WaitInbound(2s));
    EXPECT_TRUE(b.bind->Sent().empty());  // no response
  }
}

TEST(WireGuardDevice, ReplayedAndForgedPacketsAreDropped) {
  Node a, b;
  Pair(a, b);
  ExpectCarried(a, b);
  auto pkt = UdpPacket({10, 0, 0, 1}, {10, 0, 0, 2}, "once");
  a.tun->Inject(pkt);
  // Waiting for delivery first means that the counter is already marked in b's window and that the
  // last datagram a sent is the one carrying this packet.
  ASSERT_TRUE(b.tun->WaitInbound(5s));
  auto sent = a.bind->Sent();
  Bytes last = sent.back();
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  s.send_to(asio::buffer(last), b.Endpoint().Udp());  // replayed
  // The forgery must fail on its tag and not on its counter. Byte 8 is the lowest byte of the
  // counter, so flipping 0x40 turns a counter of 1 into 65, which b has not seen.
  Bytes forged = last;
  forged[forged.size() - 1] ^= 1;
  forged[8] ^= 0x40;  // a fresh counter, but the tag no longer fits
  s.send_to(asio::buffer(forged), b.Endpoint().Udp());
  // A replayed initiation (its timestamp is not newer) gets no response.
  size_t bSent = b.bind->Sent().size();
  for (auto& d : sent)
    if (d.size() == kInitiationSize) s.send_to(asio::buffer(d), b.Endpoint().Udp());
  // Too short, unknown type, truncated handshake: dropped without effect.
  for (Bytes junk : {Bytes{4}, Bytes{9, 0, 0, 0, 1, 2, 3}, Bytes(100, 1), Bytes(31, 4)})
    s.send_to(asio::buffer(junk), b.Endpoint().Udp());
  // One wait covers the replay, the forgery and the junk, since anything delivered from them would
  // land in this queue. It stays well under WireGuard's 10 s passive keep-alive, which would raise
  // b's send count as well.
  EXPECT_FALSE(b.tun->WaitInbound(1s));
  EXPECT_EQ(b.bind->Sent().size(), bSent);
  ExpectCarried(a, b);  // the session still works
}

TEST(WireGuardDevice, PacketsFromOutsideThePeersAllowedIPsAreDropped) {
  Node a, b;
  Pair(a, b);
  // Proves that the session works before the spoofed packet goes out, so the silence that follows
  // comes from the source check and not from a missing handshake.
  ExpectCarried(a, b);
  // b may send only from 10.0.0.2/24 as a sees it; a's allowed IP for b... b holds a as 10.0.0.1/32
  // only, so a packet a sends from 10.0.0.9 reaches b but b drops it.
  a.tun->Inject(UdpPacket({10, 0, 0, 9}, {10, 0, 0, 2}, "spoofed"));
  EXPECT_FALSE(b.tun->WaitInbound(1s));
}

TEST(WireGuardDevice, CarriesIpv6) {
  Node a, b;
  ASSERT_TRUE(b.dev->IpcSet("private_key=" + Hex(b.priv) + "\nlisten_port=0\npublic_key=" + Hex(a.pub) +
                            "\nallowed_ip=fd00::1/128\n"));
  ASSERT_TRUE(Await(b.dev->Up()));
  ASSERT_TRUE(a.dev->IpcSet("private_key=" + Hex(a.priv) + "\npublic_key=" + Hex(b.pub) +
                            "\nendpoint=" + b.Endpoint().String() + "\nallowed_ip=::/0\n"));
  ASSERT_TRUE(Await(a.dev->Up()));
  Bytes v6 = {0x60, 0, 0, 0, 0, 4, 17, 64};
  for (int i = 0; i < 2; ++i) {
    Bytes addr(16, 0);
    addr[0] = 0xfd, addr[15] = static_cast<uint8_t>(i + 1);
    v6.insert(v6.end(), addr.begin(), addr.end());
  }
  v6.insert(v6.end(), {1, 2, 3, 4});
  a.tun->Inject(v6);
  auto got = b.tun->WaitInbound(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, v6);
}

TEST(WireGuardDevice, SeveralPeersByDestination) {
  Node a, b, c;
  ASSERT_TRUE(
      b.dev->IpcSet("private_key=" + Hex(b.priv) + "\npublic_key=" + Hex(a.pub) + "\nallowed_ip=10.0.0.1/32\n"));
  ASSERT_TRUE(
      c.dev->IpcSet("private_key=" + Hex(c.priv) + "\npublic_key=" + Hex(a.pub) + "\nallowed_ip=10.0.0.1/32\n"));
  ASSERT_TRUE(Await(b.dev->Up()));
  ASSERT_TRUE(Await(c.dev->Up()));
  ASSERT_TRUE(a.dev->IpcSet("private_key=" + Hex(a.priv) + "\npublic_key=" + Hex(b.pub) + "\nendpoint=" +
                            b.Endpoint().String() + "\nallowed_ip=10.0.1.0/24\npublic_key=" + Hex(c.pub) +
                            "\nendpoint=" + c.Endpoint().String() + "\nallowed_ip=10.0.2.0/24\n"));
  ASSERT_TRUE(Await(a.dev->Up()));
  auto toB = UdpPacket({10, 0, 0, 1}, {10, 0, 1, 5}, "b");
  auto toC = UdpPacket({10, 0, 0, 1}, {10, 0, 2, 5}, "c");
  a.tun->Inject(toB);
  a.tun->Inject(toC);
  auto gotB = b.tun->WaitInbound(10s);
  auto gotC = c.tun->WaitInbound(10s);
  ASSERT_TRUE(gotB && gotC);
  EXPECT_EQ(*gotB, toB);
  EXPECT_EQ(*gotC, toC);
  EXPECT_FALSE(b.tun->WaitInbound(200ms));
}

TEST(WireGuardDevice, HandshakeFloodIsAnsweredWithCookies) {
  Node b;
  Key clientPriv = GeneratePrivate();
  Key clientPub = PublicFromPrivate(clientPriv);
  ASSERT_TRUE(
      b.dev->IpcSet("private_key=" + Hex(b.priv) + "\npublic_key=" + Hex(clientPub) + "\nallowed_ip=10.0.0.1/32\n"));
  ASSERT_TRUE(Await(b.dev->Up()));
  StaticIdentity client;
  client.SetPrivate(clientPriv);
  Handshake hs;
  hs.SetPeer(b.pub, Key{});
  ASSERT_TRUE(hs.Precompute(client));
  CookieGenerator gen;
  gen.Init(b.pub);
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  s.non_blocking(false);
  auto sendInit = [&] {
    Bytes msg(kInitiationSize);
    EXPECT_TRUE(hs.CreateInitiation(client, 7, msg.data()));
    gen.AddMacs(msg);
    s.send_to(asio::buffer(msg), b.Endpoint().Udp());
  };
  for (int i = 0; i < 200; ++i) sendInit();
  // Responses first, then cookie replies once the device feels the load.
  struct timeval tv {
    0, 300000
  };
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int cookies = 0;
  for (;;) {
    uint8_t buf[2048];
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    if (n == static_cast<ssize_t>(kCookieReplySize) && buf[0] == kTypeCookieReply) ++cookies;
  }
  ASSERT_GT(cookies, 0);
  // Under load again: the reply to the last initiation carries the cookie (replies answer the
  // MAC1 of their own initiation, so only that one decrypts).
  bool taken = false;
  for (int round = 0; round < 5 && !taken; ++round) {
    for (int i = 0; i < 100; ++i) sendInit();
    for (;;) {
      uint8_t buf[2048];
      ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      if (n == static_cast<ssize_t>(kCookieReplySize) && gen.ConsumeReply({buf, size_t(n)})) {
        taken = true;
        break;
      }
    }
  }
  ASSERT_TRUE(taken);
  // With the cookie, an initiation carries a valid MAC2 and is answered while the load lasts.
  sendInit();
  bool responded = false;
  for (;;) {
    uint8_t buf[2048];
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    if (n == static_cast<ssize_t>(kResponseSize) && buf[0] == kTypeResponse) {
      responded = true;
      break;
    }
  }
  EXPECT_TRUE(responded);
}

// The client's address changes (a new socket, a new port): the server learns it from the first
// authenticated packet and answers there.
TEST(WireGuardDevice, RoamingEndpoint) {
  Node a, b;
  Pair(a, b);
  ExpectCarried(a, b);
  // Swaps the socket underneath a's device without telling it; port 0 asks for a new port. The
  // session keys stay, so no new configuration is needed on either side.
  a.bind->Close();
  ASSERT_TRUE(Await(a.bind->Open(0)));
  ExpectCarried(a, b);
  // The closing line break keeps a port from matching as the start of a longer one, such as 4000
  // in 40001.
  EXPECT_NE(b.dev->IpcGet().find("endpoint=127.0.0.1:" + std::to_string(a.bind->Port()) + "\n"), std::string::npos);
}

// The server changes its listen port while up: the client, told the new endpoint, reaches it.
TEST(WireGuardDevice, ListenPortChangeWhileUp) {
  Node a, b;
  Pair(a, b);
  ExpectCarried(a, b);
  const uint16_t port = vantorel::testing::FreePort();
  ASSERT_TRUE(b.dev->IpcSet("listen_port=" + std::to_string(port) + "\n"));
  for (int i = 0; i < 100 && b.bind->Port() != port; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(b.bind->Port(), port);
  ASSERT_TRUE(a.dev->IpcSet("public_key=" + Hex(b.pub) +
                            "\nupdate_only=true\nendpoint=127.0.0.1:" + std::to_string(port) + "\n"));
  ExpectCarried(a, b);
}

// A lost response: the initiator sends its initiation again after the rekey time-out and the
// staged packet goes out with the new session.
TEST(WireGuardDevice, LostResponseIsRetried) {
  Node a, b;
  std::atomic<int> responses{0};
  // The size test comes first, so the counter moves only for responses: the first sees 0 and is
  // dropped, the second sees 1 and passes. The counter is atomic because the device's threads
  // raise it while the test reads it.
  b.bind->DropWhen([&](std::span<const uint8_t> p) { return p.size() == kResponseSize && responses++ == 0; });
  Pair(a, b);
  auto pkt = UdpPacket({10, 0, 0, 1}, {10, 0, 0, 2}, "late");
  a.tun->Inject(pkt);
  auto got = b.tun->WaitInbound(20s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pkt);
  EXPECT_GE(responses.load(), 2);
  int initiations = 0;
  for (auto& d : a.bind->Sent()) initiations += d.size() == kInitiationSize;
  // Exactly the lost attempt and one retry; more would mean that a retried too early or went on
  // after the session was up.
  EXPECT_EQ(initiations, 2);
}

TEST(WireGuardDevice, PersistentKeepaliveAndConfigurationUpdates) {
  Node a, b;
  Pair(a, b);
  ExpectCarried(a, b);
  size_t before = a.bind->Sent().size();
  ASSERT_TRUE(a.dev->IpcSet("public_key=" + Hex(b.pub) + "\nupdate_only=true\npersistent_keepalive_interval=1\n"));
  std::this_thread::sleep_for(2500ms);
  auto sent = a.bind->Sent();
  int keepalives = 0;
  // Counts only datagrams sent since the update. A keep-alive is an empty transport message, 16
  // bytes of header and 16 of tag, so its size tells it from data. At one per second, 2.5 s hold
  // at least two.
  for (size_t i = before; i < sent.size(); ++i)
    if (sent[i].size() == kTransportMinSize) ++keepalives;
  EXPECT_GE(keepalives, 2);
  // update_only for an unknown key adds nobody; remove takes a peer away.
  Key stranger = PublicFromPrivate(GeneratePrivate());
  ASSERT_TRUE(a.dev->IpcSet("public_key=" + Hex(stranger) + "\nupdate_only=true\nendpoint=127.0.0.1:9\n"));
  EXPECT_EQ(a.dev->IpcGet().find(Hex(stranger)), std::string::npos);
  ASSERT_TRUE(a.dev->IpcSet(""));
  ASSERT_TRUE(a.dev->IpcSet("public_key=" + Hex(b.pub) + "\nremove=true\n"));
  // b was the only peer left, so no public_key= line may remain; the private_key= line does not
  // contain that text.
  EXPECT_EQ(a.dev->IpcGet().find("public_key="), std::string::npos);
}

TEST(WireGuardUapi, Texts) {
  Key k = GeneratePrivate();
  std::string hk = Hex(k);
  struct Case {
    std::string text;
    bool amnezia;
    const char* error;  // null: accepted
  } cases[] = {
      {"", false, nullptr},
      {"\n", false, nullptr},
      {"private_key=" + hk + "\nlisten_port=51820\nfwmark=0\nreplace_peers=true\n", false, nullptr},
      {"public_key=" + hk + "\nupdate_only=true\nendpoint=[fd00::1]:51820\n", false, nullptr},
      {"public_key=" + hk + "\nallowed_ip=10.0.0.7/24\nallowed_ip=::/0\npersistent_keepalive_interval=25\n", false,
       nullptr},
      {"private_key=abc\n", false, "invalid private_key value"},
      {"private_key\n", false, "failed to parse line: no \"=\""},
      {"listen_port=70000\n", false, "invalid listen_port value: 70000"},
      {"jc=3\n", false, "invalid UAPI device key: jc"},
      {"jc=3\nh1=5-6\ni1=<b 0xc0ffee><r 4>\n", true, nullptr},
      {"h1=9-5\n", true, "h1: invalid header range \"9-5\""},
      {"i2=<b 0xabc>\n", true, "i2: invalid signature packet: <b> needs an even count of hex digits"},
      {"i3=<x 1>\n", true, "i3: invalid signature packet: unknown tag"},
      {"bogus=1\n", true, "invalid UAPI device key: bogus"},
      {"public_key=" + hk + "\nallowed_ip=10.0.0.1\n", false, "invalid allowed_ip value: 10.0.0.1"},
      {"public_key=" + hk + "\nendpoint=host.example:1\n", false, "invalid endpoint value: host.example:1"},
      {"public_key=" + hk + "\nflavour=1\n", false, "invalid UAPI peer key: flavour"},
      {"public_key=" + hk + "\nprotocol_version=2\n", false, "invalid protocol_version value: 2 (only version 1)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    AmneziaParams base;
    std::string logged;
    auto r = ParseUapi(c.text, c.amnezia ? &base : nullptr, [&](std::string s) { logged += s + "\n"; });
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().Message();
    }
    EXPECT_EQ(logged.find(hk), std::string::npos);
  }
  auto p = ParseUapi("public_key=" + hk + "\nallowed_ip=10.1.2.3/16\nallowed_ip=fd00::5/8\n", nullptr, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->peers[0].allowedIPs[0].String(), "10.1.0.0/16");
  EXPECT_EQ(p->peers[0].allowedIPs[1].String(), "fd00::/8");
}

TEST(WireGuardDevice, RejectsOverlappingAmneziaTypes) {
  Node a(true);
  // Each line is valid alone, but 5 lies within 1-10, and a message of that type could not be told
  // apart. The check therefore needs the values together.
  auto r = a.dev->IpcSet("h1=1-10\nh2=5\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "header ranges h1 and h2 overlap");
}

// Counters run in order through a fresh window. After 5000, counter 3100 (1900 behind) is still
// accepted but 2000 (3000 behind) is not. After the jump to 100000, 99000 must count as unseen, so
// marks left from before the jump must not linger.
TEST(WireGuardReplay, Window) {
  struct Case {
    std::vector<uint64_t> counters;
    std::vector<bool> accepted;
  } cases[] = {
      {{0, 0}, {true, false}},
      {{1, 0, 2, 1}, {true, true, true, false}},
      {{5000, 3100, 4999, 5001}, {true, true, true, true}},
      {{5000, 2000}, {true, false}},  // behind the window
      {{ReplayWindow::kRejectAfterMessages}, {false}},
      {{10, 100000, 100000 - 1000, 11}, {true, true, true, false}},
  };
  for (auto& c : cases) {
    ReplayWindow w;
    for (size_t i = 0; i < c.counters.size(); ++i) EXPECT_EQ(w.Accept(c.counters[i]), c.accepted[i]) << i;
  }
}

TEST(WireGuardAmnezia, SignatureTemplates) {
  auto t = SignatureTemplate::Parse("<b 0xc0ffee><rd 2><t>");
  ASSERT_TRUE(t);
  auto b = t->Render(0);
  ASSERT_EQ(b.size(), 9u);
  EXPECT_EQ(b[0], 0xc0);
  EXPECT_TRUE(isdigit(b[3]) && isdigit(b[4]));
  auto c = SignatureTemplate::Parse("<rc 6><c>");
  ASSERT_TRUE(c);
  // The argument fills the <c> tag with the highest byte first: 6 random letters and 4 counter
  // bytes make 10.
  auto cb = c->Render(0x01020304);
  ASSERT_EQ(cb.size(), 10u);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(isalpha(cb[i]));
  EXPECT_EQ(Bytes(cb.begin() + 6, cb.end()), (Bytes{1, 2, 3, 4}));
  // One text for each way to fail: empty, no digits, length zero, length too large, an argument
  // where none belongs, a non-hex digit, no closing bracket, no opening bracket.
  for (const char* bad : {"", "<b 0x>", "<r 0>", "<r 70000>", "<t 1>", "<b 0xzz>", "<r 5", "b 0x00"})
    EXPECT_FALSE(SignatureTemplate::Parse(bad)) << bad;
}

}  // namespace
}  // namespace vantorel::wireguard
