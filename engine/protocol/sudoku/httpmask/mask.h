#pragma once
// The parts of the Sudoku HTTP mask that client and server share: the browser-like header
// tables, the one-shot ("legacy") request header written in front of a raw Sudoku stream and its
// consumption on the server, the path root, the tunnel token that signs every tunnel request,
// and the carriage of the early handshake (the "ed" query value, the authorize body).
//
// Entry points for the wiring (client side, server side): see client.h and server.h.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "common/asio.h"
#include "common/error.h"
#include "common/net/buffered_conn.h"
#include "common/net/conn.h"

namespace vantorel::sudoku::httpmask {

using Bytes = std::vector<std::byte>;

extern const std::array<std::string_view, 8> kMaskUserAgents;
extern const std::array<std::string_view, 4> kMaskAccepts;
extern const std::array<std::string_view, 5> kMaskAcceptLanguages;
extern const std::array<std::string_view, 3> kMaskAcceptEncodings;
extern const std::array<std::string_view, 10> kMaskPaths;
extern const std::array<std::string_view, 3> kMaskContentTypes;

// A non-cryptographic generator for header choices: cheap, clock-seeded, one per thread.
uint64_t RandomBelow(uint64_t n);

// Base64 forms used on the wire: standard with padding (poll lines) and URL-safe without padding
// (tokens, early data). Decoding is strict; none for text that is not of the form.
std::string EncodeStdBase64(std::span<const std::byte> b);
std::optional<Bytes> DecodeStdBase64(std::string_view s);
std::string EncodeRawURLBase64(std::span<const std::byte> b);
std::optional<Bytes> DecodeRawURLBase64(std::string_view s);

// "ws", "auto", "poll" or "stream" (trimmed, lower-cased); anything else is "legacy".
std::string NormalizeTunnelMode(std::string_view mode);

// Path root: "" or "/" + one segment of [A-Za-z0-9_-].
std::string NormalizePathRoot(std::string_view root);
std::string JoinPathRoot(std::string_view root, std::string_view path);
// The path below the root; none when the path is not under it.
std::optional<std::string> StripPathRoot(std::string_view root, std::string_view path);
// Whether a path (below the root) is one of the mask paths.
bool IsAllowedBasePath(std::string_view path);

// The host of "host:port" (IPv6 without brackets), or the text unchanged.
std::string TrimPortForHost(std::string_view host);

// The token signing each tunnel request: 8-byte big-endian seconds and 16 bytes of
// HMAC-SHA256(mode 0 method 0 path 0 seconds), URL-safe base64 without padding.
class TunnelAuth {
 public:
  // None for an empty (trimmed) key; a skew that is not positive means 60 s.
  static std::shared_ptr<const TunnelAuth> New(std::string_view key, std::chrono::seconds skew);
  std::string Token(std::string_view mode, std::string_view method, std::string_view path,
                    std::chrono::system_clock::time_point now) const;
  // The received header or query value ("Bearer " prefix in any case allowed).
  bool Verify(std::string_view value, std::string_view mode, std::string_view method, std::string_view path,
              std::chrono::system_clock::time_point now) const;

 private:
  std::array<std::byte, 16> sign(std::string_view mode, std::string_view method, std::string_view path,
                                 int64_t seconds) const;
  std::array<unsigned char, 32> key_{};
  std::chrono::seconds skew_{60};
};
using TunnelAuthPtr = std::shared_ptr<const TunnelAuth>;

// The one-shot request header written in front of a raw Sudoku stream (one write).
std::string RandomRequestHeader(std::string_view host, std::string_view pathRoot);
Task<Result<void>> WriteRandomRequestHeader(net::Conn& c, std::string_view host, std::string_view pathRoot);

// True for the first four bytes of a request of a method the mask uses.
bool LooksLikeHTTPRequestStart(std::span<const std::byte> first4);

// Reads one request header through the buffered connection up to its empty line and returns
// every byte consumed. On failure the bytes consumed so far come with the error (the caller
// replays them): "invalid method or garbage: <line>", "bufio: buffer full" for a line longer
// than the 4096-byte buffer, or the read error.
struct ConsumedHeader {
  std::string bytes;
  std::optional<Error> err;
};
Task<ConsumedHeader> ConsumeHeader(net::BufferedConn& c);

// Early handshake hooks: the tunnel code sees only these.
class ClientEarlyHandshake {
 public:
  virtual ~ClientEarlyHandshake() = default;
  virtual Bytes RequestPayload() const = 0;
  // The server's answer; a refused answer fails the tunnel dial.
  virtual Task<Result<void>> HandleResponse(Bytes payload) = 0;
  virtual bool Ready() const = 0;
  // Null result: keep the given connection.
  virtual Task<Result<net::ConnPtr>> WrapConn(net::ConnPtr c) = 0;
};
using ClientEarlyHandshakePtr = std::shared_ptr<ClientEarlyHandshake>;

class PreparedServerEarlyHandshake {
 public:
  virtual ~PreparedServerEarlyHandshake() = default;
  virtual Bytes ResponsePayload() const = 0;
  virtual Task<Result<net::ConnPtr>> WrapConn(net::ConnPtr c) = 0;
  virtual std::string UserHash() const = 0;
};
using PreparedServerEarlyHandshakePtr = std::shared_ptr<PreparedServerEarlyHandshake>;

// Prepares the answer to a request's early data; an error refuses the request.
using TunnelServerEarlyHandshake = std::function<Task<Result<PreparedServerEarlyHandshakePtr>>(Bytes request)>;

// The Sudoku states behind these hooks live with the Sudoku handshake (protocol/sudoku/early.h),
// which installs them from above.

// A connection whose Sudoku keys came with the tunnel request: the server handshake skips its own
// exchange and takes the user hash from here.
class EarlyHandshakeConn;
net::ConnPtr WrapEarlyHandshakeConn(net::ConnPtr c, std::string userHash);
// The user hash of such a connection; none for any other.
std::optional<std::string> EarlyHandshakeUserHash(const net::ConnPtr& c);

// Rebuilds a URL's query with the keys in ascending order (stable for equal keys), as the token
// and early data parameters are added.
void SortQuery(boost::urls::url& u);

// Sets the "ed" query value of a URL (query re-encoded with keys sorted); an empty payload leaves
// the URL as it is.
Result<std::string> SetEarlyDataQuery(std::string_view url, std::span<const std::byte> payload);
// The "ed" value of a request target's query: none/empty gives no bytes.
Result<Bytes> ParseEarlyDataQuery(std::string_view target);

// A request target (an origin form or an absolute URI) read by hand: the URL parser asserts on
// some malformed targets instead of failing. None when a byte is a control byte or a space, an
// escape is malformed, or an absolute URI has no valid scheme. The path is decoded ("" when the
// target has none); the query is kept raw.
struct RequestTarget {
  std::string path;
  std::string rawQuery;
};
std::optional<RequestTarget> ParseRequestTarget(std::string_view target);
// The first value of key in a raw query, decoded as a form value; "" when absent. A pair with a
// malformed escape is skipped.
std::string QueryValue(std::string_view rawQuery, std::string_view key);

struct AuthorizeResponse {
  std::string token;
  Bytes earlyPayload;
};
// The body of an authorize answer: "token=<token>" and optionally a line "ed=<payload>".
Result<AuthorizeResponse> ParseAuthorizeResponse(std::string_view body);
// The rest of the first line that begins with prefix (lines trimmed), or "".
std::string FindAuthorizeField(std::string_view body, std::string_view prefix);

// Client side after the tunnel exists: the early handshake's wrap when it is ready, else the
// upgrade step, else the connection itself.
using UpgradeFunc = std::function<Task<Result<net::ConnPtr>>(net::ConnPtr)>;
Task<Result<net::ConnPtr>> ApplyEarlyHandshakeOrUpgrade(net::ConnPtr c, const ClientEarlyHandshakePtr& early,
                                                        const UpgradeFunc& upgrade);

}  // namespace vantorel::sudoku::httpmask
