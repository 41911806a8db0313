// The Hysteria client against the test-side server on loopback: UDP sessions (message ids,
// fragmentation, the server ending a session), and Close.

#include "protocol/hysteria/core/client.h"

#include <gtest/gtest.h>

#include "component/ca/config.h"
#include "tests/support/hysteria_server.h"
#include "tests/support/net_util.h"

namespace vantorel::hysteria::core {
namespace {

using namespace std::chrono_literals;
using net::nettest::RunTask;

class LoopbackDialer final : public PacketDialer {
 public:
  Task<Result<net::PacketConnPtr>> ListenPacket(const NetAddr&) override {
    auto ex = co_await asio::this_coro::executor;
    co_return net::PacketConnPtr(quic::iotest::LoopbackUdp(ex));
  }
  Context DialContext() const override { return Context::Background(); }
  Task<Result<NetAddr>> RemoteAddr(std::string address) override {
    auto ap = AddrPort::Parse(address);
    if (!ap) co_return Fail(Error::New("no such host"));
    co_return NetAddr::Udp(*ap);
  }
};

std::shared_ptr<Client> newClient(const testing::HysteriaServer& s) {
  ClientConfig c;
  c.ServerAddr = "127.0.0.1:" + std::to_string(s.Port());
  c.Protocol = "udp";
  c.SendBPS = c.RecvBPS = 12'500'000;
  const std::string auth = "hysteria auth";
  for (char ch : auth) c.Auth.push_back(std::byte(ch));
  auto tls = std::make_shared<tls::Config>();
  tls->Base.ServerName = "hysteria.test";
  tls->Base.NextProtos = {"hysteria"};
  tls->MinVersion = tls::kVersionTLS13;
  tls->Base.RootCAs = ca::GetCertPool();
  c.TLS = tls;
  auto q = std::make_shared<quic::Config>();
  q->EnableDatagrams = true;
  c.QUIC = q;
  return std::make_shared<Client>(std::move(c));
}

// A UDP echo on loopback on the test's loop; its port.
uint16_t startEcho(asio::any_io_executor ex) {
  auto s = quic::iotest::LoopbackUdp(ex);
  Spawn(ex, [s]() -> Task<> {
    std::vector<std::byte> b(65536);
    for (;;) {
      auto r = co_await s->ReadFrom(b);
      if (!r) co_return;
      const NetAddr to = r->second;
      (void)co_await s->WriteTo(std::span(b).first(r->first), to);
    }
  });
  return s->LocalAddr().ap.port;
}

// A small packet goes whole under message id 0 and a 3,000-byte one in fragments under a
// non-zero id, both ways; when the server ends the session, ReadFrom fails with "closed"; after
// Close every dial fails with "closed".
TEST(HysteriaClientTest, UDPSessionAndClose) {
  testing::HysteriaServer server({.CloseUDPAfter = 3000ms});
  ASSERT_TRUE(server.Ok());
  ASSERT_TRUE(ca::AddCertificate(server.CaPem()));
  auto client = newClient(server);
  asio::io_context io;
  auto out = RunTask(io, [client, &server]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    const uint16_t echo = startEcho(ex);
    PacketDialerPtr loopback = std::make_shared<LoopbackDialer>();
    PacketDialerFor pd = [loopback](const Context&) { return loopback; };
    auto session = co_await client->DialUDP(Context::Background(), pd);
    if (!session) co_return "dial: " + session.error().Message();
    auto s = *session;
    const std::string to = "127.0.0.1:" + std::to_string(echo);
    std::string small = "small", big(3000, 'b');
    big.back() = '!';
    for (const std::string* payload : {&small, &big}) {
      auto w = co_await s->WriteTo(std::as_bytes(std::span(payload->data(), payload->size())), to);
      if (!w) co_return "write: " + w.error().Message();
      auto r = co_await s->ReadFrom();
      if (!r) co_return "read: " + r.error().Message();
      if (std::string(reinterpret_cast<const char*>(r->first.data()), r->first.size()) != *payload)
        co_return "echo differs";
      if (r->second != to) co_return "sender " + r->second;
    }
    if (server.FragmentsReceived() < 3) co_return "the big packet was not fragmented";
    // The server ends the session after three seconds.
    auto end = co_await s->ReadFrom();
    if (end) co_return "read after the end succeeded";
    if (end.error().Message() != "closed") co_return "end: " + end.error().Message();
    (void)client->Close();
    auto after = co_await client->DialUDP(Context::Background(), pd);
    co_return after ? "dial after close succeeded" : after.error().Message();
  });
  EXPECT_EQ(out, "closed");
  EXPECT_EQ(server.BadMessageIDs(), 0u);
  ca::ResetCertificate();
}

}  // namespace
}  // namespace vantorel::hysteria::core
