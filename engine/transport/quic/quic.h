#pragma once
// The engine's QUIC transport (RFC 9000 version 1, RFC 9001, RFC 9002, RFC 9221), client and
// server, over any of the engine's packet connections. This header is what the rest of the
// engine sees: connections, streams, datagrams, listeners and their errors.
//
// A connection lives on one executor (its socket's). Every operation below may be called from any
// executor: it runs on the connection's and the caller resumes on its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/buf/buffer.h"
#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "component/tls/handshake.h"
#include "component/tls/server.h"
#include "transport/quic/congestion.h"

namespace vantorel::quic {

using Bytes = std::vector<uint8_t>;
using StreamID = int64_t;
inline constexpr uint32_t kVersion1 = 0x00000001;
// Stream and datagram counts go up to 2^60 (RFC 9000, section 4.6).
inline constexpr int64_t kMaxStreamCount = int64_t{1} << 60;

// ---- Errors ----------------------------------------------------------------------------------
// Connection-level errors. Each is a network error: the time-outs wrap net::ErrDeadlineExceeded so
// that callers testing for a time-out find them.
const Error& ErrIdleTimeout();         // "timeout: no recent network activity"
const Error& ErrHandshakeTimeout();    // "timeout: handshake did not complete in time"
const Error& ErrStatelessReset();      // "received a stateless reset"
const Error& ErrVersionNegotiation();  // "no compatible QUIC version found"
const Error& Err0RTTRejected();        // "0-RTT rejected"
const Error& ErrServerClosed();        // "quic: server closed"
// A client's server answered with ICMP port unreachable: nothing listens there any more.
const Error& ErrPeerUnreachable();  // "peer unreachable: ICMP port unreachable"
// Stream-level: the peer's stream limit is reached (OpenStream without waiting).
const Error& ErrTooManyOpenStreams();  // "too many open streams"

// Details of close and reset errors, read with Error::As<T>().
struct ApplicationError {  // CONNECTION_CLOSE of type 0x1d
  uint64_t Code = 0;
  std::string Reason;
  bool Remote = false;
};
struct TransportError {  // CONNECTION_CLOSE of type 0x1c, or our own protocol violation
  uint64_t Code = 0;
  uint64_t FrameType = 0;
  std::string Reason;
  bool Remote = false;
};
// A stream ended by RESET_STREAM (reading) or STOP_SENDING (writing), ours or the peer's.
struct StreamError {
  StreamID Stream = 0;
  uint64_t Code = 0;
  bool Remote = false;
};
// A datagram that does not fit the path now: the largest payload that does.
struct DatagramTooLargeError {
  int64_t MaxDatagramPayloadSize = 0;
};

// ---- Configuration ---------------------------------------------------------------------------
// Address-validation tokens (NEW_TOKEN) kept by the caller between connections: at most
// `maxOrigins` servers, `tokensPerOrigin` each, least recently used dropped. Thread-safe.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual void Put(const std::string& key, Bytes token) = 0;
  // The newest token for the key, removed from the store; none when there is none.
  virtual std::optional<Bytes> Pop(const std::string& key) = 0;
};
using TokenStorePtr = std::shared_ptr<TokenStore>;
TokenStorePtr NewLRUTokenStore(size_t maxOrigins, size_t tokensPerOrigin);

struct Config {
  std::chrono::nanoseconds HandshakeIdleTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds MaxIdleTimeout = std::chrono::seconds(30);
  // A PING when nothing was sent for this long; 0: no keep-alive.
  std::chrono::nanoseconds KeepAlivePeriod{0};
  // Flow-control windows: the initial ones grow (auto-tuned by the read rate against the RTT) up
  // to the maximum ones.
  uint64_t InitialStreamReceiveWindow = 512 * 1024;
  uint64_t MaxStreamReceiveWindow = 6 * 1024 * 1024;
  uint64_t InitialConnectionReceiveWindow = 768 * 1024;
  uint64_t MaxConnectionReceiveWindow = 15 * 1024 * 1024;
  // Streams the peer may open (up to kMaxStreamCount); negative: none.
  int64_t MaxIncomingStreams = 100;
  int64_t MaxIncomingUniStreams = 100;
  bool EnableDatagrams = false;
  // The largest DATAGRAM frame we accept, announced to the peer (max_datagram_frame_size); 0: 65,535.
  uint64_t MaxDatagramFrameSize = 0;
  bool DisablePathMTUDiscovery = false;
  // The size of the first packets (and the floor of path-MTU discovery); 0: 1,280.
  uint16_t InitialPacketSize = 0;
  // Server: accept 0-RTT data from resumed clients.
  bool Allow0RTT = false;
  // Client: NEW_TOKEN tokens of servers, offered again in later Initials. Unset: not kept.
  TokenStorePtr TokenStore;
  // Server: a Retry before any state is kept, for every new client.
  bool RequireAddressValidation = false;
  // Server: the key of stateless resets and address-validation tokens; empty: a random one.
  Bytes StatelessResetKey;
};
using ConfigPtr = std::shared_ptr<const Config>;

// ---- Streams ---------------------------------------------------------------------------------
// The receiving half of a stream. Read reports the peer's FIN as net::ErrEOF and a RESET_STREAM as
// an error with a StreamError detail. Read deadlines apply (net::ErrDeadlineExceeded).
class ReceiveStream : public virtual net::Conn {
 public:
  virtual StreamID ID() const = 0;
  // STOP_SENDING with the code; pending and later reads fail.
  virtual void CancelRead(uint64_t code) = 0;
  // Copies what is buffered now (up to b's size) without consuming it; waits for at least one byte.
  virtual Task<Result<size_t>> Peek(std::span<std::byte> b) = 0;
};
using ReceiveStreamPtr = std::shared_ptr<ReceiveStream>;

// The sending half. Write waits for flow-control credit; CloseWrite sends FIN after everything
// written; CancelWrite sends RESET_STREAM with the code and drops unsent data. A STOP_SENDING of
// the peer fails pending and later writes with a StreamError detail.
class SendStream : public virtual net::Conn {
 public:
  virtual StreamID ID() const = 0;
  virtual void CancelWrite(uint64_t code) = 0;
};
using SendStreamPtr = std::shared_ptr<SendStream>;

// A bidirectional stream. Close sends FIN (when not reset) and stops reading (STOP_SENDING 0)
// when the peer's data was not read to its end.
class Stream : public ReceiveStream, public SendStream {
 public:
  StreamID ID() const override = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

// ---- Connections -----------------------------------------------------------------------------
struct ConnectionState {
  tls::HandshakeResult TLS;        // version, suite, ALPN, peer certificates, resumption, server name
  bool Used0RTT = false;           // 0-RTT data was sent and accepted
  bool SupportsDatagrams = false;  // both sides enabled them
  uint32_t Version = kVersion1;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // A bidirectional stream; waits for the peer's stream credit (or the context, or the close).
  virtual Task<Result<StreamPtr>> OpenStreamSync(const Context& ctx) = 0;
  // Fails with ErrTooManyOpenStreams at the peer's limit instead of waiting.
  virtual Task<Result<StreamPtr>> OpenStream() = 0;
  virtual Task<Result<SendStreamPtr>> OpenUniStreamSync(const Context& ctx) = 0;
  virtual Task<Result<SendStreamPtr>> OpenUniStream() = 0;
  virtual Task<Result<StreamPtr>> AcceptStream(const Context& ctx) = 0;
  virtual Task<Result<ReceiveStreamPtr>> AcceptUniStream(const Context& ctx) = 0;

  // Unreliable datagrams (RFC 9221), when both sides enabled them. A payload too large for the
  // path now fails with a DatagramTooLargeError detail.
  virtual Task<Result<void>> SendDatagram(std::span<const std::byte> payload) = 0;
  virtual Task<Result<buf::Buffer>> ReceiveDatagram(const Context& ctx) = 0;

  // CONNECTION_CLOSE with an application code and reason; idempotent.
  virtual Result<void> CloseWithError(uint64_t code, std::string_view reason) = 0;
  // Done when the connection has ended; its error is the close error.
  virtual Context Ctx() const = 0;
  // Done when the handshake completed (servers: confirmed).
  virtual Task<Result<void>> HandshakeComplete(const Context& ctx) = 0;

  virtual NetAddr LocalAddr() const = 0;
  virtual NetAddr RemoteAddr() const = 0;
  virtual ConnectionState State() const = 0;
  // RFC 8446 section 7.5 exporter over the connection's TLS session.
  virtual Result<Bytes> ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                             size_t length) const = 0;
  // Replaces the built-in controller (NewReno with a pacer) for the rest of the connection.
  virtual void SetCongestionControl(CongestionControlPtr controller) = 0;
  // When a packet of the peer last arrived (and opened); any thread. Connections that do not
  // keep it say "now".
  virtual Clock::time_point LastReceived() const { return Clock::now(); }
  virtual asio::any_io_executor Executor() const = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// ---- Dialing and listening -------------------------------------------------------------------
// Dials `remote` over `pc`. The connection owns the socket when ownsSocket (it closes it when the
// connection ends); otherwise the socket stays the caller's and must outlive the connection.
// With `early`, returns as soon as 0-RTT data may be sent (a resumable session was offered) or the
// handshake completed; otherwise once the handshake completed. The context bounds the handshake;
// its cancellation abandons it with the context's cause. Over a plain UDP socket an ICMP port
// unreachable from `remote` ends the connection (or the dial) at once with ErrPeerUnreachable.
Task<Result<ConnectionPtr>> Dial(const Context& ctx, net::PacketConnPtr pc, bool ownsSocket, const NetAddr& remote,
                                 tls::ConfigPtr tlsConfig, ConfigPtr config, bool early);

// A server on one socket: routes datagrams to connections by connection ID, answers with Retry,
// version negotiation and stateless resets.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection whose handshake completed (or that may carry 0-RTT data, with Allow0RTT).
  virtual Task<Result<ConnectionPtr>> Accept(const Context& ctx) = 0;
  // Stops accepting; open connections are closed with code 0.
  virtual Result<void> Close() = 0;
  virtual NetAddr Addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;
Result<ListenerPtr> Listen(net::PacketConnPtr pc, tls::ServerConfigPtr tlsConfig, ConfigPtr config);
// One server on several sockets (the ports of one listener, which must share one executor): they
// serve one set of connections, so a datagram of a known connection is taken on any of them, and
// a connection answers each peer address through the socket it last sent to. Addr is the first's.
Result<ListenerPtr> Listen(std::vector<net::PacketConnPtr> pcs, tls::ServerConfigPtr tlsConfig, ConfigPtr config);

}  // namespace vantorel::quic
