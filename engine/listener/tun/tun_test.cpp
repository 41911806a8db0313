#include "listener/tun/tun.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "dns/resolver.h"
#include "listener/listener.h"
#include "listener/tun/netlink.h"
#include "listener/tun/system.h"
#include "netstack/offload.h"
#include "netstack/packet.h"
#include "netstack/segment.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/netns.h"
#include "tests/support/peers.h"

namespace vantorel::listener::tun {
namespace {

iface::Prefix prefix(const char* text) {
  std::string s(text);
  auto slash = s.find('/');
  return {*IPAddr::Parse(s.substr(0, slash)), std::stoi(s.substr(slash + 1))};
}

// ---- names -------------------------------------------------------------------------------

TEST(TunName, FirstFreeUtun) {
  struct Case {
    std::vector<std::string> present;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{}, "utun0"},
           {{"lo", "eth0"}, "utun0"},
           {{"utun0", "utun1", "utun3"}, "utun2"},
           {{"utun1", "utun0", "utun1"}, "utun2"},
           // Names that are no utun number do not count.
           {{"utun", "utunx", "utun0a", "utun40000", "utun-1", "tun0"}, "utun0"},
       }) {
    EXPECT_EQ(CalculateInterfaceName([&] { return Result<std::vector<std::string>>(c.present); }), c.want);
  }
  EXPECT_EQ(CalculateInterfaceName([] { return Result<std::vector<std::string>>(Fail(Error::New("no list"))); }),
            "utun");
}

TEST(TunName, ConfiguredNameCheck) {
  for (const auto* ok : {"utun0", "utun5", "utun32767"}) EXPECT_TRUE(checkTunName(ok)) << ok;
  for (const auto* bad : {"", "utun", "tun0", "Vantorel", "utun32768", "utun+1", "utun 1"})
    EXPECT_FALSE(checkTunName(bad)) << bad;
}

// ---- option texts ------------------------------------------------------------------------

TEST(TunOptions, HijackAddresses) {
  struct Case {
    const char* text;
    const char* want;  // null: an error
  };
  for (const auto& c : std::vector<Case>{{"any:53", "0.0.0.0:53"},
                                         {"tcp://any:53", "0.0.0.0:53"},
                                         {"udp://8.8.8.8:53", "8.8.8.8:53"},
                                         {"[2001:db8::1]:5353", "[2001:db8::1]:5353"},
                                         {"8.8.8.8", nullptr},
                                         {"example.com:53", nullptr},
                                         {"1.1.1.1:70000", nullptr}}) {
    auto r = ParseHijackAddr(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(r->String(), c.want);
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

TEST(TunOptions, Ranges) {
  EXPECT_EQ(*ParseRange("1000:2000"), (Range{1000, 2000}));
  EXPECT_EQ(*ParseRange("0x10:0o20"), (Range{16, 16}));
  EXPECT_EQ(*ParseRange("0b11:010"), (Range{3, 8}));
  EXPECT_EQ(*ParseRange("0:4294967295"), (Range{0, 4294967295u}));
  EXPECT_EQ(ParseRange("1000").error().Message(), "missing ':' in range: 1000");
  EXPECT_EQ(ParseRange(":5").error().Message(), "missing range start: :5");
  EXPECT_EQ(ParseRange("5:").error().Message(), "missing range end: 5:");
  EXPECT_TRUE(ParseRange("x:5").error().Message().starts_with("parse range start"));
  EXPECT_TRUE(ParseRange("5:4294967296").error().Message().starts_with("parse range end"));
}

TEST(TunOptions, NewFailsEarlyWithTheKeyName) {
  auto tunnel = std::make_shared<vantorel::tunnel::Tunnel>();
  {
    Options o;
    o.IncludeUIDRange = {"1000"};
    auto l = Listener::New(tunnel, {}, o);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), "parse include_uid_range: missing ':' in range: 1000");
  }
  {
    Options o;
    o.DNSHijack = {"8.8.8.8"};
    auto l = Listener::New(tunnel, {}, o);
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().Message().starts_with("parse dns-hijack url error: ")) << l.error().Message();
  }
  {
    Options o;
    o.ExcludeMACAddress = {"00:11:22:33:44"};
    auto l = Listener::New(tunnel, {}, o);
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().Message().starts_with("parse exclude_mac_address: ")) << l.error().Message();
  }
}

// A second inbound with auto-detect-interface fails and leaves the first one's finder alone;
// a failed start leaves nothing on the blacklist.
TEST(TunOptions, FailedStartCleansUpAndKeepsAnotherFinder) {
  struct otherFinder : dialer::InterfaceFinder {
    std::string FindInterfaceName(const IPAddr&) override { return "other"; }
  };
  auto other = std::make_shared<otherFinder>();
  ASSERT_TRUE(dialer::GlobalInterfaceFinder().CompareAndSwap(nullptr, other));
  Options o;
  o.AutoDetectInterface = true;
  o.Inet4Address = {prefix("198.18.0.1/30")};
  auto l = Listener::New(std::make_shared<vantorel::tunnel::Tunnel>(), {}, o);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "not allowed two tun listener using auto-detect-interface");
  EXPECT_EQ(dialer::GlobalInterfaceFinder().Load(), other);
  EXPECT_FALSE(resolver::IsSystemDnsBlacklisted({"198.18.0.1"}));
  EXPECT_TRUE(dialer::GlobalInterfaceFinder().CompareAndSwap(other, nullptr));
}

TEST(TunOptions, NamedListenerReadsItsTextsAtListen) {
  using V = structure::Value;
  auto e = ParseListener(structure::ValueMap(
      {{"type", "tun"}, {"name", "t"}, {"stack", "system"}, {"inet4-address", V(V::List{V("198.18.0.1")})}}));
  ASSERT_TRUE(e) << e.error().Message();  // the constructor opens and checks nothing
  EXPECT_EQ((*e)->Name(), "t");
  auto r = (*e)->Listen(std::make_shared<vantorel::tunnel::Tunnel>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "netip.ParsePrefix(\"198.18.0.1\"): invalid prefix");
  EXPECT_TRUE((*e)->Close());
}

// ---- hijack and ping decisions -----------------------------------------------------------

TEST(TunHandler, WhichDestinationsAreHijacked) {
  auto ap = [](const char* s) { return *AddrPort::Parse(s); };
  struct Case {
    std::vector<const char*> entries;
    const char* dst;
    bool hijacked;
  };
  for (const auto& c : std::vector<Case>{
           {{"0.0.0.0:53"}, "8.8.8.8:53", true},
           {{"0.0.0.0:53"}, "[2001:4860:4860::8888]:53", true},
           {{"0.0.0.0:53"}, "8.8.8.8:5353", false},
           // An unspecified entry matches port 53 only, whatever its own port.
           {{"0.0.0.0:5353"}, "9.9.9.9:53", true},
           {{"0.0.0.0:5353"}, "9.9.9.9:5353", false},
           {{"1.1.1.1:53"}, "1.1.1.1:53", true},
           {{"1.1.1.1:53"}, "1.0.0.1:53", false},
           {{}, "1.1.1.1:53", false},
       }) {
    HandlerConfig hc;
    for (auto* e : c.entries) hc.DnsAddrPorts.push_back(ap(e));
    ListenerHandler h(hc);
    EXPECT_EQ(h.ShouldHijackDns(ap(c.dst)), c.hijacked) << c.dst;
  }
}

TEST(TunHandler, PingsToOwnPrefixAreAnsweredLocally) {
  HandlerConfig hc;
  hc.Inet4Address = {prefix("198.18.0.1/30")};
  ListenerHandler h(hc);
  auto local = h.PrepareConnection("icmp", {*IPAddr::Parse("198.18.0.1"), 0}, {*IPAddr::Parse("198.18.0.2"), 0},
                                   std::chrono::seconds(1));
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, nullptr);
  auto tcp = h.PrepareConnection("tcp", {}, {*IPAddr::Parse("192.0.2.1"), 80}, std::chrono::seconds(1));
  ASSERT_TRUE(tcp);
  EXPECT_EQ(*tcp, nullptr);
  hc.DisableICMPForwarding = true;
  ListenerHandler all(hc);
  auto any = all.PrepareConnection("icmp", {}, {*IPAddr::Parse("192.0.2.1"), 0}, std::chrono::seconds(1));
  ASSERT_TRUE(any);
  EXPECT_EQ(*any, nullptr);
}

// Opens the device, starts the user-space stack on it, closes both: "" when the device is gone
// afterwards, else what went wrong (check: a look at the open device, "" when it is as wanted).
std::string openRunAndClose(const DeviceOptions& dopt, const std::function<std::string(Device&)>& check = {}) {
  auto dev = Device::Open(dopt);
  if (!dev) return "open: " + dev.error().Message();
  if (check)
    if (auto why = check(**dev); !why.empty()) return why;
  StackOptions o;
  o.Tun = dev->get();
  o.Inet4 = dopt.Inet4Address[0];
  o.Handler = std::make_shared<ListenerHandler>(HandlerConfig{});
  StackPtr stack = NewSystemStack(std::move(o), TCPMode::UserSpace);
  if (!stack->Start()) return "the stack did not start";
  (void)stack->Close();
  (void)(*dev)->Close();
  return ::if_nametoindex(dopt.Name.c_str()) == 0 ? "" : dopt.Name + " is still there";
}

// A closed stack lets go of the device at once, though the stack object lives on (its tasks may
// hold it for a while): the device goes with the device's own descriptor, and a new one finds its
// name free.
TEST(TunStack, CloseReleasesTheDeviceWhileTheStackLivesOn) {
  if (auto why = dialer::nstest::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is unavailable";
  auto ns = dialer::nstest::Netns::Create("stack");
  ASSERT_TRUE(ns);
  auto left = ns->Within([]() -> std::string {
    DeviceOptions dopt;
    dopt.Name = "utun0";
    dopt.Inet4Address = {{*IPAddr::Parse("198.18.0.1"), 30}};
    return openRunAndClose(dopt);
  });
  EXPECT_EQ(left, "");
}

// A device of several queues: a descriptor each, with or without offloads, a stack reading them
// all, and closing lets go of every one (the device goes with the last).
TEST(TunStack, MultiQueueDeviceOpensAndClosesWhole) {
  if (auto why = dialer::nstest::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is unavailable";
  auto ns = dialer::nstest::Netns::Create("mq");
  ASSERT_TRUE(ns);
  auto left = ns->Within([]() -> std::string {
    for (bool gso : {false, true}) {
      DeviceOptions dopt;
      dopt.Name = "utun0";
      dopt.GSO = gso;
      dopt.Queues = 3;
      dopt.Inet4Address = {{*IPAddr::Parse("198.18.0.1"), 30}};
      auto why = openRunAndClose(dopt, [gso](Device& dev) -> std::string {
        auto fds = dev.QueueFds();
        if (fds.size() != 3 || fds[0] == fds[1] || fds[1] == fds[2]) return "not three queues";
        if (gso && dev.VnetHeaderLen() == 0) return "offloads lost with several queues";
        return "";
      });
      if (!why.empty()) return why;
    }
    return "";
  });
  EXPECT_EQ(left, "");
}

// With offloads, gso-max-size reaches the kernel's limit for the device, within what one packet
// of the device carries.
TEST(TunDevice, GSOMaxSizeReachesTheKernel) {
  if (auto why = dialer::nstest::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is unavailable";
  auto ns = dialer::nstest::Netns::Create("gso");
  ASSERT_TRUE(ns);
  auto got = ns->Within([]() -> std::string {
    std::string out;
    for (uint32_t asked : {32768u, 1000000u, 100u}) {
      DeviceOptions dopt;
      dopt.Name = "utun0";
      dopt.GSO = true;
      dopt.GSOMaxSize = asked;
      auto dev = Device::Open(dopt);
      if (!dev) return "open: " + dev.error().Message();
      if ((*dev)->VnetHeaderLen() == 0) return "offloads unavailable";
      auto size = netlink::GSOMaxSize((*dev)->Index());
      out += size ? std::to_string(*size) + " " : size.error().Message() + " ";
      (void)(*dev)->Close();
    }
    return out;
  });
  if (got == "offloads unavailable") GTEST_SKIP() << got;
  EXPECT_EQ(got, "32768 65536 1280 ");
}

// ---- packets -----------------------------------------------------------------------------

// Recomputes a transport checksum from scratch: 0 when the stored one is right.
uint16_t verifyL4(std::span<const uint8_t> b, const netstack::Packet& p) {
  auto t = b.subspan(p.L4Offset, p.Length - p.L4Offset);
  return netstack::ChecksumFinish(netstack::ChecksumAdd(netstack::PseudoHeaderSum(p.Src, p.Dst, p.Proto, t.size()), t));
}

std::vector<uint8_t> tcpSyn(const AddrPort& src, const AddrPort& dst) {
  auto udp = netstack::BuildUDP(src, dst, std::vector<uint8_t>(12, 0));  // an IP header of the right size
  size_t off = src.addr.Is4() ? 20 : 40;
  udp[off - (src.addr.Is4() ? 11 : 34)] = netstack::kProtoTCP;  // protocol / next header
  auto t = std::span(udp).subspan(off);
  std::fill(t.begin(), t.end(), 0);
  t[0] = uint8_t(src.port >> 8), t[1] = uint8_t(src.port), t[2] = uint8_t(dst.port >> 8), t[3] = uint8_t(dst.port);
  t[12] = 5 << 4;
  t[13] = netstack::kTCPSyn;
  if (src.addr.Is4()) {
    udp[10] = udp[11] = 0;
    uint16_t c = netstack::ChecksumFinish(netstack::ChecksumAdd(0, std::span(udp).first(20)));
    udp[10] = uint8_t(c >> 8), udp[11] = uint8_t(c);
  }
  uint16_t c = netstack::ChecksumFinish(
      netstack::ChecksumAdd(netstack::PseudoHeaderSum(src.addr, dst.addr, netstack::kProtoTCP, t.size()), t));
  t[16] = uint8_t(c >> 8), t[17] = uint8_t(c);
  return udp;
}

// Both directions of a flow pick one device queue; other flows spread over the queues; a cut
// header reads nothing past the bytes given.
TEST(TunPacket, FlowHashIsTheSameBothWays) {
  std::set<uint32_t> seen;
  for (auto [a, b] : std::vector<std::pair<const char*, const char*>>{{"198.18.0.1:40000", "10.77.0.2:8080"},
                                                                      {"198.18.0.1:40001", "10.77.0.2:8080"},
                                                                      {"198.18.0.1:40000", "10.77.0.3:8080"},
                                                                      {"[fdfe::1]:40000", "[2001:db8::2]:443"},
                                                                      {"[fdfe::1]:40000", "[2001:db8::2]:444"}}) {
    auto x = *AddrPort::Parse(a), y = *AddrPort::Parse(b);
    for (int proto : {netstack::kProtoTCP, netstack::kProtoUDP}) {
      auto there = proto == netstack::kProtoUDP ? netstack::BuildUDP(x, y, std::vector<uint8_t>{1}) : tcpSyn(x, y);
      auto back = proto == netstack::kProtoUDP ? netstack::BuildUDP(y, x, std::vector<uint8_t>{2}) : tcpSyn(y, x);
      EXPECT_EQ(netstack::FlowHash(there), netstack::FlowHash(back)) << a << " " << b;
      seen.insert(netstack::FlowHash(there));
      for (size_t n = 0; n < there.size(); ++n) (void)netstack::FlowHash(std::span(there).first(n));
    }
  }
  EXPECT_EQ(seen.size(), 5u) << "flows that differ in one address or port hash apart (the protocol aside)";
}

TEST(TunPacket, RewriteKeepsChecksumsRight) {
  for (auto [s, d, ns, nd] : std::vector<std::array<const char*, 4>>{
           {"198.18.0.1:40000", "10.77.0.2:8080", "198.18.0.2:10000", "198.18.0.1:35000"},
           {"[fdfe::1]:40000", "[2001:db8::2]:443", "[fdfe::2]:10001", "[fdfe::1]:1"}}) {
    auto src = *AddrPort::Parse(s), dst = *AddrPort::Parse(d);
    for (int proto : {netstack::kProtoTCP, netstack::kProtoUDP}) {
      auto b = proto == netstack::kProtoUDP ? netstack::BuildUDP(src, dst, std::vector<uint8_t>{1, 2, 3, 4, 5})
                                            : tcpSyn(src, dst);
      auto p = netstack::Parse(b);
      ASSERT_TRUE(p) << s;
      EXPECT_EQ(verifyL4(b, *p), 0);
      netstack::RewriteFlow(b, *p, *AddrPort::Parse(ns), *AddrPort::Parse(nd));
      auto q = netstack::Parse(b);
      ASSERT_TRUE(q);
      EXPECT_EQ(q->SrcAP().String(), ns);
      EXPECT_EQ(q->DstAP().String(), nd);
      EXPECT_EQ(verifyL4(b, *q), 0) << s << " proto " << proto;
      if (q->Version == 4) {
        EXPECT_EQ(netstack::ChecksumFinish(netstack::ChecksumAdd(0, std::span(b).first(20))), 0);
      }
    }
  }
}

// A super-segment as the local kernel hands it with offloads: a partial checksum (the
// pseudo-header sum alone) over 3,000 bytes of payload.
std::vector<uint8_t> partialSegment(const AddrPort& src, const AddrPort& dst) {
  std::vector<uint8_t> b(netstack::kMaxOffloadPacket), data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  netstack::tcpip::SegmentHeader h{
      .src = src, .dst = dst, .seq = 1, .ack = 2, .flags = netstack::kTCPAck, .window = 100};
  b.resize(netstack::tcpip::BuildSegment(b, h, data, {}, true));
  return b;
}

// Finishes a partial checksum as the device does: the sum from the transport header on.
void finishChecksum(std::vector<uint8_t>& b, const netstack::Packet& p) {
  auto t = std::span(b).subspan(p.L4Offset, p.Length - p.L4Offset);
  uint16_t c = netstack::ChecksumFinish(netstack::ChecksumAdd(0, t));
  t[16] = uint8_t(c >> 8), t[17] = uint8_t(c);
}

// The NAT rewrite of a partial checksum adjusts only the pseudo-header's part: once the device
// finishes it, the checksum is right for the new addresses and ports.
TEST(TunOffload, PartialChecksumRewriteFinishesRight) {
  for (auto [s, d, ns, nd] : std::vector<std::array<const char*, 4>>{
           {"198.18.0.1:40000", "10.77.0.2:8080", "198.18.0.2:10000", "198.18.0.1:35000"},
           {"[fdfe::1]:40000", "[2001:db8::2]:443", "[fdfe::2]:10001", "[fdfe::1]:1"}}) {
    auto b = partialSegment(*AddrPort::Parse(s), *AddrPort::Parse(d));
    auto p = netstack::Parse(b);
    ASSERT_TRUE(p) << s;
    p->PartialChecksum = true;
    EXPECT_TRUE(netstack::tcpip::ParseSegment(b, *p)) << s;
    netstack::RewriteFlow(b, *p, *AddrPort::Parse(ns), *AddrPort::Parse(nd));
    auto q = netstack::Parse(b);
    ASSERT_TRUE(q);
    q->PartialChecksum = true;
    EXPECT_TRUE(netstack::tcpip::ParseSegment(b, *q)) << "the pseudo-header sum follows the addresses: " << s;
    finishChecksum(b, *q);
    EXPECT_EQ(verifyL4(b, *q), 0) << s;
    // A partial checksum whose pseudo-header sum is wrong is refused; finished, it is a full one.
    q->PartialChecksum = true;
    EXPECT_FALSE(netstack::tcpip::ParseSegment(b, *q));
    q->PartialChecksum = false;
    EXPECT_TRUE(netstack::tcpip::ParseSegment(b, *q));
  }
}

// Every field of the virtio-net header is checked against the packet it comes with.
TEST(TunOffload, MalformedHeadersAreRefused) {
  auto tcp4 = partialSegment(*AddrPort::Parse("10.0.0.1:1"), *AddrPort::Parse("10.0.0.2:2"));
  auto tcp6 = partialSegment(*AddrPort::Parse("[fd00::1]:1"), *AddrPort::Parse("[fd00::2]:2"));
  auto udp4 =
      netstack::BuildUDP(*AddrPort::Parse("10.0.0.1:1"), *AddrPort::Parse("10.0.0.2:2"), std::vector<uint8_t>(4));
  auto syn4 = tcpSyn(*AddrPort::Parse("10.0.0.1:1"), *AddrPort::Parse("10.0.0.2:2"));
  auto ping = netstack::BuildEchoReply(*IPAddr::Parse("10.0.0.1"), *IPAddr::Parse("10.0.0.2"), 1, 1, {});
  ping[20] = 8;  // a request
  netstack::VnetHeader tso4 = netstack::SegmentationHeader(true, 20, 20, 1460, true);
  netstack::VnetHeader tso6 = netstack::SegmentationHeader(false, 40, 20, 1440, true);
  auto with = [](netstack::VnetHeader h, auto edit) {
    edit(h);
    return h;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t>* packet;
    netstack::VnetHeader h;
    bool ok;
  };
  std::vector<Case> cases{
      {"plain", &tcp4, {}, true},
      {"data valid", &tcp4, {.Flags = netstack::kVnetDataValid}, true},
      {"TSO v4", &tcp4, tso4, true},
      {"TSO v6", &tcp6, tso6, true},
      {"TSO with ECN", &tcp4, with(tso4, [](auto& h) { h.GSOType |= netstack::kGSOECN; }), true},
      {"partial UDP", &udp4, {.Flags = netstack::kVnetNeedsCsum, .CsumStart = 20, .CsumOffset = 6}, true},
      {"unknown flag", &tcp4, {.Flags = 4}, false},
      {"ECN alone", &tcp4, {.GSOType = netstack::kGSOECN}, false},
      {"v6 type on v4", &tcp4, with(tso4, [](auto& h) { h.GSOType = netstack::kGSOTCPv6; }), false},
      {"v4 type on v6", &tcp6, with(tso6, [](auto& h) { h.GSOType = netstack::kGSOTCPv4; }), false},
      {"UDP segmentation",
       &udp4,
       {.Flags = netstack::kVnetNeedsCsum, .GSOType = 5, .GSOSize = 100, .CsumStart = 20, .CsumOffset = 6},
       false},
      {"TSO on UDP", &udp4, with(tso4, [](auto& h) { h.CsumOffset = 6; }), false},
      {"TSO without payload", &syn4, tso4, false},
      {"segment size 0", &tcp4, with(tso4, [](auto& h) { h.GSOSize = 0; }), false},
      {"TSO without partial checksum", &tcp4, with(tso4, [](auto& h) { h.Flags = 0; }), false},
      {"checksum start off the header", &tcp4, with(tso4, [](auto& h) { h.CsumStart = 24; }), false},
      {"checksum start past the packet", &tcp4, with(tso4, [](auto& h) { h.CsumStart = 65000; }), false},
      {"checksum offset wrong", &tcp4, with(tso4, [](auto& h) { h.CsumOffset = 18; }), false},
      {"checksum offset huge", &tcp4, with(tso4, [](auto& h) { h.CsumOffset = 0xffff; }), false},
      {"header length past the packet", &tcp4, with(tso4, [](auto& h) { h.HdrLen = 0xffff; }), false},
      {"partial on ICMP", &ping, {.Flags = netstack::kVnetNeedsCsum, .CsumStart = 20, .CsumOffset = 2}, false},
  };
  for (auto& c : cases) {
    auto p = netstack::Parse(*c.packet);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(netstack::CheckVnetHeader(c.h, *p), c.ok) << c.name;
    EXPECT_EQ(p->PartialChecksum, c.ok && c.h.Partial()) << c.name;
    // The header survives its encoding.
    std::array<uint8_t, netstack::kVnetHeaderLen> raw{};
    netstack::EncodeVnetHeader(raw, c.h);
    auto back = netstack::DecodeVnetHeader(raw);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::tie(back->Flags, back->GSOType, back->HdrLen, back->GSOSize, back->CsumStart, back->CsumOffset),
              std::tie(c.h.Flags, c.h.GSOType, c.h.HdrLen, c.h.GSOSize, c.h.CsumStart, c.h.CsumOffset))
        << c.name;
  }
  EXPECT_FALSE(netstack::DecodeVnetHeader(std::vector<uint8_t>(netstack::kVnetHeaderLen - 1)));
}

TEST(TunPacket, MalformedPacketsAreRefused) {
  auto good =
      netstack::BuildUDP(*AddrPort::Parse("10.0.0.1:1"), *AddrPort::Parse("10.0.0.2:2"), std::vector<uint8_t>(4));
  ASSERT_TRUE(netstack::Parse(good));
  auto with = [&](auto edit) {
    auto b = good;
    edit(b);
    return b;
  };
  std::vector<std::vector<uint8_t>> bad = {
      {},
      std::vector<uint8_t>(good.begin(), good.begin() + 19),
      with([](auto& b) { b[0] = 0x44; }),                        // IHL below 5
      with([](auto& b) { b[0] = 0x4f; }),                        // IHL past the packet
      with([](auto& b) { b[2] = 0xff; }),                        // total length past the buffer
      with([](auto& b) { b[6] = 0x20; }),                        // more fragments
      with([](auto& b) { b[9] = 47; }),                          // GRE
      with([](auto& b) { b[24] = 0xff; }),                       // UDP length past the packet
      with([](auto& b) { b[24] = 0, b[25] = 4; }),               // UDP length below its header
      with([](auto& b) { b[0] = 0x75; }),                        // version 7
      with([](auto& b) { b[16] = b[17] = b[18] = b[19] = 0; }),  // unspecified destination
  };
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(netstack::Parse(bad[i])) << i;
}

TEST(TunPacket, EchoReplyFromDestination) {
  auto src = *IPAddr::Parse("198.18.0.1"), dst = *IPAddr::Parse("198.18.0.2");
  // A request is a reply with type 8 and the addresses turned round.
  auto b = netstack::BuildEchoReply(src, dst, 7, 9, std::vector<uint8_t>{1, 2, 3});
  b[20] = 8;
  b[22] = b[23] = 0;
  uint16_t c = netstack::ChecksumFinish(netstack::ChecksumAdd(0, std::span(b).subspan(20)));
  b[22] = uint8_t(c >> 8), b[23] = uint8_t(c);
  auto p = netstack::Parse(b);
  ASSERT_TRUE(p && p->IsEchoRequest());
  netstack::MakeEchoReply(b, *p);
  auto r = netstack::Parse(b);
  ASSERT_TRUE(r && r->IsEchoReply());
  EXPECT_EQ(r->Src, dst);
  EXPECT_EQ(r->Dst, src);
  EXPECT_EQ(r->ICMPId, 7);
  EXPECT_EQ(r->ICMPSeq, 9);
  EXPECT_EQ(netstack::ChecksumFinish(netstack::ChecksumAdd(0, std::span(b).subspan(20))), 0);
}

// The wide checksum loop against the plain one, over lengths and starting sums around its edges.
TEST(TunPacket, ChecksumMatchesTheWordByWordSum) {
  auto plain = [](uint32_t sum, std::span<const uint8_t> b) {
    for (size_t i = 0; i < b.size(); i += 2) sum += uint32_t(b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum;
  };
  std::vector<uint8_t> b(9100);
  uint32_t x = 1;
  for (auto& v : b) v = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  for (size_t len : {0, 1, 31, 32, 33, 39, 40, 41, 1500, 8999, 9100})
    for (uint32_t start : {0u, 1u, 0xfffeu, 0xffffu})
      for (uint8_t fill : {uint8_t(0), uint8_t(0xff), uint8_t(1)}) {
        auto d = b;
        if (fill != 1) std::fill(d.begin(), d.end(), fill);
        auto s = std::span<const uint8_t>(d).first(len);
        EXPECT_EQ(netstack::ChecksumFinish(netstack::ChecksumAdd(start, s)), netstack::ChecksumFinish(plain(start, s)))
            << len << " " << start;
      }
}

TEST(TunPacket, NextAddressStaysInsideThePrefix) {
  EXPECT_EQ(detail::NextAddress(*IPAddr::Parse("198.18.0.1"), 30).String(), "198.18.0.2");
  EXPECT_FALSE(detail::NextAddress(*IPAddr::Parse("198.18.0.2"), 30).IsValid());  // .3 is broadcast
  EXPECT_FALSE(detail::NextAddress(*IPAddr::Parse("198.18.0.1"), 32).IsValid());
  EXPECT_EQ(detail::NextAddress(*IPAddr::Parse("fdfe:dcba:9876::1"), 126).String(), "fdfe:dcba:9876::2");
}

// ---- the whole inbound in network namespaces ----------------------------------------------
//
// A client namespace whose default route the engine's TUN takes over (auto-route), a server
// namespace joined to it by a veth pair. The engine runs as a child process inside the client
// namespace (this test binary again, running EngineProcess), so its own sockets live there too
// and must not loop back into the TUN.

constexpr const char* kServerIP = "10.77.0.2";

// The engine side: started by the tests below with VANTOREL_TUN_ENGINE set to the stack name.
TEST(TunNetns, EngineProcess) {
  const char* stack = std::getenv("VANTOREL_TUN_ENGINE");
  if (!stack) GTEST_SKIP() << "the engine side of the namespace tests, which start it themselves";
  ::signal(SIGPIPE, SIG_IGN);  // as the core program does
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts: all inherit it

  testing::MixedEngine engine;
  dns::Config dc;
  dc.Main = {dns::NameServer{.Net = "", .Addr = std::string(kServerIP) + ":53"}};
  struct forward : resolver::Service {
    resolver::ResolverPtr r;
    Task<Result<dns::Msg>> ServeMsg(const Context& ctx, const dns::Msg& m) override {
      co_return co_await r->ExchangeContext(ctx, m);
    }
  };
  auto svc = std::make_shared<forward>();
  svc->r = dns::NewResolver(dc);
  resolver::SetService(svc);

  std::shared_ptr<constant::InboundListener> named;
  ListenerPtr l;
  if (std::getenv("VANTOREL_TUN_DETECT")) {
    // As a named `tun` listener, from the entry's texts.
    using V = structure::Value;
    auto e = ParseListener(structure::ValueMap({{"type", "tun"},
                                                {"name", "tun-in"},
                                                {"stack", stack},
                                                {"auto-route", true},
                                                {"auto-detect-interface", true},
                                                {"dns-hijack", V(V::List{V("any:53")})},
                                                {"inet4-address", V(V::List{V("198.18.0.1/30")})},
                                                {"inet6-address", V(V::List{V("fdfe:dcba:9876::1/126")})},
                                                {"route-exclude-address", V(V::List{V("192.0.2.0/24")})}}));
    ASSERT_TRUE(e) << e.error().Message();
    named = *e;
    if (auto r = named->Listen(engine.Tunnel()); !r) {
      std::printf("FAILED %s\n", r.error().Message().c_str());
      std::fflush(stdout);
      FAIL() << r.error().Message();
    }
  } else {
    Options o;
    ASSERT_TRUE(constant::UnmarshalText(stack, o.Stack));
    o.AutoRoute = true;
    o.GSO = std::getenv("VANTOREL_TUN_GSO") != nullptr;
    o.DNSHijack = {"any:53"};
    o.Inet4Address = {prefix("198.18.0.1/30")};
    o.Inet6Address = {prefix("fdfe:dcba:9876::1/126")};
    o.RouteExcludeAddress = {prefix("192.0.2.0/24")};
    auto made = Listener::New(engine.Tunnel(), {}, o);
    if (!made) {
      std::printf("FAILED %s\n", made.error().Message().c_str());
      std::fflush(stdout);
      FAIL() << made.error().Message();
    }
    l = *made;
  }
  std::printf("READY %d %s\n", int(::getpid()), (named ? named->Address() : l->Address()).c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  auto r = named ? named->Close() : l->Close();
  std::printf("CLOSED %s\n", r ? "ok" : r.error().Message().c_str());
  std::fflush(stdout);
}

class TunNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = dialer::nstest::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is unavailable";
    for (auto* prog : {"curl", "ping", "dig", "dnsmasq"})
      if (testing::FindProgram(prog).empty()) GTEST_SKIP() << prog << " is not installed";
    client_ = dialer::nstest::Netns::Create("tunc");
    server_ = dialer::nstest::Netns::Create("tuns");
    ASSERT_TRUE(client_ && server_);
    ASSERT_TRUE(client_->Ip("link add vc0 type veth peer name vs0 netns " + server_->Name()));
    ASSERT_TRUE(client_->Ip("addr add 10.77.0.1/24 dev vc0") && client_->Ip("link set vc0 up"));
    ASSERT_TRUE(server_->Ip("addr add 10.77.0.2/24 dev vs0") && server_->Ip("link set vs0 up"));
    ASSERT_TRUE(client_->Ip("route add default via 10.77.0.2"));
    // Replies to the engine arrive on the veth while the rule would route their source into the
    // TUN: strict reverse-path filtering would drop them.
    ASSERT_TRUE(exec(*client_, "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0"));
    startServers();
  }
  void TearDown() override {
    stop_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    dnsmasq_.reset();
    engine_.reset();
    server_.reset();
    client_.reset();
  }

  static bool exec(const dialer::nstest::Netns& ns, const std::string& cmd) {
    return dialer::nstest::Run("ip netns exec " + ns.Name() + " " + cmd);
  }
  std::string output(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(("ip netns exec " + client_->Name() + " " + cmd + " 2>/dev/null").c_str(), "r");
    if (!f) return out;
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
    ::pclose(f);
    return out;
  }

  // A TCP server on the server address: each accepted connection goes to serve, one at a time.
  void listenTCP(int port, std::function<void(int)> serve) {
    int fd = server_->ListenTCP(*AddrPort::Parse(std::string(kServerIP) + ":" + std::to_string(port)), 64);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd, serve = std::move(serve)] {
      while (!stop_) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) break;
        serve(c);
      }
    });
  }

  void startServers() {
    // HTTP and UDP echo on the server address; the kernel of the server namespace answers pings.
    listenTCP(8080, [](int c) {
      char b[2048];
      (void)!::recv(c, b, sizeof b, 0);
      const char resp[] = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\nhello via tun";
      (void)!::send(c, resp, sizeof resp - 1, MSG_NOSIGNAL);
      ::close(c);
    });
    // A few megabytes of fixed data on 8081, for the bulk transfers.
    bulk_.resize(4 << 20);
    for (size_t i = 0; i < bulk_.size(); ++i) bulk_[i] = static_cast<char>((i * 2654435761u) >> 13);
    listenTCP(8081, [this](int c) {
      char b[2048];
      (void)!::recv(c, b, sizeof b, 0);
      auto head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bulk_.size()) + "\r\nConnection: close\r\n\r\n";
      (void)!::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      (void)!::send(c, bulk_.data(), bulk_.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      while (::recv(c, b, sizeof b, 0) > 0) {
      }
      ::close(c);
    });
    // A sink on 8082: reads to the end of the stream, answers with the length and a hash.
    listenTCP(8082, [](int c) {
      std::string got;
      std::vector<char> b(65536);
      for (ssize_t n; (n = ::recv(c, b.data(), b.size(), 0)) > 0;) got.append(b.data(), size_t(n));
      auto answer = digest(got);
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
    int udp = server_->Within([]() -> int {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      auto ep = AddrPort::Parse(std::string(kServerIP) + ":7007")->Udp();
      if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) return -1;
      return fd;
    });
    ASSERT_GE(udp, 0);
    fds_.push_back(udp);
    threads_.emplace_back([this, udp] {
      char b[2048];
      while (!stop_) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(udp, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) break;
        (void)!::sendto(udp, b, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
    dir_ = std::make_unique<testing::TempDir>();
    dnsmasq_ = std::make_unique<testing::Process>(
        std::vector<std::string>{testing::FindProgram("ip"), "netns", "exec", server_->Name(),
                                 testing::FindProgram("dnsmasq"), "-k", "--no-resolv", "--no-hosts",
                                 "--bind-interfaces", "--listen-address=10.77.0.2", "--address=/tun.test/10.77.0.2",
                                 "--pid-file="},
        dir_->Path() + "/dnsmasq.log");
  }

  // The bulk data in a file of the test's, and its sha256sum line.
  std::pair<std::string, std::string> bulkFile() {
    auto file = dir_->Path() + "/bulk";
    {
      std::ofstream f(file, std::ios::binary);
      f << bulk_;
    }
    return {file, output("sh -c 'sha256sum < " + file + "'")};
  }

  // The sink's answer for the bytes it read.
  static std::string digest(const std::string& data) {
    uint64_t h = 1469598103934665603ull;
    for (char ch : data) h = (h ^ static_cast<uint8_t>(ch)) * 1099511628211ull;
    return std::to_string(data.size()) + " " + std::to_string(h);
  }

  // Starts the engine in the client namespace; false (with its log) when it did not come up.
  bool startEngine(const std::string& stack, bool detect = false, bool gso = false) {
    char self[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    engineLog_ = dir_->Path() + "/engine-" + std::to_string(seq_++) + ".log";
    std::vector<std::string> argv{testing::FindProgram("ip"),    "netns", "exec", client_->Name(), "env",
                                  "VANTOREL_TUN_ENGINE=" + stack};
    if (detect) argv.push_back("VANTOREL_TUN_DETECT=1");
    if (gso) argv.push_back("VANTOREL_TUN_GSO=1");
    argv.insert(argv.end(), {std::string(self, size_t(n)), "--gtest_filter=TunNetns.EngineProcess"});
    engine_ = std::make_unique<testing::Process>(argv, engineLog_);
    // An ASan build of this binary can take many seconds to start on a busy machine.
    for (int i = 0; i < 1200; ++i) {
      auto log = engineLogText();
      if (log.find("READY ") != std::string::npos) {
        enginePid_ = std::atoi(log.c_str() + log.find("READY ") + 6);
        return true;
      }
      if (log.find("FAILED ") != std::string::npos || !engine_->Running()) break;
      ::usleep(50000);
    }
    ADD_FAILURE() << "engine did not start:\n" << engineLogText();
    return false;
  }
  std::string engineLogText() const {
    std::ifstream f(engineLog_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // curl, a UDP echo and ping from the client namespace, through the engine.
  void expectTraffic() {
    EXPECT_EQ(output(std::string("curl -s -m 5 http://") + kServerIP + ":8080/"), "hello via tun") << engineLogText();
    auto echo = output(std::string("sh -c 'echo tun-udp-echo | socat -t 2 - UDP4:") + kServerIP + ":7007'");
    EXPECT_EQ(echo, "tun-udp-echo\n") << engineLogText();
    EXPECT_TRUE(exec(*client_, std::string("ping -c 2 -W 2 -i 0.2 ") + kServerIP)) << engineLogText();
    // A ping into the TUN's own network is answered by the stack itself.
    EXPECT_TRUE(exec(*client_, "ping -c 1 -W 2 198.18.0.2")) << engineLogText();
  }

  std::unique_ptr<dialer::nstest::Netns> client_, server_;
  std::unique_ptr<testing::TempDir> dir_;
  std::unique_ptr<testing::Process> dnsmasq_, engine_;
  std::string engineLog_;
  int enginePid_ = 0;
  int seq_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::string bulk_;
};

TEST_F(TunNetnsTest, SystemStackCarriesTrafficAndRestoresRoutes) {
  ASSERT_TRUE(startEngine("system"));
  // The default route of the client is the TUN now, except for the engine's marked sockets.
  EXPECT_NE(output("ip route show table 2022").find("default dev utun0"), std::string::npos);
  EXPECT_NE(output("ip route show table 2022").find("throw 192.0.2.0/24"), std::string::npos);
  EXPECT_NE(output("ip rule show").find("9000:\tnot from all fwmark 0x2024 lookup 2022"), std::string::npos)
      << output("ip rule show");
  expectTraffic();

  // DNS to any server on port 53 is answered by the engine's DNS, over UDP and TCP.
  EXPECT_EQ(output("dig +short +time=3 +tries=1 @203.0.113.9 tun.test A"), "10.77.0.2\n") << engineLogText();
  EXPECT_EQ(output("dig +short +tcp +time=3 +tries=1 @9.9.9.9 tun.test A"), "10.77.0.2\n") << engineLogText();

  engine_.reset();  // SIGTERM: the engine closes the inbound
  EXPECT_NE(engineLogText().find("CLOSED ok"), std::string::npos) << engineLogText();
  EXPECT_EQ(output("ip link show utun0"), "");
  EXPECT_EQ(output("ip route show table 2022"), "");
  EXPECT_EQ(output("ip rule show").find("lookup 2022"), std::string::npos);
  EXPECT_EQ(output("ip route show default"), "default via 10.77.0.2 dev vc0 \n");
}

// The user-space TCP carries curl, TCP DNS and a bulk download intact, and resets a flow whose
// destination refuses it at once.
TEST_F(TunNetnsTest, UserSpaceStackCarriesTraffic) {
  ASSERT_TRUE(startEngine("gvisor"));
  expectTraffic();
  EXPECT_EQ(output("dig +short +tcp +time=3 +tries=1 @9.9.9.9 tun.test A"), "10.77.0.2\n") << engineLogText();

  auto [file, want] = bulkFile();
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(output(std::string("sh -c 'curl -s -m 30 http://") + kServerIP + ":8081/ | sha256sum'"), want)
      << engineLogText();

  // Nothing listens on 8099: the engine's dial is refused, the client's stream is reset (or
  // ended, when the refusal came before the request) instead of left waiting.
  auto t0 = Clock::now();
  auto code = output(std::string("curl -s -o /dev/null -m 10 -w %{exitcode} http://") + kServerIP + ":8099/");
  EXPECT_TRUE(code == "56" || code == "52") << code << "\n" << engineLogText();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));

  engine_.reset();
  EXPECT_NE(engineLogText().find("CLOSED ok"), std::string::npos) << engineLogText();
  EXPECT_EQ(output("ip link show utun0"), "");
  EXPECT_EQ(output("ip route show table 2022"), "");
}

// With the device's offloads the kernel hands super-segments both ways: the system stack's
// rewrite keeps their partial checksums right, the user-space TCP takes and sends them. A bulk
// download and a bulk upload arrive intact, over each stack.
TEST_F(TunNetnsTest, OffloadedStacksCarryBulkDataIntact) {
  auto [file, want] = bulkFile();
  ASSERT_FALSE(want.empty());
  for (const char* stack : {"system", "gvisor"}) {
    SCOPED_TRACE(stack);
    ASSERT_TRUE(startEngine(stack, false, true));
    EXPECT_EQ(engineLogText().find("offloads unavailable"), std::string::npos) << engineLogText();
    EXPECT_EQ(output(std::string("sh -c 'curl -s -m 30 http://") + kServerIP + ":8081/ | sha256sum'"), want)
        << engineLogText();
    EXPECT_EQ(output("sh -c 'socat -t 10 - TCP4:" + std::string(kServerIP) + ":8082 < " + file + "'"), digest(bulk_))
        << engineLogText();
    expectTraffic();
    engine_.reset();
    EXPECT_NE(engineLogText().find("CLOSED ok"), std::string::npos) << engineLogText();
  }
}

TEST_F(TunNetnsTest, MixedStackCarriesTraffic) {
  ASSERT_TRUE(startEngine("mixed"));
  expectTraffic();
}

// The named `tun` listener with auto-detect-interface: outbound sockets are also bound to the
// default interface.
TEST_F(TunNetnsTest, NamedListenerWithAutoDetectInterface) {
  ASSERT_TRUE(startEngine("system", true));
  expectTraffic();
}

TEST_F(TunNetnsTest, CrashedRunIsCleanedUpAtTheNextStart) {
  ASSERT_TRUE(startEngine("system"));
  ASSERT_GT(enginePid_, 0);
  ::kill(enginePid_, SIGKILL);
  engine_.reset();
  // The device went with the process; its rule and throw route stayed.
  EXPECT_NE(output("ip rule show").find("lookup 2022"), std::string::npos);
  ASSERT_TRUE(startEngine("system"));
  EXPECT_NE(engineLogText().find("removed"), std::string::npos) << engineLogText();
  expectTraffic();
}

}  // namespace
}  // namespace vantorel::listener::tun
