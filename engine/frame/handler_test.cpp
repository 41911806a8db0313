// The multiplexer and UDP-over-TCP through the real engine: a client engine whose connections
// leave through the multiplex wrapper over the SOCKS5 outbound, a SOCKS5 server built on the
// shared handler, and the server engine's tunnel going Direct to local targets.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "adapter/parser.h"
#include "common/asio.h"
#include "common/net/pipe.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "common/sync.h"
#include "frame/handler.h"
#include "inbound/accept.h"
#include "inbound/listen.h"
#include "listener/socks/socks.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/net_util.h"
#include "tests/support/sockets.h"
#include "transport/socks5/socks5.h"

namespace vantorel::frame {
namespace {

using namespace listener::testutil;

// A datagram to 127.0.0.1:port through the SOCKS5 UDP relay of the proxy at proxyPort; the
// payload of the answer, or empty.
std::string socksUdpRoundTrip(uint16_t proxyPort, uint16_t port, const std::string& payload) {
  int fd = Dial(proxyPort);
  std::string req("\x05\x01\x00", 3);
  req += std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  if (fd < 0 || !SendAll(fd, req) || RecvN(fd, 2) != std::string("\x05\x00", 2)) return {};
  std::string rep = RecvN(fd, 10);
  if (rep.size() != 10) return {};
  uint16_t relay = uint16_t((uint8_t(rep[8]) << 8) | uint8_t(rep[9]));
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{1, 0};
  ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string dg("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  dg += char(port >> 8);
  dg += char(port & 0xFF);
  dg += payload;
  auto to = listener::testutil::loopback(relay);
  char b[2048];
  ssize_t n = -1;
  // Datagrams may be lost (the association is registered as the reply leaves): send again.
  for (int i = 0; i < 8 && n < 0; ++i) {
    ::sendto(u, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    n = ::recv(u, b, sizeof b, 0);
  }
  ::close(u);
  ::close(fd);
  if (n < 10) return {};
  return std::string(b + 10, size_t(n) - 10);
}

class MuxChain {
 public:
  explicit MuxChain(const std::string& smux) {
    ListenerConfig cfg;
    cfg.Tunnel = server_.Tunnel();
    cfg.Type = constant::Type::SHADOWSOCKS;
    handler_ = *ListenerHandler::New(cfg);
    auto acc = vantorel::inbound::Listen("tcp", "127.0.0.1:0");
    port_ = acc->local_endpoint().port();
    auto h = handler_;
    acceptor_ = inbound::TCPAcceptor::Start(std::move(*acc), [h](net::ConnPtr c) -> Task<> {
      auto req = co_await socks5::ServerHandshake(*c, nullptr);
      if (!req) {
        (void)c->Close();
        co_return;
      }
      auto target = req->addr;
      co_await h->HandleSocket(target.Bytes(), c, {});
    });
    auto v = structure::FromYAML(
        fmt::format("{{name: m, type: socks5, server: 127.0.0.1, port: {}, smux: {}}}", port_, smux));
    auto p = adapter::ParseProxy(*v->If<structure::ValueMap>(), {});
    if (!p) throw std::runtime_error(p.error().Message());
    proxy_ = *p;
    // Every connection of the client engine leaves through the multiplexer.
    client_.Tunnel()->UpdateProxies({{"DIRECT", proxy_}}, {});
    if (!client_.Ok()) throw std::runtime_error("the client engine did not start");
  }
  ~MuxChain() {
    (void)acceptor_->Close();
    (void)proxy_->Adapter()->Close();
  }
  uint16_t ClientPort() const { return client_.Port(); }

 private:
  testing::MixedEngine server_, client_{testing::MixedEngine::WithUDP{}};
  ListenerHandlerPtr handler_;
  std::shared_ptr<inbound::TCPAcceptor> acceptor_;
  uint16_t port_ = 0;
  constant::ProxyPtr proxy_;
};

TEST(MuxChainTest, TcpAndUdpThroughSmuxAndYamuxWithAndWithoutPadding) {
  Server echo(EchoServe);
  UdpEcho udpEcho;
  for (const char* smux : {"{enabled: true, protocol: smux}", "{enabled: true, protocol: smux, padding: true}",
                           "{enabled: true, protocol: smux, max-streams: 4}", "{enabled: true, protocol: yamux}",
                           "{enabled: true, protocol: yamux, padding: true, max-connections: 2, min-streams: 4}",
                           "{enabled: true}",  // h2mux
                           "{enabled: true, protocol: h2mux, padding: true, max-streams: 4}"}) {
    MuxChain chain(smux);
    // Concurrent connections share sessions; each sees only its own bytes.
    std::vector<std::future<bool>> done;
    for (int i = 0; i < 12; ++i) {
      done.push_back(std::async(std::launch::async, [&, i] {
        int fd = SocksConnect(chain.ClientPort(), echo.Port());
        if (fd < 0) return false;
        std::string msg = std::string(1000 * (i + 1), char('a' + i)) + "|" + std::to_string(i);
        bool ok = SendAll(fd, msg) && RecvN(fd, msg.size()) == msg;
        ::close(fd);
        return ok;
      }));
    }
    for (auto& f : done) EXPECT_TRUE(f.get()) << smux;
    // UDP rides a packet-address stream of the same sessions.
    EXPECT_EQ(socksUdpRoundTrip(chain.ClientPort(), udpEcho.Port(), "datagram"), "datagram") << smux;
  }
}

// A packet-capturing tunnel for the UDP-over-TCP server side.
class CaptureTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr) override {
    (void)c->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    std::lock_guard lk(mu);
    packets.emplace_back(std::move(p), std::move(m));
  }
  constant::NatTablePtr NatTable() override { return nullptr; }
  std::mutex mu;
  std::vector<std::pair<constant::UDPPacketPtr, constant::MetadataPtr>> packets;
};

std::string unhex(std::string_view h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return s;
}

TEST(UotServerTest, VersionOneAndTwoStreams) {
  struct Case {
    std::string dest;   // the reserved name the stream is addressed to
    std::string wire;   // what the client sends
    std::string to;     // the destination the tunnel sees
    std::string reply;  // the bytes the answer "ok" from 1.1.1.1:53 (or 8.8.8.8:53) becomes
  } cases[] = {
      {"sp.udp-over-tcp.arpa",
       "00080808080035"
       "001d" +
           std::string(58, 'a'),
       "8.8.8.8:53",
       "00080808080035"
       "0002"
       "6f6b"},
      // Version 2 with IsConnect 1: only lengths and payloads follow the header.
      {"sp.v2.udp-over-tcp.arpa",
       "01"
       "01010101010035"
       "001d" +
           std::string(58, 'a'),
       "1.1.1.1:53",
       "0002"
       "6f6b"},
      // IsConnect byte 2 reads as connect.
      {"sp.v2.udp-over-tcp.arpa",
       "02"
       "01010101010035"
       "001d" +
           std::string(58, 'a'),
       "1.1.1.1:53",
       "0002"
       "6f6b"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto tunnel = std::make_shared<CaptureTunnel>();
    ListenerConfig cfg;
    cfg.Tunnel = tunnel;
    cfg.Type = constant::Type::SHADOWSOCKS;
    auto h = *ListenerHandler::New(cfg);
    auto [a, b] = net::Pipe(io.get_executor());
    NetAddr src{"tcp", *AddrPort::Parse("192.0.2.1:4000"), {}, 0};
    NetAddr dst{"tcp", {}, c.dest, 0};
    std::promise<Result<void>> served;
    auto fut = served.get_future();
    Spawn(io.get_executor(),
          [&, a = a]() -> Task<> { served.set_value(co_await h->NewConnection(Context::Background(), a, src, dst)); });
    std::string wire = unhex(c.wire.substr(0, c.wire.size() - 58)) + std::string(29, 'a');
    std::string got;
    net::nettest::RunTask(io, [&]() -> Task<> {
      (void)co_await b->Write(std::as_bytes(std::span(wire)));
      while (tunnel->packets.empty()) co_await Sleep(std::chrono::milliseconds(1));
      auto& [p, m] = tunnel->packets[0];
      EXPECT_EQ(m->RemoteAddress(), c.to);
      EXPECT_EQ(m->SourceAddress(), "192.0.2.1:4000");
      EXPECT_EQ(p->Data().size(), 29u);
      // The pipe hands a write over only to a read: answer from a task of its own.
      Spawn(io.get_executor(), [p = p, to = c.to]() -> Task<> {
        std::string ok = "ok";
        NetAddr from{"udp", *AddrPort::Parse(to), {}, 0};
        EXPECT_TRUE(co_await p->WriteBack(std::as_bytes(std::span(ok)), from));
      });
      std::byte buf[64];
      size_t want = c.reply.size() / 2;
      while (got.size() < want) {
        auto n = co_await b->Read(buf);
        if (!n) break;
        got.append(reinterpret_cast<const char*>(buf), *n);
      }
      (void)b->Close();
    });
    EXPECT_EQ(got, unhex(c.reply)) << c.dest;
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      io.run_one_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fut.get()) << c.dest;  // the flow ends quietly when the client closes
    // The flow has ended: answers in flight fail instead of writing to a closed stream.
    auto& p = tunnel->packets[0].first;
    std::string late = "late";
    NetAddr from{"udp", *AddrPort::Parse(c.to), {}, 0};
    auto r = net::nettest::RunTask(
        io, [&]() -> Task<Result<size_t>> { co_return co_await p->WriteBack(std::as_bytes(std::span(late)), from); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "writeBack to closed connection");
  }
}

// A stream to "v1.mux.cool" carries mux frames: a UDP session's datagram reaches the tunnel with
// the frame's destination, and the answer comes back as a frame with the sender's address.
TEST(VmessMuxSeamTest, MuxCoolStreamThroughTheHandler) {
  asio::io_context io;
  auto tunnel = std::make_shared<CaptureTunnel>();
  ListenerConfig cfg;
  cfg.Tunnel = tunnel;
  cfg.Type = constant::Type::VMESS;
  auto h = *ListenerHandler::New(cfg);
  auto [a, b] = net::Pipe(io.get_executor());
  NetAddr src{"tcp", *AddrPort::Parse("192.0.2.1:4000"), {}, 0};
  NetAddr dst{"tcp", {}, "v1.mux.cool", 0};
  std::promise<Result<void>> served;
  auto fut = served.get_future();
  Spawn(io.get_executor(),
        [&, b = b]() -> Task<> { served.set_value(co_await h->NewConnection(Context::Background(), b, src, dst)); });
  // New UDP session 1 to 8.8.8.8:53 with the 5 bytes "query".
  std::string wire = unhex(
                         "000c000101010200350108080808"
                         "0005") +
                     "query";
  std::string got;
  net::nettest::RunTask(io, [&, a = a]() -> Task<> {
    Spawn(io.get_executor(), [a, wire]() -> Task<> { (void)co_await a->Write(std::as_bytes(std::span(wire))); });
    while (tunnel->packets.empty()) co_await Sleep(std::chrono::milliseconds(1));
    auto& [p, m] = tunnel->packets[0];
    EXPECT_EQ(m->RemoteAddress(), "8.8.8.8:53");
    EXPECT_EQ(m->SourceAddress(), "192.0.2.1:4000");
    EXPECT_EQ(net::nettest::Str(p->Data()), "query");
    Spawn(io.get_executor(), [p = p]() -> Task<> {
      std::string ok = "ok";
      NetAddr from{"udp", *AddrPort::Parse("8.8.8.8:53"), {}, 0};
      EXPECT_TRUE(co_await p->WriteBack(std::as_bytes(std::span(ok)), from));
    });
    got = co_await net::nettest::ReadN(*a, 18);
    (void)a->Close();
  });
  // Keep frame for session 1: network 2, 8.8.8.8:53, then "ok".
  EXPECT_EQ(got, unhex("000c000102010200350108080808"
                       "0002") +
                     "ok");
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    io.run_one_for(std::chrono::milliseconds(20));
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("mux connection closed")) << r.error().Message();
}

TEST(UotServerTest, ReservedNamesAndHeaderErrors) {
  EXPECT_TRUE(IsSpecialFqdn("sp.mux.sing-box.arpa"));
  EXPECT_TRUE(IsSpecialFqdn("v1.mux.cool"));
  EXPECT_FALSE(IsSpecialFqdn("SP.udp-over-tcp.arpa"));
  asio::io_context io;
  ListenerConfig cfg;
  cfg.Tunnel = std::make_shared<CaptureTunnel>();
  auto h = *ListenerHandler::New(cfg);
  auto [a, b] = net::Pipe(io.get_executor());
  NetAddr src{"tcp", *AddrPort::Parse("192.0.2.1:4000"), {}, 0};
  auto r = net::nettest::RunTask(io, [&]() -> Task<Result<void>> {
    NetAddr other{"tcp", {}, "example.com", 1};
    auto e = co_await h->ParseSpecialFqdn(Context::Background(), a, src, other);
    EXPECT_EQ(e.error().Message(), "not special fqdn");
    // A header cut short inside its address.
    Spawn(io.get_executor(), [b = b]() -> Task<> {
      std::byte half[] = {std::byte{1}, std::byte{1}, std::byte{1}};
      (void)co_await b->Write(half);
      (void)b->Close();
    });
    NetAddr v2{"tcp", {}, "sp.v2.udp-over-tcp.arpa", 0};
    co_return co_await h->NewConnection(Context::Background(), a, src, v2);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("read UoT request")) << r.error().Message();
  Dialer d(cfg.Tunnel, "");
  auto udp = d.DialContext(Context::Background(), "udp", NetAddr{"udp", {}, "example.com", 53});
  EXPECT_EQ(udp.error().Message(), "unsupported network udp");
  EXPECT_EQ(d.ListenPacket(Context::Background(), {}).error().Message(), "unsupported ListenPacket");
  cfg.MuxOption.Brutal.Enabled = true;
  auto bad = ListenerHandler::New(cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "TCP Brutal is only supported on Linux");
}

}  // namespace
}  // namespace vantorel::frame
