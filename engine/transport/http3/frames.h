#pragma once
// HTTP/3 wire pieces without I/O: QUIC variable-length integers, frame headers, SETTINGS,
// the single-integer frames (GOAWAY, CANCEL_PUSH, MAX_PUSH_ID) and the limits applied to
// frames before their payload is read.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "transport/http3/http3.h"

namespace vantorel::http3 {

using Bytes = std::vector<uint8_t>;

enum FrameType : uint64_t {
  kFrameData = 0x00,
  kFrameHeaders = 0x01,
  kFrameCancelPush = 0x03,
  kFrameSettings = 0x04,
  kFramePushPromise = 0x05,
  kFrameGoaway = 0x07,
  kFrameMaxPushID = 0x0d,
};

enum UniStreamType : uint64_t {
  kStreamControl = 0x00,
  kStreamPush = 0x01,
  kStreamQpackEncoder = 0x02,
  kStreamQpackDecoder = 0x03,
};

inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;
// A SETTINGS frame larger than this is refused (H3_EXCESSIVE_LOAD).
inline constexpr size_t kMaxSettingsSize = 4096;

size_t VarintLen(uint64_t v);
void AppendVarint(Bytes& out, uint64_t v);
// The integer at the front of `in` and its length; none when `in` holds only part of it.
std::optional<std::pair<uint64_t, size_t>> ReadVarint(std::span<const uint8_t> in);

// Frame types reserved for greasing (0x1f * N + 0x21) and those of HTTP/2 that HTTP/3 forbids.
bool IsGreaseType(uint64_t t);
bool IsHTTP2FrameType(uint64_t t);

struct FrameHeader {
  uint64_t Type = 0;
  uint64_t Length = 0;
  size_t Size = 0;  // bytes of the type and length fields
};
// The frame header at the front of `in`; none when incomplete.
std::optional<FrameHeader> ParseFrameHeader(std::span<const uint8_t> in);
void AppendFrameHeader(Bytes& out, uint64_t type, uint64_t length);

// How a reader treats a frame's payload before reading it: the largest length it buffers whole
// (DATA and unknown types are streamed or skipped instead), or the error for a longer one.
// HEADERS: kMaxFieldSectionSize (H3_EXCESSIVE_LOAD beyond); SETTINGS: kMaxSettingsSize
// (H3_EXCESSIVE_LOAD); GOAWAY, CANCEL_PUSH, MAX_PUSH_ID: 8 (H3_FRAME_ERROR).
Result<void> CheckFrameLength(uint64_t type, uint64_t length);

// The error value of an HTTP/3 failure we detected: its text and a ProtocolError detail.
Error H3Error(uint64_t code, std::string_view what);

// SETTINGS payload (identifier/value pairs). Parsing refuses duplicates and the HTTP/2 settings
// 0x02-0x05 (H3_SETTINGS_ERROR), truncated pairs (H3_FRAME_ERROR), and values of
// ENABLE_CONNECT_PROTOCOL or H3_DATAGRAM other than 0 and 1 (H3_SETTINGS_ERROR).
Bytes EncodeSettingsFrame(const std::vector<SettingEntry>& entries);
Result<Settings> ParseSettings(std::span<const uint8_t> payload);
// The SETTINGS we send: QPACK_MAX_TABLE_CAPACITY 0, QPACK_BLOCKED_STREAMS 0,
// MAX_FIELD_SECTION_SIZE 65536, ENABLE_CONNECT_PROTOCOL 1 (servers), H3_DATAGRAM 1 (when
// enabled), then `extra`. Extra entries that repeat an identifier or use a reserved HTTP/2 one
// are refused.
Result<std::vector<SettingEntry>> OurSettings(bool server, bool datagrams, const std::vector<SettingEntry>& extra);

// GOAWAY, CANCEL_PUSH and MAX_PUSH_ID carry exactly one integer (else H3_FRAME_ERROR).
Result<uint64_t> ParseSingleVarint(std::span<const uint8_t> payload);
Bytes EncodeSingleVarintFrame(uint64_t type, uint64_t value);

// The peer's control stream without I/O: after each frame header, Header says whether to read
// the payload (then give it to Payload) or skip it; a frame the stream may not carry fails with
// its RFC 9114 code.
class ControlParser {
 public:
  // `server`: we are the server (the peer is a client).
  explicit ControlParser(bool server) : server_(server) {}
  enum class Step { ReadPayload, Skip };
  Result<Step> Header(uint64_t type, uint64_t length);
  struct Event {
    std::optional<Settings> PeerSettings;
    std::optional<uint64_t> Goaway;
  };
  Result<Event> Payload(uint64_t type, std::span<const uint8_t> payload);

 private:
  bool server_;
  bool first_ = true;
};

}  // namespace vantorel::http3
