#pragma once
// Snell version 4 frames: a sealed 7-byte header announcing padding and payload lengths, the
// first frame of each direction padded with bytes whose bit balance is steered towards a target
// and exchanged with the sealed payload at even offsets, and payload sizes that grow from a first
// frame of 1460 bytes on the wire (and again after 30 idle seconds).

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/net/forward_conn.h"
#include "common/net/waiters.h"
#include "protocol/shadowsocks/crypto/aead.h"
#include "protocol/shadowsocks/shadowaead/chunk.h"

namespace vantorel::snell {

inline constexpr size_t kMaxFrame = 0x3FFF;  // largest payload and padding
inline constexpr size_t kSealedHeader = 7 + 16;

const Error& ErrInvalidFrameHeader();  // "snell v4 invalid frame header"
const Error& ErrZeroChunkPadding();    // "snell v4 zero chunk with padding"
const Error& ErrFrameTooLarge();       // "snell v4 frame too large"
const Error& ErrPaddingBitCount();     // "snell v4 invalid padding bit count"

// Randomness and time of a writer; tests fix them.
struct V4Source {
  std::function<void(std::span<std::byte>)> random;
  std::function<Clock::time_point()> now;
  static const V4Source& System();
};

// Cryptographic random integers drawn from a buffer filled in blocks (the padding shuffle needs
// thousands per frame).
class BufferedRandom {
 public:
  explicit BufferedRandom(const V4Source& src) : src_(src) {}
  // Uniform in [0, n], n < 65536.
  uint32_t UpTo(uint32_t n);
  uint64_t Bits53();

 private:
  uint16_t next16();
  const V4Source& src_;
  std::array<std::byte, 4096> buf_{};
  size_t at_ = sizeof buf_;
};

// The padding of P bytes for a sealed payload: bit-count padding aimed at a ones-to-zeros ratio,
// or random bytes.
std::vector<std::byte> MakePadding(std::span<const std::byte> sealed, size_t p, BufferedRandom& r, const V4Source& src);
// P bytes with exactly e one bits at shuffled positions (bit i at byte i / 8, bit i % 8).
Result<std::vector<std::byte>> BitCountPadding(size_t p, long e, BufferedRandom& r);

class V4Conn final : public net::ForwardConn<> {
 public:
  V4Conn(net::ConnPtr c, std::vector<std::byte> psk, const V4Source* src = &V4Source::System());

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  // b as exactly one frame (a UDP packet); "snell v4 frame too large" above 16383 bytes.
  Task<Result<size_t>> WritePacketFrame(std::span<const std::byte> b);

  // The writer's padding length, drawn at set-up (for tests: set before the first write).
  void SetInitialPadding(uint16_t p) { forcedPadding_ = p; }

 private:
  Result<void> setupWriter();
  Task<Result<void>> writeFrame(std::span<const std::byte> payload, size_t p);
  size_t nextLimit();
  Task<Result<void>> readFrame();
  // Reads until n bytes are buffered past rbeg_ (taking whatever more the socket has, up to the
  // buffer's size); what came before an error stays there.
  Task<Result<void>> fillTo(size_t n);

  std::vector<std::byte> psk_;
  const V4Source* src_;
  // Writer, under wmu_.
  net::AsyncMutex wmu_;
  shadowsocks::crypto::AeadPtr waead_;
  shadowsocks::shadowaead::Nonce wnonce_;
  std::array<std::byte, 16> salt_{};
  bool saltSent_ = false;
  uint16_t initialPadding_ = 0, payloadLimit_ = 0;
  std::optional<uint16_t> forcedPadding_;
  Clock::time_point lastWrite_{};
  std::optional<BufferedRandom> rand_;
  // Reader. Bytes read ahead are rbuf_[rbeg_, rend_); the opened payload not yet read,
  // rbuf_[pendBeg_, pendEnd_), lies before rbeg_.
  shadowsocks::crypto::AeadPtr raead_;
  shadowsocks::shadowaead::Nonce rnonce_;
  std::unique_ptr<std::byte[]> rbuf_;
  size_t rcap_ = 0, rbeg_ = 0, rend_ = 0, pendBeg_ = 0, pendEnd_ = 0;
  // The lengths of a header already opened.
  bool rhead_ = false;
  size_t rp_ = 0, rl_ = 0;
};

}  // namespace vantorel::snell
