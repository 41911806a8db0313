#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "constant/dns.h"
#include "constant/metadata.h"
#include "constant/tun.h"

namespace vantorel::constant {
namespace {

// Dereferences the parse result unchecked, so pass it valid address literals only.
IPAddr ip(std::string_view s) { return *IPAddr::Parse(s); }

TEST(MetadataTest, SetRemoteAddress) {
  struct Case {
    const char* text;
    const char* host;
    const char* dstIP;  // "" for none
    uint16_t port;
  };
  const Case cases[] = {
      {"example.com:443", "example.com", "", 443}, {"[2001:db8::1]:53", "", "2001:db8::1", 53},
      {"[::ffff:1.2.3.4]:80", "", "1.2.3.4", 80},  // stored unmapped
      {"1.2.3.4:99999", "", "1.2.3.4", 0},         // a bad port reads as 0
      {"example.com:http", "example.com", "", 0},  {"[fe80::1%eth0]:8080", "", "fe80::1%eth0", 8080},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = "old.example";
    m.DstIP = ip("9.9.9.9");
    ASSERT_TRUE(m.SetRemoteAddress(c.text).has_value()) << c.text;
    EXPECT_EQ(m.Host, c.host) << c.text;
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.dstIP) << c.text;
    EXPECT_EQ(m.DstPort, c.port) << c.text;
  }

  Metadata m;
  m.Host = "keep.example";
  m.DstPort = 7;
  for (const char* bad : {"::ffff:1.2.3.4:80", "example.com", "[::1:80"}) {
    EXPECT_FALSE(m.SetRemoteAddress(bad).has_value()) << bad;
    EXPECT_EQ(m.Host, "keep.example");
    EXPECT_FALSE(m.DstIP.IsValid());
    EXPECT_EQ(m.DstPort, 7);
  }
}

TEST(MetadataTest, SetRemoteAddr) {
  Metadata m;
  m.Host = "keep.example";
  EXPECT_TRUE(m.SetRemoteAddr(NetAddr{}).has_value());  // none: nothing changes
  EXPECT_EQ(m.Host, "keep.example");

  // The mapped form checks that the address is unmapped on this path too, which does not go
  // through the text parser.
  ASSERT_TRUE(m.SetRemoteAddr(NetAddr::Udp({ip("::ffff:10.0.0.1"), 53})).has_value());
  EXPECT_EQ(m.DstIP, ip("10.0.0.1"));
  EXPECT_EQ(m.DstPort, 53);
  EXPECT_EQ(m.Host, "keep.example");  // an endpoint leaves the name alone

  // A name with its own port and no endpoint, so the port comes from hostPort.
  NetAddr named{"tcp", {}, "example.com", 443};
  ASSERT_TRUE(m.SetRemoteAddr(named).has_value());
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_EQ(m.DstPort, 443);
  EXPECT_EQ(m.DstIP, ip("10.0.0.1"));  // a name leaves the address alone

  // Port 0: through the text form, which sets exactly one of name and address.
  ASSERT_TRUE(m.SetRemoteAddr(NetAddr::Tcp({ip("192.0.2.1"), 0})).has_value());
  // The name set above is gone, unlike after the endpoint with port 53, which left Host in place.
  EXPECT_EQ(m.Host, "");
  EXPECT_EQ(m.DstIP, ip("192.0.2.1"));
  EXPECT_EQ(m.DstPort, 0);
}

TEST(MetadataTest, TextForms) {
  Metadata m;
  EXPECT_EQ(m.RemoteAddress(), "<nil>:0");
  EXPECT_EQ(m.String(), "<nil>");
  // The source has no "<nil>" fallback, so an unset SrcIP shows the address type's own text for an
  // invalid value.
  EXPECT_EQ(m.SourceAddress(), "invalid IP:0");
  m.DstIP = ip("2001:db8::1");
  m.DstPort = 443;
  // An IPv6 address gets brackets so that its colons stay apart from the port.
  EXPECT_EQ(m.RemoteAddress(), "[2001:db8::1]:443");
  // From here the name wins over the address, which is still set.
  m.Host = "example.com";
  EXPECT_EQ(m.RemoteAddress(), "example.com:443");
  EXPECT_EQ(m.String(), "example.com");

  m.SrcIP = ip("192.168.1.2");
  m.SrcPort = 50000;
  // The next steps go through the combinations of process and uid: neither, process alone, both,
  // uid alone.
  EXPECT_EQ(m.SourceDetail(), "192.168.1.2:50000");
  m.Process = "curl";
  EXPECT_EQ(m.SourceDetail(), "192.168.1.2:50000(curl)");
  m.Uid = 501;
  EXPECT_EQ(m.SourceDetail(), "192.168.1.2:50000(curl, uid=501)");
  m.Process.clear();
  EXPECT_EQ(m.SourceDetail(), "192.168.1.2:50000(uid=501)");
  m.Process = "curl";
  // Uid is still 501 and Process is set again, yet the engine name replaces the whole text.
  m.Type = Type::INNER;
  EXPECT_EQ(m.SourceDetail(), "kestrovan");
  // Type goes back to HTTP, and the IPv6 source must be bracketed like the destination.
  m.SrcIP = ip("::1");
  m.Type = Type::HTTP;
  EXPECT_EQ(m.SourceAddress(), "[::1]:50000");
}

TEST(MetadataTest, FreshRecordJSON) {
  Metadata m;
  m.SrcIP = ip("192.168.1.2");
  m.SrcPort = 50000;
  ASSERT_TRUE(m.SetRemoteAddress("example.com:443").has_value());
  boost::json::value jv = boost::json::value_from(m);
  const auto& o = jv.as_object();
  const char* keys[] = {"network",      "type",
                        "sourceIP",     "destinationIP",
                        "sourceGeoIP",  "destinationGeoIP",
                        "sourceIPASN",  "destinationIPASN",
                        "sourcePort",   "destinationPort",
                        "inboundIP",    "inboundPort",
                        "inboundName",  "inboundUser",
                        "host",         "dnsMode",
                        "uid",          "process",
                        "processPath",  "specialProxy",
                        "specialRules", "remoteDestination",
                        "dscp",         "sniffHost"};
  ASSERT_EQ(o.size(), std::size(keys));
  size_t i = 0;
  for (const auto& kv : o) EXPECT_EQ(kv.key(), keys[i++]);
  EXPECT_EQ(o.at("network"), "tcp");
  EXPECT_EQ(o.at("type"), "HTTP");
  EXPECT_EQ(o.at("sourceIP"), "192.168.1.2");
  EXPECT_EQ(o.at("destinationIP"), "");
  EXPECT_TRUE(o.at("sourceGeoIP").is_null());
  EXPECT_EQ(o.at("sourcePort"), "50000");
  EXPECT_EQ(o.at("destinationPort"), "443");
  EXPECT_EQ(o.at("inboundPort"), "0");
  EXPECT_EQ(o.at("uid"), 0);
  EXPECT_EQ(o.at("dscp"), 0);
  EXPECT_EQ(o.at("dnsMode"), "normal");
  EXPECT_EQ(o.at("host"), "example.com");

  m.DstGeoIP = std::make_shared<const std::vector<std::string>>();
  m.SrcGeoIP = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"cn"});
  m.Uid = 501;
  auto o2 = m.MarshalJSON();
  EXPECT_EQ(boost::json::serialize(o2.at("destinationGeoIP")), "[]");  // present but empty
  EXPECT_EQ(boost::json::serialize(o2.at("sourceGeoIP")), R"(["cn"])");
  EXPECT_EQ(o2.at("uid"), 501);
}

TEST(MetadataTest, CopiesSwapsAndPure) {
  auto m = std::make_shared<Metadata>();
  m->Host = "example.com";
  m->DstIP = ip("1.2.3.4");
  m->DstGeoIP = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"us"});

  auto c = m->Clone();
  EXPECT_NE(c, m);
  // Compares pointers, not contents.
  EXPECT_EQ(c->DstGeoIP, m->DstGeoIP);  // the list is shared, not copied

  m->DNSMode = DNSMode::FakeIP;
  // Comparing shared pointers shows that no copy was made.
  EXPECT_EQ(m->Pure(), m);  // fake-ip: the same record even with an address
  m->DNSMode = DNSMode::Mapping;
  auto p = m->Pure();
  EXPECT_NE(p, m);
  EXPECT_EQ(p->Host, "");
  EXPECT_EQ(p->DstIP, ip("1.2.3.4"));
  // The original keeps its name; only the copy lost it.
  EXPECT_EQ(m->Host, "example.com");
  // Hosts would call for a copy, but the address is removed next, so the record itself must come
  // back.
  m->DNSMode = DNSMode::Hosts;
  m->DstIP = IPAddr();
  EXPECT_EQ(m->Pure(), m);  // no address: nothing to dial by address

  Metadata s;
  s.SrcIP = ip("10.0.0.1");
  s.SrcPort = 1;
  s.SrcIPASN = "src";
  s.DstIP = ip("10.0.0.2");
  s.DstPort = 2;
  s.DstIPASN = "dst";
  // Only the destination has codes, so the swap must also move the null across, as checked below.
  s.DstGeoIP = m->DstGeoIP;
  s.Host = "h";
  s.SwapSrcDst();
  EXPECT_EQ(s.SrcIP, ip("10.0.0.2"));
  EXPECT_EQ(s.DstPort, 1);
  EXPECT_EQ(s.SrcIPASN, "dst");
  EXPECT_EQ(s.SrcGeoIP, m->DstGeoIP);
  EXPECT_EQ(s.DstGeoIP, nullptr);
  // There is no source counterpart to Host, so a swap leaves it alone.
  EXPECT_EQ(s.Host, "h");
  EXPECT_EQ(s.RuleHost(), "h");
  s.SniffHost = "sniffed";
  EXPECT_EQ(s.RuleHost(), "sniffed");
}

TEST(MetadataTest, AddressForms) {
  Metadata m;
  m.DstIP = ip("::ffff:1.2.3.4");  // written unmapped by every writer, but read unmapped anyway
  m.DstPort = 53;
  EXPECT_EQ(m.AddrPort(), (AddrPort{ip("1.2.3.4"), 53}));
  EXPECT_FALSE(m.UDPAddr().has_value());  // TCP record
  // Same address and port as before; the transport alone decides whether there is a UDP endpoint.
  m.NetWork = NetWork::UDP;
  ASSERT_TRUE(m.UDPAddr().has_value());
  EXPECT_EQ(m.UDPAddr()->String(), "1.2.3.4:53");
  EXPECT_EQ(m.UDPAddr()->network, "udp");
  m.DstIP = IPAddr();
  EXPECT_FALSE(m.UDPAddr().has_value());
  EXPECT_FALSE(m.Valid());
  // A name alone makes the record valid but not resolved, since Resolved looks at DstIP only.
  m.Host = "x";
  EXPECT_TRUE(m.Valid());
  EXPECT_FALSE(m.Resolved());
}

TEST(EnumTest, NetWorkAndType) {
  EXPECT_EQ(String(NetWork::UDP), "udp");
  EXPECT_EQ(String(NetWork::ALLNet), "all");
  // The cast gives a value without an enumerator, which must reach the fallback text.
  EXPECT_EQ(String(NetWork(7)), "invalid");
  EXPECT_EQ(boost::json::value_from(NetWork::TCP), "tcp");
  EXPECT_EQ(fmt::format("{}", NetWork::TCP), "tcp");

  EXPECT_EQ(String(Type::SOCKS5), "Socks5");
  EXPECT_EQ(String(Type::SHADOWSOCKS), "ShadowSocks");
  EXPECT_EQ(String(Type::INNER), "Inner");
  // INNER is 19, so 20 is the first value past the table.
  EXPECT_EQ(String(Type(20)), "Unknown");
  EXPECT_EQ(String(Type(-1)), "Unknown");
  EXPECT_EQ(*ParseType("SOCKS5"), Type::SOCKS5);
  EXPECT_EQ(*ParseType("TRUSTTUNNEL"), Type::TRUSTTUNNEL);
  // The written form is not a parse name: "Socks5" is what String gives, but only "SOCKS5" is
  // accepted.
  auto bad = ParseType("Socks5");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unknown type: Socks5");
}

TEST(EnumTest, DNSEnumerations) {
  EXPECT_EQ(String(DNSMode::Hosts), "hosts");
  EXPECT_EQ(String(DNSMode(9)), "unknown");
  DNSMode mode = DNSMode::Normal;
  ASSERT_TRUE(UnmarshalText("FAKE-IP", mode).has_value());
  EXPECT_EQ(mode, DNSMode::FakeIP);
  ASSERT_TRUE(UnmarshalText("redir-host", mode).has_value());
  EXPECT_EQ(mode, DNSMode::Mapping);
  // "hosts" has a text but cannot be configured. The mode must stay Mapping from the step before.
  auto hosts = UnmarshalText("hosts", mode);
  ASSERT_FALSE(hosts.has_value());
  EXPECT_EQ(hosts.error().Message(), "invalid mode");
  EXPECT_EQ(mode, DNSMode::Mapping);

  // Starts away from DualStack, so the fallback shows up as a change.
  DNSPrefer prefer = DNSPrefer::IPv6Only;
  EXPECT_TRUE(UnmarshalText("whatever", prefer).has_value());
  EXPECT_EQ(prefer, DNSPrefer::DualStack);
  ASSERT_TRUE(UnmarshalText("IPv4-Prefer", prefer).has_value());
  EXPECT_EQ(prefer, DNSPrefer::IPv4Prefer);
  EXPECT_EQ(String(DNSPrefer(0)), "dual");
  // One past IPv6Prefer; both ends of the range give "dual" rather than "unknown".
  EXPECT_EQ(String(DNSPrefer(5)), "dual");
  EXPECT_EQ(String(DNSPrefer::IPv6Prefer), "ipv6-prefer");

  FilterMode filter = FilterMode::BlackList;
  ASSERT_TRUE(UnmarshalText("WhiteList", filter).has_value());
  EXPECT_EQ(filter, FilterMode::WhiteList);
  EXPECT_EQ(UnmarshalText("grey", filter).error().Message(), "invalid mode");
  EXPECT_EQ(String(FilterMode(3)), "unknown");

  // The stack goes to System and back to Gvisor, so each successful parse has to change the value.
  TUNStack stack = TUNStack::Gvisor;
  ASSERT_TRUE(UnmarshalText("SYSTEM", stack).has_value());
  EXPECT_EQ(stack, TUNStack::System);
  ASSERT_TRUE(UnmarshalText("gvisor", stack).has_value());
  EXPECT_EQ(stack, TUNStack::Gvisor);
  // The stack parser has its own message, apart from the "invalid mode" shared by the two DNS
  // parsers that can fail.
  EXPECT_EQ(UnmarshalText("lwip", stack).error().Message(), "invalid tun stack");
  EXPECT_EQ(String(TUNStack::Mixed), "Mixed");
  EXPECT_EQ(String(TUNStack(3)), "unknown");
}

}  // namespace
}  // namespace vantorel::constant
