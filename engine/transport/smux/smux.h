#pragma once
// The smux session layer (protocol versions 1 and 2) on the engine's connections: many streams
// over one connection, each a net::Conn of its own.
//
// Frames are 8 bytes of header (version, command, little-endian length and stream id) and the
// payload. Version 2 adds window updates, so every stream's receive buffer is bounded by the
// window its peer honours. Version 1 has no window on the wire: a stream whose unread data reaches
// the session's receive budget holds the connection's reading (its sender then waits on TCP) while
// its reader keeps taking data, and is ended (with an error, and a FIN to the peer) once its
// reader has taken nothing for a while, instead of stalling the whole session behind it for good.
//
// The session's state lives behind a mutex that is never held across a suspension; the
// connection is read by one task and written by another, both on the connection's executor, and
// streams may be used from any executor.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "transport/session/mux.h"

namespace vantorel::smux {

struct Config {
  // 1 or 2; 0 on a server: take the version of the client's first frame.
  int Version = 1;
  size_t MaxFrameSize = 32768;
  // Version 1: the most one stream may hold unread. A stream at it holds the connection's reading
  // until its reader has taken half of it; one whose reader takes nothing for StallTimeout is
  // ended.
  size_t MaxReceiveBuffer = 4194304;
  // As long as the keep-alive's time-out: a reader may pause for seconds (a player with its buffer
  // full, a rate-limited download), and the other streams wait at most that long behind it.
  std::chrono::milliseconds StallTimeout{30000};
  // Version 2: the window advertised to the peer for each stream.
  size_t MaxStreamBuffer = 65536;
  // Keep-alive (zero: off): a NOP every interval, and the session ends when nothing at all has
  // arrived for a whole timeout.
  std::chrono::milliseconds KeepAliveInterval{0};
  std::chrono::milliseconds KeepAliveTimeout{0};
};

// Frame parsing, shared with the fuzz target: the header of one frame.
struct FrameHeader {
  uint8_t version = 0;
  uint8_t cmd = 0;
  uint16_t length = 0;
  uint32_t sid = 0;
};
enum Cmd : uint8_t { kSYN = 0, kFIN = 1, kPSH = 2, kNOP = 3, kUPD = 4 };
inline constexpr size_t kHeaderSize = 8;
FrameHeader ParseHeader(std::span<const std::byte, kHeaderSize> b);
void PutHeader(std::span<std::byte> out, const FrameHeader& h);
// Checks a header against the session's version; the error ends the session.
Result<void> CheckHeader(const FrameHeader& h, int version);

// "smux: session closed", the cause of stream errors once the session has ended.
const Error& ErrSessionClosed();
// "smux: stream receive buffer overflow".
const Error& ErrStreamOverflow();

class Session;

class Stream final : public session::StreamCore, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> s, uint32_t id);
  ~Stream() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // A buffer read into while empty may come back as the frame's own buffer, not a copy of it.
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  // A payload that fits one frame, with room for the header in front, leaves as it is: the header
  // goes into that room instead of the payload being copied behind one.
  Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  size_t FrontHeadroom() const override;
  Result<void> Close() override;
  // Sends FIN: the peer reads end of stream; this end still reads.
  Result<void> CloseWrite() override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  asio::any_io_executor Executor() const override;
  uint32_t ID() const { return id_; }

 private:
  friend class Session;
  // With lk holding mu_: counts n bytes read and, on version 2, gives the peer its window back
  // (lk is released then).
  void consumed(size_t n, std::unique_lock<std::mutex>& lk);
  std::shared_ptr<Session> s_;
  const uint32_t id_;

  // Version 2 accounting, guarded by mu_.
  uint32_t numRead_ = 0, incr_ = 0;
  uint32_t numWritten_ = 0, peerConsumed_ = 0, peerWindow_ = 262144;
};
using StreamPtr = std::shared_ptr<Stream>;

class Session final : public session::SessionCore<Session, Stream>, public std::enable_shared_from_this<Session> {
 public:
  // Starts the session's tasks on conn's executor.
  static std::shared_ptr<Session> Client(net::ConnPtr conn, Config cfg = {});
  static std::shared_ptr<Session> Server(net::ConnPtr conn, Config cfg = {});

  // A new stream (its SYN queued). Fails once the session has ended.
  Task<Result<StreamPtr>> OpenStream();
  // The next stream the peer opened; the session's error once it has ended.
  Task<Result<StreamPtr>> AcceptStream() { return nextAccepted(); }

 private:
  friend class Stream;
  friend class session::SessionCore<Session, Stream>;
  Session(net::ConnPtr conn, Config cfg, bool client);
  void start();
  Task<> recvLoop();
  static Task<> keepAlive(std::weak_ptr<Session> w, asio::any_io_executor ex, std::chrono::milliseconds interval);
  static Task<> keepAliveCheck(std::weak_ptr<Session> w, asio::any_io_executor ex, std::chrono::milliseconds timeout);
  // Queues a frame; waits while the send queue is full. False once the session has ended.
  Task<bool> send(buf::Buffer frame);
  // Queues a control frame without waiting (FIN from Close, window updates).
  void sendControl(uint8_t cmd, uint32_t sid, std::span<const std::byte> payload = {});
  buf::Buffer frame(uint8_t cmd, uint32_t sid, size_t payload);
  void putHeader(std::span<std::byte> out, uint8_t cmd, uint32_t sid, size_t payload) const;

  Config cfg_;
  const bool client_;
  int version_;
  uint32_t nextID_;
  std::atomic<bool> received_{false};  // a frame arrived since the last keep-alive check
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace vantorel::smux
