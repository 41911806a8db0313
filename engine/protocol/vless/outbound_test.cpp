// The VLESS outbound's construction from a proxy entry: the flow and packet-encoding rules, the
// user id, the refusals in their order, and the request destination of a metadata. Traffic runs in
// the end-to-end tests against v2ray and the test-side server.

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/asio.h"
#include "common/structure/value.h"
#include "protocol/vless/outbound.h"

namespace vantorel::outbound::vlesstest {
namespace {

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// An entry for example.com:443 with the keys of `yaml` added or replaced.
Result<std::shared_ptr<Vless>> vlessEntry(const std::string& yaml) {
  auto v =
      structure::FromYAML(std::string("{name: v, type: vless, server: example.com, port: 443, uuid: ") + kUUID + "}");
  auto extra = structure::FromYAML("{" + yaml + "}");
  if (!v || !extra) return Fail(Error::New("bad yaml"));
  structure::ValueMap m = *v->If<structure::ValueMap>();
  for (const auto& [k, x] : *extra->If<structure::ValueMap>()) m.Set(k, x);
  VlessOption opt;
  if (auto r = adapter::ProxyDecoder().Decode(m, &opt); !r) return Fail(r.error());
  return NewVless(opt);
}

TEST(VlessOutbound, FlowRule) {
  struct Case {
    std::string flow;
    bool ok, vision;
    std::string err;
  } cases[] = {
      {"", true, false, ""},
      {"xtls-rprx", true, false, ""},        // under 16 characters: ignored
      {"xtls-rprx-visio", true, false, ""},  // 15
      {"xtls-rprx-vision", true, true, ""},
      {"xtls-rprx-vision-udp443", true, true, ""},
      {"xtls-rprx-vision2", true, true, ""},
      {"xtls-rprx-direct", false, false, "unsupported xtls flow type: xtls-rprx-direct"},
      {"xtls-rprx-splice-udp443", false, false, "unsupported xtls flow type: xtls-rprx-splice"},
  };
  for (const auto& c : cases) {
    auto v = vlessEntry("flow: " + (c.flow.empty() ? std::string("''") : c.flow));
    ASSERT_EQ(bool(v), c.ok) << c.flow << ": " << (v ? "" : v.error().Message());
    if (!v) {
      EXPECT_EQ(v.error().Message(), c.err);
      continue;
    }
    const auto& addons = (*v)->Client().addons;
    EXPECT_EQ(addons != nullptr, c.vision) << c.flow;
    if (addons) {
      EXPECT_EQ(addons->Flow, "xtls-rprx-vision");
    }
  }
}

// Covers how the three keys interact. With packet-addr and xudp both true XUDP wins, but
// "packet-encoding: packetaddr" beats xudp. The value "xudp" has no rule of its own: next to
// packet-addr it leaves packet-addr in force, and an unknown value such as "other" ends in the
// XUDP default.
TEST(VlessOutbound, PacketEncodingRule) {
  struct Case {
    std::string yaml;
    bool xudp, packetAddr;
  } cases[] = {
      {"", true, false},
      {"xudp: true", true, false},
      {"packet-addr: true", false, true},
      {"packet-addr: true, xudp: true", true, false},
      {"packet-encoding: packet", false, true},
      {"packet-encoding: packetaddr, xudp: true", false, true},
      {"packet-encoding: xudp, packet-addr: true", false, true},
      {"packet-encoding: other", true, false},
  };
  for (const auto& c : cases) {
    auto v = vlessEntry(c.yaml);
    ASSERT_TRUE(v) << c.yaml << ": " << v.error().Message();
    EXPECT_EQ((*v)->Option().XUDP, c.xudp) << c.yaml;
    EXPECT_EQ((*v)->Option().PacketAddr, c.packetAddr) << c.yaml;
    // ProxyInfo reports the flag from the base options, a separate copy from the one in Option(),
    // so both are checked.
    EXPECT_EQ((*v)->ProxyInfo().XUDP, c.xudp) << c.yaml;
  }
}

// XHTTP keys: the request host by precedence, the download half inheriting what it does not name,
// and HTTP/3's refusals when the first stream opens (not at construction).
TEST(VlessOutbound, XhttpOptions) {
  // Each step adds a source of higher rank: first only the server address is there, then the TLS
  // server name overrides it, and finally the host from the XHTTP options overrides both.
  V2RayTLS t;
  XHTTPOptions o;
  EXPECT_EQ(XHTTPConfigOf(o, t, "srv.example").Host, "srv.example");
  t.ServerName = "sni.example";
  EXPECT_EQ(XHTTPConfigOf(o, t, "srv.example").Host, "sni.example");
  o.Host = "h.example";
  EXPECT_EQ(XHTTPConfigOf(o, t, "srv.example").Host, "h.example");

  auto ok = vlessEntry("network: xhttp, xhttp-opts: {mode: auto, download-settings: {server: d.example}}");
  ASSERT_TRUE(ok) << ok.error().Message();
  // Closing without having dialled takes the xhttp_ branch of Close and must still succeed.
  EXPECT_TRUE((*ok)->Close());

  struct Case {
    std::string yaml, err;
  } cases[] = {
      {"network: xhttp, alpn: [h3]", "example.com:443 connect error: xhttp HTTP/3 requires TLS"},
      {"network: xhttp, alpn: [h3], tls: true, client-fingerprint: chrome, "
       "reality-opts: {public-key: AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA}",
       "example.com:443 connect error: xhttp HTTP/3 does not support reality"},
  };
  for (const auto& c : cases) {
    // Construction has to succeed here, so the REALITY key in the second case is well formed. The
    // refusal may appear only once a stream is opened.
    auto v = vlessEntry(c.yaml);
    ASSERT_TRUE(v) << c.yaml << ": " << v.error().Message();
    asio::io_context io;
    // The outbound is passed as a parameter, not captured. The lambda object is a temporary that
    // is gone before io.run() resumes the body, whereas parameters live in the coroutine's frame.
    auto r = asio::co_spawn(
        io,
        [](std::shared_ptr<Vless> v) -> Task<Result<constant::ConnPtr>> {
          constant::Metadata m;
          m.Host = "dst.example";
          m.DstPort = 80;
          co_return co_await v->DialContext(Context::Background(), m);
        }(*v),
        asio::use_future);
    // Runs the coroutine to its end on this thread, so the get() that follows finds the future
    // ready and does not block.
    io.run();
    auto got = r.get();
    ASSERT_FALSE(got) << c.yaml;
    // The "example.com:443 connect error: " part is put in front by dialStream; the rest is the
    // transport's own text.
    EXPECT_EQ(got.error().Message(), c.err);
    (void)(*v)->Close();
  }
}

TEST(VlessOutbound, RefusedEntriesAndAnswers) {
  struct Case {
    std::string yaml;
    std::string err;
  } cases[] = {
      {"network: xhttp, xhttp-opts: {mode: stream-one, download-settings: {server: d.example}}",
       "xhttp mode \"stream-one\" cannot be used with download-settings"},
      {"network: xhttp, xhttp-opts: {mode: packet}", "xhttp mode packet is not implemented yet"},
      {"network: xhttp, xhttp-opts: {uplink-data-placement: nowhere}", "invalid uplink-data-placement"},
      {"network: xhttp, xhttp-opts: {sc-min-posts-interval-ms: '0'}",
       "invalid sc-min-posts-interval-ms: must be greater than zero"},
      {"network: xhttp, xhttp-opts: {reuse-settings: {max-connections: 5-1}}",
       "invalid max-connections: invalid range: 5-1"},
      {"network: xhttp, xhttp-opts: {mode: auto, download-settings: {reality-opts: {public-key: short}}}",
       "invalid REALITY public key"},
      {"encryption: mlkem768x25519plus.native", "invaild vless encryption value"},
      // The encryption value is read before the REALITY options.
      {"encryption: other, reality-opts: {public-key: short}", "invaild vless encryption value"},
      {"reality-opts: {public-key: short}", "invalid REALITY public key"},
      {"ech-opts: {enable: true, config: '%%%'}", "base64 decode ech config string failed"},
      // The flow is checked first.
      {"flow: xtls-rprx-direct, reality-opts: {public-key: short}", "unsupported xtls flow type"},
  };
  for (const auto& c : cases) {
    auto v = vlessEntry(c.yaml);
    ASSERT_FALSE(v) << c.yaml;
    EXPECT_NE(v.error().Message().find(c.err), std::string::npos) << c.yaml << ": " << v.error().Message();
  }
  auto missing = structure::FromYAML("{name: v, type: vless, server: example.com, port: 443}");
  auto p = adapter::ParseProxy(*missing->If<structure::ValueMap>());
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("uuid"), std::string::npos) << p.error().Message();

  // "none" is no encryption, as an empty value is.
  auto v = vlessEntry("encryption: none, udp: true, dialer-proxy: other, server: '2001:db8::1'");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ((*v)->Addr(), "[2001:db8::1]:443");
  EXPECT_EQ((*v)->Type(), constant::AdapterType::Vless);
  EXPECT_TRUE((*v)->SupportUDP());
  EXPECT_TRUE((*v)->SupportUOT());
  EXPECT_EQ((*v)->ProxyInfo().DialerProxy, "other");
  EXPECT_FALSE((*v)->ProxyInfo().SMUX);
  EXPECT_EQ(boost::json::value_to<std::string>((*v)->MarshalJSON()->at("type")), "Vless");
  EXPECT_TRUE((*v)->Close());
  EXPECT_EQ((*v)->Encryption(), nullptr);
  // A UUID text is the id; any other text maps to a name-based one.
  auto id = (*v)->Client().id;
  EXPECT_EQ(std::to_integer<int>(id[0]), 0xb8);
  EXPECT_EQ(std::to_integer<int>(id[15]), 0x11);
  auto named = vlessEntry("uuid: some user");
  ASSERT_TRUE(named);
  EXPECT_NE((*named)->Client().id, id);
  EXPECT_EQ(std::to_integer<int>((*named)->Client().id[6]) >> 4, 5);
}

// A domain's addrLen includes its leading length byte: "example.com" has 11 characters and gives
// 12, and an empty name gives 1. An IPv4-mapped IPv6 address is reduced to its 4-byte form, and
// the mux flag is dropped for TCP.
TEST(VlessOutbound, DestinationOfMetadata) {
  struct Case {
    std::string what;
    std::string host, ip;
    bool udp, mux;
    uint8_t type;
    size_t addrLen;
    bool wantMux;
  } cases[] = {
      {"host wins over an ip", "example.com", "1.2.3.4", false, false, vless::kAddrDomain, 12, false},
      {"ipv4", "", "1.2.3.4", false, false, vless::kAddrIPv4, 4, false},
      {"mapped ipv4", "", "::ffff:1.2.3.4", false, false, vless::kAddrIPv4, 4, false},
      {"ipv6", "", "2001:db8::1", false, false, vless::kAddrIPv6, 16, false},
      {"neither: an empty name", "", "", false, false, vless::kAddrDomain, 1, false},
      {"mux only for udp", "", "1.2.3.4", false, true, vless::kAddrIPv4, 4, false},
      {"udp mux", "", "1.2.3.4", true, true, vless::kAddrIPv4, 4, true},
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    m.Host = c.host;
    // Left unset for an empty string, so DstIP stays invalid and DstAddrOf takes the name branch.
    if (!c.ip.empty()) m.DstIP = *IPAddr::Parse(c.ip);
    m.DstPort = 8080;
    m.NetWork = c.udp ? constant::NetWork::UDP : constant::NetWork::TCP;
    auto d = Vless::DstAddrOf(m, c.mux);
    ASSERT_TRUE(d) << c.what;
    EXPECT_EQ(d->AddrType, c.type) << c.what;
    EXPECT_EQ(d->Addr.size(), c.addrLen) << c.what;
    EXPECT_EQ(d->Port, 8080) << c.what;
    EXPECT_EQ(d->UDP, c.udp) << c.what;
    EXPECT_EQ(d->Mux, c.wantMux) << c.what;
  }
  constant::Metadata longName;
  // The length of a name has to fit in one byte, so 255 is the largest possible and 256 must fail.
  longName.Host = std::string(256, 'a');
  EXPECT_FALSE(Vless::DstAddrOf(longName, false));
}

}  // namespace
}  // namespace vantorel::outbound::vlesstest
