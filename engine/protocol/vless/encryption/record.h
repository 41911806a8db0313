#pragma once
// The record layer of VLESS encryption, shared by the client and the server handshakes and used
// after them: the AEAD with its own big-endian nonce counter, the keystream that masks key material
// and record headers, the records (TLS 1.3 application-data look-alikes of at most 8192 plaintext
// bytes), the record connection `CommonConn` with its re-keying and 0-RTT ticket hand-over, the
// header-masking `XorConn` of the "random" mode, and the padding setting with its draw.
//
// Record: 0x17 0x03 0x03, body length (2, big-endian, 17..17000 accepted, 17..8208 sent), body =
// AEAD seal of 1..8192 plaintext bytes with the 5 header bytes as additional data.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "component/tls/raw_view.h"

namespace vantorel::vless::encryption {

class ClientInstance;

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kMaxRecordPlain = 8192;
inline constexpr size_t kMinRecordBody = 17;
inline constexpr size_t kMaxRecordBody = 17000;
// The united key: ML-KEM-768 secret, X25519 secret (the PFS key), then the relay key.
inline constexpr size_t kPfsKeySize = 64;
inline constexpr size_t kUnitedKeySize = 96;

using Nonce = std::array<uint8_t, kNonceSize>;
// The explicit nonce of the server's key reply, and the counter value that triggers a re-key.
inline constexpr Nonce kAllOnesNonce = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Fixed texts (sentinels: test with Is).
const Error& ErrInvalidHeader();       // "invalid header" (wrapped as "%w: %v" with the 5 bytes)
const Error& ErrNewHandshakeNeeded();  // "new handshake needed"
const Error& ErrAuthentication();      // "cipher: message authentication failed"

// AES-256-GCM or ChaCha20-Poly1305 keyed from BLAKE3 derive_key(context, key material), with a
// 12-byte big-endian counter that starts at zero and is increased before each counter use.
class AEAD {
 public:
  AEAD(std::span<const std::byte> context, std::span<const std::byte> key, bool useAES);
  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;

  // Seals plain[0, n) into out (n + 16 bytes; out may equal plain). nonce null: counter nonce.
  void Seal(std::byte* out, const Nonce* nonce, std::span<const std::byte> plain, std::span<const std::byte> ad);
  // Opens sealed (n >= 16 bytes) into out (n - 16 bytes; out may equal sealed.data()).
  Result<void> Open(std::byte* out, const Nonce* nonce, std::span<const std::byte> sealed,
                    std::span<const std::byte> ad);
  const Nonce& Counter() const { return nonce_; }
  bool UsesAES() const { return useAES_; }

 private:
  bool useAES_;
  Nonce nonce_{};
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};
std::unique_ptr<AEAD> NewAEAD(std::span<const std::byte> context, std::span<const std::byte> key, bool useAES);

// AES-256-CTR keyed with BLAKE3 derive_key("VLESS", key material), from the 16-byte counter block iv.
class CTR {
 public:
  CTR(std::span<const std::byte> key, std::span<const std::byte, 16> iv);
  ~CTR();
  CTR(const CTR&) = delete;
  CTR& operator=(const CTR&) = delete;
  // XORs the next data.size() keystream bytes into data.
  void XORKeyStream(std::span<std::byte> data);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};
std::unique_ptr<CTR> NewCTR(std::span<const std::byte> key, std::span<const std::byte, 16> iv);

// 0x17 0x03 0x03 and the body length.
std::array<std::byte, kHeaderSize> EncodeHeader(size_t length);
// The body length of a record header (0 when the first three bytes differ); lengths outside
// 17..17000 fail with "invalid header: [23 3 3 0 16]" (ErrInvalidHeader). `length` receives the
// computed length either way.
Result<size_t> DecodeHeader(std::span<const std::byte, kHeaderSize> h, size_t* length = nullptr);

// Padding setting: items "p-min-max" joined by "."; even positions are lengths in bytes, odd ones
// gaps in milliseconds.
struct PaddingItem {
  int64_t p = 0, min = 0, max = 0;
};
struct PaddingSetting {
  std::vector<PaddingItem> lens;
  std::vector<PaddingItem> gaps;
};
// Errors: "invalid padding lenth/gap parameter: <item>", "first padding length must not be smaller
// than 35", "total padding length must not be larger than 65553", or the integer reader's.
Result<PaddingSetting> ParsePadding(std::string_view text);
struct PaddingDraw {
  size_t total = 0;
  std::vector<size_t> lens;
  std::vector<std::chrono::milliseconds> gaps;
};
// Without length items: 100-111-1111, 50-0-3333 and the gap 75-0-111.
PaddingDraw CreatPadding(const PaddingSetting& s);
// a when a == b, else min(a, b) + a uniform draw from [0, |a - b|).
int64_t RandBetween(int64_t a, int64_t b);

// Header masking of the "random" mode: only the 5 header bytes of each record pass through the
// keystreams; the first OutSkip (InSkip) bytes, and each record's body, pass unchanged.
class XorConn final : public net::Conn {
 public:
  XorConn(net::ConnPtr conn, std::unique_ptr<CTR> ctr, std::unique_ptr<CTR> peerCTR, size_t outSkip, size_t inSkip);
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  // Masks b in a copy and sends it with one write.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Masks b in place.
  Task<Result<size_t>> WriteInPlace(std::span<std::byte> b);
  Result<void> Close() override { return conn_->Close(); }
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  Conn* Upstream() const override { return conn_.get(); }
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }

  void SetPeerCTR(std::unique_ptr<CTR> c) { peerCTR_ = std::move(c); }
  const net::ConnPtr& Inner() const { return conn_; }

 private:
  struct Walk {
    size_t skip = 0;
    std::array<std::byte, kHeaderSize> header{};
    size_t headerLen = 0;
  };
  // Masks (unmasks when `in`) the header bytes of data and advances the walk.
  static void walk(Walk& w, CTR& ctr, std::span<std::byte> data, bool in);

  net::ConnPtr conn_;
  std::unique_ptr<CTR> ctr_, peerCTR_;
  Walk out_, in_;
};

// The record connection. One reader and one writer may use it at the same time (they touch
// disjoint fields); it takes no lock. The Vision flow sees it as a RawView: the connection below
// (the transport, or its XorConn), no TLS handshake, the decrypted bytes not yet read (Input) and
// the received ones not yet opened (RawInput, empty between reads since a record is read whole).
class CommonConn final : public net::Conn, public tls::RawView {
 public:
  CommonConn(net::ConnPtr conn, bool useAES);
  ~CommonConn() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Result<void> Close() override { return conn_->Close(); }
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  Conn* Upstream() const override { return conn_.get(); }
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }

  net::ConnPtr RawConn() const override { return conn_; }
  std::optional<HandshakeState> RawHandshake() const override { return std::nullopt; }
  size_t QueuedLen(Queue q) const override;
  size_t TakeQueued(Queue q, std::span<std::byte> out) override;

  // Set up by the handshakes (client.cpp, server.cpp).
  bool useAES_;
  std::shared_ptr<ClientInstance> client_;  // the 0-RTT ticket's owner until a valid header arrives
  std::array<std::byte, kUnitedKeySize> unitedKey_{};
  std::vector<std::byte> preWrite_;
  std::unique_ptr<AEAD> aead_;
  std::unique_ptr<AEAD> peerAEAD_;
  std::vector<std::byte> peerPadding_;
  bool hasPeerPadding_ = false;
  // Replaces the connection below (the handshake puts an XorConn over the transport).
  void SetConn(net::ConnPtr c);

 private:
  Task<Result<void>> readFull(std::span<std::byte> b);
  net::ConnPtr conn_;
  XorConn* xor_ = nullptr;           // conn_ when it masks headers
  std::vector<std::byte> rawInput_;  // scratch for a record body
  std::vector<std::byte> input_;     // decrypted bytes not yet taken
  size_t inputPos_ = 0;
  std::vector<std::byte> writeBuf_;
};

}  // namespace vantorel::vless::encryption
