#pragma once
// v2ray (4.34) as the client of one of our servers: a SOCKS inbound (with UDP) on the port the
// peer is started with, and one outbound given as JSON; then curl through that SOCKS port to a
// local HTTP server and a datagram through its UDP relay to a local echo.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"

namespace vantorel::testing {

// The v2ray configuration: SOCKS on socksPort, every connection to `outbound` (a JSON object).
inline std::string V2RayClientConfig(uint16_t socksPort, const std::string& outbound) {
  return R"({"log": {"loglevel": "warning"},
    "inbounds": [{"listen": "127.0.0.1", "port": )" +
         std::to_string(socksPort) + R"(, "protocol": "socks",
      "settings": {"auth": "noauth", "udp": true, "ip": "127.0.0.1"}}],
    "outbounds": [)" +
         outbound + "]}";
}

// v2ray's streamSettings for a transport ("tcp" or "ws" with a path) with or without TLS (no
// certificate check, server name localhost).
inline std::string V2RayStream(const std::string& network, bool tls, const std::string& wsPath = "") {
  std::string s = R"({"network": ")" + network + "\"";
  if (network == "ws") s += R"(, "wsSettings": {"path": ")" + wsPath + "\"}";
  if (tls) s += R"(, "security": "tls", "tlsSettings": {"serverName": "localhost", "allowInsecure": true})";
  return s + "}";
}

// curl through the SOCKS port to a fresh HTTP server, and one datagram through its UDP relay.
inline void ExpectV2RayExchange(uint16_t socksPort) {
  HttpServer http;
  UdpEcho echo;
  int status = 0;
  auto body = RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(socksPort) +
                          " http://127.0.0.1:" + std::to_string(http.Port()) + "/",
                      &status, 30);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(body, http.Body());
  auto answers = SocksUdpExchange(socksPort, echo.Port(), "datagram", 8);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers[0], "datagram");
}

}  // namespace vantorel::testing
