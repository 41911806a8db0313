/*
 * Extracts the server or host name from the first bytes of a flow: a TLS record, an HTTP/1 request
 * head or a QUIC Initial packet. Parsers report a Status, and the name in a Sniffed is a view into
 * the caller's data, valid as long as that data. For QUIC, ReadInitial decrypts into the caller's
 * scratch buffer and ReadFrames passes the CRYPTO pieces to a sink. CryptoStream joins such pieces
 * in storage the caller also owns, and what Complete returns is ready for ParseClientHello.
 */
#include "component/sniffer/wire.h"

#include "component/tls/quic_keys.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vantorel::sniffer::wire {

const char* StatusText(Status s) {
  switch (s) {
    case Status::kOk: return "";
    case Status::kNoClue:
    // Shares its text with kNoClue, so the two can be told apart by status but not by message.
    case Status::kNeedAtLeast: return "not enough information for making a decision";
    case Status::kNotHTTPMethod: return "not an HTTP method";
    case Status::kNotTLS: return "not TLS header";
    case Status::kNotClientHello: return "not client hello";
    case Status::kNotQUIC: return "not QUIC";
    case Status::kNotQUICInitial: return "not QUIC initial packet";
    case Status::kHostIsIP: return "host is ip";
    case Status::kUnexpectedEOF: return "unexpected EOF";
    case Status::kShortBuffer: return "short buffer";
    case Status::kAuthFailed: return "cipher: message authentication failed";
    case Status::kTooManyColons: return "too many colons in address";
    case Status::kMissingBracket: return "missing ']' in address";
    case Status::kUnexpectedOpenBracket: return "unexpected '[' in address";
    case Status::kUnexpectedCloseBracket: return "unexpected ']' in address";
  }
  return "";
}

namespace {

// Bounds-checked cursor; every read fails rather than run past the end.
struct Reader {
  // Next unread byte and the number of bytes left; a failed read changes neither.
  const uint8_t* p;
  size_t n;

  explicit Reader(std::span<const uint8_t> s) : p(s.data()), n(s.size()) {}
  size_t Left() const { return n; }
  // The count stays 64 bits wide because it comes straight from packet fields; a huge length fails
  // here before it is narrowed.
  bool Skip(uint64_t k) {
    if (k > n) return false;
    p += k;
    n -= k;
    return true;
  }
  bool Byte(uint8_t& v) {
    if (n < 1) return false;
    v = p[0];
    return Skip(1);
  }
  bool U32(uint32_t& v) {
    if (n < 4) return false;
    v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    return Skip(4);
  }
  bool Bytes(uint64_t k, std::span<const uint8_t>& out) {
    if (k > n) return false;
    out = {p, size_t(k)};
    return Skip(k);
  }
  // QUIC variable-length integer (RFC 9000 section 16).
  bool Varint(uint64_t& v) {
    if (n < 1) return false;
    // The top two bits select 1, 2, 4 or 8 bytes. For 0x7f 0xff they are 01, so two bytes are read
    // and the value is 0x3f << 8 | 0xff = 16383.
    size_t len = size_t(1) << (p[0] >> 6);
    if (n < len) return false;
    v = p[0] & 0x3f;
    for (size_t i = 1; i < len; ++i) v = v << 8 | p[i];
    return Skip(len);
  }
};

inline size_t u16(const uint8_t* p) { return size_t(p[0]) << 8 | p[1]; }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The second argument must already be lower case, since just the first is folded.
bool equalFoldAscii(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lower[i]) return false;
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- TLS ----

Sniffed ParseTLSRecord(std::span<const uint8_t> data) {
  if (data.size() < 5) return {Status::kNoClue};
  if (data[0] != 22 || data[1] != 3) return {Status::kNotTLS};
  // The needed size goes back to the caller, so it can collect that much and try again. Bytes
  // after the first record are ignored.
  size_t need = u16(&data[3]) + 5;
  if (data.size() < need) return {Status::kNeedAtLeast, {}, need};
  // A ClientHello spread over several records is not followed.
  return ParseClientHello(data.subspan(5, need - 5));
}

Sniffed ParseClientHello(std::span<const uint8_t> m) {
  const size_t n = m.size();
  if (n < 42) return {Status::kNoClue};
  // Offset 38 follows 4 bytes of message header, 2 of version and 32 of random.
  size_t sessionIdLen = m[38];
  if (sessionIdLen > 32) return {Status::kNoClue};
  size_t pos = 39 + sessionIdLen;  // may lie past a short message
  // Keeps n - pos from wrapping below. With a 32-byte session id pos is 71, so 73 bytes are
  // needed.
  if (n < pos + 2) return {Status::kNoClue};
  size_t suitesLen = u16(&m[pos]);
  // A suite takes two bytes, so an odd length cannot be right.
  if (suitesLen % 2 == 1 || n - pos < suitesLen + 2) return {Status::kNotClientHello};
  pos += 2 + suitesLen;
  if (pos >= n) return {Status::kNoClue};
  size_t compressionLen = m[pos];
  ++pos;
  if (n - pos < compressionLen) return {Status::kNoClue};
  pos += compressionLen;
  if (n - pos < 2) return {Status::kNotClientHello};
  size_t extsLen = u16(&m[pos]);
  pos += 2;
  // The extensions must end exactly where the message ends; trailing bytes fail like a cut block.
  if (extsLen != n - pos) return {Status::kNotClientHello};

  std::span<const uint8_t> exts = m.subspan(pos);
  while (!exts.empty()) {
    if (exts.size() < 4) return {Status::kNotClientHello};
    size_t type = u16(&exts[0]);
    size_t len = u16(&exts[2]);
    exts = exts.subspan(4);
    if (exts.size() < len) return {Status::kNotClientHello};
    if (type == 0) {  // server_name
      std::span<const uint8_t> ext = exts.first(len);
      // The name list must fill the extension: in one of 13 bytes, the first two must say 11.
      if (len < 2 || u16(&ext[0]) != len - 2) return {Status::kNotClientHello};
      std::span<const uint8_t> names = ext.subspan(2);
      while (!names.empty()) {
        if (names.size() < 3) return {Status::kNotClientHello};
        uint8_t nameType = names[0];
        size_t nameLen = u16(&names[1]);
        names = names.subspan(3);
        if (names.size() < nameLen) return {Status::kNotClientHello};
        if (nameType == 0) {  // host_name
          std::string_view name(reinterpret_cast<const char*>(names.data()), nameLen);
          // A trailing dot is refused, not trimmed.
          if (name.ends_with('.')) return {Status::kNotClientHello};
          return {Status::kOk, name};
        }
        names = names.subspan(nameLen);
      }
    }
    exts = exts.subspan(len);
  }
  // A well-formed hello without a host name ends here, with the same status as a wrong record
  // header.
  return {Status::kNotTLS};
}

// ---- HTTP ----

Status BeginWithHTTPMethod(std::span<const uint8_t> data) {
  static constexpr std::string_view kMethods[] = {"get",     "post",    "head",  "put",  "delete",
                                                  "options", "connect", "patch", "trace"};
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  for (std::string_view m : kMethods) {
    // The method order matters for short input: "PUT" alone stops at "post" with kNoClue, while
    // "PUT /" gets as far as "put" and passes.
    if (s.size() < m.size()) return Status::kNoClue;
    if (equalFoldAscii(s.substr(0, m.size()), m)) return Status::kOk;
  }
  return Status::kNotHTTPMethod;
}

bool IsIPLiteral(std::string_view s) {
  // inet_pton needs a terminated string, which a view does not promise. Input too long for the
  // buffer cannot be an address.
  char text[INET6_ADDRSTRLEN + 1];
  if (s.empty() || s.size() >= sizeof(text)) return false;
  std::memcpy(text, s.data(), s.size());
  text[s.size()] = '\0';
  unsigned char out[16];
  return inet_pton(AF_INET, text, out) == 1 || inet_pton(AF_INET6, text, out) == 1;
}

Sniffed ParseHost(std::string_view value) {
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']' &&
      IsIPLiteral(value.substr(1, value.size() - 2)))
    return {Status::kHostIsIP};
  if (IsIPLiteral(value)) return {Status::kHostIsIP};
  return {Status::kOk, value};
}

namespace {

// host:port split as the engine's address splitter does it; kNoClue stands for a missing port.
Status splitHostPort(std::string_view s, std::string_view& host) {
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return Status::kNoClue;
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos) return Status::kMissingBracket;
    if (end + 1 == s.size()) return Status::kNoClue;
    // In [::1]:80 the bracket is at 4 and the last colon at 5, so the host is ::1. In [::1]:80:90
    // the last colon is at 8, which gives kTooManyColons.
    if (end + 1 != i) return s[end + 1] == ':' ? Status::kTooManyColons : Status::kNoClue;
    host = s.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return Status::kUnexpectedOpenBracket;
  } else {
    host = s.substr(0, i);
    if (host.find(':') != std::string_view::npos) return Status::kTooManyColons;
    if (host.find('[') != std::string_view::npos) return Status::kUnexpectedOpenBracket;
    if (host.find(']') != std::string_view::npos) return Status::kUnexpectedCloseBracket;
  }
  std::string_view port = s.substr(i + 1);
  if (port.find('[') != std::string_view::npos) return Status::kUnexpectedOpenBracket;
  if (port.find(']') != std::string_view::npos) return Status::kUnexpectedCloseBracket;
  return Status::kOk;
}

Sniffed hostFromValue(std::string_view value) {
  std::string_view host;
  Status st = splitHostPort(value, host);
  // Without a port the whole value is the host, and ParseHost also recognises a bracketed address.
  if (st == Status::kNoClue) return ParseHost(value);
  if (st != Status::kOk) return {st, value};
  if (IsIPLiteral(host)) return {Status::kHostIsIP};
  return {Status::kOk, host};
}

}  // namespace

Sniffed ParseHTTPHost(std::span<const uint8_t> data) {
  if (Status st = BeginWithHTTPMethod(data); st != Status::kOk) return {st};
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  size_t pos = s.find('\n');
  // Lines after the request line, up to the first empty one; a partial last line counts too.
  while (pos != std::string_view::npos) {
    ++pos;
    // For an unfinished last line this is npos; the line then runs to the end of the data and the
    // loop stops after it.
    size_t eol = s.find('\n', pos);
    std::string_view line = s.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalFoldAscii(line.substr(0, colon), "host"))
      return hostFromValue(trimSpace(line.substr(colon + 1)));
    pos = eol;
  }
  return {Status::kNoClue};
}

// ---- QUIC ----

namespace tq = tls::quic;

void DeriveClientInitialKeys(uint32_t version, std::span<const uint8_t> dcid, InitialKeys& out) {
  tq::InitialSecrets secrets;
  tq::KeyMaterial m;
  if (!tq::DeriveInitialSecrets(version, dcid, secrets) ||
      !tq::DeriveKeyMaterial(tq::Aead::kAes128Gcm, secrets.client, m)) {
    // A failure here ends the process, whereas ReadInitial derives its keys itself and answers
    // with kNotQUIC.
    std::fputs("quic: Initial key derivation failed unexpectedly\n", stderr);
    std::abort();
  }
  std::memcpy(out.key, m.key, sizeof(out.key));
  std::memcpy(out.iv, m.iv, sizeof(out.iv));
  std::memcpy(out.hp, m.hp, sizeof(out.hp));
}

// Reads the clear header fields, removes header protection with a mask made from the ciphertext,
// then opens the payload in scratch. The datagram itself is not modified. Just its first packet is
// read.
Status ReadInitial(std::span<const uint8_t> payload, std::span<uint8_t> scratch, CryptoSink& sink) {
  Reader r(payload);
  uint8_t first;
  if (!r.Byte(first)) return Status::kNotQUIC;
  if ((first & 0xc0) != 0xc0) return Status::kNotQUICInitial;  // long header and fixed bit
  uint32_t version;
  if (!r.U32(version) || (version != kQuicVersion1 && version != kQuicDraft29)) return Status::kNotQUIC;
  uint8_t dcidLen;
  std::span<const uint8_t> dcid;
  if (!r.Byte(dcidLen) || dcidLen == 0 || !r.Bytes(dcidLen, dcid)) return Status::kNotQUIC;
  if ((first & 0x30) != 0) return Status::kOk;  // 0-RTT, Handshake or Retry: nothing to learn

  uint8_t scidLen;
  uint64_t tokenLen, length;
  if (!r.Byte(scidLen) || !r.Skip(scidLen)) return Status::kNotQUIC;
  if (!r.Varint(tokenLen) || tokenLen > payload.size() || !r.Skip(tokenLen)) return Status::kNotQUIC;
  if (!r.Varint(length)) return Status::kNotQUIC;
  // With an 8-byte destination id, empty source id and token, and a two-byte Length this is 1 + 4
  // + 1 + 8 + 1 + 1 + 2 = 18.
  const size_t pnOffset = payload.size() - r.Left();
  // The header-protection sample starts 4 bytes past the packet number offset.
  if (r.Left() < 4 + 16) return Status::kNotQUIC;

  tq::InitialSecrets secrets;
  tq::DirectionKeys keys;
  if (!tq::DeriveInitialSecrets(version, dcid, secrets) || !keys.InitFromSecret(tq::Aead::kAes128Gcm, secrets.client))
    return Status::kNotQUIC;
  uint8_t mask[5];
  if (!keys.header.Mask(payload.subspan(pnOffset + 4).first<tq::kSampleLen>(), mask)) return Status::kNotQUIC;
  // The low four bits are protected, so the packet number length is unknown until the mask is
  // applied.
  uint8_t unmasked = first ^ (mask[0] & 0x0f);
  size_t pnLen = (unmasked & 3) + 1;

  // Length covers the packet number and the sealed payload with its 16-byte tag.
  if (length > r.Left() || length < pnLen + 16) return Status::kNotQUIC;
  if (scratch.size() < pnOffset + length) return Status::kShortBuffer;

  uint8_t* header = scratch.data();
  // The header is rebuilt unprotected because the tag authenticates it in that form.
  std::memcpy(header, payload.data(), pnOffset + pnLen);
  header[0] = unmasked;
  uint64_t pn = 0;
  for (size_t i = 0; i < pnLen; ++i) {
    header[pnOffset + i] ^= mask[1 + i];
    pn = pn << 8 | header[pnOffset + i];
  }
  // The first packet of a flow: the truncated number is the packet number.
  const size_t headerLen = pnOffset + pnLen;
  // Cannot wrap, thanks to the Length check. A Length of 1182 with a 4-byte number leaves 1162
  // bytes.
  const size_t ctLen = length - pnLen - tq::kTagLen;
  std::span<uint8_t> plain = scratch.subspan(headerLen, ctLen);
  // Open decrypts in place, so the ciphertext is first copied behind the header.
  if (ctLen) std::memcpy(plain.data(), payload.data() + headerLen, ctLen);
  auto tag = payload.subspan(headerLen + ctLen).first<tq::kTagLen>();
  if (!keys.packet.Open(pn, {header, headerLen}, plain, tag)) return Status::kAuthFailed;
  return ReadFrames(plain, sink);
}

// Frames reach the sink as they are parsed, so a later bad frame does not take back earlier ones.
// OnPacketDone runs when the walk reaches the end, not when a closed sink stops it.
Status ReadFrames(std::span<const uint8_t> plaintext, CryptoSink& sink) {
  Reader r(plaintext);
  while (r.Left() > 0) {
    if (sink.Closed()) return Status::kOk;
    uint8_t type;
    r.Byte(type);
    switch (type) {
      case 0x00:  // PADDING: skip the whole run at once
        while (r.Left() > 0 && r.p[0] == 0) r.Skip(1);
        break;
      case 0x01:  // PING
        break;
      case 0x02:
      case 0x03: {  // ACK
        // The values are not needed, but each field must be read to find the next frame.
        uint64_t largest, delay, count, firstRange;
        if (!r.Varint(largest) || !r.Varint(delay) || !r.Varint(count) || !r.Varint(firstRange))
          return Status::kUnexpectedEOF;
        // Each pair takes at least two bytes, so a huge count ends at the data's end.
        for (uint64_t i = 0; i < count; ++i) {
          uint64_t gap, len;
          if (!r.Varint(gap) || !r.Varint(len)) return Status::kUnexpectedEOF;
        }
        if (type == 0x03) {
          uint64_t ect0, ect1, ce;
          if (!r.Varint(ect0) || !r.Varint(ect1) || !r.Varint(ce)) return Status::kUnexpectedEOF;
        }
        break;
      }
      case 0x06: {  // CRYPTO
        uint64_t offset, len;
        if (!r.Varint(offset) || !r.Varint(len)) return Status::kUnexpectedEOF;
        std::span<const uint8_t> data;
        if (!r.Bytes(len, data)) return Status::kUnexpectedEOF;
        // The end of the piece counts: 16000 + 500 = 16500 is over 16384, though the piece itself
        // is small.
        if (offset + len > kMaxCryptoData) return Status::kShortBuffer;  // both < 2^62: no overflow
        if (Status st = sink.OnCrypto(offset, data); st != Status::kOk) return st;
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        uint64_t code, frameType, reasonLen;
        if (!r.Varint(code) || !r.Varint(frameType) || !r.Varint(reasonLen) || !r.Skip(reasonLen))
          return Status::kUnexpectedEOF;
        break;
      }
      // The length of an unknown frame cannot be told, so the walk cannot step over it.
      default: return Status::kNotQUICInitial;
    }
  }
  return sink.OnPacketDone();
}

void CryptoStream::Write(std::span<uint8_t> storage, uint64_t offset, std::span<const uint8_t> data) {
  // A piece that does not fit is dropped whole and leaves no range behind.
  if (offset + data.size() > storage.size()) return;
  if (!data.empty()) std::memcpy(storage.data() + offset, data.data(), data.size());
  len_ = std::max(len_, size_t(offset + data.size()));
  Range add{offset, offset + data.size()};
  // ranges_ is sorted and its ranges lie apart, so just the one before this position can reach the
  // new piece from the left.
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), add.start,
                             [](const Range& r, uint64_t start) { return r.start < start; });
  // Join with the ranges it overlaps or touches; a gap of one byte keeps two ranges apart.
  if (it != ranges_.begin() && std::prev(it)->end >= add.start) --it;
  // With [0,150) and [700,800) stored, adding [140,740) starts at the first, absorbs both and
  // leaves [0,800).
  auto last = it;
  while (last != ranges_.end() && last->start <= add.end) {
    add.start = std::min(add.start, last->start);
    add.end = std::max(add.end, last->end);
    ++last;
  }
  it = ranges_.erase(it, last);
  ranges_.insert(it, add);
}

std::span<const uint8_t> CryptoStream::Complete(std::span<const uint8_t> storage) const {
  // A single range from 0 to the highest end seen means there is no hole.
  if (ranges_.size() != 1 || ranges_[0].start != 0 || ranges_[0].end != len_) return {};
  if (len_ <= 4 || len_ > storage.size()) return {};
  size_t msgLen = size_t(storage[1]) << 16 | size_t(storage[2]) << 8 | storage[3];
  // The length leaves out the 4 header bytes, so 1500 bytes are complete at a value of 1496. Both
  // missing and surplus bytes give an empty result.
  if (msgLen + 4 != len_) return {};
  return storage.first(len_);
}

void CryptoStream::Reset() {
  // The bytes stay in the caller's storage, but without a range they no longer count as received.
  ranges_.clear();
  len_ = 0;
}

}  // namespace vantorel::sniffer::wire
