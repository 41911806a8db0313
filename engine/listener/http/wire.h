#pragma once
// HTTP/1.1 message plumbing for the proxy listener: reading a head without consuming a byte past
// it (so bytes a client sent behind a CONNECT stay buffered for the tunnel), and copying bodies
// in their own framing.

#include <cstdint>
#include <string>

#include "common/net/buffered_conn.h"

namespace vantorel::listener::http {

// A head larger than this is refused.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;

// "header too large".
const Error& ErrHeadTooLarge();

// Reads up to and including the blank line that ends a head.
Task<Result<std::string>> ReadHead(net::BufferedConn& src, size_t limit = kMaxHeadBytes);
// Copies exactly n bytes.
Task<Result<void>> CopyN(net::Conn& dst, net::BufferedConn& src, uint64_t n);
// Copies one chunked body, chunk framing and trailers included, unchanged.
Task<Result<void>> CopyChunked(net::Conn& dst, net::BufferedConn& src);
// Copies until src ends.
Task<Result<void>> CopyToEOF(net::Conn& dst, net::BufferedConn& src);

}  // namespace vantorel::listener::http
