/*
 * Turns HTTP/3 frame headers, SETTINGS and single-integer payloads into bytes and back, and judges
 * the frames on a peer's control stream. For each control frame a caller passes the decoded header
 * to ControlParser::Header and, when told to read, the whole payload to Payload, which hands it to
 * ParseSettings or ParseSingleVarint. The state kept between those calls is first_, so one parser
 * serves one stream, in order. Input that stops early is nullopt in the low-level readers but an
 * error inside a payload.
 */
#include "transport/http3/frames.h"

#include <algorithm>
#include <cstring>

namespace vantorel::http3 {

size_t VarintLen(uint64_t v) {
  // The top two bits of the first byte hold the length, which leaves 6, 14, 30 or 62 bits for the
  // value: 63 takes one byte, 64 takes two.
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  return 8;
}

void AppendVarint(Bytes& out, uint64_t v) {
  switch (VarintLen(v)) {
    case 1: out.push_back(uint8_t(v)); break;
    case 2:
      // 300 is 0x012c, so it goes out as 0x41 0x2c, with the length prefix above the high bits.
      out.push_back(uint8_t(0x40 | (v >> 8)));
      out.push_back(uint8_t(v));
      break;
    case 4:
      out.push_back(uint8_t(0x80 | (v >> 24)));
      out.push_back(uint8_t(v >> 16));
      out.push_back(uint8_t(v >> 8));
      out.push_back(uint8_t(v));
      break;
    default:
      // The mask keeps the value out of the prefix bits, so v must not exceed kMaxVarint or its
      // top two bits are lost. OurSettings checks extra entries for this.
      out.push_back(uint8_t(0xc0 | ((v >> 56) & 0x3f)));
      for (int s = 48; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
  }
}

std::optional<std::pair<uint64_t, size_t>> ReadVarint(std::span<const uint8_t> in) {
  if (in.empty()) return std::nullopt;
  // Prefixes 0 to 3 mean 1, 2, 4 or 8 bytes. Longer forms than needed are accepted: 0x40 0x05
  // reads as 5 with length 2, so callers must advance by the returned length, not by VarintLen.
  size_t n = size_t{1} << (in[0] >> 6);
  if (in.size() < n) return std::nullopt;
  uint64_t v = in[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | in[i];
  return std::pair{v, n};
}

bool IsGreaseType(uint64_t t) { return t >= 0x21 && (t - 0x21) % 0x1f == 0; }
bool IsHTTP2FrameType(uint64_t t) { return t == 0x02 || t == 0x06 || t == 0x08 || t == 0x09; }

std::optional<FrameHeader> ParseFrameHeader(std::span<const uint8_t> in) {
  auto t = ReadVarint(in);
  if (!t) return std::nullopt;
  // When the type used up the input, the rest is an empty span and the header counts as
  // incomplete.
  auto l = ReadVarint(in.subspan(t->second));
  if (!l) return std::nullopt;
  return FrameHeader{t->first, l->first, t->second + l->second};
}

void AppendFrameHeader(Bytes& out, uint64_t type, uint64_t length) {
  AppendVarint(out, type);
  AppendVarint(out, length);
}

Error H3Error(uint64_t code, std::string_view what) {
  return Error::WithDetail(fmt::format("http3: {} (error 0x{:x})", what, code), ProtocolError{code});
}

Result<void> CheckFrameLength(uint64_t type, uint64_t length) {
  switch (type) {
    case kFrameHeaders:
    case kFramePushPromise:
      if (length > kMaxFieldSectionSize) return Fail(H3Error(H3_EXCESSIVE_LOAD, "header section too large"));
      break;
    case kFrameSettings:
      if (length > kMaxSettingsSize) return Fail(H3Error(H3_EXCESSIVE_LOAD, "SETTINGS frame too large"));
      break;
    case kFrameGoaway:
    case kFrameCancelPush:
    case kFrameMaxPushID:
      // A varint takes at most 8 bytes. A zero length passes here and fails in ParseSingleVarint.
      if (length > 8) return Fail(H3Error(H3_FRAME_ERROR, "malformed frame"));
      break;
    default: break;
  }
  return {};
}

Bytes EncodeSettingsFrame(const std::vector<SettingEntry>& entries) {
  // Built first because its size goes in front of it. The entry {0x276, 1} becomes 42 76 01, and
  // the frame 04 03 42 76 01.
  Bytes payload;
  for (auto& [id, v] : entries) {
    AppendVarint(payload, id);
    AppendVarint(payload, v);
  }
  Bytes out;
  AppendFrameHeader(out, kFrameSettings, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<uint64_t> Settings::Get(uint64_t id) const {
  for (auto& [k, v] : Entries)
    if (k == id) return v;
  return std::nullopt;
}

namespace {
bool reservedSetting(uint64_t id) { return id >= 0x02 && id <= 0x05; }
}  // namespace

Result<Settings> ParseSettings(std::span<const uint8_t> payload) {
  Settings s;
  while (!payload.empty()) {
    auto id = ReadVarint(payload);
    if (!id) return Fail(H3Error(H3_FRAME_ERROR, "truncated SETTINGS frame"));
    payload = payload.subspan(id->second);
    auto v = ReadVarint(payload);
    if (!v) return Fail(H3Error(H3_FRAME_ERROR, "truncated SETTINGS frame"));
    payload = payload.subspan(v->second);
    if (reservedSetting(id->first)) return Fail(H3Error(H3_SETTINGS_ERROR, "HTTP/2 setting in SETTINGS"));
    // Unknown identifiers are kept like known ones, so a repeat of either is refused and Get has
    // at most one match.
    if (s.Get(id->first)) return Fail(H3Error(H3_SETTINGS_ERROR, "duplicate setting"));
    if ((id->first == kSettingEnableConnectProtocol || id->first == kSettingH3Datagram) && v->first > 1)
      return Fail(H3Error(H3_SETTINGS_ERROR, "invalid setting value"));
    s.Entries.emplace_back(id->first, v->first);
  }
  return s;
}

Result<std::vector<SettingEntry>> OurSettings(bool server, bool datagrams, const std::vector<SettingEntry>& extra) {
  std::vector<SettingEntry> out{{kSettingQpackMaxTableCapacity, 0},
                                {kSettingQpackBlockedStreams, 0},
                                {kSettingMaxFieldSectionSize, kMaxFieldSectionSize}};
  if (server) out.emplace_back(kSettingEnableConnectProtocol, 1);
  if (datagrams) out.emplace_back(kSettingH3Datagram, 1);
  for (auto& e : extra) {
    if (reservedSetting(e.first) || e.first > kMaxVarint || e.second > kMaxVarint)
      return Fail(Errorf("http3: setting 0x%x cannot be sent", e.first));
    // Searching out, which grows with each accepted entry, catches a clash with our own settings
    // as well as a repeat within extra.
    if (std::any_of(out.begin(), out.end(), [&](const SettingEntry& o) { return o.first == e.first; }))
      return Fail(Errorf("http3: setting 0x%x given twice", e.first));
    out.push_back(e);
  }
  return out;
}

Result<uint64_t> ParseSingleVarint(std::span<const uint8_t> payload) {
  auto v = ReadVarint(payload);
  // Comparing the consumed length with the payload size refuses trailing bytes.
  if (!v || v->second != payload.size()) return Fail(H3Error(H3_FRAME_ERROR, "malformed frame"));
  return v->first;
}

Bytes EncodeSingleVarintFrame(uint64_t type, uint64_t value) {
  Bytes out;
  AppendFrameHeader(out, type, VarintLen(value));
  AppendVarint(out, value);
  return out;
}

Result<ControlParser::Step> ControlParser::Header(uint64_t type, uint64_t length) {
  // Checked before the length, so a wrong first frame is reported as missing SETTINGS whatever its
  // size.
  if (first_ && type != kFrameSettings)
    return Fail(H3Error(H3_MISSING_SETTINGS, "control stream does not start with SETTINGS"));
  if (auto c = CheckFrameLength(type, length); !c) return Fail(c.error());
  switch (type) {
    case kFrameSettings:
      if (!first_) return Fail(H3Error(H3_FRAME_UNEXPECTED, "second SETTINGS frame"));
      // Cleared on the header, before the payload is parsed, so a further SETTINGS header is
      // refused from here on.
      first_ = false;
      return Step::ReadPayload;
    case kFrameMaxPushID:
      if (!server_) return Fail(H3Error(H3_FRAME_UNEXPECTED, "MAX_PUSH_ID from a server"));
      return Step::ReadPayload;
    case kFrameGoaway:
    case kFrameCancelPush: return Step::ReadPayload;
    case kFrameData:
    case kFrameHeaders:
    case kFramePushPromise: return Fail(H3Error(H3_FRAME_UNEXPECTED, "request frame on the control stream"));
    default:
      if (IsHTTP2FrameType(type)) return Fail(H3Error(H3_FRAME_UNEXPECTED, "HTTP/2 frame on the control stream"));
      return Step::Skip;
  }
}

Result<ControlParser::Event> ControlParser::Payload(uint64_t type, std::span<const uint8_t> payload) {
  Event ev;
  if (type == kFrameSettings) {
    auto s = ParseSettings(payload);
    if (!s) return Fail(s.error());
    ev.PeerSettings = std::move(*s);
    return ev;
  }
  // GOAWAY, CANCEL_PUSH and MAX_PUSH_ID end up here, as Header asks for no other payloads. The
  // last two are only validated: their value is dropped and the event stays empty.
  auto v = ParseSingleVarint(payload);
  if (!v) return Fail(v.error());
  // We never allow pushes, so a server has none to cancel.
  if (type == kFrameCancelPush && !server_) return Fail(H3Error(H3_ID_ERROR, "CANCEL_PUSH of a push never allowed"));
  if (type == kFrameGoaway) {
    // IDs of client-initiated bidirectional streams are multiples of 4, so 0 and 4 pass and 1
    // fails. A client's GOAWAY carries a push ID instead, hence the server_ test.
    if (!server_ && *v % 4 != 0)
      return Fail(H3Error(H3_ID_ERROR, "GOAWAY with a stream ID that is not a client request stream"));
    ev.Goaway = *v;
  }
  return ev;
}

}  // namespace vantorel::http3
