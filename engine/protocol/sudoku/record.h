#pragma once
// The AEAD record layer: length-prefixed records under a per-direction base key, re-keyed per
// epoch (a new epoch after every 32 MiB sent), received in strict sequence. Method "none" passes
// bytes through. Also the Edwards25519 key helpers the seed derivation needs.

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "common/net/forward_conn.h"

namespace vantorel::sudoku {

inline constexpr size_t kRecordMaxLen = 65535;
inline constexpr size_t kRecordHeader = 12;
inline constexpr size_t kRecordTag = 16;
inline constexpr size_t kRecordMaxPlain = kRecordMaxLen - kRecordHeader - kRecordTag;
inline constexpr int64_t kSendEpochBytes = 32 << 20;
inline constexpr uint32_t kMaxEpochJump = 8;

// One epoch's cipher of one direction.
class EpochAEAD {
 public:
  static Result<std::unique_ptr<EpochAEAD>> New(std::string_view method, std::span<const std::byte> baseKey,
                                                uint32_t epoch);
  ~EpochAEAD();
  uint32_t Epoch() const { return epoch_; }
  // Seals in place: out holds plain.size() + 16 bytes.
  bool Seal(const uint8_t nonce[12], std::span<const std::byte> plain, std::byte* out);
  // Opens cipher (with its tag) into out (cipher.size() - 16 bytes).
  bool Open(const uint8_t nonce[12], std::span<const std::byte> cipher, std::byte* out);

 private:
  EpochAEAD() = default;
  const EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  uint32_t epoch_ = 0;
};

// HMAC-SHA256(base, "sudoku-record:" || method || epoch).
std::array<std::byte, 32> DeriveEpochKey(std::span<const std::byte> base, uint32_t epoch, std::string_view method);

class RecordConn final : public net::ForwardConn<> {
 public:
  static Result<std::shared_ptr<RecordConn>> New(net::ConnPtr conn, std::string method,
                                                 std::span<const std::byte> sendKey,
                                                 std::span<const std::byte> recvKey);

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  Result<void> CloseWrite() override {
    auto r = conn_->CloseWrite();
    if (!r && r.error().Is(net::ErrNotSupported())) return {};
    return r;
  }
  bool ReaderReplaceable() const override { return method_ == "none"; }
  bool WriterReplaceable() const override { return method_ == "none"; }

  // Switches both directions to new base keys with fresh counters; unread plaintext is dropped.
  Result<void> Rekey(std::span<const std::byte> sendKey, std::span<const std::byte> recvKey);

  // For tests: the next send position, and a way to start near the epoch threshold.
  uint32_t SendEpoch() const { return sendEpoch_; }
  uint64_t SendSeq() const { return sendSeq_; }
  void SetSendBytesForTest(int64_t n) { sendBytes_ = n; }

  explicit RecordConn(net::ConnPtr conn) : ForwardConn(std::move(conn)) {}

 private:
  Result<void> resetTraffic();
  Result<void> bumpSendEpoch(size_t n);

  std::string method_;
  std::vector<std::byte> baseSend_, baseRecv_;
  std::unique_ptr<EpochAEAD> sendAEAD_, recvAEAD_;
  uint32_t sendEpoch_ = 0;
  uint64_t sendSeq_ = 0;
  int64_t sendBytes_ = 0;
  uint32_t sendEpochUpdates_ = 0;
  uint32_t recvEpoch_ = 0;
  uint64_t recvSeq_ = 0;
  bool recvInitialized_ = false;
  std::vector<std::byte> readBuf_;
  size_t readOff_ = 0;
  // The record being received: a read cut short (a deadline) keeps what it got, and the next
  // read goes on inside the same record. Reads and writes run at once, so each has its own frame.
  std::array<std::byte, 2> recvLen_{};
  size_t recvLenGot_ = 0;
  std::vector<std::byte> recvFrame_;
  size_t recvFrameGot_ = 0;
  std::vector<std::byte> sendFrame_;
};

// Edwards25519 helpers: the public point of a 32-byte scalar or a 64-byte split key (hex), and
// the lower-case hex of a point's encoding.
using Point = std::array<unsigned char, 32>;
Result<Point> RecoverPublicKey(std::string_view hexKey);
std::string EncodePoint(const Point& p);
// True when b is the encoding of a point of the curve (libsodium's check).
bool IsValidPoint(std::span<const unsigned char> b);

}  // namespace vantorel::sudoku
