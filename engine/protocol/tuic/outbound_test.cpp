// The tuic outbound: the settings construction derives from an entry, and traffic through the
// adapter to the engine's own TUIC server frame (both versions, both relay modes) on loopback.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <optional>
#include <set>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "common/sync.h"
#include "common/utils/uuid.h"
#include "component/ca/config.h"
#include "component/ech/test_keys.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"
#include "ntp/clock.h"
#include "protocol/tuic/outbound.h"
#include "protocol/tuic/service.h"
#include "protocol/tuic/test_support.h"
#include "transport/quic/io_test_support.h"

namespace vantorel::outbound {
namespace {

using namespace std::chrono_literals;
using quic::iotest::IoThread;
using quic::iotest::LoopbackUdp;
using quic::iotest::ServerTLS;
using tuic::testing::B;
using tuic::testing::EchoConn;
using tuic::testing::S;

constexpr const char* kUUID = "2dd61d93-75d8-4da4-ac0e-6aece7eac365";

// Parses `base` and `yaml` as two flow maps and sets the keys of `yaml` on a copy of the first, so
// a case may be empty and still parse. Parse, decode and construction errors all come back through
// the one Result, which lets a test check the message of a refused entry.
Result<std::shared_ptr<Tuic>> build(const std::string& base, const std::string& yaml) {
  auto v = structure::FromYAML("{name: t, type: tuic, " + base + "}");
  auto extra = structure::FromYAML("{" + yaml + "}");
  if (!v || !extra) return Fail(Error::New("bad yaml"));
  structure::ValueMap m = *v->If<structure::ValueMap>();
  for (const auto& [k, x] : *extra->If<structure::ValueMap>()) m.Set(k, x);
  TuicOption opt;
  if (auto r = adapter::ProxyDecoder().Decode(m, &opt); !r) return Fail(r.error());
  return NewTuic(opt);
}

// Version 5 credentials on a fixed server. A case that adds a token is built as version 4 although
// the uuid and password stay in the entry.
const std::string kV5 = std::string("server: example.com, port: 443, uuid: ") + kUUID + ", password: pw";

// A relay size of 1500 is cut to a frame of 1400. Version 4 keeps 1400 - 27 = 1373 of it, or 1200
// - 27 = 1173, while version 5 stays at 1170 in each case here. A stream setting of 50 admits a
// tenth more incoming streams, 55, and keeps 50 for the client; -5 ends as 1 for both; unset gives
// 110 and 90.
TEST(TuicOutbound, SettingsFromEntries) {
  struct Case {
    std::string yaml;
    size_t frame, clientRelay;
    int64_t incoming, limit;
  } cases[] = {
      {"", 1279, 1170, 110, 90},
      {"max-udp-relay-packet-size: 1500", 1400, 1170, 110, 90},
      {"max-datagram-frame-size: 1200", 1200, 1170, 110, 90},
      {"max-open-streams: 50", 1279, 1170, 55, 50},
      {"max-open-streams: -5", 1279, 1170, 1, 1},
      // Version 4 keeps the whole relay size for its client.
      {"token: tkn, max-udp-relay-packet-size: 1500", 1400, 1373, 110, 90},
      {"token: tkn, max-datagram-frame-size: 1200", 1200, 1173, 110, 90},
  };
  for (const auto& c : cases) {
    auto t = build(kV5, c.yaml);
    ASSERT_TRUE(t) << c.yaml << ": " << t.error().Message();
    const auto& q = (*t)->QUICConfig();
    EXPECT_EQ((*t)->Option().MaxDatagramFrameSize, int(c.frame)) << c.yaml;
    EXPECT_EQ((*t)->ClientRelayPacketSize(), c.clientRelay) << c.yaml;
    EXPECT_EQ(q.MaxIncomingStreams, c.incoming) << c.yaml;
    EXPECT_EQ(q.MaxIncomingUniStreams, c.incoming) << c.yaml;
    EXPECT_EQ((*t)->ClientStreamLimit(), c.limit) << c.yaml;
    EXPECT_TRUE(q.EnableDatagrams);
    EXPECT_EQ(q.KeepAlivePeriod, 10s) << c.yaml;
  }
  auto d = build(kV5, "");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->TLSConfig().Base.NextProtos, std::vector<std::string>{"h3"});
  EXPECT_EQ((*d)->TLSConfig().MinVersion, tls::kVersionTLS13);
  EXPECT_EQ((*d)->TLSConfig().Base.ServerName, "example.com");
  EXPECT_EQ((*d)->Addr(), "example.com:443");
  EXPECT_TRUE((*d)->SupportUDP());
  // ip replaces the dialled address only.
  auto ip = build(kV5, "ip: '2001:db8::1', sni: name.test");
  ASSERT_TRUE(ip);
  EXPECT_EQ((*ip)->Addr(), "[2001:db8::1]:443");
  EXPECT_EQ((*ip)->TLSConfig().Base.ServerName, "name.test");
  auto bad = build(kV5, "udp-over-stream: true, udp-over-stream-version: 3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "tuic example.com:443 unknown udp over stream protocol version: 3");
  EXPECT_TRUE(build(kV5, "udp-over-stream-version: 0"));
  // No name goes out with disable-sni.
  auto nosni = build(kV5, "disable-sni: true");
  ASSERT_TRUE(nosni);
  EXPECT_EQ((*nosni)->TLSConfig().Base.ServerName, "");
}

// The engine's TUIC server with a version 4 token and a version 5 user: TCP echoes (hosts seen
// are kept), UDP answers from the destination.
struct Server {
  // Declared first and so destroyed last: the socket and the server's coroutines run on this
  // executor.
  IoThread io;
  tuic::ServerPtr srv;
  std::mutex mu;
  std::vector<std::string> hosts;
  std::vector<std::string> peers;  // the QUIC connection each TCP stream came on

  // With `ech`, the server opens Encrypted Client Hellos with that key.
  explicit Server(std::optional<tls::ECHServerKey> ech = std::nullopt) {
    tuic::ServerOption o;
    auto tlsConfig = ServerTLS({"h3"});
    if (ech) {
      // The callback holds the key list by shared pointer, so the list lives as long as the TLS
      // settings that may ask for it at a handshake.
      auto keys = std::make_shared<const std::vector<tls::ECHServerKey>>(std::vector<tls::ECHServerKey>{*ech});
      tlsConfig->GetEncryptedClientHelloKeys = [keys] { return keys; };
    }
    o.TlsConfig = tlsConfig;
    auto qc = std::make_shared<quic::Config>();
    qc->EnableDatagrams = true;
    o.QuicConfig = qc;
    // The server is given the token as GenTKN derives it, not its text, while a user's password is
    // kept as written under the 16 raw bytes of the UUID.
    o.Tokens = {tuic::v4::GenTKN("tkn")};
    utils::UUID u;
    utils::ParseUUID(kUUID, u);
    std::array<uint8_t, 16> id{};
    std::copy(u.begin(), u.end(), id.begin());
    o.Users[id] = "pw";
    // The echo runs detached with its own reference to the connection, so the handler returns
    // while the stream is still in use. Host and peer are stored before the echo starts: a client
    // that has read an echo knows that its entry is there.
    o.HandleTcpFn = [this](net::ConnPtr c, socks5::Addr dst, tuic::Additions) -> Task<Result<void>> {
      {
        std::lock_guard g(mu);
        hosts.push_back(dst.String());
        peers.push_back(c->RemoteAddr().String());
      }
      asio::co_spawn(c->Executor(), EchoConn(c), asio::detached);
      co_return Result<void>{};
    };
    // Drop runs before the write's result is looked at, so the packet is given back on success and
    // on failure. The answer carries `dst` as its source, as if the destination had replied.
    o.HandleUdpFn = [](socks5::Addr dst, std::shared_ptr<constant::UDPPacket> p,
                       tuic::Additions) -> Task<Result<void>> {
      auto data = S(p->Data());
      auto w = co_await p->WriteBack(B(data), dst.ToNetAddr());
      p->Drop();
      if (!w) co_return Fail(w.error());
      co_return Result<void>{};
    };
    srv = *tuic::NewServer(std::move(o), LoopbackUdp(io.io.get_executor()));
    // The closure copies `srv`, so Serve runs on a server that stays alive until it returns.
    asio::co_spawn(
        io.io, [s = srv]() -> Task<> { (void)co_await s->Serve(); }, asio::detached);
  }
  ~Server() { (void)srv->Close(); }
  std::string Base() const { return "server: 127.0.0.1, port: " + std::to_string(srv->Addr().ap.port); }
};

constant::Metadata tcpTo(std::string host, uint16_t port) {
  constant::Metadata m;
  m.NetWork = constant::NetWork::TCP;
  m.Host = std::move(host);
  m.DstPort = port;
  return m;
}

TEST(TuicOutbound, TrafficThroughBothVersions) {
  Server s;
  struct Case {
    std::string yaml;
  } cases[] = {
      {std::string("uuid: ") + kUUID + ", password: pw, skip-cert-verify: true"},
      {std::string("uuid: ") + kUUID + ", password: pw, skip-cert-verify: true, udp-relay-mode: quic"},
      {"token: tkn, skip-cert-verify: true"},
      {"token: tkn, skip-cert-verify: true, udp-relay-mode: quic, fast-open: true"},
      // The UDP client's connection is the second one: it resumes with 0-RTT.
      {"token: tkn, skip-cert-verify: true, reduce-rtt: true, udp-relay-mode: quic"},
      {std::string("uuid: ") + kUUID + ", password: pw, skip-cert-verify: true, reduce-rtt: true"},
  };
  for (const auto& c : cases) {
    auto t = build(s.Base(), c.yaml);
    ASSERT_TRUE(t) << c.yaml << ": " << t.error().Message();
    s.io.Run([&]() -> Task<> {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
      auto conn = co_await (*t)->DialContext(ctx, tcpTo("echo.test", 80));
      // EXPECT and an `if` instead of ASSERT: ASSERT leaves by a plain `return`, which a coroutine
      // may not contain.
      EXPECT_TRUE(conn) << c.yaml << (conn ? "" : conn.error().Message());
      if (conn) {
        auto w = co_await (*conn)->Write(B("ping"));
        EXPECT_TRUE(w);
        std::array<std::byte, 16> b{};
        auto r = co_await (*conn)->Read(b);
        EXPECT_TRUE(r && S(std::span(b).first(*r)) == "ping") << c.yaml;
        (void)(*conn)->Close();
      }
      constant::Metadata um;
      um.NetWork = constant::NetWork::UDP;
      um.DstIP = *IPAddr::Parse("192.0.2.1");
      um.DstPort = 53;
      auto pc = co_await (*t)->ListenPacketContext(ctx, um);
      EXPECT_TRUE(pc) << c.yaml << (pc ? "" : pc.error().Message());
      if (pc) {
        (void)(*pc)->SetReadDeadline(Clock::now() + 20s);
        // Over twice the 1170 bytes that version 5 relays at once, so its native mode needs at
        // least three fragments.
        std::string payload(3000, 'x');
        // Larger than one datagram: version 5 fragments, version 4 needs quic mode.
        const bool fits = c.yaml.find("token") == std::string::npos || c.yaml.find("quic") != std::string::npos;
        if (!fits) payload.resize(1000);
        auto w = co_await (*pc)->WriteTo(B(payload), NetAddr::Udp(*AddrPort::Parse("192.0.2.1:53")));
        EXPECT_TRUE(w) << c.yaml << (w ? "" : w.error().Message());
        // The buffer is larger than the payload and a single read must return all of it, so the
        // size check below fails if fragments were handed out one by one or cut.
        std::vector<std::byte> b(4096);
        auto r = co_await (*pc)->ReadFrom(b);
        EXPECT_TRUE(r && r->first == payload.size()) << c.yaml << (r ? "" : r.error().Message());
        (void)(*pc)->Close();
      }
      cancel();
    });
  }
}

// With udp-over-stream the session is a TCP stream to a reserved host name, so it shows up in the
// server's TCP handler and not in its UDP one. The name tells version 1 from version 2.
TEST(TuicOutbound, UdpOverStreamNamesTheSpecialHost) {
  Server s;
  for (int version : {1, 2}) {
    auto t = build(s.Base(), "token: tkn, skip-cert-verify: true, udp-over-stream: true, udp-over-stream-version: " +
                                 std::to_string(version));
    ASSERT_TRUE(t);
    s.io.Run([&]() -> Task<> {
      constant::Metadata um;
      um.NetWork = constant::NetWork::UDP;
      um.DstIP = *IPAddr::Parse("192.0.2.1");
      um.DstPort = 53;
      auto pc = co_await (*t)->ListenPacketContext(Context::Background(), um);
      EXPECT_TRUE(pc);
      if (pc) {
        (void)co_await (*pc)->WriteTo(B("x"), NetAddr::Udp(*AddrPort::Parse("192.0.2.1:53")));
        (void)(*pc)->Close();
      }
      // The write may return before the server has seen the stream, so the host is polled for, up
      // to 100 x 50 ms = 5 s. The lock is released before each sleep: held across it, the handler
      // could not add the host.
      for (int i = 0; i < 100; i++) {
        {
          std::lock_guard g(s.mu);
          if (!s.hosts.empty()) break;
        }
        co_await Sleep(50ms);
      }
    });
    std::lock_guard g(s.mu);
    ASSERT_FALSE(s.hosts.empty());
    EXPECT_EQ(s.hosts.back(), version == 1 ? "sp.udp-over-tcp.arpa:0" : "sp.v2.udp-over-tcp.arpa:0");
    // Without this the poll for version 2 would stop at once on the host of version 1.
    s.hosts.clear();
  }
}

// A client at its stream limit makes way for a second client with a QUIC connection of its own.
// Version 4 here; version 5 goes through the mixed port in tests/e2e.
TEST(TuicOutbound, StreamLimitOpensASecondConnection) {
  Server s;
  for (const char* limit : {"2", "-5", "100"}) {
    auto t = build(s.Base(), std::string("token: tkn, skip-cert-verify: true, max-open-streams: ") + limit);
    ASSERT_TRUE(t);
    s.io.Run([&]() -> Task<> {
      // Holds the three streams open together; closed earlier, a stream would free its client and
      // the next dial could reuse it.
      std::vector<constant::ConnPtr> open;
      for (int i = 0; i < 3; i++) {
        auto conn = co_await (*t)->DialContext(Context::Background(), tcpTo("echo.test", 80));
        EXPECT_TRUE(conn) << limit;
        if (!conn) co_return;
        // The server sees the stream once it carries a byte.
        (void)co_await (*conn)->Write(B("x"));
        // Once the echo is back the handler has stored the peer, so no polling is needed before
        // `peers` is read.
        std::array<std::byte, 4> b{};
        (void)co_await (*conn)->Read(b);
        open.push_back(*conn);
      }
      for (auto& c : open) (void)c->Close();
    });
    std::lock_guard g(s.mu);
    std::set<std::string> distinct(s.peers.begin(), s.peers.end());
    // A limit of 2 leaves one stream per client, and so does -5 (it becomes 1): three streams,
    // three connections.
    EXPECT_EQ(distinct.size(), std::string(limit) == "100" ? 1u : 3u) << limit;
    s.peers.clear();
  }
}

// ECH on QUIC: a server that opens the encrypted hello serves the dial; one without the key
// fails it (the client never falls back to a plain hello).
TEST(TuicOutbound, EncryptedClientHello) {
  auto key = ech::testing::MakeECHKey(3, "public.test");
  auto list = ech::testing::ConfigList({key});
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // hence the extra one. A list of 100 bytes gives 4 * 34 = 136 characters in a buffer of 137; the
  // resize to the returned 136 cuts the NUL off.
  std::string b64(4 * ((list.size() + 2) / 3) + 1, '\0');
  b64.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), list.data(), int(list.size()))));
  for (bool served : {true, false}) {
    Server s(served ? std::optional<tls::ECHServerKey>(key) : std::nullopt);
    auto t = build(s.Base(), "token: tkn, skip-cert-verify: true, sni: quic.test, ech-opts: {enable: true, config: '" +
                                 b64 + "'}");
    ASSERT_TRUE(t) << t.error().Message();
    s.io.Run([&]() -> Task<> {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
      auto conn = co_await (*t)->DialContext(ctx, tcpTo("echo.test", 80));
      EXPECT_EQ(bool(conn), served) << (conn ? "" : conn.error().Message());
      if (conn) (void)(*conn)->Close();
      cancel();
    });
  }
}

// Without a name in the hello the certificate is still checked for the configured one, and at
// the engine's time, as any other (the leaf is valid for a day).
TEST(TuicOutbound, DisableSniStillVerifiesTheName) {
  Server s;
  // There is no skip-cert-verify in these entries, so the dial succeeds only if the test CA is
  // among the trusted roots.
  ASSERT_TRUE(ca::AddCertificate(quic::iotest::Certs::Get().ca.certPEM));
  struct Case {
    std::string sni;
    std::chrono::hours clockAhead;
    bool ok;
  } cases[] = {{"quic.test", 0h, true}, {"other.test", 0h, false}, {"quic.test", 48h, false}};
  for (const auto& c : cases) {
    // Moves the engine's clock, not the system's: 48 hours ahead the one-day leaf has expired, so
    // the right name fails as well.
    ntp::SetOffset(c.clockAhead);
    auto t = build(s.Base(), "token: tkn, disable-sni: true, sni: " + c.sni);
    ASSERT_TRUE(t);
    s.io.Run([&]() -> Task<> {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
      auto conn = co_await (*t)->DialContext(ctx, tcpTo("echo.test", 80));
      EXPECT_EQ(bool(conn), c.ok) << c.sni << " " << c.clockAhead.count() << " h"
                                  << (conn ? "" : conn.error().Message());
      if (conn) (void)(*conn)->Close();
      cancel();
    });
  }
  // The clock offset and the added root outlive this test's objects, so both are put back for the
  // tests that follow.
  ntp::SetOffset({});
  ca::ResetCertificate();
}

}  // namespace
}  // namespace vantorel::outbound
