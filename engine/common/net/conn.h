#pragma once
// Stream and packet connections as the engine sees them. Every operation is a coroutine; a
// connection is pinned to the executor it was made on. Close is idempotent and may be called from
// any task: it cancels pending operations, then closes the descriptor once.
//
// Wrappers hold their inner connection, forward what they do not change and answer the capability
// queries below, so that the relay and protocol code can find the innermost connection (for
// splice(2)) and its abilities through any stack of wrappers.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/buf/buffer.h"
#include "common/error.h"
#include "common/netip.h"
#include "common/task.h"

namespace vantorel::net {

// Sentinels. Read reports end of stream as ErrEOF (never as a 0-byte success).
const Error& ErrEOF();
const Error& ErrClosed();            // "use of closed network connection"
const Error& ErrDeadlineExceeded();  // "i/o timeout"
const Error& ErrNotSupported();      // an optional operation the connection lacks

// Counts bytes moved past a counting wrapper (see UnwrapReader).
using CountFunc = std::function<void(size_t)>;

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
  // Completes when a read would find something (bytes, the end, an error) rather than wait for
  // the peer, so that a copy loop takes its buffer only then and an idle connection holds none.
  // It may complete early (the default completes at once): a wrapper that can hold bytes of its
  // own passes the wait to the connection below only while it holds none.
  virtual Task<Result<void>> WaitReadable() { co_return Result<void>{}; }
  virtual Result<void> Close() = 0;
  // Half-close: no more writes, the peer reads end of stream. ErrNotSupported when unable.
  virtual Result<void> CloseWrite() { return Fail(ErrNotSupported()); }
  // Close, telling the peer that the connection broke (a TCP reset) rather than ended: what is
  // passed on from a connection that failed must not read as a complete stream. Plain wrappers
  // pass it to the connection they wrap; a connection with no such means (or a wrapper that does
  // more on Close, or shares what it wraps) only closes.
  virtual Result<void> Abort() { return Close(); }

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
  // Not skippable now, but may become so after a read: a copy loop copies a little and asks again.
  virtual bool ReaderPossiblyReplaceable() const { return false; }
  // A counting wrapper (a tracker) that a copy loop may step over to Upstream: the function
  // counts each amount moved there exactly as this wrapper's Read (Write) would. Null otherwise.
  virtual CountFunc UnwrapReader() const { return nullptr; }
  virtual CountFunc UnwrapWriter() const { return nullptr; }
  // The connection must see its first write before it is usable (lazy handshakes). Wrappers that
  // do not answer themselves ask their Upstream.
  virtual bool NeedHandshake() const {
    auto* u = Upstream();
    return u && u->NeedHandshake();
  }
  // The caller must give this connection a read deadline of its own.
  virtual bool NeedAdditionalReadDeadline() const { return false; }
  // Room a writer should leave in front of (behind) the data of a buffer it hands to WriteBuffer,
  // so that a layer can put its header in front (padding behind) in place instead of copying. A
  // layer that writes into that room and hands the same buffer down answers its own need plus its
  // Upstream's; wrappers that add nothing ask their Upstream.
  virtual size_t FrontHeadroom() const {
    auto* u = Upstream();
    return u ? u->FrontHeadroom() : 0;
  }
  virtual size_t RearHeadroom() const {
    auto* u = Upstream();
    return u ? u->RearHeadroom() : 0;
  }
  // The payload size a framing layer seals its writes in (0: it frames none, or any size suits
  // it). A copy loop reads whole multiples of it when it can, so that a full read does not leave
  // a short frame behind for its remainder. Wrappers that frame nothing ask their Upstream.
  virtual size_t WriteUnit() const {
    auto* u = Upstream();
    return u ? u->WriteUnit() : 0;
  }
  // Bytes already read from the inner connection that a reader must consume first.
  virtual std::optional<buf::Buffer> ReadCached() { return std::nullopt; }
  // The socket descriptor of an innermost TCP connection (for splice), or -1.
  virtual int NativeHandle() const { return -1; }
  // The executor this connection is pinned to.
  virtual asio::any_io_executor Executor() const = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// What a packet wrapper does to each datagram, for a batching reader and writer (the QUIC socket)
// that works the innermost socket directly and applies the wrappers' transforms itself. Every
// datagram the transform accepts becomes exactly one datagram Overhead() bytes longer (so equal
// sizes stay equal), the added bytes in front. Encode and Decode are used on the connection's
// executor; Encode may also be used from other threads, as WritePacket may.
class DatagramTransform {
 public:
  virtual ~DatagramTransform() = default;
  virtual size_t Overhead() const = 0;
  // False for a datagram this transform does not send one-to-one: the writer sends it through the
  // wrapper's WritePacket instead.
  virtual bool Accepts(std::span<const std::byte>) const { return true; }
  // Writes the wire form of `in` to `out` (in.size() + Overhead() bytes). `in` lies apart from
  // `out` or exactly at out + Overhead() (in place).
  virtual void Encode(std::span<const std::byte> in, std::span<std::byte> out) = 0;
  // Decodes one received datagram in place and returns its payload (within d); empty: drop it. A
  // transform that joins datagrams may instead return the payload in `joined` (which the caller
  // keeps for as long as it keeps the payload).
  virtual std::span<std::byte> Decode(std::span<std::byte> d, const NetAddr& from, buf::Buffer& joined) = 0;
};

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
  // Reads the next datagram into a pooled buffer. A datagram of 0 bytes yields no buffer (null
  // data) with the sender; it is not end of stream.
  virtual Task<Result<Packet>> WaitReadFrom();
  // Writes the content of b as one datagram to `to` (b may carry headroom a layer filled).
  virtual Task<Result<void>> WritePacket(buf::Buffer b, const NetAddr& to);
  virtual Result<void> Close() = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual Result<void> SetDeadline(TimePoint t) {
    if (auto r = SetReadDeadline(t); !r) return r;
    return SetWriteDeadline(t);
  }
  virtual Result<void> SetReadDeadline(TimePoint) { return Fail(ErrNotSupported()); }
  virtual Result<void> SetWriteDeadline(TimePoint) { return Fail(ErrNotSupported()); }

  virtual PacketConn* Upstream() const { return nullptr; }
  // As for Conn: reads (writes) may skip this wrapper and go to Upstream.
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  virtual bool NeedAdditionalReadDeadline() const { return false; }
  // The per-datagram transform of a wrapper that changes each datagram on its own between itself
  // and Upstream (null: none, or not one a batching reader may apply in its place).
  virtual DatagramTransform* Transform() { return nullptr; }
  virtual int NativeHandle() const { return -1; }
  virtual asio::any_io_executor Executor() const = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

}  // namespace vantorel::net
