// The WireGuard outbound's construction checks and the configuration texts it hands its device.
// Keys: 32 bytes of 1, 2 and 3, in base64 as written in a profile and in hex as the text holds
// them. Traffic runs in the end-to-end tests against wireguard-go.

#include <gtest/gtest.h>

#include <future>

#include "adapter/parser.h"
#include "common/asio.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "constant/metadata.h"
#include "protocol/wireguard/outbound.h"

namespace vantorel::outbound {
namespace {

// The private key of the base entry; its hex form is kHexOnes.
constexpr const char* kKey1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
constexpr const char* kKey2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
// The hex form of kKey2, which serves as public key and as pre-shared key.
const std::string kHex2 = [] {
  std::string s;
  for (int i = 0; i < 32; i++) s += "02";
  return s;
}();
const std::string kHexOnes = [] {
  std::string s;
  for (int i = 0; i < 32; i++) s += "01";
  return s;
}();

// An entry for 192.0.2.1:51820 with the keys of `yaml` added or replaced.
Result<std::shared_ptr<WireGuard>> build(const std::string& yaml) {
  // The base entry is valid by itself, so a failure can be traced to the keys a test adds.
  auto v = structure::FromYAML(std::string("{name: wg, type: wireguard, server: 192.0.2.1, port: 51820, ip: 10.0.0.2, "
                                           "private-key: ") +
                               kKey1 + ", public-key: " + kKey2 + "}");
  auto extra = structure::FromYAML("{" + yaml + "}");
  if (!v || !extra) return Fail(Error::New("bad yaml"));
  structure::ValueMap m = *v->If<structure::ValueMap>();
  // Set replaces a key that is already there, so "ip: ''" removes the base address while "mtu:
  // 1280" is simply added.
  for (const auto& [k, x] : *extra->If<structure::ValueMap>()) m.Set(k, x);
  WireGuardOption opt;
  // Goes through the real profile decoder, so the key names in the option records are tested along
  // with the construction.
  if (auto r = adapter::ProxyDecoder().Decode(m, &opt); !r) return Fail(r.error());
  return NewWireGuard(opt);
}

// Calls genIpcConf directly, without init, so the device is neither configured nor started.
// Waiting on the future keeps ctx and w alive until the coroutine, which refers to both, has
// ended.
std::string conf(const std::shared_ptr<WireGuard>& w, bool updateOnly) {
  const auto ctx = Context::Background();
  auto f = asio::co_spawn(Runtime::Default().Next(), w->genIpcConf(ctx, updateOnly), asio::use_future);
  auto r = f.get();
  EXPECT_TRUE(r) << r.error().Message();
  return r.value_or("<error>");
}

// Each entry breaks one rule and expects the exact message, so the wording and the peer index
// count as behaviour. In the two-peer case the first peer is valid, which shows that the index in
// the message is that of the failing one.
TEST(WireGuardOutbound, RefusedEntries) {
  struct Case {
    std::string yaml;
    std::string err;  // the whole message
  } cases[] = {
      {"reserved: [1, 2]", "invalid reserved value, required 3 bytes, got 2"},
      {"ip: '', ipv6: ''", "missing local address"},
      {"ip: 10.0.0.300", "ip address parse error: netip.ParsePrefix(\"10.0.0.300/32\"): invalid prefix"},
      {"ipv6: 'fd00::zz'", "ipv6 address parse error: netip.ParsePrefix(\"fd00::zz/128\"): invalid prefix"},
      {"private-key: '%%%'", "decode private key: illegal base64 data at input byte 0"},
      {"public-key: '#abc'", "decode peer public key: illegal base64 data at input byte 0"},
      {"pre-shared-key: '#'", "decode pre shared key: illegal base64 data at input byte 0"},
      {std::string("peers: [{server: 192.0.2.1, port: 1, public-key: ") + kKey2 +
           ", allowed-ips: ['0.0.0.0/0'], "
           "reserved: [1, 2, 3, 4]}]",
       "invalid reserved value for peer 0, required 3 bytes, got 4"},
      {std::string("peers: [{server: 192.0.2.1, port: 1, public-key: ") + kKey2 + "}]",
       "missing allowed_ips for peer 0"},
      {std::string("peers: [{server: a, port: 1, public-key: ") + kKey2 +
           ", allowed-ips: [x]}, {server: b, port: 2, "
           "public-key: '!'}]",
       "decode public key for peer 1: illegal base64 data at input byte 0"},
      {"mtu: 100", "create WireGuard device: invalid MTU 100"},
      // The dns list goes through the name-server parser, its errors unchanged.
      {"remote-dns-resolve: true, dns: ['1.1.1.1', 'ftp://dns.example']", "DNS NameServer[1] unsupport scheme: ftp"},
      {"remote-dns-resolve: true, dns: ['rcode://maybe']",
       "DNS NameServer[0] format error: unsupported RCode type: maybe"},
  };
  for (const auto& c : cases) {
    auto w = build(c.yaml);
    ASSERT_FALSE(w) << c.yaml;
    EXPECT_EQ(w.error().Message(), c.err) << c.yaml;
  }
}

// Covers the defaults: a bare address gets the full prefix length of its family, a missing MTU
// becomes 1408, and the IPv4 prefix is listed before the IPv6 one.
TEST(WireGuardOutbound, LocalAddressesAndMTU) {
  struct Case {
    std::string yaml;
    std::vector<std::string> prefixes;
    uint32_t mtu;
  } cases[] = {
      {"", {"10.0.0.2/32"}, 1408},
      {"ip: 10.0.0.2/24, mtu: 1280", {"10.0.0.2/24"}, 1280},
      {"ipv6: 'fd00::2'", {"10.0.0.2/32", "fd00::2/128"}, 1408},
      {"ip: '', ipv6: 'fd00::2/64'", {"fd00::2/64"}, 1408},
  };
  for (const auto& c : cases) {
    auto w = build(c.yaml);
    ASSERT_TRUE(w) << c.yaml << ": " << w.error().Message();
    std::vector<std::string> got;
    for (auto& p : (*w)->LocalPrefixes()) got.push_back(p.String());
    EXPECT_EQ(got, c.prefixes) << c.yaml;
    EXPECT_EQ((*w)->StackDevice()->MTU(), c.mtu) << c.yaml;
    EXPECT_TRUE((*w)->IsL3Protocol({}));
    (void)(*w)->Close();
  }
}

TEST(WireGuardOutbound, ConfigurationTexts) {
  const std::string priv = "private_key=" + kHexOnes + "\n";
  const std::string pub = "public_key=" + kHex2 + "\n";
  struct Case {
    std::string yaml;
    std::string full;
  } cases[] = {
      {"allowed-ips: ['1.2.3.0/24']", priv + pub + "endpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n"},
      {"ipv6: 'fd00::2', persistent-keepalive: 25, pre-shared-key: " + std::string(kKey2),
       priv + pub + "endpoint=192.0.2.1:51820\npreshared_key=" + kHex2 +
           "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npersistent_keepalive_interval=25\n"},
      {"server: '2001:db8::1', ip: '', ipv6: 'fd00::2'",
       priv + pub + "endpoint=[2001:db8::1]:51820\nallowed_ip=::/0\n"},
      {"amnezia-wg-option: {jc: 4, jmin: 8, jmax: 80, s1: 15, s2: 0, h1: '5-10', i1: '<b 0xf6ab3267>', itime: 120}",
       priv + "jc=4\njmin=8\njmax=80\ns1=15\nh1=5-10\ni1=<b 0xf6ab3267>\nitime=120\n" + pub +
           "endpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n"},
      {"persistent-keepalive: 5, peers: [{server: 192.0.2.7, port: 7, public-key: " + std::string(kKey2) +
           ", allowed-ips: ['10.0.0.0/8', '::/0']}, {server: '2001:db8::9', port: 9, public-key: " +
           std::string(kKey1) + ", pre-shared-key: " + std::string(kKey2) +
           ", allowed-ips: ['0.0.0.0/0'], reserved: [1, 2, 3]}]",
       priv + pub + "endpoint=192.0.2.7:7\nallowed_ip=10.0.0.0/8\nallowed_ip=::/0\npersistent_keepalive_interval=5\n" +
           "public_key=" + kHexOnes + "\nendpoint=[2001:db8::9]:9\npreshared_key=" + kHex2 +
           "\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=5\n"},
  };
  for (const auto& c : cases) {
    auto w = build(c.yaml);
    ASSERT_TRUE(w) << c.yaml << ": " << w.error().Message();
    // The full text has to come first: it fills serverAddrMap_, and the update-only call below
    // compares against that. In the opposite order the update would list every peer.
    EXPECT_EQ(conf(*w, false), c.full) << c.yaml;
    // Nothing moved since: an update-only text is empty.
    EXPECT_EQ(conf(*w, true), "") << c.yaml;
    (void)(*w)->Close();
  }
  // The single server's endpoint becomes the bind's connect address; the top-level allowed-ips
  // never shows.
  auto w = build("");
  ASSERT_TRUE(w);
  // The returned text is not needed here; the call is made for its effect on the bind.
  conf(*w, false);
  EXPECT_EQ((*w)->Bind()->ConnectAddr(), AddrPort::Parse("192.0.2.1:51820"));
  (void)(*w)->Close();
}

// A start that fails: an unresolvable server name is retried by the next dial; a text the device
// refuses (a key of the wrong length, which construction does not check) is final.
TEST(WireGuardOutbound, StartFailures) {
  auto dial = [](const std::shared_ptr<WireGuard>& w) {
    constant::Metadata m;
    m.DstIP = *IPAddr::Parse("10.0.0.1");
    m.DstPort = 80;
    // The dial starts later on the runtime: what it refers to must outlive this statement.
    const auto ctx = Context::Background();
    // The future is waited for in this same call, which keeps ctx, m and w alive for as long as
    // the coroutine refers to them.
    auto f = asio::co_spawn(Runtime::Default().Next(), w->DialContext(ctx, m), asio::use_future);
    auto r = f.get();
    return r ? std::string("connected") : r.error().Message();
  };
  // The .invalid top-level domain is reserved and never resolves, so this needs no particular
  // network.
  auto unresolved = build("server: no-such-host.invalid");
  ASSERT_TRUE(unresolved);
  // The second round shows that a failed lookup leaves the outbound usable for another attempt.
  // Only the start of the message is compared, since the rest comes from the resolver.
  for (int i = 0; i < 2; i++) {
    auto e = dial(*unresolved);
    EXPECT_EQ(e.rfind("resolve endpoint domain: ", 0), 0u) << e;
  }
  (void)(*unresolved)->Close();

  // It is correct base64 for the bytes 01 01 01, so construction accepts it and the device is the
  // first to refuse it, when the first dial hands it the text.
  auto refused = build("public-key: AQEB");  // three bytes
  ASSERT_TRUE(refused);
  auto first = dial(*refused);
  EXPECT_EQ(first.rfind("setup wireguard: ", 0), 0u) << first;
  // Both the private key and the short public key are runs of 01 in hex, so finding "0101" would
  // mean that key material reached the message.
  EXPECT_EQ(first.find("0101"), std::string::npos) << "a key in the error: " << first;
  // The second dial gets the stored error back, so the whole message must match and not just its
  // start.
  EXPECT_EQ(dial(*refused), first);
  (void)(*refused)->Close();
}

// The stored option holds the keys converted; genIpcConf copies them into the text as they are, so
// base64 left here would reach the device.
TEST(WireGuardOutbound, KeysAreHexAfterConstruction) {
  auto w = build(std::string("pre-shared-key: ") + kKey2);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->Option().PrivateKey, kHexOnes);
  EXPECT_EQ((*w)->Option().PublicKey, kHex2);
  EXPECT_EQ((*w)->Option().PreSharedKey, kHex2);
  (void)(*w)->Close();
}

}  // namespace
}  // namespace vantorel::outbound
