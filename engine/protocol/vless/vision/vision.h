#pragma once
// The "xtls-rprx-vision" flow of VLESS, the same code on both sides. While the inner TLS
// handshake runs, every write becomes padded frames so that the inner record lengths hide inside
// the outer TLS (or VLESS-encryption) layer; the first chunks of both directions are watched for
// the inner hellos. When the inner connection is TLS 1.3 with a suite we accept, the first inner
// application-data record goes out with the direct command, and from then on both directions move
// the (already encrypted) inner records over the connection below the outer layer.
//
// Frame: [user id (16), first frame of a side only] command (1) content length (2)
// padding length (2) content padding. Commands: 0 continue, 1 end (later bytes are plain stream
// bytes inside the outer layer), 2 direct (later bytes go below the outer layer).
//
// Both directions run on the connection's executor (calls from elsewhere hop there), so the
// filter state that both update needs no lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "component/tls/raw_view.h"

namespace vantorel::vless::vision {

using UserId = std::array<std::byte, 16>;

enum Command : uint8_t {
  kContinue = 0,
  kEnd = 1,
  kDirect = 2,
};

inline constexpr size_t kHeaderWithId = 21;
inline constexpr size_t kHeader = 5;
inline constexpr size_t kRearRoom = 1400;
// Buffers this long or longer are cut before framing (8192 less the longest header).
inline constexpr size_t kReshapeLimit = 8192 - kHeaderWithId;
inline constexpr int kPacketsToFilter = 8;

// The name of a TLS 1.3 suite Vision knows ("" otherwise).
std::string_view CipherSuiteName(uint16_t suite);

// What the first chunks of both directions told about the inner connection.
struct Filter {
  int packetsToFilter = kPacketsToFilter;
  bool isTLS = false;
  bool isTLS12orAbove = false;
  bool enableXTLS = false;
  uint16_t cipher = 0;
  uint32_t remainingServerHello = 0;  // wide enough for a length field plus the record header

  // Looks at one chunk of either direction.
  void FilterTLS(std::span<const std::byte> chunk);
};

// Splits a buffer into pieces a frame can hold: one piece when shorter than kReshapeLimit,
// else cuts at the last application-data record start (when it lies in [21, kReshapeLimit]) or at
// 4096 until less than kReshapeLimit is left. New pieces get front and rear room as given.
std::vector<buf::Buffer> ReshapeBuffer(buf::Buffer b, size_t front, size_t rear);

class Conn final : public net::Conn, public std::enable_shared_from_this<Conn> {
 public:
  // upper: the VLESS stream; lower: the connection below the VLESS layer, where the outer TLS
  // (or VLESS-encryption) layer is looked for. Fails when there is none, or when it is TLS below
  // 1.3.
  static Result<std::shared_ptr<Conn>> New(net::ConnPtr upper, net::ConnPtr lower, const UserId& id);
  Conn(net::ConnPtr upper, const UserId& id);

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override { return upper_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return upper_->RemoteAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return upper_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return upper_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return upper_->SetWriteDeadline(t); }

  net::Conn* Upstream() const override;
  bool ReaderReplaceable() const override { return !readProcess_ && readLastCommand_ == kDirect; }
  bool WriterReplaceable() const override { return writeDirect_; }
  bool ReaderPossiblyReplaceable() const override { return readProcess_; }
  bool WriterPossiblyReplaceable() const { return writeFilterApplicationData_; }
  bool NeedHandshake() const override { return !writeOnceUserUUID_.empty(); }
  bool NeedAdditionalReadDeadline() const override { return true; }
  size_t FrontHeadroom() const override;
  size_t RearHeadroom() const override;
  asio::any_io_executor Executor() const override { return upper_->Executor(); }

  // The filter state, for tests.
  const Filter& State() const { return filter_; }

  // Puts the frame header in front of b's content and the padding behind it, in b's room when it
  // has enough (else b is moved into a buffer that has). P is 0 for 900 bytes or more, else
  // random in [900-L, 1399-L] padding for TLS, else in [0, 255].
  void ApplyPadding(buf::Buffer& b, Command command, bool paddingTLS);

 private:
  Task<Result<size_t>> readInto(std::span<std::byte> out);
  Task<Result<void>> writeBuffer(buf::Buffer b);
  size_t takeSide(std::span<std::byte> out);
  net::Conn* reader() const { return readDirect_ ? netConn_.get() : upper_.get(); }
  net::Conn* writer() const { return writerDirect_ ? netConn_.get() : upper_.get(); }

  net::ConnPtr upper_;
  UserId userUUID_;
  net::ConnPtr netConn_;
  tls::RawView* layer_ = nullptr;  // owned below upper_
  bool input_ = false, rawInput_ = false;

  Filter filter_;
  std::mt19937 rng_;

  // read side
  buf::Buffer readRemainingBuffer_;
  size_t readRemainingContent_ = 0;
  size_t readRemainingPadding_ = 0;
  std::array<std::byte, kHeaderWithId> readHeader_{};  // the frame header being read
  size_t readHeaderGot_ = 0;
  bool readProcess_ = true;
  bool readFilterUUID_ = true;
  uint8_t readLastCommand_ = kContinue;
  bool readDirect_ = false;

  // write side
  bool writeFilterApplicationData_ = true;
  bool writeDirect_ = false;
  bool writerDirect_ = false;
  std::vector<std::byte> writeOnceUserUUID_;
};

// As Conn::New, as a plain connection (what the VLESS layers call).
Result<net::ConnPtr> NewConn(net::ConnPtr upper, net::ConnPtr lower, const UserId& id);

}  // namespace vantorel::vless::vision
