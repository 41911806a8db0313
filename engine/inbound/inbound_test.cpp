/*
 * Exercises target parsing, packet metadata, client access checks and the opening of listening
 * sockets. The access lists and listen options are process-wide, so a test that changes them
 * affects the ones that run after it in the same process. The listening tests bind port 0, read
 * back the port the system chose and probe it with real loopback sockets, which keeps them free of
 * fixed port numbers.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "inbound/access.h"
#include "inbound/inbound.h"
#include "inbound/listen.h"

namespace vantorel::inbound {
namespace {

std::vector<std::byte> bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

// Builds a SOCKS domain target: type byte 3, one length byte, the name, then the port with its
// high byte first, so 443 ends as 0x01 0xbb. The single length byte limits a name to 255
// characters.
std::vector<std::byte> nameTarget(const std::string& name, uint16_t port) {
  std::vector<std::byte> out{std::byte{3}, static_cast<std::byte>(name.size())};
  for (char c : name) out.push_back(static_cast<std::byte>(c));
  out.push_back(static_cast<std::byte>(port >> 8));
  out.push_back(static_cast<std::byte>(port & 0xff));
  return out;
}

TEST(InboundTest, SocksTargets) {
  auto m = ParseSocksAddr(nameTarget("example.com.", 443));
  EXPECT_EQ(m->Host, "example.com");
  EXPECT_EQ(m->DstPort, 443);
  // A domain target is left unresolved: only Host is filled and the address stays invalid.
  EXPECT_FALSE(m->DstIP.IsValid());

  // Runs up to the longest name one length byte can announce. The last character is a dot that
  // parsing drops, so 255 bytes on the wire give a host of 254. The two bytes of port 0x1234
  // differ, so reading them in the wrong order would show as 0x3412.
  for (size_t len : {253u, 254u, 255u}) {
    std::string name(len, 'a');
    name.back() = '.';
    auto n = ParseSocksAddr(nameTarget(name, 0x1234));
    EXPECT_EQ(n->Host, std::string(len - 1, 'a')) << len;
    EXPECT_EQ(n->DstPort, 0x1234) << len;
  }

  // Type 4 carries 16 address bytes, here ::ffff:10.0.0.1. The parser must hand it on as plain
  // IPv4, or IPv4 rules would miss it.
  auto mapped = ParseSocksAddr(bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 80}));
  EXPECT_EQ(mapped->DstIP.String(), "10.0.0.1");
  EXPECT_TRUE(mapped->DstIP.Is4());
  EXPECT_EQ(mapped->DstPort, 80);

  // 2 is not a SOCKS5 address type. The result is still a metadata object, but with nothing filled
  // in: the port stays 0 although the last two bytes would read as 80.
  auto unknown = ParseSocksAddr(bytes({2, 1, 2, 3, 4, 0, 80}));
  EXPECT_TRUE(unknown->Host.empty());
  EXPECT_FALSE(unknown->DstIP.IsValid());
  EXPECT_EQ(unknown->DstPort, 0);
}

TEST(InboundTest, HTTPTargets) {
  auto v6 = ParseHTTPAddr("[2001:db8::1]:8443");
  EXPECT_EQ(v6->DstIP.String(), "2001:db8::1");
  EXPECT_EQ(v6->DstPort, 8443);
  // Without a port the HTTP default of 80 applies, and the trailing dot goes as it does for SOCKS
  // names.
  auto noPort = ParseHTTPAddr("example.com.");
  EXPECT_EQ(noPort->Host, "example.com");
  EXPECT_EQ(noPort->DstPort, 80);
}

// A packet without the inbound-address capability.
class plainPacket final : public constant::UDPPacket {
 public:
  std::span<const std::byte> Data() const override { return {}; }
  void Drop() override {}
  // NewPacket takes this address as the source of the flow, which the test below checks through
  // SrcIP and SrcPort.
  NetAddr LocalAddr() const override { return NetAddr::Udp(*AddrPort::Parse("192.0.2.9:5353")); }
  Task<Result<size_t>> WriteBack(std::span<const std::byte>, const NetAddr&) override { co_return 0; }
};

TEST(InboundTest, ConstructorsFillAddressesThenAdditions) {
  auto target = bytes({1, 192, 0, 2, 1, 0, 53});
  // Additions run in list order, so the later WithInName overwrites the earlier one.
  auto [p, m] = NewPacket(target, std::make_shared<plainPacket>(), constant::Type::SOCKS5,
                          {WithInName("first"), WithInName("second"), WithSpecialProxy("px")});
  EXPECT_EQ(m->NetWork, constant::NetWork::UDP);
  EXPECT_EQ(m->SrcIP.String(), "192.0.2.9");
  EXPECT_EQ(m->SrcPort, 5353);
  // plainPacket offers no inbound address, so these two fields must keep their empty values.
  EXPECT_FALSE(m->InIP.IsValid());
  EXPECT_EQ(m->InPort, 0);
  EXPECT_EQ(m->InName, "second");
  EXPECT_EQ(m->SpecialProxy, "px");
  EXPECT_EQ(m->RawDstAddr.String(), "192.0.2.1:53");
}

TEST(InboundTest, ClientChecks) {
  auto p = [](const char* s) { return *ParsePrefix(s); };
  auto addr = [](const char* s) { return NetAddr::Tcp(*AddrPort::Parse(s)); };
  SetAllowedIPs({});
  SetDisAllowedIPs({});
  EXPECT_FALSE(IsRemoteAddrAllowed(addr("10.1.2.3:1000"))) << "an empty allowed list lets nobody in";

  // Both families are allowed in full, so each refusal in the table comes from the disallowed
  // list, which wins over the allowed one.
  SetAllowedIPs({p("0.0.0.0/0"), p("::/0")});
  // A prefix in the IPv4-mapped form stands for the IPv4 prefix it maps.
  SetDisAllowedIPs({p("192.168.1.0/24"), p("::ffff:172.16.0.0/108")});
  SetSkipAuthPrefixes({p("127.0.0.0/8"), p("::ffff:10.9.0.0/112")});
  struct Case {
    const char* client;
    bool allowed;
    bool skipAuth;
  } cases[] = {
      {"10.1.2.3:1000", true, false},
      {"192.168.1.7:1000", false, false},
      {"[::ffff:192.168.1.7]:1000", false, false},
      {"[::ffff:127.0.0.1]:1000", true, true},
      {"[2001:db8::5]:1000", true, false},
      {"172.16.5.1:1000", false, false},
      {"[::ffff:172.16.5.1]:1000", false, false},
      {"172.32.0.1:1000", true, false},
      {"10.9.3.4:1000", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRemoteAddrAllowed(addr(c.client)), c.allowed) << c.client;
    EXPECT_EQ(SkipAuthRemoteAddr(addr(c.client)), c.skipAuth) << c.client;
  }
  // A peer without an IP address matches no prefix: it is refused even with both families allowed,
  // and it gets no exemption from authentication.
  NetAddr unixPeer{"unix", {}, "", 0};
  EXPECT_FALSE(IsRemoteAddrAllowed(unixPeer));
  EXPECT_FALSE(SkipAuthRemoteAddr(unixPeer));
  SetAllowedIPs({});
  SetDisAllowedIPs({});
  SetSkipAuthPrefixes({});
}

TEST(InboundTest, PreResolve) {
  EXPECT_EQ(*PreResolve("tcp", "localhost:7890"), "127.0.0.1:7890");
  EXPECT_EQ(*PreResolve("tcp6", "localhost:7890"), "[::1]:7890");
  // Only ip, tcp and udp networks are examined, so here even "localhost" passes through unchanged.
  EXPECT_EQ(*PreResolve("unix", "localhost:1"), "localhost:1");
  EXPECT_EQ(*PreResolve("tcp", ":7890"), ":7890");
  auto bad = PreResolve("tcp", "example.com:80");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid network address: example.com:80");
}

TEST(InboundTest, ListenOptions) {
  // These two lines expect the starting values, so they hold only while nothing earlier in the
  // process has called the setters.
  EXPECT_FALSE(Tfo());
  EXPECT_TRUE(MPTCP());
  SetMPTCP(false);
  EXPECT_FALSE(MPTCP());
  SetTfo(true);
  EXPECT_TRUE(Tfo());
  {
    auto a = Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_NE(a->local_endpoint().port(), 0);
  }
  SetTfo(false);
  EXPECT_FALSE(Listen("tcp", "example.com:0"));
  // 65536 still parses as a number, so it is the range check that refuses it.
  EXPECT_FALSE(Listen("tcp", "127.0.0.1:65536")) << "ports above 65535 are refused";
  auto u = ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(u);
  EXPECT_NE((*u)->LocalAddr().ap.port, 0);
  (void)(*u)->Close();
}

// Whether a TCP client (or, with udp, a datagram) from the loopback address `from` reaches a
// socket listening on `port`.
bool reaches(const char* from, uint16_t port, bool udp = false) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  if (std::string(from).find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, from, &a->sin6_addr);
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&sa);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, from, &a->sin_addr);
    len = sizeof(*a);
  }
  int fd = ::socket(sa.ss_family, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) return false;
  // A TCP connect succeeds once the kernel completes the handshake, so the listener need not
  // accept. For UDP it sends nothing and only fixes the peer, which lets the second send report a
  // refusal caused by the first.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  // A datagram to a port nobody holds comes back as a refusal on the connected socket.
  if (ok && udp) ok = ::send(fd, "x", 1, 0) == 1 && ::usleep(20000) == 0 && ::send(fd, "x", 1, 0) == 1;
  ::close(fd);
  return ok;
}

// Binds to ::1 instead of only creating a socket, because IPv6 sockets can be created on hosts
// that have no IPv6 loopback address.
bool hasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

TEST(InboundTest, ListenAddressGivesTheFamiliesItNames) {
  if (!hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  struct Row {
    const char* network;
    const char* host;
    bool v4, v6;
  };
  // "::" is the IPv6 wildcard, which serves IPv4 clients too unless the network says tcp6.
  for (const Row& r : std::initializer_list<Row>{{"tcp", "", true, true},
                                                 {"tcp", "::", true, true},
                                                 {"tcp", "0.0.0.0", true, false},
                                                 {"tcp6", "::", false, true},
                                                 {"tcp4", "", true, false},
                                                 {"tcp", "::1", false, true}}) {
    std::string where = std::string(r.network) + " [" + r.host + "]";
    // A host with colons needs brackets to keep its port apart: "::" gives "[::]:0", while the
    // empty host gives ":0".
    std::string address = std::string(r.host).find(':') != std::string::npos ? "[" + std::string(r.host) + "]:0"
                                                                             : std::string(r.host) + ":0";
    auto a = Listen(r.network, address);
    ASSERT_TRUE(a) << where << ": " << a.error().Message();
    uint16_t port = a->local_endpoint().port();
    EXPECT_EQ(reaches("127.0.0.1", port), r.v4) << where;
    EXPECT_EQ(reaches("::1", port), r.v6) << where;
    // Carries the family suffix over: "tcp6" becomes "udp6" and "tcp" becomes "udp".
    std::string udpNetwork = "udp" + std::string(r.network).substr(3);
    auto u = ListenPacket(udpNetwork, address);
    ASSERT_TRUE(u) << where << ": " << u.error().Message();
    uint16_t uport = (*u)->LocalAddr().ap.port;
    EXPECT_EQ(reaches("127.0.0.1", uport, true), r.v4) << where << " udp";
    EXPECT_EQ(reaches("::1", uport, true), r.v6) << where << " udp";
    (void)(*u)->Close();
  }
}

TEST(InboundTest, IPv6WildcardBesideAnIPv4ListenerOnItsPortTakesIPv6Alone) {
  if (!hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  // Must stay open to the end of the test: holding the IPv4 port is what can make a dual-stack
  // bind fail and send Listen to its IPv6-only second attempt.
  auto v4 = Listen("tcp", "0.0.0.0:0");
  ASSERT_TRUE(v4) << v4.error().Message();
  uint16_t port = v4->local_endpoint().port();
  auto v6 = Listen("tcp", "[::]:" + std::to_string(port));
  ASSERT_TRUE(v6) << v6.error().Message();
  EXPECT_EQ(v6->local_endpoint().port(), port);
  EXPECT_TRUE(reaches("::1", port));
}

}  // namespace
}  // namespace vantorel::inbound
