#pragma once
// mieru segments: the 32-byte metadata, sealing a segment for the TCP or UDP underlay, and the
// client's reader of server-sent segments. Wire decisions the documents leave open are those of
// protocol/mieru/choices.h.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "protocol/mieru/crypto.h"

namespace vantorel::protocol::mieru {

enum SegmentType : uint8_t {
  kOpenSessionRequest = 2,
  kOpenSessionResponse = 3,
  kCloseSessionRequest = 4,
  kCloseSessionResponse = 5,
  kDataClientToServer = 6,
  kDataServerToClient = 7,
  kAckClientToServer = 8,
  kAckServerToClient = 9,
  kLowEntropyClientToServer = 10,
  kLowEntropyServerToClient = 11,
};

inline bool IsSessionType(uint8_t t) { return t >= 2 && t <= 5; }
inline bool IsDataType(uint8_t t) { return t >= 6 && t <= 11; }

inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMetadataSize = 32;
inline constexpr size_t kMaxSessionPayload = 1024;
inline constexpr size_t kMaxFragment = 32768;
// The largest segment the fields allow: nonce, metadata and tag, both paddings, payload and tag.
inline constexpr size_t kMaxSegmentSize = kNonceSize + kMetadataSize + kTagSize + 255 + 65535 + kTagSize + 255;

struct Metadata {
  uint8_t type = 0;
  uint8_t lowEntropyMode = 0;
  uint32_t timestamp = 0;  // minutes
  uint32_t sessionId = 0;
  uint32_t seq = 0;
  uint8_t status = 0;     // session types
  uint32_t unackSeq = 0;  // data types, from here
  uint16_t window = 0;
  uint8_t fragment = 0;
  uint8_t prefixLen = 0;
  uint16_t payloadLen = 0;
  uint8_t suffixLen = 0;
  uint32_t halfMask = 0;  // low-entropy types, from here
  uint16_t extractedLen = 0;
  uint8_t rotation = 0;
};

std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& m);
// Rejects unknown types.
Result<Metadata> DecodeMetadata(std::span<const uint8_t, kMetadataSize> b);

void IncrementNonce(std::span<uint8_t, kNonceSize> nonce);

using RandomFunc = std::function<void(std::span<uint8_t>)>;

// What the traffic pattern asks of a sender.
struct Shape {
  int nonceType = 0;  // 0 or 1 random, 2 printable, 3 fixed, 4 printable subset
  int nonceMin = 12, nonceMax = 12;
  std::vector<std::vector<uint8_t>> noncePrefixes;
  bool nonceAllUDP = false;
  size_t maxPrefixPadding = 0, maxSuffixPadding = 0;
};

// Seals the segments of one direction of an underlay.
class SegmentWriter {
 public:
  // stream: TCP (one nonce per direction) or UDP (one per datagram).
  SegmentWriter(const Key& key, std::string username, Shape shape, bool stream, RandomFunc random = {});
  // The wire bytes of one segment; the payload lengths and paddings of m are filled in here.
  // Payloads longer than the metadata can describe are the caller's fault and are refused.
  Result<std::vector<uint8_t>> Seal(Metadata m, std::span<const uint8_t> payload);

 private:
  std::array<uint8_t, kNonceSize> freshNonce();
  size_t randomBelow(size_t n);

  Key key_;
  std::string user_;
  Shape shape_;
  bool stream_;
  RandomFunc random_;
  bool nonceSent_ = false;
  bool firstDatagram_ = true;
  std::array<uint8_t, kNonceSize> nonce_{};
};

struct Segment {
  Metadata meta;
  std::vector<uint8_t> payload;  // plaintext
};

// Opens the segments of one direction with its key: what a server sends (the client's reader),
// or what a client sends (the server's, `fromClient`).
class SegmentReader {
 public:
  // `stream` names the underlay; a stream is read with Next, a datagram with Open.
  SegmentReader(const Key& key, bool /*stream*/, bool fromClient = false) : key_(key), fromClient_(fromClient) {}
  // Stream: takes what it can of the start of `in` (the nonce, a segment's metadata, the rest of
  // it) and returns how many bytes it took; 0 when `in` is too short for the next step. out's
  // type is set once a whole segment is in (possibly taking 0 bytes). No step needs more than kMaxSegmentSize bytes.
  Result<size_t> Next(std::span<const uint8_t> in, Segment& out);
  // Datagram: one whole segment, nothing after it.
  Result<Segment> Open(std::span<const uint8_t> datagram);

 private:
  Result<void> openPayload(std::span<const uint8_t> body, std::span<uint8_t, kNonceSize> nonce, Segment& out);

  Key key_;
  bool fromClient_ = false;
  bool haveNonce_ = false;
  std::array<uint8_t, kNonceSize> nonce_{};
  std::optional<Metadata> pending_;  // stream: metadata opened, rest not yet here
};

}  // namespace vantorel::protocol::mieru
