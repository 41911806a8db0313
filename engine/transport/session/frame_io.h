#pragma once
// What the session layers (smux, yamux) share: a stream's queue of received, unread frames, the
// read-ahead of a session's receive task and the send task that writes queued frames in batches.

#include <vector>

#include "common/net/conn.h"
#include "common/sync.h"

namespace vantorel::session {

// Received payloads of one stream, in order. Not locked: the stream's mutex guards it.
class RecvQueue {
 public:
  bool Empty() const { return head_ == q_.size(); }
  size_t Buffered() const { return buffered_; }
  void Push(buf::Buffer b) {
    buffered_ += b.Len();
    q_.push_back(std::move(b));
  }
  // Copies up to b.size() bytes out; returns the count.
  size_t Take(std::span<std::byte> b);
  // Moves the next payload into b (empty, its storage given up) when it fits in b's room and
  // fills at least half of it; returns its length, 0 when it did not or nothing is queued.
  size_t TakeWhole(buf::Buffer& b);
  void Clear() {
    q_.clear();
    head_ = 0;
    buffered_ = 0;
  }

 private:
  // Drops the payloads taken from the front once they are many.
  void compact();

  std::vector<buf::Buffer> q_;
  size_t head_ = 0;
  size_t buffered_ = 0;
};

// Reads whole frames from a connection through a 64 KiB read-ahead (large payloads go straight
// into their buffers).
class FrameReader {
 public:
  explicit FrameReader(net::Conn& c) : c_(c) {}
  Task<Result<void>> ReadFull(std::span<std::byte> b);
  Task<Result<void>> Discard(size_t n);

 private:
  net::Conn& c_;
  buf::Buffer rb_;
  bool large_ = false;  // the last payload went straight into its buffer
};

// Writes the frames queued on `out` to conn until the channel closes or a write fails (the
// error is returned); small frames queued together leave in one write.
Task<Result<void>> SendFrames(Channel<buf::Buffer>& out, net::Conn& conn);

// Ends a session's send queue, once (cancelling a closed queue is unsound). Closing alone leaves
// senders that wait for room waiting for good (and holding their session), so they are cancelled
// first and fail.
inline void CloseSendQueue(Channel<buf::Buffer>& out) {
  out.Cancel();
  out.Close();
}

// Ends a session's accept queue and returns the streams no one took: a closed queue keeps them
// until it is destroyed, and each holds its session, so left there they would keep the session
// alive for good. Call it under the lock the receive task holds while queuing a stream, and drop
// the result once that lock is released (closing a stream takes it).
template <class T>
std::vector<T> CloseAcceptQueue(Channel<T>& q) {
  std::vector<T> left;
  while (auto v = q.TryReceive()) left.push_back(std::move(*v));
  q.Close();
  return left;
}

}  // namespace vantorel::session
