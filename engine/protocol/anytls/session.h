#pragma once
// AnyTLS sessions: many streams over one TLS connection, both ends. Frames are a 7-byte header
// (command, big-endian stream id and length) and the data. A client session holds its settings
// and first open back so that they leave with the first data in one write, and shapes its first
// writes by the padding scheme; a server session answers settings, opens streams for its inbound
// and reports each open's result to peers of version 2.
//
// The connection is written only on its own executor, one whole write at a time (an async
// mutex); the receive loop runs there too. Streams may be used from any executor. A stream
// written from another executor does not wait for its frames to be written: they join a queue
// that a task on the connection's executor writes in order (control frames join it too while it
// holds anything, so that a close never overtakes its stream's data), and the writer goes on
// with its next write while the connection encrypts and sends this one. A write fails once the
// session has closed. A control frame that cannot be written closes the session; a data frame
// that cannot be written fails its stream only (its writer gets the error, or, when the frame was
// queued, the stream ends with it and its later writes return it).
//
// Data frames go into the stream's own queue and the receive loop reads on; only while a stream
// holds more than kStreamBufferLimit bytes that its reader has not taken does the loop wait for
// that reader (so a stalled reader holds up the connection, as a full pipe would, but a working
// one costs no hand-over per frame).

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/net/buffered_conn.h"
#include "common/net/conn.h"
#include "common/net/pipe.h"
#include "common/net/waiters.h"
#include "protocol/anytls/padding.h"

namespace vantorel::anytls::session {

enum Command : uint8_t {
  cmdPadding = 0,
  cmdOpen = 1,
  cmdData = 2,
  cmdClose = 3,
  cmdSettings = 4,
  cmdAlert = 5,
  cmdUpdatePaddingScheme = 6,
  cmdOpenResult = 7,
  cmdHeartbeatRequest = 8,
  cmdHeartbeatResponse = 9,
  cmdServerSettings = 10,
};
inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxFrameData = 65535;
// Bytes a stream may hold for its reader before the receive loop waits for it.
inline constexpr size_t kStreamBufferLimit = 256 * 1024;
// Bytes of frames written from other executors that may wait for the connection's executor
// before a writer waits for room.
inline constexpr size_t kSendQueueLimit = 256 * 1024;

// "client" of the settings this end sends.
std::string ClientName();

// Appends one frame to out.
void PutFrame(std::vector<std::byte>& out, uint8_t cmd, uint32_t sid, std::span<const std::byte> data);

class Session;

class Stream final : public net::Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> s, uint32_t id, asio::any_io_executor readerEx);
  ~Stream() override;

  // Fails with the error that ended the stream once its data has been read (a stream ended
  // here drops what it held).
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  // Until data is queued, the stream ends or the read deadline passes.
  Task<Result<void>> WaitReadable() override;
  // One data frame (several for more than 65,535 bytes).
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Ends the stream and tells the peer.
  Result<void> Close() override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  Result<void> SetReadDeadline(net::TimePoint t) override;
  Result<void> SetWriteDeadline(net::TimePoint t) override;
  asio::any_io_executor Executor() const override { return ex_; }

  uint32_t ID() const { return id_; }
  // Server side: the result of opening the stream's destination, reported once, to peers of
  // version 2 or later only.
  Task<Result<void>> HandshakeSuccess();
  Task<Result<void>> HandshakeFailure(const Error& e);
  // Runs once when the stream ends (the client pool's bookkeeping).
  void SetDieHook(std::function<void()> hook);
  // Ends the stream with e and sends a close frame for it (returns the stored error when it had
  // already ended).
  Result<void> CloseWithError(const Error& e);

 private:
  friend class Session;
  // The peer closed it, or the session ended: nothing is sent, what it holds stays readable.
  void closeLocally();
  // Marks the end (dropping the unread data unless keepData); false when it had ended already.
  bool end(const Error& e, bool keepData);
  std::optional<Error> dieErr() const;
  // Receive loop: queues a data frame's payload for the reader, then waits while the stream holds
  // more than kStreamBufferLimit bytes and has not ended.
  Task<> deliver(buf::Buffer b);

  std::shared_ptr<Session> sess_;
  const uint32_t id_;
  asio::any_io_executor ex_;
  net::PipeDeadline writeDeadline_;
  mutable std::mutex mu_;
  bool died_ = false;
  std::optional<Error> dieErr_;
  std::function<void()> dieHook_;
  std::deque<buf::Buffer> inbox_;  // payloads not yet read, oldest first
  size_t buffered_ = 0;            // their bytes
  net::TimePoint readDeadline_ = net::kNoDeadline;
  net::Waiters readers_, room_;  // a reader waiting for data; the receive loop waiting for room
  std::atomic<bool> reported_{false};
};
using StreamPtr = std::shared_ptr<Stream>;

class Session final : public std::enable_shared_from_this<Session> {
 public:
  using OnNewStream = std::function<Task<>(StreamPtr)>;

  // A client session over an authenticated connection (after the preface).
  static std::shared_ptr<Session> NewClient(net::ConnPtr conn, padding::HolderPtr padding, uint64_t seq,
                                            std::function<void()> dieHook);
  // A server session over a connection whose preface was read; each opened stream goes to
  // onNewStream in a task of its own.
  static std::shared_ptr<Session> NewServer(net::ConnPtr conn, OnNewStream onNewStream, padding::HolderPtr padding);
  ~Session();

  // Client: holds the settings back and starts the receive loop; returns at once.
  void Run();
  // Server: the receive loop in the caller, until the session ends (it is closed then).
  Task<> Serve();
  bool IsClosed() const { return die_.load(); }
  // Closes the connection and every stream; the closed-pipe error the second time.
  Result<void> Close();
  Task<Result<StreamPtr>> OpenStream();

  uint64_t Seq() const { return seq_; }
  uint8_t PeerVersion() const { return peerVersion_.load(); }
  const net::ConnPtr& Conn() const { return conn_; }
  asio::any_io_executor Executor() const { return conn_->Executor(); }
  // Pool bookkeeping, guarded by the pool's idle lock.
  Clock::time_point idleSince{};

 private:
  friend class Stream;
  Session(net::ConnPtr conn, padding::HolderPtr padding, bool client);

  Task<> recvLoop();
  Task<Result<void>> recvLoopBody(net::BufferedConn& in);
  Task<Result<size_t>> writeDataFrame(uint32_t sid, std::span<const std::byte> data, net::TimePoint deadline,
                                      std::weak_ptr<Stream> from);
  Task<Result<size_t>> writeControlFrame(uint8_t cmd, uint32_t sid, std::span<const std::byte> data);
  // One write of the whole of b, the data frames of stream `from`: at once on the connection's
  // executor when nothing is queued, else queued (waiting for room until deadline) and written by
  // drainQueue.
  Task<Result<size_t>> writeConn(buf::Buffer b, net::TimePoint deadline, std::weak_ptr<Stream> from);
  // One write of the whole of b under the connection lock, on the connection's executor (the
  // held-back first bytes and the record shaper apply).
  Task<Result<size_t>> writeConnLocked(std::span<const std::byte> b);
  // A control frame's write under its deadline; a failure closes the session.
  Task<Result<size_t>> writeControlNow(std::span<const std::byte> frame);
  // The queue's writer task, on the connection's executor, until the queue is empty.
  Task<> drainQueue();
  // Ends every queued write with e (the session closed).
  void failQueue(const Error& e);
  Task<Result<size_t>> writeShaped(std::span<const std::byte> b, uint32_t n, const padding::PaddingFactory& f);
  // Sends the close frame of a stream that ended here and forgets it (when it still holds its id).
  Task<Result<void>> streamClosed(uint32_t sid, std::weak_ptr<Stream> which);
  void cancelWatchdog();

  net::ConnPtr conn_;
  net::AsyncMutex connLock_;
  std::mutex streamLock_;
  std::map<uint32_t, StreamPtr> streams_;
  std::atomic<uint32_t> streamId_{0};
  std::atomic<bool> die_{false};
  std::mutex hookMu_;
  std::function<void()> dieHook_;
  std::mutex synDoneLock_;
  std::function<void()> synDone_;
  uint64_t seq_ = 0;
  padding::HolderPtr padding_;
  std::atomic<uint8_t> peerVersion_{0};
  const bool isClient_;
  std::atomic<bool> sendPadding_{false};
  std::atomic<bool> buffering_{false};
  std::vector<std::byte> buffer_;  // written only under connLock_ (and by Run before any write)
  std::atomic<uint32_t> pktCounter_{0};
  // A queued write: data frames, or a control frame whose writer waits for `done`.
  struct Done {
    std::optional<Result<size_t>> r;  // under sendMu_
  };
  struct Queued {
    buf::Buffer frames;
    std::shared_ptr<Done> done;
    std::weak_ptr<Stream> from;  // data frames: their stream
  };
  std::mutex sendMu_;
  std::deque<Queued> sendQueue_;
  size_t queuedBytes_ = 0;
  bool draining_ = false;     // a drainQueue task runs
  net::Waiters sendWaiters_;  // writers waiting for room or for their control frame
  OnNewStream onNewStream_;
  bool settingsReceived_ = false;  // receive loop only
};
using SessionPtr = std::shared_ptr<Session>;

// The server's side of the preface: the password digest (compared with every user's in constant
// time), the padding length and the padding, read exactly, across as many reads as they take (the
// caller's read deadline bounds the wait), so nothing of the session after them is consumed.
// Gives the index of the user, or an error ("unknown user" when no digest matches, or the read's)
// after which the caller closes the connection without a reply.
using PasswordDigest = std::array<std::byte, 32>;
PasswordDigest DigestPassword(std::string_view password);
Task<Result<size_t>> ReadPreface(net::Conn& conn, std::span<const PasswordDigest> users);

}  // namespace vantorel::anytls::session
