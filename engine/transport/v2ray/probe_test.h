#pragma once
// The transport-only probes of the WebSocket and HTTP tests: v2ray with one dokodemo-door inbound
// (its stream settings given) in front of a local HTTP server, reached over a loopback socket.

#include <string>

#include "common/asio.h"
#include "common/net/tcp_conn.h"
#include "tests/support/peers.h"

namespace vantorel::v2ray::probe {

// v2ray forwarding what its inbound carries to 127.0.0.1:target; streamSettings is the JSON
// object of the inbound's stream settings, given the certificate and key paths.
inline vantorel::testing::Peer StartDokodemoDoor(
    uint16_t target, const std::function<std::string(const std::string&, const std::string&)>& streamSettings,
    std::string* certPem = nullptr) {
  return vantorel::testing::StartV2Ray(
      [&](uint16_t port, const std::string& cert, const std::string& key) {
        return R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
               std::to_string(port) +
               R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": )" +
               std::to_string(target) + R"(, "network": "tcp"}, "streamSettings": )" + streamSettings(cert, key) +
               R"(}], "outbounds": [{"protocol": "freedom"}]})";
      },
      certPem);
}

// A loopback TCP connection to port that gives up after 20 s; null when the connect fails.
inline Task<net::ConnPtr> Dial(uint16_t port) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, kUseTuple);
  if (ec) co_return nullptr;
  net::ConnPtr c = net::TcpConn::New(std::move(s));
  (void)c->SetDeadline(Clock::now() + std::chrono::seconds(20));
  co_return c;
}

// The GET every probe writes through its transport.
inline constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: target\r\nConnection: close\r\n\r\n";

}  // namespace vantorel::v2ray::probe
