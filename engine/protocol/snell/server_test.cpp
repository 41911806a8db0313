/*
 * Runs a Snell listener on loopback and talks to it over real TCP connections, comparing the raw
 * bytes clients receive with the metadata that reaches a recording tunnel. The first tests build
 * requests by hand: the small helpers make a valid listener record, the wire bytes of a request
 * and a version 4 stream keyed like that record, so a change to the key or version in one must be
 * made in the other. Each test starts a listener on port 0, reads the chosen port from its address
 * list and closes it at the end. The last test replaces the handmade client with the real
 * outbound, behind a mixed-port engine.
 */
#include "protocol/snell/server.h"

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/net/tcp_conn.h"
#include "common/structure/value.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"
#include "tests/support/anytls_server.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"
#include "tests/support/sockets.h"

namespace vantorel::snell::server {
namespace {

using listener::testutil::DirectTunnel;
using net::nettest::Bytes;
using net::nettest::Str;

SnellServer record(bool udp = true) {
  SnellServer s;
  s.Listen = "127.0.0.1:0";
  s.Psk = "shared-key";
  s.Version = 4;
  s.UDP = udp;
  return s;
}

std::string connectHead(uint8_t cmd, const std::string& id, const std::string& host, uint16_t port) {
  std::string h{'\x01', char(cmd), char(id.size())};
  h += id;
  h += char(host.size());
  h += host;
  h += char(port >> 8);
  h += char(port & 0xff);
  return h;
}

std::string udpRequest(uint16_t port, const std::string& payload) {
  return std::string("\x01\x00\x04\x7f\x00\x00\x01", 7) + char(port >> 8) + char(port & 0xff) + payload;
}

// A client's Snell stream to the server on the calling coroutine's executor.
Task<net::ConnPtr> dialSnell(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  co_await sock.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  std::string psk = "shared-key";
  auto k = Bytes(psk);
  auto tcp = net::TcpConn::New(std::move(sock));
  // A reply that never comes fails the test instead of hanging it.
  (void)tcp->SetReadDeadline(Clock::now() + std::chrono::seconds(30));
  // This is the bare stream layer, not a Snell object, so nothing strips the server's reply byte
  // or turns an empty chunk into EOF: the tests see both themselves.
  co_return StreamLayer(tcp, {k.begin(), k.end()}, 4);
}

// Reads until an error: what came, and the error.
Task<std::pair<std::string, Error>> readToError(net::Conn& c) {
  std::string out;
  std::byte b[4096];
  for (;;) {
    auto r = co_await c.Read(b);
    // The error is returned with the bytes because a caller may need to tell an empty chunk from a
    // closed connection.
    if (!r) co_return std::pair{out, r.error()};
    out.append(reinterpret_cast<const char*>(b), *r);
  }
}

// Requests each in one chunk: the bytes the client gets before the stream ends, the metadata.
TEST(SnellServer, RequestsTable) {
  listener::testutil::Server echo(listener::testutil::EchoServe);
  uint16_t closed = testing::FreePort();
  auto tunnel = std::make_shared<DirectTunnel>();
  // Both are defaults for every request of this listener. The table checks that a client id
  // replaces the in-user while the in-name stays "sn".
  vantorel::inbound::Additions adds{vantorel::inbound::WithInName("sn"),
                                    vantorel::inbound::WithInUser("from-additions")};
  auto l = New(record(false), tunnel, adds);
  ASSERT_TRUE(l) << l.error().Message();
  uint16_t port = (*l)->AddrList()[0].ap.port;
  struct Case {
    const char* what;
    std::string request;
    std::string reply;  // everything before the stream ends
    std::string user;   // "": the tunnel is not reached
    std::string dst = "127.0.0.1";
  };
  // Replies start with 00 for accepted, 01 for the answer to a ping or 02 for an error. The error
  // reads as code 65 hex, length 0a and ten characters, which Snell::ReadReply would report as
  // code 101, message "Remote EOF". Strings holding a zero byte need an explicit length.
  const Case cases[] = {
      {"ping", std::string("\x01\x00", 2), "\x01", ""},
      {"connect, the first payload in the header's chunk", connectHead(1, "", "127.0.0.1", echo.Port()) + "ping",
       std::string("\x00", 1) + "ping", "from-additions"},
      {"a client id overrides the in-user", connectHead(1, "carol", "127.0.0.1", echo.Port()) + "ping",
       std::string("\x00", 1) + "ping", "carol"},
      {"a mapped IPv6 host is the IPv4 destination", connectHead(1, "", "::ffff:127.0.0.1", echo.Port()) + "ping",
       std::string("\x00", 1) + "ping", "from-additions"},
      {"the remote never answers", connectHead(1, "", "127.0.0.1", closed), "\x02\x65\x0aRemote EOF", "from-additions"},
      {"UDP while off", std::string("\x01\x06\x00", 3), "", ""},
      {"empty host", std::string("\x01\x01\x00\x00\x00\x50", 6), "", ""},
      {"version 2", std::string("\x02\x00", 2), "", ""},
      {"unknown command", std::string("\x01\x07\x00", 3), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one tunnel and its record keeps growing, so each case is judged by the
    // increase.
    size_t before = tunnel->Seen().size();
    asio::io_context io;
    net::nettest::RunTask(io, [&]() -> Task<> {
      auto s = co_await dialSnell(port);
      // The CO_ form is needed in a coroutine: the plain ASSERT macros leave with a return
      // statement, which does not compile there.
      CO_ASSERT_TRUE(co_await s->Write(Bytes(c.request)));
      std::string got;
      // An echo case leaves the connection open, so it reads exactly the expected size; reading to
      // an error would wait for the 30-second deadline. The other cases expect the server to end
      // the stream, and reading on also catches surplus bytes.
      if (c.reply.find("ping") != std::string::npos) {
        got = co_await net::nettest::ReadN(*s, c.reply.size());
      } else {
        got = (co_await readToError(*s)).first;
      }
      EXPECT_EQ(got, c.reply);
      (void)s->Close();
    });
    auto seen = tunnel->Seen();
    if (c.user.empty()) {
      EXPECT_EQ(seen.size(), before);
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back()->InUser, c.user);
    EXPECT_EQ(seen.back()->InName, "sn");
    EXPECT_EQ(seen.back()->Type, constant::Type::SNELL);
    EXPECT_EQ(seen.back()->DstIP.String(), c.dst);
    // An address given as text must arrive in DstIP alone, with no host name left beside it.
    EXPECT_TRUE(seen.back()->Host.empty());
  }
  EXPECT_TRUE((*l)->Close());
}

// Reuse: the remote's end reaches the client as an empty chunk, the client's empty chunk ends
// its side, and the next request runs on the same stream.
TEST(SnellServer, ReuseEndsWithAnEmptyChunk) {
  testing::HttpServer http("first answer");
  auto tunnel = std::make_shared<DirectTunnel>();
  auto l = New(record(), tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  uint16_t port = (*l)->AddrList()[0].ap.port;
  asio::io_context io;
  net::nettest::RunTask(io, [&]() -> Task<> {
    auto s = co_await dialSnell(port);
    std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // Command 5 asks for a reusable stream; with command 1 the request would not be marked for
    // reuse.
    CO_ASSERT_TRUE(co_await s->Write(Bytes(connectHead(5, "", "127.0.0.1", http.Port()) + get)));
    auto [got, err] = co_await readToError(*s);
    EXPECT_EQ(got.substr(0, 1), std::string("\x00", 1));
    EXPECT_NE(got.find("first answer"), std::string::npos);
    // The kind of error matters: a plain close would deliver the same answer but leave no stream
    // for the next request.
    EXPECT_TRUE(err.Is(shadowsocks::shadowaead::ErrZeroChunk())) << err.Message();
    CO_ASSERT_TRUE(co_await s->Write({}));
    // A ping shows that the stream still takes requests without adding a tunnel entry, hence the
    // single entry expected below.
    CO_ASSERT_TRUE(co_await s->Write(Bytes(std::string("\x01\x00", 2))));
    EXPECT_EQ((co_await readToError(*s)).first, "\x01");
    (void)s->Close();
  });
  EXPECT_EQ(tunnel->Seen().size(), 1u);
  EXPECT_TRUE((*l)->Close());
}

// A UDP session: the datagram in the header's chunk is served, then one per chunk; every reply
// names its source.
TEST(SnellServer, UdpSession) {
  listener::testutil::UdpEcho echo;
  auto tunnel = std::make_shared<DirectTunnel>();
  auto l = New(record(), tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  uint16_t port = (*l)->AddrList()[0].ap.port;
  asio::io_context io;
  net::nettest::RunTask(io, [&]() -> Task<> {
    auto s = co_await dialSnell(port);
    // The literal is split after \x03 because "d" and "a" are hex digits and would be read as part
    // of the escape. The write is 20 bytes: 6 of header with the id "dan", 9 of address and 5 of
    // payload.
    CO_ASSERT_TRUE(co_await s->Write(Bytes(std::string("\x01\x06\x03"
                                                       "dan",
                                                       6) +
                                           udpRequest(echo.Port(), "first"))));
    // The ready byte comes once per session and must be taken before ReadPacket, which expects a
    // packet to begin with 4 or 6 and would reject a 0.
    std::byte ready[1];
    CO_ASSERT_TRUE(co_await socks5::ReadFull(*s, ready));
    EXPECT_EQ(ready[0], std::byte{0});
    std::vector<std::byte> b(2048);
    auto p1 = co_await ReadPacket(*s, b);
    CO_ASSERT_TRUE(p1);
    EXPECT_EQ(Str(std::span(b).first(p1->second)), "first");
    EXPECT_EQ(p1->first.ap.port, echo.Port());
    CO_ASSERT_TRUE(co_await s->Write(Bytes(udpRequest(echo.Port(), "second"))));
    // The buffer is used again here, so the first payload has to be compared before this read.
    auto p2 = co_await ReadPacket(*s, b);
    CO_ASSERT_TRUE(p2);
    EXPECT_EQ(Str(std::span(b).first(p2->second)), "second");
    (void)s->Close();
  });
  auto seen = tunnel->Seen();
  // The tunnel gets one entry per datagram, even though both belong to one session and go to the
  // same port.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]->InUser, "dan");
  EXPECT_EQ(seen[0]->NetWork, constant::NetWork::UDP);
  EXPECT_EQ(seen[0]->InName, "") << "no default in-name";
  EXPECT_TRUE((*l)->Close());
}

TEST(SnellServer, ConstructionAndListen) {
  auto tunnel = std::make_shared<DirectTunnel>();
  struct Case {
    const char* what;
    SnellServer rec;
    std::string error;
  };
  // Starts from a valid record and spoils one field, so the expected message can only come from
  // that field.
  auto with = [](auto f) {
    auto r = record();
    f(r);
    return r;
  };
  const Case cases[] = {
      {"version 3", with([](auto& r) { r.Version = 3; }), "snell inbound version 3 is not supported"},
      {"no psk", with([](auto& r) { r.Psk.clear(); }), "snell inbound requires psk"},
      {"obfs mode", with([](auto& r) { r.ObfsMode = "TLS"; }), "snell inbound obfs mode error: TLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto l = New(c.rec, tunnel, {});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), c.error);
  }
  auto rec = record();
  rec.Version = 0;
  // Spaces around an address and empty entries between commas are dropped, which leaves two
  // listeners. The same text can stand twice because port 0 gives each its own port.
  rec.Listen = " 127.0.0.1:0 ,, 127.0.0.1:0,";
  auto l = New(rec, tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ((*l)->AddrList().size(), 2u);
  // Version 0 stands for the default: the reported configuration shows the 4 that was chosen, not
  // the 0 that was given.
  EXPECT_NE((*l)->Config().find("\"Version\":4"), std::string::npos) << (*l)->Config();
  EXPECT_TRUE((*l)->Close());
}

// The text must be a YAML mapping, since the result of If is dereferenced unchecked.
Result<constant::ProxyPtr> proxyOf(const std::string& yaml) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  return adapter::ParseProxy(*v->If<structure::ValueMap>());
}

// Our outbound through the engine's mixed port: curl and a UDP echo for each version, disguise
// and reuse; with reuse, requests share connections.
TEST(SnellServerEndToEnd, OurOutbound) {
  testing::HttpServer http;
  testing::UdpEcho echo;
  struct Case {
    int version;
    std::string obfs;
    bool reuse;
  };
  const Case cases[] = {{4, "", false}, {4, "http", true}, {5, "tls", true}, {5, "", true}, {4, "tls", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("v" + std::to_string(c.version) + " obfs " + c.obfs + (c.reuse ? " reuse" : ""));
    auto rec = record();
    rec.Version = c.version;
    rec.ObfsMode = c.obfs;
    auto tunnel = std::make_shared<DirectTunnel>();
    auto l = New(rec, tunnel, {});
    ASSERT_TRUE(l) << l.error().Message();
    // The outbound dials this relay instead of the listener, so the streams it opened can be
    // counted against the requests the tunnel saw.
    testing::RecordingRelay relay((*l)->AddrList()[0].ap.port);
    std::string yaml = "{name: sn, type: snell, server: 127.0.0.1, port: " + std::to_string(relay.Port()) +
                       ", psk: shared-key, udp: true, version: " + std::to_string(c.version) +
                       (c.reuse ? ", reuse: true" : "");
    if (!c.obfs.empty()) yaml += ", obfs-opts: {mode: " + c.obfs + ", host: example.com}";
    // The brace opened at the start of the text closes only here, after the optional obfs
    // settings.
    auto p = proxyOf(yaml + "}");
    ASSERT_TRUE(p) << p.error().Message();
    testing::MixedEngine engine(testing::MixedEngine::WithUDP{});
    ASSERT_TRUE(engine.Ok());
    engine.RouteAllTo(*p);
    const int rounds = 4;
    for (int i = 0; i < rounds; ++i) {
      int status = 0;
      auto body = testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(engine.Port()) +
                                       " http://127.0.0.1:" + std::to_string(http.Port()) + "/",
                                   &status);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(body, http.Body());
    }
    auto answers = testing::SocksUdpExchange(engine.Port(), echo.Port(), "datagram", 8);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0], "datagram");
    auto seen = tunnel->Seen();
    // Four curl requests and at least one datagram make five entries; more datagrams may add to
    // them, so this is a lower bound.
    ASSERT_GE(seen.size(), size_t(rounds + 1));
    if (c.reuse) {
      EXPECT_LT(relay.Sent().size(), seen.size()) << "requests share streams";
    }
    EXPECT_TRUE((*l)->Close());
  }
}

}  // namespace
}  // namespace vantorel::snell::server
