#include "protocol/trusttunnel/protocol.h"

#include <algorithm>
#include <cstring>

#include "constant/version.h"

namespace vantorel::trusttunnel {

namespace {

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four 6-bit indexes into kB64: "a:b" is 0x613a62, which splits into 24, 19,
// 41, 34 and gives "YTpi". One or two bytes left over are filled up with zero bits and "=".
std::string encodeBase64(std::string_view in) {
  std::string out;
  // The exact output size, rounded up to whole groups: 4 input bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding, strictly: a length that is a multiple of 4, padding only at the
// end, no stray bits in the last group.
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    // "=" counts as padding in the last group alone; elsewhere b64Value returns -1 for it and the
    // input is refused.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = 0;
      if (k >= 4 - size_t(pad)) {
        d = 0;
      } else {
        d = b64Value(in[i + k]);
        if (d < 0) return std::nullopt;
      }
      v = v << 6 | uint32_t(d);
    }
    // The bits under the padding must be zero, so a value has one accepted spelling: "Og==" gives
    // 0x3a0000 and decodes to ":", while "Oh==" gives 0x3a1000 and is refused.
    if (pad == 2 && (v & 0xffff) != 0) return std::nullopt;
    if (pad == 1 && (v & 0xff) != 0) return std::nullopt;
    out += char(v >> 16);
    if (pad < 2) out += char((v >> 8) & 0xff);
    if (pad < 1) out += char(v & 0xff);
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void putU32(std::byte* p, uint32_t v) {
  p[0] = std::byte(v >> 24);
  p[1] = std::byte(v >> 16);
  p[2] = std::byte(v >> 8);
  p[3] = std::byte(v);
}
void putU16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v);
}
uint32_t getU32(const std::byte* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint16_t getU16(const std::byte* p) { return uint16_t(uint16_t(p[0]) << 8 | uint16_t(p[1])); }

// Read may return fewer bytes than asked for, so it is repeated until b is full. An empty b
// succeeds without a read.
Task<Result<void>> readFull(net::Conn& c, std::span<std::byte> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto n = co_await c.Read(b.subspan(got));
    if (!n) co_return Fail(n.error());
    got += *n;
  }
  co_return Result<void>{};
}

// Reads and drops n bytes through a fixed buffer, so a count sent by the peer costs no allocation.
Task<Result<void>> skip(net::Conn& c, size_t n) {
  std::array<std::byte, 256> scratch;
  while (n > 0) {
    size_t k = std::min(n, scratch.size());
    if (auto r = co_await readFull(c, std::span(scratch).first(k)); !r) co_return r;
    n -= k;
  }
  co_return Result<void>{};
}

Error invalidLength(uint32_t length) { return Errorf("invalid udp length: %d", int64_t(length)); }

// "short buffer": a record larger than the reader's buffer.
Error shortBuffer(size_t need, size_t have) {
  return Errorf("udp record of %d bytes does not fit a buffer of %d bytes", int64_t(need), int64_t(have));
}

}  // namespace

const std::string& TCPUserAgent() {
  static const std::string ua =
      "darwin " + std::string(constant::EngineName) + "/" + std::string(constant::EngineVersion);
  return ua;
}

std::string_view AppName() {
  std::string_view n = constant::EngineName;
  // The name's length travels in a single byte, hence the cut at 255.
  return n.substr(0, std::min<size_t>(n.size(), 255));
}

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  std::string raw;
  raw.reserve(user.size() + 1 + password.size());
  raw.append(user);
  raw += ':';
  raw.append(password);
  // With user and password both empty, raw is ":" and the result is "Basic Og==".
  return "Basic " + encodeBase64(raw);
}

std::optional<BasicCredentials> ParseBasicAuth(std::string_view header) {
  // The size is checked before decoding, which bounds the memory a header can take.
  if (header.size() < 6 || header.size() > kMaxAuthorizationSize) return std::nullopt;
  if (!equalFoldASCII(header.substr(0, 6), "Basic ")) return std::nullopt;
  auto raw = decodeBase64(header.substr(6));
  if (!raw) return std::nullopt;
  // Split at the first colon: "a:b:c" gives user "a" and password "b:c". Text without a colon is
  // refused, and so is an empty value after "Basic ".
  auto colon = raw->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{raw->substr(0, colon), raw->substr(colon + 1)};
}

std::array<std::byte, 16> EncodeAddress(const IPAddr& ip) {
  std::array<std::byte, 16> out{};
  if (ip.Is4()) {
    auto b = ip.As4();
    for (size_t i = 0; i < 4; ++i) out[12 + i] = std::byte(b[i]);
  } else {
    auto b = ip.As16();
    for (size_t i = 0; i < 16; ++i) out[i] = std::byte(b[i]);
  }
  return out;
}

IPAddr DecodeAddress(std::span<const std::byte, 16> f) {
  bool zero12 = std::all_of(f.begin(), f.begin() + 12, [](std::byte b) { return b == std::byte{0}; });
  // ::1 also starts with 12 zero bytes and is kept as IPv6. Other fields of that shape become
  // IPv4, so the all-zero field reads as 0.0.0.0.
  bool last1 = f[12] == std::byte{0} && f[13] == std::byte{0} && f[14] == std::byte{0} && f[15] == std::byte{1};
  if (zero12 && !last1) return IPAddr::V4({uint8_t(f[12]), uint8_t(f[13]), uint8_t(f[14]), uint8_t(f[15])});
  std::array<uint8_t, 16> b;
  for (size_t i = 0; i < 16; ++i) b[i] = uint8_t(f[i]);
  return IPAddr::V6(b);
}

size_t UplinkHeaderSize() { return kUplinkFixedHeadSize + AppName().size(); }

// out must hold at least UplinkHeaderSize() bytes; nothing here checks it.
void PutUplinkHeader(std::span<std::byte> out, const AddrPort& dst, size_t payloadLen) {
  auto name = AppName();
  std::byte* p = out.data();
  // 37 is source (18), destination address (16), port (2) and name length (1). A 10-byte name and
  // 100 bytes of payload give 147, for a record of 151 bytes in all.
  putU32(p, uint32_t(37 + name.size() + payloadLen));
  // The source address and port are sent as zeros, and ReadUplinkRecord does not look at them.
  std::memset(p + 4, 0, 18);
  auto a = EncodeAddress(dst.addr);
  std::memcpy(p + 22, a.data(), 16);
  putU16(p + 38, dst.port);
  p[40] = std::byte(name.size());
  std::memcpy(p + 41, name.data(), name.size());
}

void PutDownlinkHeader(std::span<std::byte> out, const AddrPort& src, size_t payloadLen) {
  std::byte* p = out.data();
  // 36 is two addresses with their ports, 2 * (16 + 2). A payload of 100 bytes gives 136, for a
  // record of 140 bytes.
  putU32(p, uint32_t(36 + payloadLen));
  auto a = EncodeAddress(src.addr);
  std::memcpy(p + 4, a.data(), 16);
  putU16(p + 20, src.port);
  std::memset(p + 22, 0, 18);
}

const Error& ErrOnlyIP() {
  // Allocated once and not freed, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("only support IP"));
  return e;
}

Task<Result<std::pair<size_t, AddrPort>>> ReadDownlinkRecord(net::Conn& body, std::span<std::byte> buf) {
  std::array<std::byte, kDownlinkHeadSize> head;
  if (auto r = co_await readFull(body, head); !r) co_return Fail(r.error());
  uint32_t length = getU32(head.data());
  AddrPort src{DecodeAddress(std::span<const std::byte, 16>(head.data() + 4, 16)), getU16(head.data() + 20)};
  // A smaller length would wrap around in the subtraction below. Exactly 36 is valid: an empty
  // datagram.
  if (length < 36) co_return Fail(invalidLength(length));
  size_t n = length - 36;
  if (n > buf.size()) co_return Fail(shortBuffer(n, buf.size()));
  if (auto r = co_await readFull(body, buf.first(n)); !r) co_return Fail(r.error());
  co_return std::pair{n, src};
}

Task<Result<std::pair<size_t, AddrPort>>> ReadUplinkRecord(net::Conn& body, std::span<std::byte> buf) {
  std::array<std::byte, kUplinkFixedHeadSize> head;
  if (auto r = co_await readFull(body, head); !r) co_return Fail(r.error());
  uint32_t length = getU32(head.data());
  AddrPort dst{DecodeAddress(std::span<const std::byte, 16>(head.data() + 22, 16)), getU16(head.data() + 38)};
  size_t nameLen = size_t(head[40]);
  // The name has to be consumed although nothing uses it, because the payload starts right behind
  // it.
  if (auto r = co_await skip(body, nameLen); !r) co_return Fail(r.error());
  if (uint64_t(length) < 37 + uint64_t(nameLen)) co_return Fail(invalidLength(length));
  // The check above keeps this from wrapping: length 147 with a 10-byte name leaves 147 - 10 - 37
  // = 100 bytes of payload.
  size_t n = length - nameLen - 37;
  if (n > buf.size()) co_return Fail(shortBuffer(n, buf.size()));
  if (auto r = co_await readFull(body, buf.first(n)); !r) co_return Fail(r.error());
  co_return std::pair{n, dst};
}

}  // namespace vantorel::trusttunnel
