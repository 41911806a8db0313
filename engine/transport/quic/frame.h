#pragma once
// QUIC frames (RFC 9000 section 19, and DATAGRAM of RFC 9221): a decoder walking a packet's
// plaintext that yields each frame with views into the payload (STREAM, CRYPTO, DATAGRAM data and
// reasons are not copied), and encoders writing into a span. Every field read is bounded against
// the packet, and frames not allowed in the packet's type are refused.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "transport/quic/packet.h"
#include "transport/quic/varint.h"

namespace vantorel::quic {

// Transport error codes (RFC 9000 section 20.1).
enum TransportErrorCode : uint64_t {
  kNoError = 0x00,
  kInternalError = 0x01,
  kConnectionRefused = 0x02,
  kFlowControlError = 0x03,
  kStreamLimitError = 0x04,
  kStreamStateError = 0x05,
  kFinalSizeError = 0x06,
  kFrameEncodingError = 0x07,
  kTransportParameterError = 0x08,
  kConnectionIDLimitError = 0x09,
  kProtocolViolation = 0x0a,
  kInvalidToken = 0x0b,
  kApplicationError = 0x0c,
  kCryptoBufferExceeded = 0x0d,
  kKeyUpdateError = 0x0e,
  kAeadLimitReached = 0x0f,
  kNoViablePath = 0x10,
  kCryptoError = 0x100,  // + TLS alert
};

// Frame type values.
enum FrameType : uint64_t {
  kFramePadding = 0x00,
  kFramePing = 0x01,
  kFrameAck = 0x02,
  kFrameAckECN = 0x03,
  kFrameResetStream = 0x04,
  kFrameStopSending = 0x05,
  kFrameCrypto = 0x06,
  kFrameNewToken = 0x07,
  kFrameStream = 0x08,  // 0x08..0x0f: OFF 0x04, LEN 0x02, FIN 0x01
  kFrameMaxData = 0x10,
  kFrameMaxStreamData = 0x11,
  kFrameMaxStreamsBidi = 0x12,
  kFrameMaxStreamsUni = 0x13,
  kFrameDataBlocked = 0x14,
  kFrameStreamDataBlocked = 0x15,
  kFrameStreamsBlockedBidi = 0x16,
  kFrameStreamsBlockedUni = 0x17,
  kFrameNewConnectionID = 0x18,
  kFrameRetireConnectionID = 0x19,
  kFramePathChallenge = 0x1a,
  kFramePathResponse = 0x1b,
  kFrameConnectionClose = 0x1c,
  kFrameConnectionCloseApp = 0x1d,
  kFrameHandshakeDone = 0x1e,
  kFrameDatagram = 0x30,
  kFrameDatagramLen = 0x31,
};

// The largest stream offset + length, and the largest stream count.
inline constexpr uint64_t kMaxStreamOffset = kMaxVarint;
inline constexpr uint64_t kMaxStreams = uint64_t{1} << 60;
inline constexpr size_t kPathDataLen = 8;

// ---- Frames ----------------------------------------------------------------------------------
struct PaddingFrame {
  size_t length = 0;  // a run of padding bytes, read as one frame
};
struct PingFrame {};

// One acknowledged range [smallest, largest].
struct AckRange {
  uint64_t smallest = 0;
  uint64_t largest = 0;
};
struct ECNCounts {
  uint64_t ect0 = 0, ect1 = 0, ce = 0;
};
struct AckFrame {
  uint64_t largest = 0;
  uint64_t ackDelay = 0;  // encoded (scaled by the peer's ack_delay_exponent)
  uint64_t firstRange = 0;
  uint64_t rangeCount = 0;             // additional ranges (Gap, ACK Range Length pairs)
  std::span<const uint8_t> rangesRaw;  // the pairs, already validated
  bool hasECN = false;
  ECNCounts ecn;

  // Walks the acknowledged ranges from the largest down; validated by the decoder, so never fails
  // on a decoded frame.
  class Ranges {
   public:
    explicit Ranges(const AckFrame& f);
    bool Next(AckRange& r);

   private:
    Reader r_;
    uint64_t remaining_;
    uint64_t nextLargest_ = 0;
    bool first_ = true;
    const AckFrame& f_;
  };
};
struct ResetStreamFrame {
  uint64_t streamID = 0, errorCode = 0, finalSize = 0;
};
struct StopSendingFrame {
  uint64_t streamID = 0, errorCode = 0;
};
struct CryptoFrame {
  uint64_t offset = 0;
  std::span<const uint8_t> data;
};
struct NewTokenFrame {
  std::span<const uint8_t> token;
};
struct StreamFrame {
  uint64_t streamID = 0;
  uint64_t offset = 0;
  std::span<const uint8_t> data;
  bool fin = false;
};
struct MaxDataFrame {
  uint64_t maximum = 0;
};
struct MaxStreamDataFrame {
  uint64_t streamID = 0, maximum = 0;
};
struct MaxStreamsFrame {
  bool bidi = true;
  uint64_t maximum = 0;
};
struct DataBlockedFrame {
  uint64_t limit = 0;
};
struct StreamDataBlockedFrame {
  uint64_t streamID = 0, limit = 0;
};
struct StreamsBlockedFrame {
  bool bidi = true;
  uint64_t limit = 0;
};
struct NewConnectionIDFrame {
  uint64_t sequence = 0, retirePriorTo = 0;
  ConnectionID cid;
  std::array<uint8_t, kStatelessResetTokenLen> resetToken{};
};
struct RetireConnectionIDFrame {
  uint64_t sequence = 0;
};
struct PathChallengeFrame {
  std::array<uint8_t, kPathDataLen> data{};
};
struct PathResponseFrame {
  std::array<uint8_t, kPathDataLen> data{};
};
struct ConnectionCloseFrame {
  bool application = false;  // 0x1d
  uint64_t errorCode = 0;
  uint64_t frameType = 0;  // 0x1c only
  std::span<const uint8_t> reason;
};
struct HandshakeDoneFrame {};
struct DatagramFrame {
  std::span<const uint8_t> data;
};

using Frame =
    std::variant<PaddingFrame, PingFrame, AckFrame, ResetStreamFrame, StopSendingFrame, CryptoFrame, NewTokenFrame,
                 StreamFrame, MaxDataFrame, MaxStreamDataFrame, MaxStreamsFrame, DataBlockedFrame,
                 StreamDataBlockedFrame, StreamsBlockedFrame, NewConnectionIDFrame, RetireConnectionIDFrame,
                 PathChallengeFrame, PathResponseFrame, ConnectionCloseFrame, HandshakeDoneFrame, DatagramFrame>;

// True for frames that make the receiver acknowledge (all but PADDING, ACK and CONNECTION_CLOSE).
bool IsAckEliciting(const Frame& f);

// ---- Decoding --------------------------------------------------------------------------------
// A decoding failure: the transport error code, the frame type it concerned and a fixed reason.
struct FrameError {
  uint64_t code = 0;
  uint64_t frameType = 0;
  const char* reason = "";
};
// The error value of a decoding failure: a TransportError detail (quic.h) with code and frame type.
Error ToError(const FrameError& e);

// True when a frame of this type may appear in a packet of this type (Initial and Handshake:
// PADDING, PING, ACK, CRYPTO, CONNECTION_CLOSE 0x1c; 0-RTT: no ACK, CRYPTO, NEW_TOKEN,
// PATH_RESPONSE, HANDSHAKE_DONE; 1-RTT: all).
bool FrameAllowed(uint64_t frameType, PacketType packet);

// Walks a packet's plaintext. Next yields frames until the end (false with Ok()) or the first
// error (false with !Ok(), Failure() says which). An empty payload is a PROTOCOL_VIOLATION.
class FrameDecoder {
 public:
  FrameDecoder(std::span<const uint8_t> payload, PacketType packet) : r_(payload), packet_(packet) {
    if (payload.empty()) err_ = {kProtocolViolation, 0, "packet without frames"}, ok_ = false;
  }
  bool Next(Frame& f);
  bool Ok() const { return ok_; }
  const FrameError& Failure() const { return err_; }

 private:
  bool fail(uint64_t code, uint64_t type, const char* reason) {
    err_ = {code, type, reason};
    ok_ = false;
    return false;
  }
  Reader r_;
  PacketType packet_;
  FrameError err_;
  bool ok_ = true;
};

// ---- Encoding --------------------------------------------------------------------------------
// Each writes one frame at the start of `out` and returns its size; 0 when it does not fit (or a
// field is out of range).
size_t WritePadding(std::span<uint8_t> out, size_t n);
size_t WritePing(std::span<uint8_t> out);
// An ACK of `ranges` (largest first, disjoint, not adjacent). When not all fit, the oldest are
// left out; at least the first range must fit.
size_t WriteAck(std::span<uint8_t> out, std::span<const AckRange> ranges, uint64_t ackDelay, const ECNCounts* ecn);
size_t WriteResetStream(std::span<uint8_t> out, const ResetStreamFrame& f);
size_t WriteStopSending(std::span<uint8_t> out, const StopSendingFrame& f);
size_t WriteCrypto(std::span<uint8_t> out, uint64_t offset, std::span<const uint8_t> data);
// The CRYPTO frame header for `len` bytes at offset (the data follows it).
size_t CryptoFrameHeaderSize(uint64_t offset, size_t len);
size_t WriteNewToken(std::span<uint8_t> out, std::span<const uint8_t> token);
// The STREAM frame header (type, ID, offset when nonzero, Length when withLength); the caller
// places `len` data bytes after it. StreamFrameHeaderSize gives its size.
size_t StreamFrameHeaderSize(uint64_t streamID, uint64_t offset, size_t len, bool withLength);
size_t WriteStreamHeader(std::span<uint8_t> out, uint64_t streamID, uint64_t offset, size_t len, bool fin,
                         bool withLength);
// Header and data together.
size_t WriteStream(std::span<uint8_t> out, const StreamFrame& f, bool withLength);
size_t WriteMaxData(std::span<uint8_t> out, uint64_t maximum);
size_t WriteMaxStreamData(std::span<uint8_t> out, uint64_t streamID, uint64_t maximum);
size_t WriteMaxStreams(std::span<uint8_t> out, bool bidi, uint64_t maximum);
size_t WriteDataBlocked(std::span<uint8_t> out, uint64_t limit);
size_t WriteStreamDataBlocked(std::span<uint8_t> out, uint64_t streamID, uint64_t limit);
size_t WriteStreamsBlocked(std::span<uint8_t> out, bool bidi, uint64_t limit);
size_t WriteNewConnectionID(std::span<uint8_t> out, const NewConnectionIDFrame& f);
size_t WriteRetireConnectionID(std::span<uint8_t> out, uint64_t sequence);
size_t WritePathChallenge(std::span<uint8_t> out, std::span<const uint8_t, kPathDataLen> data);
size_t WritePathResponse(std::span<uint8_t> out, std::span<const uint8_t, kPathDataLen> data);
// CONNECTION_CLOSE; the reason is cut to fit when needed (never below the frame's fixed part).
size_t WriteConnectionClose(std::span<uint8_t> out, const ConnectionCloseFrame& f);
size_t WriteHandshakeDone(std::span<uint8_t> out);
size_t WriteDatagram(std::span<uint8_t> out, std::span<const uint8_t> data, bool withLength);
// The bytes a DATAGRAM frame adds around its payload.
size_t DatagramFrameOverhead(size_t len, bool withLength);

}  // namespace vantorel::quic
