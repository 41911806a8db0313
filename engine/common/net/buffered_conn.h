#pragma once
// A connection read through a 4096-byte buffer, so that the tunnel, the sniffers and the
// listeners can look at the client's first bytes (Peek) without consuming them. The relay takes
// the buffered bytes over with ReadCached (without copying them), after which the wrapper drops
// its buffer and reads straight from the inner connection.
//
// Reads are not safe from two tasks at once; a read and a write may run together.

#include <memory>
#include <optional>
#include <span>

#include "common/net/conn.h"
#include "common/net/forward_conn.h"

namespace vantorel::net {

// "bufio: buffer full" and "bufio: invalid use of UnreadByte".
const Error& ErrBufferFull();
const Error& ErrInvalidUnreadByte();

// What Peek found: the bytes (valid until the next read operation) and, when fewer than asked
// for are there, the error that stopped it.
struct PeekResult {
  std::span<const std::byte> data;
  std::optional<Error> err;
};

class BufferedConn final : public ForwardConn<> {
 public:
  static constexpr size_t kSize = 4096;
  explicit BufferedConn(ConnPtr c) : ForwardConn(std::move(c)) {}

  // The next n bytes, not consumed. Sets Peeked. n above the buffer's size returns what is
  // buffered with ErrBufferFull; a failing read returns what is buffered with its error.
  Task<PeekResult> Peek(size_t n);
  // Whether a Peek happened since the last ResetPeeked.
  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }
  // Skips n bytes: the count skipped, or the error that stopped it short.
  Task<Result<size_t>> Discard(size_t n);
  // Bytes buffered and not yet read.
  size_t Buffered() const { return rb_.Len(); }
  // A buffer of n bytes instead of kSize from now on (unread bytes kept), for a reader of small
  // frames that wants whole records of the connection below in one read.
  void SetBufferSize(size_t n);
  // Puts d behind the buffered bytes so that they are read next; false (nothing changed) when
  // the buffer cannot hold them beside its unread bytes.
  bool AppendData(std::span<const std::byte> d);

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<std::byte>> ReadByte();
  // Steps back over the last byte read.
  Result<void> UnreadByte();
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  // At once while bytes are buffered here, else the wrapped connection's, the buffer given back
  // meanwhile (a connection waiting for its peer holds none; the next read takes it again).
  Task<Result<void>> WaitReadable() override {
    if (!rb_.Empty()) return Conn::WaitReadable();
    if (!rb_.IsNull()) {
      rb_.Release();
      lastByte_ = -1;
    }
    return conn_->WaitReadable();
  }
  // Hands over the buffered bytes (the buffer itself, no copy); none when nothing is buffered,
  // which also drops the buffer for good.
  std::optional<buf::Buffer> ReadCached() override;

  // True once nothing is buffered.
  bool ReaderReplaceable() const override { return rb_.Empty(); }
  bool WriterReplaceable() const override { return true; }

 private:
  friend ConnPtr WarpConnWithBioReader(ConnPtr c, std::span<const std::byte> buffered);
  void ensureStorage();
  // One read from the connection into the free space behind the buffered bytes.
  Task<Result<void>> fill();

  buf::Buffer rb_;  // content = the unread bytes
  size_t size_ = kSize;
  bool dropped_ = false;
  bool peeked_ = false;
  int lastByte_ = -1;
};
using BufferedConnPtr = std::shared_ptr<BufferedConn>;

// c itself when it already is a BufferedConn (buffered bytes and Peeked untouched), else a new one.
BufferedConnPtr NewBufferedConn(ConnPtr c);
// For a connection whose first bytes a reader of its own (an HTTP server's) already holds: c
// unchanged when there are none, else a BufferedConn that returns them first, marked Peeked.
ConnPtr WarpConnWithBioReader(ConnPtr c, std::span<const std::byte> buffered);

}  // namespace vantorel::net
