#pragma once
// simple-obfs client wrappers: the stream disguised as an HTTP WebSocket upgrade, or as a TLS 1.2
// session whose first payload rides in the ClientHello's session ticket. Nothing here encrypts;
// the inner protocol does.

#include <array>
#include <optional>
#include <string>

#include "common/net/forward_conn.h"

namespace vantorel::simple_obfs {

// The largest fake response head (and first payload behind it) the HTTP client accepts.
inline constexpr size_t kMaxResponseHead = 32 * 1024;
// TLS records carry at most this much payload.
inline constexpr size_t kChunkSize = 16 * 1024;

net::ConnPtr NewHTTPObfs(net::ConnPtr conn, std::string host, std::string port);
net::ConnPtr NewTLSObfs(net::ConnPtr conn, std::string server);

// The server halves: the client's head is read and checked before the first byte is handed on
// (HTTP: a request head of at most kMaxResponseHead bytes; TLS: a ClientHello record whose session
// ticket holds the first payload), and the first write carries the fake answer.
net::ConnPtr NewHTTPObfsServer(net::ConnPtr conn);
net::ConnPtr NewTLSObfsServer(net::ConnPtr conn);
// The session ticket of a ClientHello handshake message (the record's body), with its session id
// in *sessionID; none for a message that is not a whole ClientHello with a ticket.
std::optional<std::span<const std::byte>> ClientHelloTicket(std::span<const std::byte> hello,
                                                            std::array<std::byte, 32>* sessionID);

// The fake ClientHello carrying `payload` for `server` (217 + payload + name bytes), `unixTime`
// in its random; exposed for tests.
std::vector<std::byte> MakeClientHelloMsg(std::span<const std::byte> payload, std::string_view server,
                                          uint32_t unixTime);

}  // namespace vantorel::simple_obfs
