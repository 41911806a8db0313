#pragma once
// The reading side of an AEAD stream, shared by the classic and the 2022 framing: an input
// buffer filled from the inner connection, a chunk opener that opens whole chunks in place, and
// the opened bytes not yet handed out. The owner reads its direction's header with Fill,
// Buffered and Consume, then hands the opener over with Start.

#include <optional>

#include "common/net/conn.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"

namespace vantorel::shadowsocks::shadowaead {

class StreamReader {
 public:
  // `capacity` must hold the largest chunk plus whatever header precedes it.
  explicit StreamReader(size_t capacity) : capacity_(capacity) {}

  // Reads from `inner` until at least `want` bytes are buffered. A stream that ends with a
  // partial message buffered fails with "unexpected EOF".
  Task<Result<void>> Fill(net::Conn& inner, size_t want);
  std::span<std::byte> Buffered() { return in_.Bytes(); }
  void Consume(size_t n) { in_.Advance(n); }

  bool Started() const { return opener_.has_value(); }
  // Whether everything read so far has been handed out: the next read waits for the peer.
  bool Drained() const { return pending_.empty() && in_.Empty() && !zeroNext_; }
  void Start(ChunkOpener opener) { opener_.emplace(std::move(opener)); }
  // Opened bytes into b (at least one, and what whole chunks already buffered hold as far as b
  // has room); only after Start.
  Task<Result<size_t>> Read(net::Conn& inner, std::span<std::byte> b);

 private:
  size_t capacity_;
  buf::Buffer in_;
  std::optional<ChunkOpener> opener_;
  std::span<std::byte> pending_;  // opened bytes not yet handed out (inside in_)
  bool zeroNext_ = false;         // a zero chunk was opened behind bytes already handed out
};

}  // namespace vantorel::shadowsocks::shadowaead
