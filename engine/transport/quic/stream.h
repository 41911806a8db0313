#pragma once
// Stream buffers (RFC 9000, sections 2 and 3): the send buffer that keeps written bytes until the
// peer acknowledged them (and hands out what to send, lost ranges first), and the reassembly
// buffer that puts received ranges back in order. CRYPTO data per encryption level uses the same
// two. A Stream is one stream's state in the connection core.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "transport/quic/flow_control.h"
#include "transport/quic/quic.h"

namespace vantorel::quic {

// Disjoint, non-adjacent half-open ranges [start, end) of offsets.
class RangeSet {
 public:
  void Add(uint64_t start, uint64_t end);
  void Remove(uint64_t start, uint64_t end);
  bool Empty() const { return m_.empty(); }
  // The first range; only when not empty.
  std::pair<uint64_t, uint64_t> First() const { return *m_.begin(); }
  // The end of the range holding `offset` (offset itself when none does).
  uint64_t ContiguousEnd(uint64_t offset) const;
  bool Covers(uint64_t start, uint64_t end) const;
  size_t Count() const { return m_.size(); }
  void Clear() { m_.clear(); }

 private:
  std::map<uint64_t, uint64_t> m_;
};

// Bytes addressed by stream offset, kept in fixed blocks: appending never moves what is held,
// and dropping the front frees (and keeps a few spare) whole blocks.
class ByteStore {
 public:
  static constexpr size_t kBlock = 32 * 1024;
  ByteStore() = default;
  ByteStore(ByteStore&&) = default;
  ByteStore& operator=(ByteStore&&) = default;
  // Makes offsets up to `end` addressable.
  void EnsureEnd(uint64_t end);
  void Write(uint64_t offset, const uint8_t* p, size_t n);
  void Read(uint64_t offset, uint8_t* p, size_t n) const;
  // Frees the blocks wholly below `offset`.
  void DropBelow(uint64_t offset);
  // Frees every block, the spare ones too: nothing at or above `offset` is held, and the next
  // write starts there. A stream that has gone quiet (an HTTP/3 control stream after its
  // settings, a CRYPTO level after the handshake) keeps no block while it waits.
  void ReleaseAt(uint64_t offset);
  // Blocks held, spare ones included; for tests.
  size_t HeldBlocks() const { return blocks_.size() - head_ + spare_.size(); }

 private:
  // Blocks come from and go back to the engine's size-class allocator (per-thread free lists):
  // every stream and CRYPTO level of every connection needs at least one, and a fresh 32 KiB
  // allocation per stream was a large part of a short connection's cost.
  struct BlockFree {
    void operator()(uint8_t* p) const;
  };
  using Block = std::unique_ptr<uint8_t[], BlockFree>;
  static Block newBlock();

  std::vector<Block> blocks_;  // a ring would do; the front is rarely large
  size_t head_ = 0;            // blocks_[head_] is block firstBlock_
  uint64_t firstBlock_ = 0;
  std::vector<Block> spare_;
};

// The bytes written to a stream from offset 0 on, kept from the lowest unacknowledged offset.
class SendBuffer {
 public:
  // Appends; the caller bounds it (a stream's budget).
  void Append(std::span<const uint8_t> data);
  uint64_t WriteEnd() const { return writeEnd_; }
  // Bytes held (written and not yet acknowledged).
  uint64_t Buffered() const { return WriteEnd() - base_; }
  uint64_t SendOffset() const { return sendOffset_; }
  bool HasLost() const { return !lost_.Empty(); }
  bool HasNew() const { return sendOffset_ < WriteEnd(); }
  // The next range to send, at most maxLen bytes: a lost range when there is one (retransmit
  // true), else new data from SendOffset. len 0: nothing.
  struct Chunk {
    uint64_t offset = 0;
    size_t len = 0;
    bool retransmit = false;
  };
  Chunk Next(size_t maxLen) const;
  // The chunk was put into a packet.
  void Sent(const Chunk& c);
  // Copies bytes [offset, offset + out.size()) (all held) into out.
  void Copy(uint64_t offset, std::span<uint8_t> out) const;
  void OnAcked(uint64_t offset, uint64_t len);
  void OnLost(uint64_t offset, uint64_t len);
  // Every byte up to WriteEnd was acknowledged.
  bool AllAcked() const { return base_ == WriteEnd(); }
  // Drops everything unsent and unacknowledged (a reset).
  void Clear();
  // Requeues everything sent and not acknowledged (Retry, 0-RTT rejected).
  void ResendAll();
  size_t HeldBlocks() const { return data_.HeldBlocks(); }

 private:
  ByteStore data_;
  uint64_t writeEnd_ = 0;
  uint64_t base_ = 0;  // the lowest unacknowledged offset
  uint64_t sendOffset_ = 0;
  RangeSet lost_;
  RangeSet acked_;  // acknowledged ranges above base_ (out of order)
};

// Received ranges put back in order, from the read offset on. The caller bounds offsets (flow
// control, or the CRYPTO limit).
class ReceiveBuffer {
 public:
  // Stores data at offset (parts already read or received are ignored).
  void Write(uint64_t offset, std::span<const uint8_t> data);
  uint64_t ReadOffset() const { return readOffset_; }
  // Bytes readable in order now.
  size_t Readable() const { return size_t(contigEnd_ - readOffset_); }
  size_t Peek(std::span<uint8_t> out) const;
  size_t Read(std::span<uint8_t> out);
  // Drops n readable bytes.
  void Skip(size_t n);
  // The highest offset received + 1 (0 when none).
  uint64_t End() const { return end_; }
  void Clear();
  size_t HeldBlocks() const { return buf_.HeldBlocks(); }

 private:
  ByteStore buf_;
  uint64_t readOffset_ = 0;
  uint64_t contigEnd_ = 0;  // everything below is held (or read)
  uint64_t end_ = 0;
  RangeSet received_;  // ranges held beyond contigEnd_
};

// One stream's state in the connection core.
struct StreamState {
  StreamID id = 0;
  bool canSend = true;     // false for a peer's unidirectional stream
  bool canReceive = true;  // false for our unidirectional stream

  // Sending.
  SendBuffer send;
  SendFlow sendFlow;
  bool finWritten = false;  // the writer ended the stream
  bool finPending = false;  // a STREAM frame with FIN is due
  bool finAcked = false;
  std::optional<uint64_t> resetCode;  // we reset (or answered STOP_SENDING with a reset)
  bool resetPending = false;
  bool resetAcked = false;
  uint64_t resetFinalSize = 0;
  std::optional<uint64_t> stopReceived;  // the peer's STOP_SENDING code
  bool maxDataBlockedPending = false;    // STREAM_DATA_BLOCKED due
  bool sentEarly = false;                // some data went in 0-RTT packets
  bool wantWritable = false;             // a write found the buffer full

  // Receiving.
  ReceiveBuffer recv;
  ReceiveFlow recvFlow{0, 0};
  std::optional<uint64_t> finalSize;
  bool finRead = false;                   // the reader got the FIN
  std::optional<uint64_t> resetReceived;  // the peer's RESET_STREAM code
  bool resetSeen = false;                 // the reader was told of it
  std::optional<uint64_t> stopCode;       // we sent STOP_SENDING
  bool stopPending = false;
  bool maxStreamDataPending = false;

  bool SendDone() const { return !canSend || (finAcked && send.AllAcked()) || resetAcked; }
  bool ReceiveDone() const {
    if (!canReceive) return true;
    if (resetReceived) return resetSeen || stopCode.has_value();
    if (finRead) return true;
    return stopCode.has_value() && finalSize.has_value();
  }
};

// Stream ID arithmetic (RFC 9000, section 2.1).
inline bool IsClientStream(StreamID id) { return (id & 1) == 0; }
inline bool IsBidiStream(StreamID id) { return (id & 2) == 0; }
// The ID of the n-th (0-based) stream of a kind.
inline StreamID StreamIDOf(uint64_t n, bool clientInitiated, bool bidi) {
  return StreamID(n * 4 + (clientInitiated ? 0 : 1) + (bidi ? 0 : 2));
}

}  // namespace vantorel::quic
