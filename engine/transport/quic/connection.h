#pragma once
// The QUIC connection as a state machine without I/O (the model is component/tls/handshake.h):
// it takes datagrams and the time, and yields datagrams, the next time it wants to be woken and
// events. No sockets, no timers, no locks: the async layer (conn_impl) owns one per connection on
// the connection's executor, feeds it what the socket reads, drains Send into the socket after
// every call that may have queued something, arms one timer for NextTimeout and polls TakeEvents.
//
// Times are MonoTime (nanoseconds of a monotonic clock, congestion.h); any clock the caller keeps
// consistent works.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/netip.h"
#include "component/tls/handshake.h"
#include "component/tls/quic_keys.h"
#include "component/tls/server.h"
#include "transport/quic/congestion.h"
#include "transport/quic/connection_id.h"
#include "transport/quic/quic.h"

namespace vantorel::quic {

inline constexpr MonoTime kNoTimeout = INT64_MAX;
// The smallest datagram carrying a client's Initial (RFC 9000, section 14.1).
inline constexpr size_t kMinInitialDatagram = 1200;
// Path-MTU discovery probes up to this datagram size (UDP payload) unless told the path's own
// limit (SetPathPayloadLimit).
inline constexpr size_t kMaxProbeDatagram = 1452;
// The largest datagram path-MTU discovery ever probes, whatever the path carries: a lost datagram
// costs its whole size, and a receiver's default socket buffer (about 200 KiB) holds only a few
// datagrams near the 64 KiB UDP limit, so a fast sender would overflow it with far fewer packets.
inline constexpr size_t kMaxPathDatagram = 16384;

// What the async layer learns after Receive, OnTimeout or a call of its own.
struct Event {
  enum Kind : uint8_t {
    HandshakeDone,        // client: handshake complete; server: complete (confirmed follows at once)
    HandshakeConfirmed,   // client: HANDSHAKE_DONE received
    EarlyDataUsable,      // client: 0-RTT keys installed, streams may carry early data; server:
                          // the client's 0-RTT is accepted (its streams may arrive before the
                          // handshake completes)
    EarlyDataRejected,    // client: the server refused 0-RTT (data is re-sent in 1-RTT by the core)
    NewStream,            // the peer opened `stream` (and every lower one of its kind, each reported)
    StreamsAvailable,     // the peer raised its stream limit: OpenStream may succeed now
    StreamReadable,       // data or FIN of `stream` can be read
    StreamWritable,       // `stream` has send-buffer room again
    StreamReset,          // the peer reset `stream` (RESET_STREAM with `code`): reads fail
    StreamStopSending,    // the peer asked to stop `stream` (STOP_SENDING with `code`): writes fail
    DatagramReceived,     // ReceiveDatagram has something
    NewToken,             // client: a NEW_TOKEN `data` for the token store
    ConnectionIDAdded,    // `cid` (with `resetToken`) now routes to this connection
    ConnectionIDRetired,  // `cid` no longer does
    Closed,               // the connection ended with `error`; IsTerminated tells when to drop it
  };
  Kind kind;
  StreamID stream = 0;
  uint64_t code = 0;
  std::vector<uint8_t> data;                      // NewToken
  ConnectionID cid;                               // ConnectionIDAdded / Retired
  std::optional<StatelessResetToken> resetToken;  // ConnectionIDAdded (none for a client's CIDs)
  std::optional<Error> error;                     // Closed
};

// The datagrams one Send call wrote, back to back in the caller's buffer: `count` datagrams of
// `segmentSize` bytes each except the last, which may be shorter (the GSO layout), all for `to`.
struct SendResult {
  size_t count = 0;
  size_t segmentSize = 0;
  size_t bytes = 0;
  NetAddr to;
};

struct ReadResult {
  size_t n = 0;
  bool fin = false;  // the peer's FIN follows the bytes read: the stream's receive side is done
};

// How a client connection starts.
struct ClientOptions {
  tls::ConfigPtr TLS;  // copied: the core sets QUIC mode and the transport parameters itself
  ConfigPtr Config;
  NetAddr Local;
  NetAddr Remote;
  // The server's NEW_TOKEN from an earlier connection, offered in the Initial.
  std::optional<Bytes> Token;
  // Offer 0-RTT when the TLS session cache has a ticket that allows early data.
  bool Early = false;
  // The largest UDP payload our socket reads whole (Socket::ReceivePayloadLimit); announced, up to
  // kMaxPathDatagram, as max_udp_payload_size. 0: kMaxProbeDatagram.
  size_t MaxReceivePayload = 0;
};

// How a server connection starts, from the client's first Initial (the listener parsed its header
// and, with Retry, checked its token).
struct ServerOptions {
  tls::ServerConfigPtr TLS;
  ConfigPtr Config;
  NetAddr Local;
  NetAddr Remote;
  ConnectionID OriginalDestinationCID;  // the DCID of the client's very first Initial
  ConnectionID ClientSourceCID;         // the SCID of the Initial
  // Set when the first Initial came after our Retry: the Retry's SCID (the Initial's DCID now).
  std::optional<ConnectionID> RetrySourceCID;
  // The client's address was validated (a Retry or NEW_TOKEN token that checked out): no
  // anti-amplification limit.
  bool AddressValidated = false;
  // Makes an address-validation token for the client, sent in NEW_TOKEN once the handshake is
  // confirmed (the listener seals it with what it checks later); unset: no NEW_TOKEN.
  std::function<Bytes()> MakeToken;
  // As ClientOptions::MaxReceivePayload.
  size_t MaxReceivePayload = 0;
};

class ConnectionCore {
 public:
  // A client; the first Send writes its Initial.
  static Result<std::unique_ptr<ConnectionCore>> NewClient(MonoTime now, ClientOptions options);
  // A server; the listener then hands it the datagram with the first Initial through Receive.
  // `initialKeys`: those of the Initial's DCID when the caller made them already (the listener
  // opens that Initial before it makes a connection); unset: derived here.
  static Result<std::unique_ptr<ConnectionCore>> NewServer(MonoTime now, ServerOptions options,
                                                           std::optional<tls::quic::InitialKeys> initialKeys = {});
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // ---- Driving ----
  // One datagram from `from` (may hold coalesced packets). Undecryptable or malformed packets are
  // dropped; a protocol violation closes the connection (a Closed event).
  void Receive(MonoTime now, const NetAddr& from, std::span<const std::byte> datagram);
  // The same without a copy: packets are opened in the caller's buffer, which is left changed.
  void ReceiveInPlace(MonoTime now, const NetAddr& from, std::span<std::byte> datagram);
  // Writes up to `maxDatagrams` datagrams into `out` (GSO layout, see SendResult); count 0: nothing
  // may be sent now (call again after Receive, OnTimeout or a stream/datagram operation).
  SendResult Send(MonoTime now, std::span<std::byte> out, size_t maxDatagrams = 1);
  // The largest datagram Send may write now (the path MTU in use); the buffer of one datagram.
  size_t MaxDatagramSize() const;
  // The largest UDP payload the local route carries (its interface MTU less the headers), to
  // probe up to instead of kMaxProbeDatagram (at most kMaxPathDatagram; the peer's
  // max_udp_payload_size still bounds it). Call before the handshake completes.
  void SetPathPayloadLimit(size_t limit);
  // When OnTimeout wants to run (loss, PTO, ACK delay, idle, keep-alive, handshake, draining,
  // pacing); kNoTimeout: none.
  MonoTime NextTimeout() const;
  void OnTimeout(MonoTime now);
  std::vector<Event> TakeEvents();
  // The same into a vector the caller keeps (cleared first; no allocation once it has grown).
  void TakeEvents(std::vector<Event>& into);
  bool HasEvents() const;

  // ---- State ----
  bool IsClient() const;
  bool HandshakeComplete() const;
  bool HandshakeConfirmed() const;
  // When a packet of the peer last opened (the start of the connection before the first).
  MonoTime LastReceived() const;
  // Closing or draining: no stream or datagram operations succeed any more.
  bool IsClosed() const;
  // Past closing and draining: drop the core (its connection IDs are retired).
  bool IsTerminated() const;
  // Why the connection ended (set once IsClosed).
  std::optional<Error> CloseError() const;
  ConnectionState State() const;
  NetAddr RemoteAddr() const;
  NetAddr LocalAddr() const;
  // The connection ID our packets carry now (client: the one the listener-less socket matches).
  ConnectionID SourceConnectionID() const;
  Result<Bytes> ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context, size_t length) const;
  void SetCongestionControl(CongestionControlPtr controller);
  // A summary of the state for diagnostics (no secrets).
  std::string DebugString() const;
  // Starts a key update (RFC 9001, section 6) when allowed now; false otherwise.
  bool InitiateKeyUpdate();

  // ---- Closing ----
  // CONNECTION_CLOSE (application: 0x1d, else 0x1c) then the closing period, counted from now;
  // idempotent.
  void Close(MonoTime now, uint64_t code, std::string_view reason, bool application = true);

  // ---- Streams ----
  // A new stream (bidirectional or unidirectional) within the peer's limit, else
  // ErrTooManyOpenStreams (wait for StreamsAvailable); fails once closed with the close error.
  Result<StreamID> OpenStream(bool bidi);
  bool CanOpenStream(bool bidi) const;
  // Copies up to the stream's free send-buffer room; returns the bytes taken (0: full, wait for
  // StreamWritable). `fin` applies only when every byte was taken. Fails after the peer's
  // STOP_SENDING (StreamError detail), our reset, FIN, or the close.
  Result<size_t> StreamWrite(StreamID id, std::span<const std::byte> data, bool fin = false);
  // The free send-buffer room (0 when the stream cannot be written).
  size_t StreamWritable(StreamID id) const;
  // FIN after everything written.
  Result<void> StreamCloseWrite(StreamID id);
  // RESET_STREAM with the code; unsent data is dropped (CancelWrite).
  void StreamReset(StreamID id, uint64_t code);
  // STOP_SENDING with the code; buffered data is dropped (CancelRead).
  void StreamStopSending(StreamID id, uint64_t code);
  // Reads in order what is buffered. n 0 and fin false: nothing yet (wait for StreamReadable).
  // Fails after the peer's RESET_STREAM (StreamError detail) or the close.
  Result<ReadResult> StreamRead(StreamID id, std::span<std::byte> out);
  // As StreamRead without consuming.
  Result<ReadResult> StreamPeek(StreamID id, std::span<std::byte> out) const;
  // Bytes readable now without waiting.
  size_t StreamReadable(StreamID id) const;
  // Whether the core still knows the stream (false once both directions finished and were read).
  bool StreamExists(StreamID id) const;

  // ---- Datagrams (RFC 9221) ----
  // Queues one datagram (the oldest queued is dropped when the queue is full: callers that can
  // wait check DatagramQueueFull first). Too large for the path now: an error with
  // DatagramTooLargeError; not negotiated: an error.
  Result<void> SendDatagram(std::span<const std::byte> payload);
  bool DatagramQueueFull() const;
  // How many more datagrams the queue takes before it drops the oldest.
  size_t DatagramQueueRoom() const;
  std::optional<Bytes> ReceiveDatagram();
  // The largest datagram payload that fits the path now (0: datagrams are off).
  int64_t MaxDatagramPayload() const;

 private:
  struct Impl;
  explicit ConnectionCore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel::quic
