#pragma once
// Stream and packet connections as the engine sees them. Every operation is a coroutine; a
// connection is pinned to the executor it was made on. Close is idempotent and may be called from
// any task: it cancels pending operations, then closes the descriptor once.
//
// Wrappers hold their inner connection, forward what they do not change and answer the capability
// queries below, so that the relay and protocol code can find the innermost connection (for
// splice(2)) and its abilities through any stack of wrappers.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/asio.h"
#include "common/buf/buffer.h"
#include "common/error.h"
#include "common/netip.h"

namespace vantorel::net {

// Sentinels. Read reports end of stream as ErrEOF (never as a 0-byte success).
const Error& ErrEOF();
const Error& ErrClosed();            // "use of closed network connection"
const Error& ErrDeadlineExceeded();  // "i/o timeout"
const Error& ErrNotSupported();      // an optional operation the connection lacks

// Deadlines are absolute; TimePoint::max() means none.
using TimePoint = Clock::time_point;
inline constexpr TimePoint kNoDeadline = TimePoint::max();

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into b; ErrEOF at end of stream.
  virtual Task<Result<size_t>> Read(std::span<std::byte> b) = 0;
  // Writes all of b (or fails).
  virtual Task<Result<size_t>> Write(std::span<const std::byte> b) = 0;
  // Reads into b's free space (extending its end).
  virtual Task<Result<void>> ReadBuffer(buf::Buffer& b);
  // Writes the content of b and consumes it.
  virtual Task<Result<void>> WriteBuffer(buf::Buffer b);
  virtual Result<void> Close() = 0;
  // Half-close: no more writes, the peer reads end of stream. ErrNotSupported when unable.
  virtual Result<void> CloseWrite() { return Fail(ErrNotSupported()); }

  virtual NetAddr LocalAddr() const = 0;
  virtual NetAddr RemoteAddr() const = 0;
  virtual Result<void> SetDeadline(TimePoint t) {
    if (auto r = SetReadDeadline(t); !r) return r;
    return SetWriteDeadline(t);
  }
  virtual Result<void> SetReadDeadline(TimePoint) { return Fail(ErrNotSupported()); }
  virtual Result<void> SetWriteDeadline(TimePoint) { return Fail(ErrNotSupported()); }

  // Capability queries.
  // The connection this one wraps, or null for an innermost connection.
  virtual Conn* Upstream() const { return nullptr; }
  // The wrapper passes reads (writes) through unchanged, so a reader may go to Upstream directly.
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // The connection must see its first write before it is usable (lazy handshakes).
  virtual bool NeedHandshake() const { return false; }
  // Bytes already read from the inner connection that a reader must consume first.
  virtual std::optional<buf::Buffer> ReadCached() { return std::nullopt; }
  // The socket descriptor of an innermost TCP connection (for splice), or -1.
  virtual int NativeHandle() const { return -1; }
  // The executor this connection is pinned to.
  virtual asio::any_io_executor Executor() const = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// One datagram read from a packet connection: the buffer belongs to the receiver, who releases it
// (by destroying it) exactly once.
struct Packet {
  buf::Buffer data;
  NetAddr from;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  virtual Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) = 0;
  virtual Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) = 0;
  // Reads the next datagram into a pooled buffer.
  virtual Task<Result<Packet>> WaitReadFrom();
  virtual Result<void> Close() = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual Result<void> SetDeadline(TimePoint t) {
    if (auto r = SetReadDeadline(t); !r) return r;
    return SetWriteDeadline(t);
  }
  virtual Result<void> SetReadDeadline(TimePoint) { return Fail(ErrNotSupported()); }
  virtual Result<void> SetWriteDeadline(TimePoint) { return Fail(ErrNotSupported()); }

  virtual PacketConn* Upstream() const { return nullptr; }
  virtual int NativeHandle() const { return -1; }
  virtual asio::any_io_executor Executor() const = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

}  // namespace vantorel::net
