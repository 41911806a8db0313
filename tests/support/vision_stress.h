#pragma once
// Concurrency stress of Vision connections, shared by the normal test build (small counts) and the
// ThreadSanitizer build (tests/tsan, large counts): the client side of each connection is written
// from one thread and read from another while its outer TLS connection and the echoing server
// side live on a third, so the filter that both directions update is reached from two threads at
// once (the connection moves every call onto its own executor).

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "common/asio.h"
#include "component/ca/test_certs.h"
#include "component/tls/client.h"
#include "component/tls/conn.h"
#include "component/tls/server.h"
#include "protocol/vless/vision/vision.h"
#include "tests/support/net_util.h"
#include "tests/support/stress_loops.h"

namespace vantorel::vless::vision::stress {

// A CA-signed server certificate for "vision.test" and the configurations that use it.
struct TLSConfigs {
  TLSConfigs() {
    ca = ca::testing::MakeCert("Vision Test CA", "", nullptr, true);
    auto leaf = ca::testing::MakeCert("vision.test", "DNS:vision.test", &ca, false);
    auto kp = std::make_shared<ca::KeyPair>();
    kp->Certificate = {leaf.cert};
    kp->Leaf = leaf.cert;
    kp->PrivateKey = leaf.key;
    auto s = std::make_shared<tls::ServerConfig>();
    s->Certificate = kp;
    s->SessionTicketsDisabled = true;
    server = s;
    auto c = std::make_shared<tls::Config>();
    c->Base.ServerName = "vision.test";
    auto roots = std::make_shared<ca::CertPool>();
    roots->AddCert(ca.cert);
    c->Base.RootCAs = roots;
    client = c;
  }
  // Client and server TLS over c and s, both handshakes done.
  Task<std::pair<tls::ConnPtr, tls::ConnPtr>> Handshake(net::ConnPtr c, net::ConnPtr s) const {
    using namespace asio::experimental::awaitable_operators;
    auto cc = tls::Client(c, client);
    auto sc = std::make_shared<tls::Conn>(s, server);
    auto [cr, sr] =
        co_await (cc->HandshakeContext(Context::Background()) && sc->HandshakeContext(Context::Background()));
    EXPECT_TRUE(cr && sr);
    co_return std::pair{cc, sc};
  }
  ca::testing::TestCert ca;
  tls::ServerConfigPtr server;
  tls::ConfigPtr client;
};

inline Task<> echo(net::ConnPtr c) {
  std::array<std::byte, 4096> b;
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r) co_return;
    if (!co_await c->Write(std::span(b).first(*r))) co_return;
  }
}

inline void RunStress(int conns, size_t bytes) {
  UserId id;
  id.fill(std::byte{0x5C});
  TLSConfigs cfg;
  testing::StressLoops loops;
  for (int i = 0; i < conns; ++i) {
    auto pair = testing::StressLoops::Run(loops.home, [&]() -> Task<std::pair<net::ConnPtr, net::ConnPtr>> {
      auto [ct, st] = co_await net::nettest::TcpPair();
      auto [oc, os] = co_await cfg.Handshake(ct, st);
      auto vc = NewConn(oc, oc, id);
      auto vs = NewConn(os, os, id);
      if (!vc || !vs) co_return std::pair{net::ConnPtr(), net::ConnPtr()};
      asio::co_spawn(co_await asio::this_coro::executor, echo(*vs), asio::detached);
      co_return std::pair{*vc, *vs};
    });
    auto [vc, vs] = pair;
    ASSERT_TRUE(vc && vs);
    std::mt19937 rng(i);
    std::string sent;
    auto hello = std::string("\x16\x03\x01\x02\x00\x01", 6) + std::string(512, 'h');
    sent = hello;
    while (sent.size() < bytes) {
      std::string chunk(1 + rng() % 20000, 'x');
      for (auto& ch : chunk) ch = char(rng());
      sent += chunk;
    }
    auto w = asio::co_spawn(
        loops.writers,
        [vc, &sent, &hello]() -> Task<bool> {
          // The hello alone first, then the rest in pieces of varying size.
          if (!co_await vc->Write(net::nettest::Bytes(hello))) co_return false;
          co_return co_await testing::WriteInPieces(vc, sent, hello.size(), 7, 30000);
        },
        asio::use_future);
    auto r = asio::co_spawn(
        loops.readers, [vc, n = sent.size()]() -> Task<std::string> { co_return co_await net::nettest::ReadN(*vc, n); },
        asio::use_future);
    EXPECT_TRUE(w.get());
    EXPECT_TRUE(r.get() == sent);
    testing::StressLoops::Run(loops.home, [vc = vc, vs = vs]() -> Task<> {
      (void)vc->Close();
      (void)vs->Close();
      co_return;
    });
  }
}

}  // namespace vantorel::vless::vision::stress
