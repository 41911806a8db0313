#pragma once
// The stream connection both XHTTP sides hand to their users: a writer and a reader that may be
// different things (a request body and a response body, or a packet queue), an optional close
// callback that releases what stands behind them, and a deadline that ends the whole connection
// instead of timing out a single read or write.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/context.h"
#include "common/net/conn.h"

namespace vantorel::xhttp {

// The read half of a connection.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // At least one byte; net::ErrEOF at the end.
  virtual Task<Result<size_t>> Read(std::span<std::byte> b) = 0;
  // As net::Conn's: completes when a read would not wait for the peer (at once by default).
  virtual Task<Result<void>> WaitReadable() { co_return Result<void>{}; }
  virtual Result<void> Close() = 0;
  // Ends it so that the peer reads a failure, not an end, where the half can tell one (a stream's
  // reset); Close elsewhere.
  virtual Result<void> Abort() { return Close(); }
};
using ReadCloserPtr = std::shared_ptr<ReadCloser>;

// The write half of a connection.
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual Task<Result<size_t>> Write(std::span<const std::byte> b) = 0;
  virtual Result<void> Close() = 0;
  // As ReadCloser's.
  virtual Result<void> Abort() { return Close(); }
  // Ends the upload only, what is written before still going out: later writes fail, the read
  // half goes on. net::ErrNotSupported where the upload cannot end apart from the whole.
  virtual Result<void> CloseWrite() { return Fail(net::ErrNotSupported()); }
  // Whether the peer learns of that end (false: the uploads carry no end of their own).
  virtual bool EndReachesPeer() const { return true; }
};
using WriteCloserPtr = std::shared_ptr<WriteCloser>;

// A net::Conn used as either half (its Close closes the whole of it).
class ConnHalf final : public ReadCloser, public WriteCloser {
 public:
  explicit ConnHalf(net::ConnPtr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  Task<Result<void>> WaitReadable() override { return c_->WaitReadable(); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Result<void> Close() override { return c_->Close(); }

 private:
  net::ConnPtr c_;
};

class Conn final : public net::Conn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::any_io_executor ex, WriteCloserPtr writer, ReadCloserPtr reader, std::function<void()> onClose = {});
  ~Conn() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    if (!lingering_.load(std::memory_order_acquire)) return reader_->Read(b);
    return readLingering(b);
  }
  // The reader's; at once after an end the server cannot see, where reads mark the answers.
  Task<Result<void>> WaitReadable() override {
    if (!lingering_.load(std::memory_order_acquire)) return reader_->WaitReadable();
    return net::Conn::WaitReadable();
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return writer_->Write(b); }
  // Closes the writer, then the reader, then runs the callback (once); the errors joined.
  Result<void> Close() override { return end(false); }
  // Close, the halves ended with their Abort.
  Result<void> Abort() override { return end(true); }
  // The writer's CloseWrite: the download stays open until Close. When the end cannot reach the
  // server (packet-up), neither can the target learn of it, and a target that waits for the
  // client to go (an idle keep-alive) would hold the connection, the download and the server's
  // side open for as long as it likes: the download then stays only while answers keep coming,
  // kLingerAfterEnd after the last one at most.
  Result<void> CloseWrite() override;
  static constexpr std::chrono::seconds kLingerAfterEnd{5};
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  // All three arm (or re-arm) one timer that closes the connection when t is reached (at once for
  // a past time); kNoDeadline stops and drops it.
  Result<void> SetDeadline(net::TimePoint t) override;
  Result<void> SetReadDeadline(net::TimePoint t) override { return SetDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return SetDeadline(t); }
  asio::any_io_executor Executor() const override { return ex_; }

  // Addresses become known after construction (when the HTTP connection is chosen).
  void SetAddrs(NetAddr local, NetAddr remote);
  bool Closed() const;

 private:
  Result<void> end(bool reset);
  void stopTimer();
  Task<Result<size_t>> readLingering(std::span<std::byte> b);
  static Task<void> lingerWatch(std::weak_ptr<Conn> weak, asio::any_io_executor ex);

  asio::any_io_executor ex_;
  WriteCloserPtr writer_;
  ReadCloserPtr reader_;
  std::function<void()> onClose_;
  mutable std::mutex mu_;
  NetAddr local_, remote_;
  bool closed_ = false;
  // After an end the server cannot see: reads mark the time of the last answer.
  std::atomic<bool> lingering_{false};
  std::atomic<Clock::rep> lastAnswer_{0};
  // The armed deadline: its context (kept, or its timer goes with it), AfterFunc's stop, cancel.
  std::optional<Context> timerCtx_;
  std::function<bool()> stopTimer_;
  CancelFunc cancelTimer_;
};
using ConnPtr = std::shared_ptr<Conn>;

}  // namespace vantorel::xhttp
