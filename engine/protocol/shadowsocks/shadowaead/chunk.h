#pragma once
// The chunk framing of an AEAD stream, free of any I/O so the connection, the benchmark and the
// fuzz target share it: each chunk is a sealed 2-byte length (top two bits ignored) and a sealed
// payload, every seal and open advancing a little-endian nonce counter.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"
#include "protocol/shadowsocks/crypto/aead.h"

namespace vantorel::shadowsocks::shadowaead {

inline constexpr size_t kPayloadSizeMask = 0x3FFF;  // largest chunk payload
inline constexpr size_t kTag = crypto::kTagSize;
inline constexpr size_t kLengthField = 2 + kTag;
// Wire size of one full chunk.
inline constexpr size_t kMaxChunk = kLengthField + kPayloadSizeMask + kTag;

const Error& ErrZeroChunk();    // "zero chunk"
const Error& ErrShortPacket();  // "short packet"
const Error& ErrShortBuffer();  // "short buffer"
// A tag that did not match: the stream is unusable from here on.
const Error& ErrAuthentication();  // "cipher: message authentication failed"

// The nonce counter: incremented little-endian over the AEAD's nonce length.
struct Nonce {
  uint8_t b[crypto::kMaxNonceSize] = {};
  size_t n = 12;
  void Inc() {
    for (size_t i = 0; i < n; ++i)
      if (++b[i] != 0) break;
  }
};

// Wire bytes for `n` payload bytes cut into chunks of at most `max` (n = 0: one empty length
// field).
constexpr size_t SealedSize(size_t n, size_t max = kPayloadSizeMask) {
  if (n == 0) return kLengthField;
  size_t chunks = (n + max - 1) / max;
  return n + chunks * (kLengthField + kTag);
}

class ChunkSealer {
 public:
  // `max` is the largest chunk payload (the 2022 edition allows longer chunks).
  explicit ChunkSealer(crypto::AeadPtr aead, size_t max = kPayloadSizeMask) : aead_(std::move(aead)), max_(max) {
    nonce_.n = aead_->NonceSize();
  }
  // Seals n bytes at p in place (tag behind them) with the next nonce: a message of its own.
  void SealMessage(std::byte* p, size_t n) {
    aead_->Seal(nonce_.b, p, n);
    nonce_.Inc();
  }
  // Seals the plaintext that already sits at its chunk positions in out: for each piece of at
  // most 16383 bytes the caller leaves 18 bytes before it and 16 after. Use Layout to place it.
  // Returns the wire length (SealedSize(n)). n = 0 seals one empty length field.
  size_t SealInPlace(std::byte* out, size_t n);
  // Copies `parts` (in order) into out at their chunk positions and seals; out must hold
  // SealedSize(total) bytes.
  size_t Seal(std::span<const std::span<const std::byte>> parts, std::byte* out);
  const Nonce& CurrentNonce() const { return nonce_; }

 private:
  crypto::AeadPtr aead_;
  size_t max_;
  Nonce nonce_;
};

class ChunkOpener {
 public:
  // `mask`: the length's top two bits are ignored (classic framing); without it lengths use all
  // 16 bits (2022 edition).
  // `resumable`: a zero-length chunk ends one request, not the stream (Snell's reused streams):
  // Next reports it as a step with `zero` set and reading goes on after it.
  explicit ChunkOpener(crypto::AeadPtr aead, bool mask = true, bool resumable = false)
      : aead_(std::move(aead)), mask_(mask), resumable_(resumable) {
    nonce_.n = aead_->NonceSize();
  }
  // Opens n bytes (message then tag) at p in place with the next nonce; false when forged (the
  // opener is then broken).
  bool OpenMessage(std::byte* p, size_t n) {
    bool ok = !broken_ && aead_->Open(nonce_.b, p, n);
    nonce_.Inc();
    if (!ok) broken_ = ErrAuthentication();
    return ok;
  }
  // The next chunk has no length field of its own: its payload is `n` bytes.
  void ExpectPayload(size_t n) { pending_ = static_cast<long>(n); }

  struct Step {
    size_t consumed = 0;           // bytes of the input used (0: more input needed)
    std::span<std::byte> payload;  // opened payload within the input, when a chunk completed
    bool zero = false;             // a zero-length chunk (resumable openers only)
  };
  // Opens what it can at the front of `in` (in place). A complete length field is opened and
  // consumed by itself; a complete payload yields its plaintext. A failed tag or a zero length
  // is an error, and every later call gives the same error.
  Result<Step> Next(std::span<std::byte> in);
  // Bytes the next step needs in front of it to make progress.
  size_t Want() const { return pending_ < 0 ? kLengthField : static_cast<size_t>(pending_) + kTag; }
  bool Broken() const { return broken_.has_value(); }

 private:
  crypto::AeadPtr aead_;
  bool mask_;
  bool resumable_;
  Nonce nonce_;
  long pending_ = -1;  // payload length of the chunk whose length field was opened
  std::optional<Error> broken_;
};

}  // namespace vantorel::shadowsocks::shadowaead
