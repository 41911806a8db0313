#pragma once
// The VMess body of one direction: chunks with a plain, masked or authenticated length, a sealed
// (AES-128-GCM, ChaCha20-Poly1305), checksummed (AES-128-CFB) or bare payload, and padding; or,
// without the chunk stream, the bare or CFB-encrypted stream.
//
// The sealer builds a chunk in place around a payload the caller has put at Front() of its buffer,
// so a pooled buffer with that much headroom (and Rear() behind) is sealed without a copy. The
// reader reads whole chunks into its own buffer and opens them in place.

#include <functional>
#include <memory>
#include <optional>

#include "common/net/conn.h"
#include "protocol/shadowsocks/crypto/aead.h"
#include "protocol/shadowsocks/crypto/keystream.h"
#include "protocol/vmess/header.h"

namespace vantorel::vmess {

// Payload per chunk of the AEAD and CFB kinds; a longer write becomes several chunks.
inline constexpr size_t kMaxChunkPayload = 15000;
// The chunk body a reader of TCP and mux requests accepts.
inline constexpr size_t kReadChunkLimit = 16384;

// One direction's keys and the request's choices.
struct BodyKeys {
  Security security = Security::Aes128Gcm;
  uint8_t option = 0;
  Bytes16 key, iv;        // this direction's body key and IV
  Bytes16 reqKey, reqIv;  // the request's (the authenticated length uses them in both directions)
};

// Fills padding bytes; the default is the system's secure random source.
using RandomFunc = std::function<void(std::span<std::byte>)>;

// "unexpected security type" for a security number the body does not know.
const Error& ErrUnexpectedSecurity();
// "vmess: invalid chunk checksum".
const Error& ErrInvalidChunkChecksum();
// "unexpected EOF": the stream ended inside a chunk or header.
const Error& ErrUnexpectedEOF();

namespace detail {
// What both ends of a direction derive from its keys: the kind of framing, the ciphers and
// counters, and the SHAKE stream of masks and padding lengths.
struct Framing {
  static Result<Framing> New(const BodyKeys& k);
  Security security = Security::None;
  bool framed = false, authLen = false, mask = false, padding = false;
  size_t lenSize = 0;   // 2, or 18 with the authenticated length
  size_t overhead = 0;  // tag or checksum in front of / behind the payload
  std::array<std::byte, 12> nonce{}, lenNonce{};
  uint16_t counter = 0, lenCounter = 0;
  shadowsocks::crypto::AeadPtr aead, lenAead;
  std::unique_ptr<Shake128> shake;
  // The padding length and the mask of the next chunk, drawn in that order.
  std::pair<size_t, uint16_t> Draw();
  // The nonce of the next payload (length) seal.
  const uint8_t* NextNonce();
  const uint8_t* NextLenNonce();
};
}  // namespace detail

class ChunkSealer {
 public:
  // `cfb`: for the legacy CFB kind, a keystream to continue instead of a fresh one (a legacy
  // response's body goes on with its header's stream).
  static Result<ChunkSealer> New(const BodyKeys& k, RandomFunc fill = nullptr,
                                 shadowsocks::crypto::KeystreamPtr cfb = nullptr);
  ChunkSealer(ChunkSealer&&) noexcept;
  ChunkSealer& operator=(ChunkSealer&&) noexcept;
  ~ChunkSealer();

  // Whether writes are framed at all (AEAD kinds, or the chunk-stream option).
  bool Framed() const { return f_.framed; }
  // Room before the payload (length and checksum) and the most behind it (tag and padding).
  size_t Front() const { return front_; }
  size_t Rear() const { return rear_; }
  // The largest payload of one chunk.
  size_t MaxPayload() const { return maxPayload_; }
  // The payload is at chunk[Front(), Front() + n) with n <= MaxPayload() and Rear() bytes free
  // behind it. Builds the chunk in place and returns its length (from chunk[0]). Unframed: the
  // payload is at chunk[0, n) and is only encrypted (CFB) or left as is.
  size_t Seal(std::byte* chunk, size_t n);

 private:
  ChunkSealer() = default;
  detail::Framing f_;
  size_t front_ = 0, rear_ = 0, maxPayload_ = 0;
  shadowsocks::crypto::KeystreamPtr cfb_;
  RandomFunc fill_;
};

class BodyReader {
 public:
  // `chunkLimit`: the largest chunk body (sealed payload with tag, or checksum and payload) read.
  explicit BodyReader(size_t chunkLimit = kReadChunkLimit);

  // Raw access before the body (response headers): at least n bytes buffered, and decrypted
  // through the keystream when one is set. The stream ending before any byte is ErrEOF, inside
  // the n bytes ErrUnexpectedEOF; n above the buffer fails with the short-buffer error.
  Task<Result<void>> Need(net::Conn& c, size_t n);
  std::span<std::byte> Buffered() { return in_.Bytes(); }
  void Consume(size_t n) {
    in_.Advance(n);
    plain_ -= std::min(n, plain_);
  }
  // Decrypts bytes as they are needed from now on (the legacy response's CFB), or stops (null).
  void SetKeystream(shadowsocks::crypto::KeystreamPtr ks) { ks_ = std::move(ks); }

  // Starts the body. A security of the legacy CFB kind keeps the keystream already set when
  // `continueStream` (the legacy response's body continues its header's stream).
  Result<void> Start(const BodyKeys& k, bool continueStream = false);
  bool Started() const { return started_; }
  // The next payload, inside the reader's buffer and valid until the next call; ErrEOF at the
  // end of the body (an empty chunk or the end of the stream between chunks). A failure is
  // final: every later call returns it again; only a read deadline's is not (reading on resumes).
  Task<Result<std::span<std::byte>>> Next(net::Conn& c);
  // With nothing buffered (the chunk handed out last is taken as done): the input buffer goes
  // back, so a body waiting for its peer holds none, and true. False while bytes, a chunk's part
  // or the body's end wait here.
  bool ReleaseIfIdle();

 private:
  void decryptTo(size_t n);  // decrypts the first n buffered bytes not yet decrypted
  // Room for the largest chunk: its length field, body and padding.
  size_t room() const { return chunkLimit_ + 18 + 64; }
  size_t chunkLimit_;
  buf::Buffer in_;
  size_t plain_ = 0;  // buffered bytes from the start already decrypted (or needing none)
  size_t held_ = 0;   // bytes of the last returned chunk, consumed on the next call
  shadowsocks::crypto::KeystreamPtr ks_;
  Task<Result<std::span<std::byte>>> next(net::Conn& c);
  bool started_ = false, eof_ = false;
  std::optional<Error> failed_;
  detail::Framing f_;
  // The current chunk once its length is known.
  std::optional<std::pair<size_t, size_t>> pending_;  // body size, padding
};

}  // namespace vantorel::vmess
