// The OpenVPN outbound's construction and its connection attempts against servers that fail or
// stay silent; traffic runs in the end-to-end tests against openvpn.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "adapter/parser.h"
#include "common/asio.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "component/dialer/dialer.h"
#include "constant/metadata.h"
#include "protocol/openvpn/outbound.h"

namespace vantorel::outbound::ovpn_test {
namespace {

constexpr const char* kCA = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

Result<std::shared_ptr<OpenVPN>> build(const std::string& yaml) {
  auto v = structure::FromYAML(std::string("{name: vpn, type: openvpn, server: 127.0.0.1, port: 1194, username: u, "
                                           "ca: \"") +
                               kCA + "\"}");
  auto extra = structure::FromYAML("{" + yaml + "}");
  if (!v || !extra) return Fail(Error::New("bad yaml"));
  structure::ValueMap m = *v->If<structure::ValueMap>();
  for (const auto& [k, x] : *extra->If<structure::ValueMap>()) m.Set(k, x);
  OpenVPNOption opt;
  if (auto r = adapter::ProxyDecoder().Decode(m, &opt); !r) return Fail(r.error());
  return NewOpenVPN(opt);
}

Result<constant::ConnPtr> dial(const std::shared_ptr<OpenVPN>& o, Context ctx) {
  constant::Metadata m;
  m.DstIP = *IPAddr::Parse("10.8.0.1");
  m.DstPort = 80;
  return asio::co_spawn(Runtime::Default().Next(), o->DialContext(ctx, m), asio::use_future).get();
}

// A TCP listener on loopback that accepts and never answers.
struct SilentServer {
  asio::io_context io;
  asio::ip::tcp::acceptor acc{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<asio::ip::tcp::socket> held;
  std::thread t;
  SilentServer() {
    accept();
    t = std::thread([this] { io.run(); });
  }
  ~SilentServer() {
    io.stop();
    t.join();
  }
  void accept() {
    acc.async_accept([this](error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      accept();
    });
  }
  int Port() const { return acc.local_endpoint().port(); }
};

TEST(OpenVPNOutbound, Construction) {
  auto bad = build("proto: tcp6");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported openvpn proto \"tcp6\": only udp and tcp are supported");
  // The dns list goes through the name-server parser: any of its kinds, and its errors unchanged.
  EXPECT_TRUE(build("remote-dns-resolve: true, dns: ['https://dns.example/dns-query', 'tls://10.8.0.1']"));
  auto dns = build("remote-dns-resolve: true, dns: ['ftp://dns.example']");
  ASSERT_FALSE(dns);
  EXPECT_EQ(dns.error().Message(), "DNS NameServer[0] unsupport scheme: ftp");
  auto ok = build("server: '2001:db8::1', udp: false");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->Addr(), "[2001:db8::1]:1194");
  EXPECT_TRUE((*ok)->IsL3Protocol({}));
  EXPECT_EQ((*ok)->Config().Cipher, "AES-128-GCM");
  EXPECT_EQ((*ok)->StackDevice(), nullptr);  // nothing connects at construction
}

TEST(OpenVPNOutbound, FailedAndCancelledConnections) {
  // A refused TCP connection.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int closedPort = probe.local_endpoint().port();
  probe.close();
  auto o = build("proto: tcp, port: " + std::to_string(closedPort));
  ASSERT_TRUE(o);
  auto r = dial(*o, Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("connect OpenVPN server: ")) << r.error().Message();

  // A server that never answers: the caller's deadline ends the handshake with its own error,
  // and a second caller waits for the slot no longer than its own context allows.
  SilentServer silent;
  auto s = build("proto: tcp, port: " + std::to_string(silent.Port()));
  ASSERT_TRUE(s);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(2));
  auto started = Clock::now();
  auto first = std::async(std::launch::async, [&] { return dial(*s, ctx); });
  for (int i = 0; i < 1000 && (*s)->Handshakes() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), std::chrono::seconds(1));
  auto second = dial(*s, ctx2);
  auto r1 = first.get();
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().Is(ErrDeadlineExceeded())) << r1.error().Message();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrDeadlineExceeded())) << second.error().Message();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ((*s)->Handshakes(), 1);
  cancel();
  cancel2();

  // After Close no handshake is attempted.
  ASSERT_TRUE((*s)->Close());
  auto after = dial(*s, Context::Background());
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrCanceled())) << after.error().Message();
  EXPECT_EQ((*s)->Handshakes(), 1);
}

// The pumps hold the outbound weakly: one dropped right after starting them (which then first run
// after its last owner let go) is gone at once, and the pumps still end, closing the session,
// without touching it (ASan would see a read of the freed outbound). The client here never
// handshook, so its reader pump fails at once and takes the path that logs the outbound's name.
TEST(OpenVPNOutbound, DroppedRightAfterStartingItsPumps) {
  asio::io_context io;
  asio::ip::udp::socket server(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = std::to_string(server.local_endpoint().port());
  auto o = build("proto: udp, port: " + port);
  ASSERT_TRUE(o) << o.error().Message();
  auto cfg = std::make_shared<openvpn::ClientConfig>((*o)->Config());  // outlives the outbound
  auto conn =
      asio::co_spawn(Runtime::Default().Next(),
                     dialer::DialContext(Context::Background(), "udp", "127.0.0.1:" + port, {}), asio::use_future)
          .get();
  ASSERT_TRUE(conn) << conn.error().Message();
  auto client = openvpn::Client::New(*cfg, openvpn::NewDatagramPacketIO(*conn));
  ASSERT_TRUE(client) << client.error().Message();
  netstack::DeviceOptions dopt;
  dopt.Local = {*netstack::Prefix::Parse("10.8.0.2/24")};
  dopt.MTU = 1500;
  auto dev = netstack::Device::New(dopt);
  ASSERT_TRUE(dev && (*dev)->Start());

  // The pumps' executor is held busy until the outbound is gone.
  auto ex = (*client)->Executor();
  std::promise<void> release;
  auto held = release.get_future().share();
  std::promise<void> busy;
  asio::post(ex, [held, &busy] {
    busy.set_value();
    held.wait();
  });
  busy.get_future().wait();
  std::shared_ptr<OpenVPN> outbound = std::move(*o);
  std::weak_ptr<OpenVPN> weak = outbound;
  outbound->startPacketLoops(*client, *dev);
  outbound.reset();
  EXPECT_TRUE(weak.expired());
  release.set_value();

  // Both pumps have run once the executor comes to a task posted after them.
  ASSERT_TRUE(net::RunAndWait(ex, [] {}));
  for (int i = 0; i < 3000 && !(*dev)->Closed(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE((*dev)->Closed());
  EXPECT_TRUE((*client)->Ended());
}

}  // namespace
}  // namespace vantorel::outbound::ovpn_test
