#pragma once
// The client side of the GOST relay protocol: the request with its features, the response, the
// length-prefixed datagrams of a UDP association, and the single-stream smux wrapping.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "transport/v2ray_plugin/v2ray_plugin.h"

namespace vantorel::gost {

inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kFlagUDP = 0x80;

struct RelayRequest {
  uint8_t command = kCmdConnect;
  std::optional<std::string> target;  // "host:port"; none in forward mode
  bool udp = false;
  std::string username, password;
};
// The request's bytes; the texts of the relay's request errors on bad input (nothing is sent).
Result<std::vector<std::byte>> EncodeRelayRequest(const RelayRequest& r);
// Reads the response and discards its features; "gost relay bad version: %d" or
// "gost relay connect failed with status 0x%02x (%s)".
Task<Result<void>> ReadRelayResponse(net::Conn& conn);
// The text of a status code.
std::string_view StatusText(uint8_t code);

// Datagrams to and from the one target of a UDP association over conn.
net::PacketConnPtr NewRelayPacketConn(net::ConnPtr conn, NetAddr target);

// One smux (version 1) client session on conn with one stream; closing the result closes the
// stream, then the session.
Task<Result<net::ConnPtr>> NewMuxConn(net::ConnPtr conn);

// The gost WebSocket plug-in's option record: the WebSocket plug-in's, without the HTTP-upgrade
// variant; Mux means one smux stream inside the WebSocket.
struct WebsocketOption {
  std::string Host, Port, Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  ech::ConfigPtr ECHConfig;
  bool SkipCertVerify = false;
  std::string Fingerprint, Certificate, PrivateKey;
  bool Mux = false;
};
// The WebSocket stream over conn (TLS under it when asked) and, with Mux, one smux (version 1)
// stream on it. On failure conn is left to the caller.
Task<Result<net::ConnPtr>> NewGostWebsocket(const Context& ctx, net::ConnPtr conn, const WebsocketOption& option);

}  // namespace vantorel::gost
