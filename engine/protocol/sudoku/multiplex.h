#pragma once
// Many TCP streams over one handshaken connection: 9-byte frames (type, stream id, length) of
// open, data, close and reset; only the client opens. One reader task per session; frames leave
// through one send task. Flow control is coarse: when the streams together hold more than
// kHighWater unread bytes the reader stops reading the connection until they drain (TCP pushes
// back on the peer; a slow stream then delays the others: head-of-line blocking, nothing lost).
// At most kAcceptBacklog opens wait for the acceptor; further opens are reset.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/net/conn.h"
#include "common/net/pipe.h"
#include "common/net/waiters.h"
#include "common/sync.h"
#include "transport/session/frame_io.h"

namespace vantorel::sudoku::mux {

enum FrameType : uint8_t { kOpen = 1, kData = 2, kClose = 3, kReset = 4 };
inline constexpr size_t kHeaderSize = 9;
inline constexpr size_t kMaxPayload = 262144;
inline constexpr size_t kMaxDataChunk = 32768;
inline constexpr size_t kAcceptBacklog = 256;
inline constexpr size_t kHighWater = 8 << 20;

class Session;

class Stream final : public net::Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> s, uint32_t id) : s_(std::move(s)), id_(id) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override;
  Result<void> CloseWrite() override { return Close(); }
  NetAddr LocalAddr() const override { return NetAddr::Tcp({}); }
  NetAddr RemoteAddr() const override { return NetAddr::Tcp({}); }
  Result<void> SetReadDeadline(net::TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(net::TimePoint) override { return {}; }
  asio::any_io_executor Executor() const override;
  uint32_t ID() const { return id_; }

 private:
  friend class Session;
  void closeLocal(const Error& e);  // no frame sent
  void enqueue(std::vector<std::byte> chunk);

  std::shared_ptr<Session> s_;
  uint32_t id_;
  std::mutex mu_;
  net::Waiters readers_;
  bool closed_ = false;
  std::optional<Error> closeErr_;
  std::vector<std::vector<std::byte>> queue_;
  size_t head_ = 0, headOff_ = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

struct Accepted {
  StreamPtr stream;
  std::vector<std::byte> payload;
};

class Session final : public std::enable_shared_from_this<Session> {
 public:
  static Result<std::shared_ptr<Session>> NewClient(net::ConnPtr conn);
  static Result<std::shared_ptr<Session>> NewServer(net::ConnPtr conn);
  ~Session();

  // Opens a stream whose open frame carries payload (sent without waiting for an answer).
  Task<Result<StreamPtr>> OpenStream(std::vector<std::byte> payload);
  Task<Result<Accepted>> AcceptStream();
  void Close() { fail(net::ErrClosedPipe()); }
  bool IsClosed() const;
  asio::any_io_executor Executor() const { return conn_->Executor(); }

 private:
  friend class Stream;
  Session(net::ConnPtr conn, bool server);
  void start();
  Task<> readLoop();
  Task<> sendLoop();
  void fail(const Error& e);
  Error closeError() const;
  Task<Result<void>> sendFrame(uint8_t type, uint32_t id, std::span<const std::byte> payload);
  // For Close and resets, which cannot wait: queued now, or by a task of its own when full.
  void postFrame(uint8_t type, uint32_t id, std::span<const std::byte> payload);
  void sendReset(uint32_t id, std::string_view reason);
  void removeStream(uint32_t id);
  void consumed(size_t n);

  net::ConnPtr conn_;
  bool server_;
  Channel<buf::Buffer> out_;
  Channel<Accepted> accept_;
  mutable std::mutex mu_;
  std::map<uint32_t, StreamPtr> streams_;
  uint32_t nextID_ = 0;
  std::optional<Error> err_;
  std::atomic<size_t> buffered_{0};
  std::mutex flowMu_;
  net::Waiters flow_;
};

}  // namespace vantorel::sudoku::mux
