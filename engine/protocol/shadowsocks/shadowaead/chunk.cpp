/*
 * Seals plaintext into chunks and opens them again, both in place in the caller's buffer. A
 * non-empty chunk spends two nonces, length first and payload second, so the opener must be fed
 * the wire bytes in order with none skipped. Between calls the opener remembers the length it has
 * opened and the first error it met.
 */
#include "protocol/shadowsocks/shadowaead/chunk.h"

#include <cstring>

namespace vantorel::shadowsocks::shadowaead {

// These errors are allocated once and never deleted, so the references stay valid even while
// static objects are being destroyed.
const Error& ErrZeroChunk() {
  static const Error& e = *new Error(Error::New("zero chunk"));
  return e;
}
const Error& ErrShortPacket() {
  static const Error& e = *new Error(Error::New("short packet"));
  return e;
}
const Error& ErrShortBuffer() {
  static const Error& e = *new Error(Error::New("short buffer"));
  return e;
}
const Error& ErrAuthentication() {
  static const Error& e = *new Error(Error::New("cipher: message authentication failed"));
  return e;
}

size_t ChunkSealer::SealInPlace(std::byte* out, size_t n) {
  // An empty message has no payload to seal, so it takes one nonce where a chunk takes two; the
  // opener counts the same way.
  if (n == 0) {
    out[0] = out[1] = std::byte{0};
    aead_->Seal(nonce_.b, out, 2);
    nonce_.Inc();
    return kLengthField;
  }
  size_t w = 0;
  while (n > 0) {
    // With max_ 16383, 40000 bytes become pieces of 16383, 16383 and 7234, and the result is 40000
    // + 3 * 34 = 40102.
    size_t piece = n < max_ ? n : max_;
    std::byte* c = out + w;
    c[0] = std::byte(piece >> 8);
    c[1] = std::byte(piece & 0xFF);
    aead_->Seal(nonce_.b, c, 2);
    nonce_.Inc();
    aead_->Seal(nonce_.b, c + kLengthField, piece);
    nonce_.Inc();
    w += kLengthField + piece + kTag;
    n -= piece;
  }
  return w;
}

size_t ChunkSealer::Seal(std::span<const std::span<const std::byte>> parts, std::byte* out) {
  size_t total = 0;
  for (auto p : parts) total += p.size();
  // Lay the plaintext out at its chunk positions, then seal everything in place.
  size_t chunkLeft = 0, w = 0;
  for (auto p : parts) {
    while (!p.empty()) {
      if (chunkLeft == 0) {
        // Room for a chunk is opened only when a byte is waiting for it, so a total that exactly
        // fills a chunk leaves no empty one behind. The second payload starts at 18 + 16383 + 16 +
        // 18 = 16435.
        w += (w == 0 ? 0 : kTag) + kLengthField;
        chunkLeft = max_;
      }
      size_t k = p.size() < chunkLeft ? p.size() : chunkLeft;
      std::memcpy(out + w, p.data(), k);
      w += k;
      chunkLeft -= k;
      p = p.subspan(k);
    }
  }
  return SealInPlace(out, total);
}

Result<ChunkOpener::Step> ChunkOpener::Next(std::span<std::byte> in) {
  if (broken_) return Fail(*broken_);
  Step s;
  if (pending_ < 0) {
    // Too little input changes neither nonce nor state, so the caller can offer the same bytes
    // again with more behind them.
    if (in.size() < kLengthField) return s;
    bool ok = aead_->Open(nonce_.b, in.data(), kLengthField);
    nonce_.Inc();
    if (!ok) {
      broken_ = ErrAuthentication();
      return Fail(*broken_);
    }
    long n = (static_cast<long>(in[0]) << 8) | static_cast<long>(in[1]);
    // A length field of 0xC003 gives 3 with the mask and 49155 without it.
    if (mask_) n &= static_cast<long>(kPayloadSizeMask);
    // pending_ stays negative here, so the next call expects another length field under the nonce
    // already advanced.
    if (n == 0 && resumable_) {
      s.consumed = kLengthField;
      s.zero = true;
      return s;
    }
    if (n == 0) {
      broken_ = ErrZeroChunk();
      return Fail(*broken_);
    }
    pending_ = n;
    s.consumed = kLengthField;
    return s;
  }
  size_t need = static_cast<size_t>(pending_) + kTag;
  if (in.size() < need) return s;
  bool ok = aead_->Open(nonce_.b, in.data(), need);
  nonce_.Inc();
  if (!ok) {
    broken_ = ErrAuthentication();
    return Fail(*broken_);
  }
  s.consumed = need;
  // The payload points into the caller's input, which must stay in place until those bytes are
  // used.
  s.payload = in.first(static_cast<size_t>(pending_));
  pending_ = -1;
  return s;
}

}  // namespace vantorel::shadowsocks::shadowaead
