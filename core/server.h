#pragma once
// The connection to the app: dialled once at start (a TCP port on 127.0.0.1, else a unix socket
// path), read line by line, written by one writer. Lines from any task are queued whole and
// written in order; pushes that may be dropped ("log", "request") are refused once the queue
// holds kMaxDroppable lines or kMaxDroppableBytes, so an app that stops reading costs bounded
// memory and never holds up the engine. Replies are never dropped: each request is answered.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/error.h"
#include "core/action.h"

namespace vantorel::core {

using Socket = asio::generic::stream_protocol::socket;

class LineWriter : public std::enable_shared_from_this<LineWriter> {
 public:
  static constexpr size_t kMaxDroppable = 4096;
  static constexpr size_t kMaxDroppableBytes = 8u << 20;

  explicit LineWriter(std::shared_ptr<Socket> socket);

  // Queues line plus a line feed; never waits. A droppable line that finds the queue full is
  // dropped (false).
  bool Send(std::string line, bool droppable);
  // A droppable line would be dropped now (lets callers skip building it).
  bool Full() const;
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void flush();

  std::shared_ptr<Socket> socket_;
  mutable std::mutex mu_;
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  bool scheduled_ = false;  // a write is in flight or posted
  bool failed_ = false;     // the app went away: later lines are discarded
  std::string batch_;       // the bytes of the write in flight
  std::atomic<uint64_t> dropped_{0};
};

// Where the core connects: a decimal number (optionally signed) is a TCP port on 127.0.0.1,
// anything else a unix-domain socket path. When the process runs with more privilege than the
// user who started it, TCP is refused and the unix socket, its file and its peer must belong to
// that user.
Result<std::shared_ptr<Socket>> Dial(asio::io_context& io, std::string_view endpoint);

// Reads request lines until the stream ends, a read fails or a line is not a request; hands each
// request to dispatch without waiting for it.
Task<void> ReadLoop(std::shared_ptr<Socket> socket, std::function<void(Action)> dispatch);

// The process's connection to the app, set once before the read loop starts; null before.
void SetConnection(std::shared_ptr<LineWriter> writer);
const std::shared_ptr<LineWriter>& Connection();

// Sends one line on the connection when there is one.
void SendLine(std::string line, bool droppable = false);

}  // namespace vantorel::core
