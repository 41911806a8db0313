#pragma once
// simple-obfs client wrappers: the stream disguised as an HTTP WebSocket upgrade, or as a TLS 1.2
// session whose first payload rides in the ClientHello's session ticket. Nothing here encrypts;
// the inner protocol does.

#include <string>

#include "common/net/forward_conn.h"

namespace vantorel::simple_obfs {

// The largest fake response head (and first payload behind it) the HTTP client accepts.
inline constexpr size_t kMaxResponseHead = 32 * 1024;
// TLS records carry at most this much payload.
inline constexpr size_t kChunkSize = 16 * 1024;

net::ConnPtr NewHTTPObfs(net::ConnPtr conn, std::string host, std::string port);
net::ConnPtr NewTLSObfs(net::ConnPtr conn, std::string server);

// The fake ClientHello carrying `payload` for `server` (217 + payload + name bytes), `unixTime`
// in its random; exposed for tests.
std::vector<std::byte> MakeClientHelloMsg(std::span<const std::byte> payload, std::string_view server,
                                          uint32_t unixTime);

}  // namespace vantorel::simple_obfs
