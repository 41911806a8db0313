#pragma once
// HTTP/3 (RFC 9114) over the engine's QUIC transport, client and server, with extended CONNECT
// (RFC 9220), HTTP datagrams and capsules (RFC 9297), extra SETTINGS entries and the peer's
// SETTINGS readable. The framing is our own; header blocks are QPACK-coded with the static table
// and literals only (no dynamic table, no blocked streams).
//
// Requests and responses travel on a `Stream`: after the heads were exchanged it reads the peer's
// DATA payloads, writes DATA frames, and carries the HTTP datagrams bound to its request.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/buf/buffer.h"
#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "transport/quic/quic.h"

namespace vantorel::http3 {

inline constexpr std::string_view kALPN = "h3";
// The largest header section we send or accept (also our SETTINGS_MAX_FIELD_SECTION_SIZE).
inline constexpr size_t kMaxFieldSectionSize = 64 * 1024;

// ---- Error codes (RFC 9114, section 8.1; RFC 9204 section 6; RFC 9297 section 5) ---------------
enum ErrorCode : uint64_t {
  H3_DATAGRAM_ERROR = 0x33,
  H3_NO_ERROR = 0x100,
  H3_GENERAL_PROTOCOL_ERROR = 0x101,
  H3_INTERNAL_ERROR = 0x102,
  H3_STREAM_CREATION_ERROR = 0x103,
  H3_CLOSED_CRITICAL_STREAM = 0x104,
  H3_FRAME_UNEXPECTED = 0x105,
  H3_FRAME_ERROR = 0x106,
  H3_EXCESSIVE_LOAD = 0x107,
  H3_ID_ERROR = 0x108,
  H3_SETTINGS_ERROR = 0x109,
  H3_MISSING_SETTINGS = 0x10a,
  H3_REQUEST_REJECTED = 0x10b,
  H3_REQUEST_CANCELLED = 0x10c,
  H3_REQUEST_INCOMPLETE = 0x10d,
  H3_MESSAGE_ERROR = 0x10e,
  H3_CONNECT_ERROR = 0x10f,
  H3_VERSION_FALLBACK = 0x110,
  QPACK_DECOMPRESSION_FAILED = 0x200,
  QPACK_ENCODER_STREAM_ERROR = 0x201,
  QPACK_DECODER_STREAM_ERROR = 0x202,
};

// The detail of an HTTP/3 error that we detected (and closed the connection or stream with), read
// with Error::As<ProtocolError>(). Errors of the peer arrive as quic::ApplicationError (connection)
// or quic::StreamError (stream) details.
struct ProtocolError {
  uint64_t Code = H3_GENERAL_PROTOCOL_ERROR;
};
// "http3: client closed" / "http3: server closed"
const Error& ErrClientClosed();
const Error& ErrServerClosed();
// Transport in "existing connections only" mode without one for the address.
const Error& ErrNoCachedConn();  // "http3: no cached connection was available"

// ---- SETTINGS ------------------------------------------------------------------------------------
inline constexpr uint64_t kSettingQpackMaxTableCapacity = 0x01;
inline constexpr uint64_t kSettingMaxFieldSectionSize = 0x06;
inline constexpr uint64_t kSettingQpackBlockedStreams = 0x07;
inline constexpr uint64_t kSettingEnableConnectProtocol = 0x08;  // RFC 8441/9220
inline constexpr uint64_t kSettingH3Datagram = 0x33;             // RFC 9297

using SettingEntry = std::pair<uint64_t, uint64_t>;  // identifier, value

struct Settings {
  std::vector<SettingEntry> Entries;  // as received, in order
  std::optional<uint64_t> Get(uint64_t id) const;
  bool Datagrams() const { return Get(kSettingH3Datagram).value_or(0) == 1; }
  bool ExtendedConnect() const { return Get(kSettingEnableConnectProtocol).value_or(0) == 1; }
};

// ---- Messages ------------------------------------------------------------------------------------
struct Header {
  std::string Name;  // lower case
  std::string Value;
};
using Headers = std::vector<Header>;
// The first value of the (lower-case) name, or none.
std::optional<std::string_view> HeaderValue(const Headers& h, std::string_view name);

class Stream;
using StreamPtr = std::shared_ptr<Stream>;

// Where a client request failed, read with Error::As<RequestPhase>() from the errors of
// ClientConn::RoundTrip (their text is the cause's): waiting for the handshake or opening the
// request stream, building or sending the request head, or reading the response head.
struct RequestPhase {
  enum Kind { OpenStream, SendRequest, ReadResponse } kind;
};

// A request body: Read fills at least one byte, or fails with net::ErrEOF at its end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Task<Result<size_t>> Read(std::span<std::byte> b) = 0;
};
using BodyReaderPtr = std::shared_ptr<BodyReader>;
BodyReaderPtr BytesBody(std::string body);

struct Request {
  std::string Method = "GET";
  std::string Scheme = "https";
  std::string Authority;   // host[:port]
  std::string Path = "/";  // path and query
  // Extended CONNECT's :protocol (method CONNECT); empty: none.
  std::string Protocol;
  // Regular fields, sent with lower-cased names (connection-specific ones left out); the
  // pseudo-header fields come from the members above.
  Headers Header;
  // Streamed in DATA frames, then FIN. Null: no body. Not used for CONNECT, whose stream stays
  // open for writing through the response's Stream.
  BodyReaderPtr Body;
  // The body is sent by a task of its own, so that the response head (and its body) can arrive
  // while the request body still streams (a tunnel's upload next to its download). A failed read
  // of the body resets the stream (H3_REQUEST_CANCELLED). Without it the response is awaited only
  // after the whole body went out.
  bool DuplexBody = false;
  // A GET (or HEAD) that may go out in 0-RTT data while the connection is still early; other
  // requests wait for the handshake.
  bool AllowEarly = false;
  // CONNECT: called once the request head has gone out, with the stream that later becomes the
  // response's Body, so that a tunnel's first bytes need not wait for the response head. Writes
  // on it before the answer are DATA frames like any other; when the exchange fails the stream is
  // reset and they fail.
  std::function<void(StreamPtr)> OnHeadSent;
};

struct Response {
  int Status = 0;
  Headers Header;
  // The response body (DATA payloads; trailers are ignored); for CONNECT also the way to write.
  // Close it when done (it cancels the rest of the exchange).
  StreamPtr Body;
};

// A request stream after the heads: Read returns the peer's DATA payloads (net::ErrEOF at the
// end; trailers are checked and skipped), Write sends DATA frames, CloseWrite sends FIN, Close
// sends FIN and, when the peer's side was not read to its end, STOP_SENDING (H3_NO_ERROR from a
// server that has answered, H3_REQUEST_CANCELLED from a client). Dropping it closes it.
class Stream : public net::Conn {
 public:
  virtual quic::StreamID ID() const = 0;
  // RESET_STREAM / STOP_SENDING with an HTTP/3 code.
  virtual void CancelWrite(uint64_t code) = 0;
  virtual void CancelRead(uint64_t code) = 0;
  // HTTP datagrams of this request (RFC 9297: the QUIC DATAGRAM payload is the quarter stream ID
  // and the given payload). Both fail when the peer or we did not enable them.
  virtual Task<Result<void>> SendDatagram(std::span<const std::byte> payload) = 0;
  virtual Task<Result<buf::Buffer>> ReceiveDatagram(const Context& ctx) = 0;
  // A datagram ReceiveDatagram would return now; none when it would wait.
  virtual std::optional<buf::Buffer> TryReceiveDatagram() { return std::nullopt; }
};

// ---- Client --------------------------------------------------------------------------------------
struct ClientOptions {
  // Advertise SETTINGS_H3_DATAGRAM (and receive HTTP datagrams); needs QUIC datagrams enabled.
  bool EnableDatagrams = false;
  // Entries sent after ours (e.g. {0x276, 1}); reserved or duplicate identifiers are refused.
  std::vector<SettingEntry> ExtraSettings;
};

// One HTTP/3 connection over a QUIC connection (which it then owns: Close, or dropping the last
// reference, closes it; keep it while response bodies are read).
class ClientConn {
 public:
  virtual ~ClientConn() = default;
  // Sends the request head (and body) and waits for the response head. Informational (1xx)
  // responses are skipped. The context bounds the whole exchange until the response head;
  // cancelling it resets the stream.
  virtual Task<Result<Response>> RoundTrip(const Context& ctx, Request req) = 0;
  // The peer's SETTINGS: completes when they arrive, when ctx ends (its error) or when the
  // connection ends (its error).
  virtual Task<Result<Settings>> PeerSettings(const Context& ctx) = 0;
  // Requests under way (streams whose response was not read to the end or closed).
  virtual int ActiveRequests() const = 0;
  // Whether new requests can go out (no GOAWAY, not closed, connection alive).
  virtual bool Usable() const = 0;
  virtual const quic::ConnectionPtr& QUIC() const = 0;
  // Closes the connection with H3_NO_ERROR; requests under way fail.
  virtual Result<void> Close() = 0;
};
using ClientConnPtr = std::shared_ptr<ClientConn>;
// Opens the control stream and sends our SETTINGS at once.
Result<ClientConnPtr> NewClientConn(quic::ConnectionPtr conn, ClientOptions opts);

// Dials a QUIC connection to `addr` (host:port of the request's authority, 443 when absent).
using DialFunc = std::function<Task<Result<quic::ConnectionPtr>>(const Context& ctx, std::string addr)>;

struct TransportOptions {
  DialFunc Dial;  // required
  ClientOptions Client;
};

struct RoundTripOptions {
  // Use an existing connection only; ErrNoCachedConn when there is none.
  bool OnlyCachedConn = false;
};

// Pools one HTTP/3 connection per address; a connection that ended or got GOAWAY is replaced (it
// finishes the requests under way). Concurrent requests to an address share one dial. A request
// without a body that the server rejected unprocessed (H3_REQUEST_REJECTED) is sent once more on
// another connection.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Task<Result<Response>> RoundTrip(const Context& ctx, Request req, RoundTripOptions opts = {}) = 0;
  // Closes the connections without requests under way.
  virtual void CloseIdleConnections() = 0;
  // Closes every connection; later requests fail with ErrClientClosed.
  virtual Result<void> Close() = 0;
};
using TransportPtr = std::shared_ptr<Transport>;
TransportPtr NewTransport(TransportOptions opts);

// ---- Server --------------------------------------------------------------------------------------
// One request as the handler sees it: the head, and the stream that reads the request body and
// writes the response.
class ResponseWriter : public Stream {
 public:
  virtual const Request& Req() const = 0;  // Body is null: read the body from this stream
  virtual NetAddr RemoteAddr() const override = 0;
  // Sends the response head; at most once. Write before it sends status 200 with no fields.
  virtual Task<Result<void>> WriteHead(int status, const Headers& h) = 0;
};
using ResponseWriterPtr = std::shared_ptr<ResponseWriter>;

// Runs once per request on the connection's executor. When it returns, the response is finished
// (FIN; a 500 head first if none was sent) unless it kept the writer (CONNECT tunnels do).
using Handler = std::function<Task<>(ResponseWriterPtr w)>;

struct ServerOptions {
  Handler Handle;  // required
  bool EnableDatagrams = false;
  std::vector<SettingEntry> ExtraSettings;
};

class Server {
 public:
  virtual ~Server() = default;
  // Accepts connections until the listener or ctx ends, serving each in a task of its own.
  // (The context is taken by value: these are usually spawned.)
  virtual Task<Result<void>> Serve(Context ctx, quic::ListenerPtr l) = 0;
  // Serves one accepted connection until it ends.
  virtual Task<Result<void>> ServeConn(Context ctx, quic::ConnectionPtr c) = 0;
  // Sends GOAWAY on every connection and closes them; Serve returns ErrServerClosed.
  virtual Result<void> Close() = 0;
};
using ServerPtr = std::shared_ptr<Server>;
// Fails without a handler or with extra settings that cannot be sent.
Result<ServerPtr> NewServer(ServerOptions opts);

}  // namespace vantorel::http3
