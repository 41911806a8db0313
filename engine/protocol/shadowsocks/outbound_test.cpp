// The Shadowsocks outbound's construction checks, and what it puts on the wire (method "none",
// so the request is readable) for TCP flows and for UDP over TCP, received by a plain listener.

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/asio.h"
#include "common/structure/value.h"
#include "protocol/shadowsocks/outbound.h"

namespace vantorel::outbound {
namespace {

Result<constant::ProxyPtr> parseSS(const std::string& fields) {
  auto v = structure::FromYAML("{name: s, type: ss, server: 127.0.0.1, port: 8388, " + fields + "}");
  if (!v) return Fail(v.error());
  // The text is always a braced mapping, so the top-level value can be taken as a map without a
  // check.
  return adapter::ParseProxy(*v->If<structure::ValueMap>());
}

TEST(ShadowsocksOutbound, Construction) {
  struct Case {
    std::string fields, err;  // err empty: built
  } cases[] = {
      {"cipher: aes-128-gcm, password: pw", ""},
      {"cipher: AES-256-GCM, password: pw",
       "ss 127.0.0.1:8388 cipher: AES-256-GCM initialize error: unknown method: AES-256-GCM"},
      {"cipher: aes-128-gcm", "ss 127.0.0.1:8388 cipher: aes-128-gcm initialize error: missing password"},
      {"cipher: aegis-256, password: pw", ""},
      {"cipher: none, udp-over-tcp: true, udp-over-tcp-version: 3",
       "ss 127.0.0.1:8388 unknown udp over tcp protocol version: 3"},
      {"cipher: none, plugin: obfs", "ss 127.0.0.1:8388 obfs mode error: "},
      {"cipher: none, plugin: obfs, plugin-opts: {mode: tls}", ""},
      {"cipher: none, plugin: obfs, plugin-opts: {mode: websocket}", "ss 127.0.0.1:8388 obfs mode error: websocket"},
      {"cipher: none, plugin: simple-obfs", ""},  // not a plug-in name: plain
      {"cipher: none, plugin: v2ray-plugin, plugin-opts: {mode: grpc}", "ss 127.0.0.1:8388 obfs mode error: grpc"},
      {"cipher: none, plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: false, ech-opts: {enable: true, "
       "config: '!!'}}",
       ""},  // ECH is parsed only with TLS
      {"cipher: none, plugin: gost-plugin, plugin-opts: {mode: websocket, tls: true, ech-opts: {enable: true, config: "
       "'!!'}}",
       "ss 127.0.0.1:8388 initialize gost-plugin error: base64 decode ech config string failed: illegal base64 data"},
      {"cipher: none, plugin: shadow-tls, plugin-opts: {host: a.test}", ""},
      {"cipher: none, plugin: shadow-tls, plugin-opts: {host: a.test, version: 4}", ""},  // refused per dial
      {"cipher: none, plugin: restls, plugin-opts: {host: a.test, password: p, version-hint: TLS13}", ""},
      {"cipher: none, plugin: restls, plugin-opts: {host: a.test, password: p, version-hint: tls14}",
       "ss 127.0.0.1:8388 initialize restls-plugin error: invalid version hint: should be either tls12 or tls13"},
      {"cipher: none, plugin: restls, plugin-opts: {host: a.test, password: p}",
       "ss 127.0.0.1:8388 initialize restls-plugin error: invalid version hint: should be either tls12 or tls13"},
      {"cipher: none, plugin: kcptun, plugin-opts: {key: k}", ""},
      {"cipher: none, plugin: kcptun, plugin-opts: {key: k, conn: 65536}",
       "ss 127.0.0.1:8388 initialize kcptun-plugin error: kcptun: conn 65536 outside 1-65535"},
      {"cipher: none, plugin: kcptun, plugin-opts: {key: k, keepalive: -1}",
       "ss 127.0.0.1:8388 initialize kcptun-plugin error: kcptun: keepalive -1 must be positive"},
  };
  for (const auto& c : cases) {
    auto p = parseSS(c.fields);
    if (c.err.empty()) {
      EXPECT_TRUE(p) << c.fields << ": " << p.error().Message();
    } else {
      ASSERT_FALSE(p) << c.fields;
      EXPECT_EQ(p.error().Message(), c.err) << c.fields;
    }
  }
  auto v6 = structure::FromYAML("{name: s, type: ss, server: '::1', port: 8388, cipher: none}");
  auto p6 = adapter::ParseProxy(*v6->If<structure::ValueMap>());
  ASSERT_TRUE(p6);
  EXPECT_EQ((*p6)->Addr(), "[::1]:8388");
  auto noUDP = parseSS("cipher: none, udp: false, udp-over-tcp: true");
  ASSERT_TRUE(noUDP);
  EXPECT_FALSE((*noUDP)->SupportUDP());
  EXPECT_TRUE((*noUDP)->SupportUOT());
  // The KCP tunnel carries UDP in its streams whatever the option says.
  auto kcp = parseSS("cipher: none, udp-over-tcp: false, plugin: kcptun, plugin-opts: {key: k}");
  ASSERT_TRUE(kcp);
  EXPECT_TRUE((*kcp)->SupportUOT());
}

// Runs `act` against the outbound pointed at a local listener and returns the first `want` bytes
// the listener receives.
std::string wire(const std::string& fields, std::function<Task<>(constant::ProxyPtr)> act, size_t want) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is then written into the proxy definition
  // below; a fixed port could collide with another process.
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  auto v = structure::FromYAML("{name: s, type: ss, server: 127.0.0.1, port: " +
                               std::to_string(acc.local_endpoint().port()) + ", " + fields + "}");
  auto p = adapter::ParseProxy(*v->If<structure::ValueMap>());
  EXPECT_TRUE(p) << p.error().Message();
  if (!p) return {};
  std::string got;
  // Started before the accepting coroutine, which is fine: the acceptor already listens, so an
  // early connection waits in its queue.
  asio::co_spawn(io, act(*p), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        auto [ec, s] = co_await acc.async_accept(kUseTuple);
        if (ec) co_return;
        std::array<char, 512> b;
        // TCP may deliver the bytes in several pieces, so reading goes on until enough have come
        // or the peer closes.
        while (got.size() < want) {
          auto [e, n] = co_await s.async_read_some(asio::buffer(b), kUseTuple);
          if (e) break;
          got.append(b.data(), n);
        }
        // Ends run_for as soon as the bytes are in; otherwise the loop would wait for the sleep at
        // the end of act.
        io.stop();
      },
      asio::detached);
  // An upper limit: if too few bytes arrive, the comparison fails on a short string and the test
  // does not hang.
  io.run_for(std::chrono::seconds(10));
  // Drops what came beyond want, since one read can return up to 512 bytes.
  return got.substr(0, want);
}

// The SOCKS5 form of a domain address: type 3, a length byte, the name, then the port with its
// high byte first. For "example.test" and 80 that is 03 0c, the 12 characters, 00 50. The single
// length byte limits host to 255 characters.
std::string addr(std::string_view host, uint16_t port) {
  std::string s{char(3), char(host.size())};
  s += host;
  s += char(port >> 8);
  s += char(port & 0xFF);
  return s;
}

TEST(ShadowsocksOutbound, RequestHeadersOnTheWire) {
  // A TCP flow with a host name sends the name, not an address.
  std::string tcp = wire(
      "cipher: none",
      [](constant::ProxyPtr p) -> Task<> {
        constant::Metadata m;
        m.Host = "example.test";
        m.DstIP = IPAddr::V4(std::array<uint8_t, 4>{10, 0, 0, 1});
        m.DstPort = 80;
        auto c = co_await p->DialContext(Context::Background(), m);
        EXPECT_TRUE(c);
        if (c) (void)co_await (*c)->Write(std::as_bytes(std::span("GET", 3)));
        co_await asio::steady_timer(co_await asio::this_coro::executor, std::chrono::seconds(5)).async_wait(kUseTuple);
      },
      addr("example.test", 80).size() + 3);
  EXPECT_EQ(tcp, addr("example.test", 80) + "GET");

  // UDP over TCP: the special name, then the packets (version 2 first names the destination).
  struct Case {
    int version;
    std::string want;
  } cases[] = {
      {1, addr("sp.udp-over-tcp.arpa", 0) + std::string("\x00\x0a\x00\x00\x09\x00\x35\x00\x02hi", 11)},
      {2, addr("sp.v2.udp-over-tcp.arpa", 0) + std::string("\x00\x01\x0a\x00\x00\x09\x00\x35", 8) +
              std::string("\x00\x0a\x00\x00\x09\x00\x35\x00\x02hi", 11)},
  };
  for (const auto& c : cases) {
    std::string got = wire(
        "cipher: none, udp: true, udp-over-tcp: true, udp-over-tcp-version: " + std::to_string(c.version),
        [](constant::ProxyPtr p) -> Task<> {
          constant::Metadata m;
          m.NetWork = constant::NetWork::UDP;
          m.DstIP = IPAddr::V4(std::array<uint8_t, 4>{10, 0, 0, 9});
          m.DstPort = 53;
          auto pc = co_await p->ListenPacketContext(Context::Background(), m);
          EXPECT_TRUE(pc);
          NetAddr to = NetAddr::Udp(AddrPort{m.DstIP, 53});
          if (pc) (void)co_await (*pc)->WriteTo(std::as_bytes(std::span("hi", 2)), to);
          co_await asio::steady_timer(co_await asio::this_coro::executor, std::chrono::seconds(5))
              .async_wait(kUseTuple);
        },
        c.want.size());
    EXPECT_EQ(got, c.want) << c.version;
  }
}

}  // namespace
}  // namespace vantorel::outbound
