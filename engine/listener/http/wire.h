#pragma once
// HTTP/1.1 message plumbing for the proxy listener: reading a head without consuming a byte past
// it (so bytes a client sent behind a CONNECT stay buffered for the tunnel), and copying bodies
// of any size in their own framing.
//
// Copies write through a Gather: small pieces (a head, the body bytes already buffered behind it,
// chunk lines) go out together in one write when the copy is about to wait for more input or has
// collected enough, so that a head and the start of its body never leave as two segments.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/net/buffered_conn.h"

namespace vantorel::listener::http {

// A head larger than this is refused.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;

// "header too large".
const Error& ErrHeadTooLarge();
// "malformed chunked encoding".
const Error& ErrMalformedChunked();

// Collects bytes for dst; Flush writes them in one write.
class Gather {
 public:
  explicit Gather(net::Conn& dst) : dst_(dst) {}
  // Adds bytes, writing everything out once more than kFlushAt has gathered.
  Task<Result<void>> Append(std::string_view s);
  Task<Result<void>> Flush();
  // Writes b straight through after what has gathered (no copy when nothing has).
  Task<Result<void>> Write(std::span<const std::byte> b);
  size_t Pending() const { return pending_.size(); }
  // Whether a write to dst failed (as against the source of a copy into it).
  bool WriteFailed() const { return failed_; }

  static constexpr size_t kFlushAt = 64 * 1024;

 private:
  net::Conn& dst_;
  std::string pending_;
  bool failed_ = false;
};

// Reads up to and including the blank line that ends a head.
Task<Result<std::string>> ReadHead(net::BufferedConn& src, size_t limit = kMaxHeadBytes);
// Reads a server's head as ReadHead does, but a first line that is no status line ("HTTP/", a
// version, a space and a three-digit status) fails with "malformed HTTP response %q" once it is
// in: a server that answers something else (garbage, another protocol's banner) may never send
// the blank line, and the client would wait for ever.
Task<Result<std::string>> ReadResponseHead(net::BufferedConn& src, size_t limit = kMaxHeadBytes);
// Copies exactly n bytes.
Task<Result<void>> CopyN(Gather& dst, net::BufferedConn& src, uint64_t n);
// Copies one chunked body, chunk framing and trailers included, unchanged.
Task<Result<void>> CopyChunked(Gather& dst, net::BufferedConn& src);
// Copies until src ends.
Task<Result<void>> CopyToEOF(Gather& dst, net::BufferedConn& src);

}  // namespace vantorel::listener::http
