#pragma once
// The HTTP/1.1 obfuscation: a proxied stream that starts like an HTTP exchange. The first write
// leaves as the body of a request, the answer's head is skipped, and the stream then runs
// unframed both ways. Also the HTTP/1.1 request-head writer the WebSocket handshake shares.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/buffered_conn.h"
#include "common/net/conn.h"

namespace vantorel::v2ray {

// Header names in canonical form, each with its values in order.
using Header = std::map<std::string, std::vector<std::string>>;

// The User-Agent of our HTTP/1.1 requests when the configuration names none. It is what the
// usual clients of the servers these transports reach send, so our requests do not stand out.
inline constexpr std::string_view kDefaultUserAgent = "Go-http-client/1.1";

// The obfuscation's response head may be at most this long.
inline constexpr size_t kMaxObfsResponseHead = 64 * 1024;

struct HTTPConfig {
  std::string Method;             // empty: GET
  std::string Host;               // Host unless Headers has a non-empty "Host" list
  std::vector<std::string> Path;  // one picked per connection; empty: "/"
  Header Headers;                 // one value of each list picked per connection
};

// The obfuscation over conn (plain or TLS); the stream owns conn.
net::ConnPtr NewHTTPConn(net::ConnPtr conn, HTTPConfig config);

// Skips one response head (status line and header lines up to the empty line, any status) from
// c, leaving the bytes behind it buffered. Lines may end in CRLF or LF. A head longer than limit:
// "http: response head too large".
Task<Result<void>> SkipResponseHead(net::BufferedConn& c, size_t limit = kMaxObfsResponseHead);

// One HTTP/1.1 request head in our line order: the request line, Host, User-Agent (the header's
// first value when present, which may be empty to send none; else kDefaultUserAgent),
// Content-Length when given, then every other header one line per value in ascending byte order
// of the names (Host, User-Agent, Content-Length and Transfer-Encoding entries are left out), then
// the empty line. Names must be HTTP tokens and Host a valid host value; line breaks in values
// become blanks, so no value can add a line.
struct RequestHead {
  std::string Method = "GET";
  std::string Target;  // origin form: path and query, already escaped
  std::string Host;
  Header Headers;
  std::optional<size_t> ContentLength;
};
Result<std::string> WriteRequestHead(const RequestHead& head);

// Escapes a path for a request line: bytes outside the unreserved set and "/!$&'()*+,;=:@" are
// percent-encoded (so a "?" or "%" in a path stays part of it).
std::string EscapePath(std::string_view path);

// "http: response head too large".
const Error& ErrResponseHeadTooLarge();

}  // namespace vantorel::v2ray
