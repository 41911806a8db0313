#pragma once
// AnyTLS sessions: many streams over one TLS connection, both ends. Frames are a 7-byte header
// (command, big-endian stream id and length) and the data. A client session holds its settings
// and first open back so that they leave with the first data in one write, and shapes its first
// writes by the padding scheme; a server session answers settings, opens streams for its inbound
// and reports each open's result to peers of version 2.
//
// The connection is written only on its own executor, one whole write at a time (an async
// mutex); the receive loop runs there too. Streams may be used from any executor.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/net/conn.h"
#include "common/net/pipe.h"
#include "common/net/waiters.h"
#include "transport/anytls/padding.h"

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

// "client" of the settings this end sends.
std::string ClientName();

// Appends one frame to out.
void PutFrame(std::vector<std::byte>& out, uint8_t cmd, uint32_t sid, std::span<const std::byte> data);

class Session;

class Stream final : public net::Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> s, uint32_t id, asio::any_io_executor readerEx);
  ~Stream() override;

  // Fails with the error that ended the stream once its data has been read.
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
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
  // The peer closed it, or the session ended: nothing is sent.
  void closeLocally();
  // Marks the end; false when it had ended already.
  bool end(const Error& e);
  std::optional<Error> dieErr() const;

  std::shared_ptr<Session> sess_;
  const uint32_t id_;
  asio::any_io_executor ex_;
  std::shared_ptr<net::PipeConn> pipeR_, pipeW_;
  net::PipeDeadline writeDeadline_;
  mutable std::mutex mu_;
  bool died_ = false;
  std::optional<Error> dieErr_;
  std::function<void()> dieHook_;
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
  Task<Result<void>> recvLoopBody(net::Conn& in);
  Task<Result<size_t>> writeDataFrame(uint32_t sid, std::span<const std::byte> data);
  Task<Result<size_t>> writeControlFrame(uint8_t cmd, uint32_t sid, std::span<const std::byte> data);
  // One write of the whole of b, on the connection's executor.
  Task<Result<size_t>> writeConn(std::vector<std::byte> b);
  Task<Result<size_t>> writeConnLocked(std::vector<std::byte> b);
  Task<Result<size_t>> writeShaped(std::span<const std::byte> b, uint32_t n, const padding::PaddingFactory& f);
  // Sends the close frame of a stream that ended here and forgets it.
  Task<Result<void>> streamClosed(uint32_t sid);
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
