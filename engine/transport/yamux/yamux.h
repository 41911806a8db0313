#pragma once
// The yamux session layer on the engine's connections: streams with per-stream windows, pings
// and go-away.
//
// Frames are 12 bytes of header (version 0, type, big-endian flags, stream id and length) and,
// for data, the payload. Every stream's receive buffer is bounded by the window this end
// advertises, so a slow reader holds back only its own sender. A data frame beyond the window
// resets that stream; a frame the session cannot parse ends the session.
//
// Like the smux sessions, state lives behind mutexes never held across a suspension; one task
// reads the connection and one writes it, both on the connection's executor.

#include <cstdint>
#include <memory>

#include "transport/session/mux.h"

namespace vantorel::yamux {

struct Config {
  int AcceptBacklog = 256;
  std::chrono::seconds KeepAliveInterval{30};
  bool EnableKeepAlive = true;
  int MaxIncomingStreams = 1000;
  uint32_t InitialStreamWindow = 262144;
  uint32_t MaxStreamWindow = 16777216;
  uint32_t MaxMessageSize = 65536;
};

enum Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flag : uint16_t { kSYN = 1, kACK = 2, kFIN = 4, kRST = 8 };
inline constexpr size_t kHeaderSize = 12;
struct Header {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t sid = 0;
  uint32_t length = 0;
};
Header ParseHeader(std::span<const std::byte, kHeaderSize> b);
void PutHeader(std::span<std::byte> out, const Header& h);
// The error ends the session.
Result<void> CheckHeader(const Header& h);

// "yamux: session closed", "yamux: stream reset".
const Error& ErrSessionClosed();
const Error& ErrStreamReset();

class Session;

class Stream final : public session::StreamCore, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> s, uint32_t id, uint32_t window);
  ~Stream() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override;
  // The RST flag instead of FIN: the peer's reads fail with ErrStreamReset.
  Result<void> Abort() override;
  Result<void> CloseWrite() override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  asio::any_io_executor Executor() const override;
  uint32_t ID() const { return id_; }

 private:
  friend class Session;
  // The flags the next frame of this stream carries (the SYN or ACK not yet sent).
  uint16_t takeFlags();
  // Close, telling the peer with flag (kFIN or kRST).
  Result<void> end(uint16_t flag);
  std::shared_ptr<Session> s_;
  const uint32_t id_;

  // Guarded by mu_.
  uint32_t recvWindow_;  // what the peer may still send
  uint32_t sendWindow_;  // what this end may still send
  uint16_t pendingFlags_ = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

class Session final : public session::SessionCore<Session, Stream>, public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> Client(net::ConnPtr conn, Config cfg = {});
  static std::shared_ptr<Session> Server(net::ConnPtr conn, Config cfg = {});

  Task<Result<StreamPtr>> OpenStream();
  Task<Result<StreamPtr>> AcceptStream();

 private:
  friend class Stream;
  friend class session::SessionCore<Session, Stream>;
  Session(net::ConnPtr conn, Config cfg, bool client);
  void start();
  Task<> recvLoop();
  Task<> keepAlive();
  Task<bool> send(buf::Buffer frame);
  void sendControl(uint8_t type, uint16_t flags, uint32_t sid, uint32_t length);
  buf::Buffer frame(uint8_t type, uint16_t flags, uint32_t sid, uint32_t length, size_t payload);
  void reset(uint32_t sid);

  Config cfg_;
  uint32_t nextID_;
  bool remoteGoAway_ = false;  // guarded by mu_
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace vantorel::yamux
