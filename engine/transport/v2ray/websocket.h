#pragma once
// The WebSocket transport (RFC 6455 framing of our own) and its HTTP-upgrade variant, client and
// server side. Early data lets the first bytes of the proxied stream travel inside the upgrade
// request; the HTTP-upgrade variant carries the stream unframed after a bare 101, and with fast
// open the client writes before it has read the answer.
//
// Bounds on what a peer sends: handshake heads at most 16 KiB; data frames stream through
// whatever length they announce; a control frame over 125 bytes or fragmented ends the
// connection with "websocket error: ...".

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/buffered_conn.h"
#include "common/net/conn.h"
#include "component/ca/config.h"
#include "component/ech/ech.h"
#include "transport/v2ray/http.h"

namespace vantorel::v2ray {

// Largest handshake head (request or response) we read.
inline constexpr size_t kMaxHandshakeHead = 16 * 1024;
// Room a framed connection asks for in front of each written buffer: the longest frame header.
inline constexpr size_t kWebsocketFrontHeadroom = 14;

struct WebsocketConfig {
  std::string Host;  // Host line, and the TLS server name when the configuration has none
  std::string Port;
  std::string Path;  // may carry a query; "ed=<n>" there turns early data on
  Header Headers;    // canonical names; a "Host" entry replaces Host on the Host line
  bool TLS = false;
  ca::TLSConfigPtr TLSConfig;  // none: a default offering ALPN "http/1.1" only
  ech::ConfigPtr ECHConfig;
  int64_t MaxEarlyData = 0;         // <= 0: no early data
  std::string EarlyDataHeaderName;  // empty: early data is appended to the path
  std::string ClientFingerprint;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// Client: the WebSocket (or HTTP-upgrade) stream over conn. With early data nothing is sent yet:
// the handshake runs with the first write (NeedHandshake is true until then). On failure conn is
// left to the caller (unless ctx ended during the handshake, which closes it).
Task<Result<net::ConnPtr>> StreamWebsocketConn(const Context& ctx, net::ConnPtr conn, const WebsocketConfig& config);

// A request head as a server read it.
struct UpgradeRequest {
  std::string Method;
  std::string Target;
  Header Headers;  // canonical names
  // The first value of a header, or "".
  std::string Get(const std::string& canonicalName) const;
};

// A response head as the client read it.
struct UpgradeResponse {
  int StatusCode = 0;
  std::string Status;  // "101 Switching Protocols"
  Header Headers;
  std::string Get(const std::string& canonicalName) const;
};

// Reads one request (response) head from c, at most limit bytes; bytes behind it stay buffered.
// Beast parses it; "websocket error: handshake head too large" past the limit.
Task<Result<UpgradeRequest>> ReadRequestHead(net::BufferedConn& c, size_t limit = kMaxHandshakeHead);
Task<Result<UpgradeResponse>> ReadResponseHead(net::BufferedConn& c, size_t limit = kMaxHandshakeHead);

// An HTTP-upgrade request: Upgrade is exactly "websocket" and there is no Sec-WebSocket-Key.
bool IsV2rayHttpUpdate(const UpgradeRequest& req);

// Server: answers the upgrade request req (read from conn, whose path the caller accepted) with
// 101 and returns the stream: framed for WebSocket, unframed for the HTTP-upgrade variant.
// `buffered` holds bytes already read from conn behind the head (none when conn is the
// BufferedConn that still holds them). Early data in Sec-WebSocket-Protocol is read first.
Task<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(net::ConnPtr conn, const UpgradeRequest& req,
                                                       std::span<const std::byte> buffered = {});

// A framed stream over conn (no handshake): the client side masks what it sends.
net::ConnPtr NewWebsocketConn(net::ConnPtr conn, bool isClient);

// What a received close frame carries; the read error "ws closed: <code> <reason>" has it.
struct WebsocketClose {
  uint16_t Code = 0;
  std::string Reason;
};

// Base64 forms of early data: URL-safe without padding (what the client sends) and the server's
// reading of it (standard or URL-safe, padded or not); none when it does not decode.
std::string EncodeEarlyData(std::span<const std::byte> data);
std::optional<std::vector<std::byte>> DecodeEarlyData(std::string_view text);

}  // namespace vantorel::v2ray
