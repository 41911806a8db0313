#pragma once
// Pieces the TUIC tests (and the benchmark) share: echoing and relaying TCP hand-overs and byte/text
// conversions.

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/net/conn.h"
#include "common/net/relay.h"
#include "common/net/tcp_conn.h"

namespace vantorel::tuic::testing {

// Sends back what the connection brings until it ends, then closes it.
inline Task<> EchoConn(net::ConnPtr c) {
  std::array<std::byte, 8192> b{};
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r) break;
    auto w = co_await c->Write(std::span(b).first(*r));
    if (!w) break;
  }
  (void)c->Close();
}

// Relays the connection to 127.0.0.1:port (closing it when that cannot be reached): a TUIC server's
// TCP hand-over in tests and benchmarks.
inline Task<> RelayToLoopback(net::ConnPtr c, uint16_t port) {
  asio::ip::tcp::socket sock(c->Executor());
  asio::ip::tcp::endpoint to(asio::ip::address_v4::loopback(), port);
  auto [ec] = co_await sock.async_connect(to, kUseTuple);
  if (ec) {
    (void)c->Close();
    co_return;
  }
  co_await net::Relay(c, net::TcpConn::New(std::move(sock)));
}

inline std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s)); }
inline std::string S(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace vantorel::tuic::testing
