#pragma once
// What both TUIC protocol versions share: the UDP relay mode, the operation that opens a QUIC
// connection, the interface of one client (one QUIC connection at a time, any number of streams
// and UDP sessions on it), the interface of one server-side handler per accepted connection, the
// close codes and the shared errors. The pool holds clients and the server frame drives handlers
// only through these interfaces.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/buf/buffer.h"
#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "common/task.h"
#include "constant/fwd.h"
#include "transport/socks5/socks5.h"

namespace vantorel::quic {
class Connection;
}  // namespace vantorel::quic

namespace vantorel::constant {
class UDPPacket;
}  // namespace vantorel::constant

namespace vantorel::net {
class BufferedConn;
}  // namespace vantorel::net

namespace vantorel::tuic {

// How UDP packets travel.
enum class UdpRelayMode : uint8_t {
  QUIC = 0,    // every packet as one command on a unidirectional stream of its own
  Native = 1,  // every packet (or fragment of one) as one QUIC datagram
};
// "quic" selects QUIC mode; every other text, the empty one included, native mode.
UdpRelayMode ParseUdpRelayMode(std::string_view text);

// Waits until the connection can send QUIC datagrams: one resumed with 0-RTT has none until its
// handshake completes. `ready` remembers that it did, so later sends do not wait.
Task<Result<void>> AwaitDatagrams(quic::Connection& conn, std::atomic<bool>& ready);

// Opens a new QUIC connection to the configured server.
using DialFunc = std::function<Task<Result<std::shared_ptr<quic::Connection>>>(const Context& ctx)>;

// The clock of LastVisited; the zero value (time_point{}) means never set.
using VisitClock = std::chrono::system_clock;
using VisitTime = VisitClock::time_point;

// One TUIC client. The pool and every connection handed out hold it; when the last holder lets
// go, its QUIC connection is closed with ErrClientClosed (on the connection's own executor).
class Client {
 public:
  virtual ~Client() = default;
  // Marks the client closed: it ends once its last stream or session is gone.
  virtual void Close() = 0;
  virtual Task<Result<net::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) = 0;
  virtual VisitTime LastVisited() const = 0;
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, const constant::Metadata& metadata) = 0;
  // Streams and sessions counted as open.
  virtual int64_t OpenStreams() const = 0;
  virtual void SetLastVisited(VisitTime t) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// The handler of one protocol version for one accepted QUIC connection. The server frame calls it
// from many tasks at once.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  // True once the peer authenticated successfully.
  virtual bool AuthOk() const = 0;
  // One received QUIC datagram, whole.
  virtual Task<Result<void>> HandleMessage(buf::Buffer datagram) = 0;
  // One accepted bidirectional stream whose first byte was peeked, not consumed. On success the
  // stream belongs to the handler.
  virtual Task<Result<void>> HandleStream(std::shared_ptr<net::BufferedConn> conn) = 0;
  // The authentication time-out expired: ends the connection unless the peer authenticated.
  virtual void HandleTimeout() = 0;
  // One accepted unidirectional stream behind a 4096-byte buffered reader, its first byte peeked.
  // The frame cancels reading of the stream afterwards.
  virtual Task<Result<void>> HandleUniStream(std::shared_ptr<net::BufferedConn> reader) = 0;
};
using ServerHandlerPtr = std::shared_ptr<ServerHandler>;

// What a handler gives the engine with each proxied connection or packet: changes to the new
// connection's metadata (the same shape as the inbound listeners' additions).
using Addition = std::function<void(constant::Metadata&)>;
using Additions = std::vector<Addition>;
// Sets the metadata's inbound user.
Addition WithInUser(std::string user);

// Hands one proxied TCP connection (positioned after the protocol's command) to the engine.
using HandleTcpFunc = std::function<Task<Result<void>>(net::ConnPtr conn, socks5::Addr dst, Additions additions)>;
// Hands one proxied UDP packet to the engine; the packet's WriteBack answers the client.
using HandleUdpFunc = std::function<Task<Result<void>>(socks5::Addr dst, std::shared_ptr<constant::UDPPacket> packet,
                                                       Additions additions)>;

// QUIC application close codes.
inline constexpr uint64_t kCloseCodeClient = 0xfffffff0;       // a client closes (the reason is the error's text)
inline constexpr uint64_t kCloseCodeAuthFailed = 0xfffffff1;   // reason kAuthFailedReason
inline constexpr uint64_t kCloseCodeAuthTimeout = 0xfffffff2;  // reason kAuthTimeoutReason
inline constexpr std::string_view kAuthFailedReason = "AuthenticationFailed";
inline constexpr std::string_view kAuthTimeoutReason = "AuthenticationTimeout";
// The code a proxied TCP stream is reset with when its connection broke (either side's): the
// protocol cancels streams with code 0 everywhere else, and the reset itself tells the peer that
// the stream did not end in order.
inline constexpr uint64_t kStreamResetCode = 0;

// "tuic: client closed": why a closed (or released) client ends its QUIC connection.
const Error& ErrClientClosed();
// "tuic: too many open streams": a client refused a dial at its limit; the pool then opens a new
// client (it tests for exactly this value with Is).
const Error& ErrTooManyOpenStreams();
// "unexpected EOF": a command ends before its last field (a short datagram).
const Error& ErrUnexpectedEOF();

}  // namespace vantorel::tuic
