#pragma once
// The engine's HTTP/2 connections (RFC 9113) over any stream connection, client and server, on
// nghttp2. Requests and responses travel on an `H2Stream`, a net::Conn over the stream's DATA
// frames, so bodies are streamed both ways under HTTP/2 flow control: a write returns once its
// bytes are queued on the stream (a short queue; past it writes wait for the peer's window), and
// they go out in DATA frames as that window allows; a reader that stops reading holds back its own
// stream only (our window opens as the application reads).
//
// One task per connection reads the transport and one writes it, both on the transport's
// executor; the nghttp2 session is guarded by the connection's lock, so the streams may be used
// from any executor (a stream's Executor() is the transport's).
// Used by DNS over HTTPS, the control server, the gRPC tunnel, the HTTP/2 transport and the
// multiplexer's h2mux sessions.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"

namespace vantorel::http {

// ---- Messages ------------------------------------------------------------------------------------
struct H2Header {
  std::string Name;  // lower case
  std::string Value;
};
using H2Headers = std::vector<H2Header>;
// The first value of the (lower-case) name, or none.
std::optional<std::string_view> H2HeaderValue(const H2Headers& h, std::string_view name);

// RFC 9113 error codes used by callers.
inline constexpr uint32_t kH2NoError = 0x0;
inline constexpr uint32_t kH2ProtocolError = 0x1;
inline constexpr uint32_t kH2InternalError = 0x2;
inline constexpr uint32_t kH2RefusedStream = 0x7;
inline constexpr uint32_t kH2Cancel = 0x8;

// The detail of a stream or connection the peer ended with an error code (RST_STREAM, GOAWAY),
// read with Error::As<H2ResetError>().
struct H2ResetError {
  uint32_t Code = 0;
};
// "http2: client connection lost", "http2: server connection closed"
const Error& ErrH2ConnLost();
// The connection took a GOAWAY or was closed: no new stream ("http2: connection is closing").
const Error& ErrH2ConnClosing();

struct H2ResponseHead {
  int Status = 0;
  H2Headers Header;
};

// One request stream after its HEADERS: Read returns the peer's DATA payloads (net::ErrEOF at
// END_STREAM; trailers are skipped), Write sends DATA frames, CloseWrite sends END_STREAM, Close
// ends both directions (END_STREAM, and RST_STREAM CANCEL while the peer's side is still open; a
// server's stream refuses the rest of the request with NO_ERROR after its END_STREAM instead, or
// drops a short rest as it comes, see H2Handler; a client keeps a response that ended before such
// a refusal, its writes then failing as closed). Abort resets the stream (RST_STREAM CANCEL, no
// END_STREAM) so that the peer reads a failure, not an end; a stream the peer reset fails its
// reads with the H2ResetError its RST_STREAM carried.
// Dropping the last reference closes it. ReadBuffer/WriteBuffer work as for any net::Conn.
class H2Stream : public net::Conn {
 public:
  virtual int32_t ID() const = 0;
  // RST_STREAM with code; reads and writes under way fail.
  virtual void Reset(uint32_t code) = 0;
  // fn runs once, on the connection's executor, when the stream is reset or its connection is
  // lost before the stream ended in order (at once when it already was), so that a task waiting
  // for something else learns that its peer is gone. An empty fn clears it.
  virtual void OnGone(std::function<void()> fn) = 0;
};
using H2StreamPtr = std::shared_ptr<H2Stream>;

// ---- Client --------------------------------------------------------------------------------------
struct H2Request {
  std::string Method = "GET";
  std::string Scheme = "https";
  std::string Authority;   // host[:port]; for CONNECT the target
  std::string Path = "/";  // sent as given, not escaped; left out for CONNECT
  // Regular fields, sent with lower-cased names (connection-specific ones left out).
  H2Headers Header;
  // false: the request has no body (END_STREAM with HEADERS, or after Body). true: the request
  // body stays open and is written through the stream, then ended with CloseWrite or Close.
  bool StreamBody = false;
  // A body sent whole right after the HEADERS (ignored with StreamBody).
  std::string Body;
};

// The client side of a stream: the body of the request is written through it (StreamBody), the
// response head is awaited with Response, and the response body is read through it.
class H2ClientStream : public H2Stream {
 public:
  // The response head (informational 1xx heads are skipped). The context bounds the wait only;
  // when it ends first the stream is reset (CANCEL) and the context's error returned. A stream
  // reset by the peer or a lost connection fails with that error.
  virtual Task<Result<H2ResponseHead>> Response(const Context& ctx) = 0;
};
using H2ClientStreamPtr = std::shared_ptr<H2ClientStream>;

struct H2ClientOptions {
  // A PING after this long without a frame from the peer; zero: never. Unanswered within
  // PingTimeout, the connection is given up (every stream fails with ErrH2ConnLost).
  std::chrono::milliseconds ReadIdleTimeout{0};
  std::chrono::milliseconds PingTimeout{15000};
  // The connection ends (GOAWAY) after this long without an open stream; zero: never.
  std::chrono::milliseconds IdleTimeout{0};
  // Our SETTINGS_MAX_FRAME_SIZE; 0: nghttp2's default (16384).
  uint32_t MaxReadFrameSize = 0;
  // Our initial stream and connection windows; 0: the library's defaults.
  uint32_t InitialStreamWindow = 0;
  uint32_t InitialConnWindow = 0;
};

// One client connection with prior knowledge: the preface and SETTINGS go out at once, streams are
// opened as requests come. It owns conn (Close, or dropping the last reference, closes it).
class H2ClientConn {
 public:
  virtual ~H2ClientConn() = default;
  // Sends the request's HEADERS (and Body) and returns the stream at once, before any answer: its
  // request body can be written at once (a peer may answer only after reading it). Fails when the
  // connection is closing or lost, or when the peer's stream limit is reached (ErrH2ConnClosing,
  // ErrH2ConnLost, or "http2: too many concurrent streams").
  virtual Task<Result<H2ClientStreamPtr>> OpenStream(const Context& ctx, H2Request req) = 0;
  // OpenStream, then Response: the stream carries the response body.
  virtual Task<Result<std::pair<H2ResponseHead, H2ClientStreamPtr>>> RoundTrip(const Context& ctx, H2Request req) = 0;
  // Whether a new stream can be opened now: no GOAWAY, not closed or lost, below the peer's
  // SETTINGS_MAX_CONCURRENT_STREAMS.
  virtual bool CanTakeNewRequest() const = 0;
  // Streams open now (not yet closed on both sides).
  virtual int ActiveStreams() const = 0;
  virtual bool Closed() const = 0;
  // The transport connection (for its addresses).
  virtual const net::ConnPtr& Conn() const = 0;
  // GOAWAY and close: streams under way fail with ErrH2ConnLost.
  virtual Result<void> Close() = 0;
  // Calls fn once, when the connection ends (closed, lost or its last stream ended after GOAWAY).
  virtual void OnClose(std::function<void()> fn) = 0;
};
using H2ClientConnPtr = std::shared_ptr<H2ClientConn>;

// Starts the connection over conn (already connected; TLS, when any, done by the caller).
Result<H2ClientConnPtr> NewH2ClientConn(net::ConnPtr conn, H2ClientOptions opts = {});

// ---- Server --------------------------------------------------------------------------------------
struct H2ServerRequest {
  std::string Method;
  std::string Scheme;
  std::string Authority;
  std::string Path;
  std::string Protocol;  // extended CONNECT's :protocol, empty when none
  H2Headers Header;      // regular fields, lower-case names
  NetAddr RemoteAddr;    // of the transport connection
  NetAddr LocalAddr;
};

// The server side of a stream: Read returns the request body, Write sends the response body (the
// head first: 200 with no fields unless WriteHeader was called). Each write is sent as soon as the
// peer's window allows, without waiting for more (a flush per write).
class H2ServerStream : public H2Stream {
 public:
  // Sends the response head; once only, before any body byte.
  virtual Result<void> WriteHeader(int status, H2Headers header = {}) = 0;
  virtual bool HeaderWritten() const = 0;
};
using H2ServerStreamPtr = std::shared_ptr<H2ServerStream>;

// Runs for one request as a task of its own, on the connection's executor unless
// H2ServerOptions::HandlerExecutor names another. When it returns the
// response ends (END_STREAM; 200 without fields when no head was written) unless the stream was
// reset or closed before. The request body not read by then is refused (RST_STREAM NO_ERROR,
// after the response's END_STREAM), unless the request said its length and little of it is still
// to come: that rest is taken in and dropped (see UnreadBodyTimeout).
using H2Handler = std::function<Task<void>(H2ServerRequest req, H2ServerStreamPtr stream)>;

struct H2ServerOptions {
  uint32_t MaxConcurrentStreams = 100;  // announced in SETTINGS; more are refused
  // Handlers alive at once, those of streams already reset included: past it new streams are
  // refused, so resets cannot pile up handlers. 0: MaxConcurrentStreams and a quarter more.
  size_t MaxHandlers = 0;
  // The connection ends after this long without an open stream; zero: never.
  std::chrono::milliseconds IdleTimeout{0};
  uint32_t MaxReadFrameSize = 0;  // 0: nghttp2's default (16384)
  uint32_t InitialStreamWindow = 0;
  uint32_t InitialConnWindow = 0;
  // Where each request's handler runs; empty: the connection's executor. A connection carrying
  // many busy streams (tunnels) spreads what their handlers do with the bodies (the writes to
  // their targets) over other threads this way, while reading, framing and writing the connection
  // stay on its own executor.
  std::function<asio::any_io_executor()> HandlerExecutor;
  // Announce SETTINGS_ENABLE_CONNECT_PROTOCOL (RFC 8441).
  bool EnableConnectProtocol = false;
  // How long the rest of a request body of a said length (at most 4 MiB still to come), left
  // unread by a complete response, is taken in and dropped before it is refused; zero: it is
  // refused at once. Some clients lose the answer when the refusal comes before their last byte
  // went out.
  std::chrono::milliseconds UnreadBodyTimeout{5000};
};

// Serves HTTP/2 with prior knowledge on conn (its first bytes must be the client preface; a
// caller that peeked at them hands a connection that replays them) until the connection ends,
// the context ends (GOAWAY, then streams under way are reset) or Shutdown. Takes conn and closes it.
class H2ServerConn {
 public:
  virtual ~H2ServerConn() = default;
  // Completes when the connection has ended; its cause (none for a clean end).
  virtual Task<Result<void>> Serve(const Context& ctx) = 0;
  // GOAWAY: no new stream; those open run to their end, then the connection closes.
  virtual void GoAway() = 0;
  // Ends the connection now: every stream fails.
  virtual void Shutdown() = 0;
  virtual int ActiveStreams() const = 0;
};
using H2ServerConnPtr = std::shared_ptr<H2ServerConn>;

Result<H2ServerConnPtr> NewH2ServerConn(net::ConnPtr conn, H2ServerOptions opts, H2Handler handler);

}  // namespace vantorel::http
