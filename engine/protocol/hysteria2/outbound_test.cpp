// The hysteria2 outbound: what construction refuses and settles from an entry, and the end of the
// adapter after Close.

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "constant/metadata.h"
#include "protocol/hysteria2/outbound.h"
#include "transport/quic/io_test_support.h"

namespace vantorel::outbound {
namespace {

// The entry is assembled as one flow mapping, so `yaml` is a run of extra keys for it, and it goes
// through the same decoder and constructor calls for all tests here. The server is put in single
// quotes because a plain "::1" would be open to YAML's own reading of colons. Parse and decode
// failures come back through the same Result as refusals by NewHysteria2.
Result<std::shared_ptr<Hysteria2>> buildHysteria2(const std::string& yaml, const std::string& server = "example.com") {
  auto v = structure::FromYAML("{name: h, type: hysteria2, server: '" + server + "', password: pw, " + yaml + "}");
  if (!v) return Fail(Error::New("bad yaml"));
  Hysteria2Option opt;
  if (auto r = adapter::ProxyDecoder().Decode(*v->If<structure::ValueMap>(), &opt); !r) return Fail(r.error());
  return NewHysteria2(opt);
}

TEST(Hysteria2Outbound, RefusedEntries) {
  // Messages are compared in full, since a decode failure would also give a false Result. The obfs
  // name is matched by case: "Salamander" is unknown even with a password set. The long ports list
  // holds 29 single ports, one more than the 28 ranges allowed.
  struct Case {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"port: 443, obfs: gecko", "missing obfs password"},
      {"port: 443, obfs: salamander", "missing obfs password"},
      {"port: 443, obfs: Salamander, obfs-password: x", "unknown obfs type: Salamander"},
      {"port: 0, ports: '*'", "invalid port"},
      {"port: 0", "invalid port"},
      {"port: 443, ports: '1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29'",
       "intRanges error, too many ranges to use, maximum support 28 ranges"},
      {"port: 443, ports: 20000-20010, realm-opts: {enable: true, server-url: 'https://r.test'}",
       "realm and port hopping are mutually exclusive"},
      {"port: 443, realm-opts: {enable: true}", "create control client: control server URL is required"},
      {"port: 443, obfs: gecko, obfs-password: x, obfs-min-packet-size: 900, obfs-max-packet-size: 800",
       "gecko: invalid packet size range"},
      {"port: 443, obfs: gecko, obfs-password: x, obfs-max-packet-size: 4096", "gecko: invalid packet size range"},
      {"port: 443, obfs: gecko, obfs-password: x, obfs-min-packet-size: -1", "gecko: invalid packet size range"},
  };
  for (auto& c : cases) {
    auto h = buildHysteria2(c.yaml);
    // The assertion leaves the test before error() is read from a Result that holds a value.
    ASSERT_FALSE(h) << c.yaml;
    EXPECT_EQ(h.error().Message(), c.error) << c.yaml;
  }
}

TEST(Hysteria2Outbound, SettingsFromEntries) {
  using std::chrono::seconds;
  // hopPorts counts the expanded ports, not the ranges: '1000,2000-2001/3000' gives 1000, 2000,
  // 2001 and 3000, so 4, and 20000-20010 includes both ends, so 11. For the interval, 2 is raised
  // to 5 seconds, 40-20 is put in order, and a low end of 0 becomes 30.
  struct Case {
    std::string yaml;
    size_t hopPorts;
    seconds lo, hi;
  } cases[] = {
      {"port: 443", 0, seconds(30), seconds(30)},
      {"port: 0, ports: 20000-20010", 11, seconds(30), seconds(30)},
      {"port: 443, ports: '1000,2000-2001/3000', hop-interval: '2'", 4, seconds(5), seconds(5)},
      {"port: 443, ports: 1000, hop-interval: 20-40", 1, seconds(20), seconds(40)},
      {"port: 443, ports: 1000, hop-interval: 40-20", 1, seconds(20), seconds(40)},
      {"port: 443, ports: 1000, hop-interval: 0-60", 1, seconds(30), seconds(60)},
      {"port: 443, ports: 1000, hop-interval: '45'", 1, seconds(45), seconds(45)},
  };
  for (auto& c : cases) {
    auto h = buildHysteria2(c.yaml);
    ASSERT_TRUE(h) << c.yaml << ": " << h.error().Message();
    const auto& s = (*h)->ClientSettings();
    EXPECT_EQ(s.HopPorts.size(), c.hopPorts) << c.yaml;
    // Without hop ports the interval is not compared, so lo and hi of the first case have no
    // effect.
    if (c.hopPorts) {
      EXPECT_EQ(s.HopIntervalMin, c.lo) << c.yaml;
      EXPECT_EQ(s.HopIntervalMax, c.hi) << c.yaml;
    }
  }
  auto h = buildHysteria2("port: 443, up: '', down: 100 Mbps, udp-mtu: 0");
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->ClientSettings().UDPMTU, 1197u);
  EXPECT_EQ((*h)->ClientSettings().SendBPS, 0u);  // BBR through the hook
  // Rates are held in bytes per second: 100 Mbps is 100,000,000 bits, and divided by 8 that is
  // 12,500,000.
  EXPECT_EQ((*h)->ClientSettings().ReceiveBPS, 12500000u);
  EXPECT_EQ((*h)->Addr(), "example.com:443");
  EXPECT_TRUE((*h)->SupportUDP());
  auto v6 = buildHysteria2("port: 443", "::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->Addr(), "[::1]:443");
}

TEST(Hysteria2Outbound, ClosedAdapterFailsEveryDial) {
  auto h = buildHysteria2("port: 443");
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->Close());
  // The second Close has to succeed too, so closing is repeatable.
  ASSERT_TRUE((*h)->Close());
  quic::iotest::IoThread io;
  io.Run([&]() -> Task<> {
    constant::Metadata m;
    m.Host = "example.org";
    m.DstPort = 80;
    auto c = co_await (*h)->DialContext(Context::Background(), m);
    // The && and the conditional both test the Result first, so error() is not read from a
    // successful dial.
    EXPECT_TRUE(!c && c.error().Message() == "proxy removed") << (c ? "dialed" : c.error().Message());
    constant::Metadata um;
    um.NetWork = constant::NetWork::UDP;
    um.DstIP = *IPAddr::Parse("192.0.2.1");
    um.DstPort = 53;
    auto pc = co_await (*h)->ListenPacketContext(Context::Background(), um);
    EXPECT_TRUE(!pc && pc.error().Message() == "proxy removed") << (pc ? "listened" : pc.error().Message());
  });
}

}  // namespace
}  // namespace vantorel::outbound
