#include "protocol/hysteria2/protocol.h"

#include <sodium.h>

#include <algorithm>

#include "protocol/hysteria2/choices.h"
#include "transport/quic/varint.h"
#include "transport/socks5/socks5.h"

namespace vantorel::hysteria2 {

// The error is allocated on first use and not deleted, so the reference stays valid even while
// other statics are destroyed at exit. The two functions below work the same way.
const Error& ErrInvalidFrameType() {
  static const Error& e = *new Error(Error::New("hysteria2: invalid frame type"));
  return e;
}
const Error& ErrFieldTooLong() {
  static const Error& e = *new Error(Error::New("hysteria2: field too long"));
  return e;
}
const Error& ErrInvalidUDPMessage() {
  static const Error& e = *new Error(Error::New("hysteria2: invalid UDP message"));
  return e;
}

namespace {

// Both ends are included: for 5 and 8, randombytes_uniform(4) gives 0 to 3, so the result is 5 to
// 8. A max at or below min gives min, which also keeps the unsigned subtraction from wrapping.
size_t randomLength(size_t min, size_t max) {
  if (max <= min) return min;
  return min + randombytes_uniform(uint32_t(max - min + 1));
}

void appendVarint(Bytes& out, uint64_t v) {
  // Eight bytes is the longest QUIC varint. The frame type 0x401 needs two, written as 44 01.
  uint8_t tmp[8];
  size_t n = quic::PutVarint(tmp, v);
  out.insert(out.end(), tmp, tmp + n);
}

void appendBytes(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// The top two bits of the first byte give the full length, so that byte is read alone and then the
// remaining 0, 1, 3 or 7. Reading more at once could swallow bytes of the next field or of the
// proxied stream.
Task<Result<uint64_t>> readVarint(net::Conn& c) {
  std::array<uint8_t, 8> b{};
  auto first = co_await socks5::ReadFull(c, std::as_writable_bytes(std::span(b).first(1)));
  if (!first) co_return Fail(first.error());
  size_t n = quic::VarintSizeFromFirstByte(b[0]);
  if (n > 1) {
    auto rest = co_await socks5::ReadFull(c, std::as_writable_bytes(std::span(b).subspan(1, n - 1)));
    if (!rest) co_return Fail(rest.error());
  }
  quic::Reader r(std::span<const uint8_t>(b.data(), n));
  uint64_t v = 0;
  r.Varint(v);
  co_return v;
}

// A varint length (at most `max`) and that many bytes.
Task<Result<std::string>> readField(net::Conn& c, uint64_t max) {
  auto n = co_await readVarint(c);
  if (!n) co_return Fail(n.error());
  // The bound is checked before the string is allocated, so the peer's length cannot force a large
  // allocation.
  if (*n > max) co_return Fail(ErrFieldTooLong());
  std::string s(size_t(*n), '\0');
  if (*n > 0) {
    auto r = co_await socks5::ReadFull(c, std::as_writable_bytes(std::span(s)));
    if (!r) co_return Fail(r.error());
  }
  co_return s;
}

}  // namespace

std::string PaddingText(size_t min, size_t max) {
  std::string s(randomLength(min, max), '\0');
  for (auto& ch : s) ch = kPaddingAlphabet[randombytes_uniform(uint32_t(kPaddingAlphabet.size()))];
  return s;
}

Bytes PaddingBytes(size_t min, size_t max) {
  Bytes b(randomLength(min, max));
  // An empty vector may have a null data pointer, so a zero length skips the fill.
  if (!b.empty()) randombytes_buf(b.data(), b.size());
  return b;
}

Bytes EncodeTCPRequest(std::string_view address, std::span<const uint8_t> padding) {
  Bytes out;
  out.reserve(16 + address.size() + padding.size());
  appendVarint(out, kFrameTypeTCPRequest);
  appendVarint(out, address.size());
  appendBytes(out, address);
  appendVarint(out, padding.size());
  out.insert(out.end(), padding.begin(), padding.end());
  return out;
}

// The padding is read and dropped rather than left, so that on success the connection stands at
// the first byte of proxied data. A failure can leave it in the middle of a message.
Task<Result<std::string>> ReadTCPRequest(net::Conn& c) {
  auto type = co_await readVarint(c);
  if (!type) co_return Fail(type.error());
  if (*type != kFrameTypeTCPRequest) co_return Fail(ErrInvalidFrameType());
  auto addr = co_await readField(c, kMaxAddressLength);
  if (!addr) co_return Fail(addr.error());
  auto pad = co_await readField(c, kMaxPaddingLength);
  if (!pad) co_return Fail(pad.error());
  co_return std::move(*addr);
}

Bytes EncodeTCPResponse(const TCPResponse& r, std::span<const uint8_t> padding) {
  Bytes out;
  out.reserve(16 + r.Message.size() + padding.size());
  out.push_back(r.OK ? 0x00 : 0x01);
  appendVarint(out, r.Message.size());
  appendBytes(out, r.Message);
  appendVarint(out, padding.size());
  out.insert(out.end(), padding.begin(), padding.end());
  return out;
}

Task<Result<TCPResponse>> ReadTCPResponse(net::Conn& c) {
  std::array<std::byte, 1> status{};
  auto s = co_await socks5::ReadFull(c, status);
  if (!s) co_return Fail(s.error());
  auto msg = co_await readField(c, kMaxMessageLength);
  if (!msg) co_return Fail(msg.error());
  auto pad = co_await readField(c, kMaxPaddingLength);
  if (!pad) co_return Fail(pad.error());
  // Any status other than 0 counts as an error. The message is read in both cases, so an OK
  // response may carry one too.
  co_return TCPResponse{.OK = status[0] == std::byte{0}, .Message = std::move(*msg)};
}

size_t UDPMessage::Size() const {
  return kUDPHeaderFixedSize + quic::VarintSize(Addr.size()) + Addr.size() + Data.size();
}

Bytes UDPMessage::Encode() const {
  Bytes out(Size());
  quic::Writer w(out);
  w.U32(SessionID);
  w.U16(PacketID);
  w.Byte(FragID);
  w.Byte(FragCount);
  w.Varint(Addr.size());
  w.Bytes(std::span(reinterpret_cast<const uint8_t*>(Addr.data()), Addr.size()));
  w.Bytes(Data);
  return out;
}

Result<UDPMessage> ParseUDPMessage(std::span<const uint8_t> b) {
  quic::Reader r(b);
  UDPMessage m;
  uint64_t alen = 0;
  std::span<const uint8_t> addr;
  if (!r.U32(m.SessionID) || !r.U16(m.PacketID) || !r.Byte(m.FragID) || !r.Byte(m.FragCount) || !r.Varint(alen))
    return Fail(ErrInvalidUDPMessage());
  // The address length is checked before that many bytes are taken. An empty payload is accepted,
  // since whatever remains after the address is the data.
  if (m.FragCount == 0 || m.FragID >= m.FragCount || alen == 0 || alen > kMaxAddressLength || !r.Bytes(alen, addr))
    return Fail(ErrInvalidUDPMessage());
  // Address and payload are copied, so the message does not depend on the datagram buffer.
  m.Addr.assign(reinterpret_cast<const char*>(addr.data()), addr.size());
  auto rest = r.Rest();
  m.Data.assign(rest.begin(), rest.end());
  return m;
}

Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t maxSize) {
  std::vector<UDPMessage> out;
  UDPMessage whole = m;
  whole.FragID = 0;
  whole.FragCount = 1;
  if (whole.Size() <= maxSize) {
    out.push_back(std::move(whole));
    return out;
  }
  const size_t head = whole.Size() - whole.Data.size();
  if (maxSize <= head) return Fail(Errorf("hysteria2: no room for a UDP payload in %d bytes", int(maxSize)));
  const size_t room = maxSize - head;
  const size_t count = (m.Data.size() + room - 1) / room;
  if (count > kMaxFragments)
    return Fail(Errorf("hysteria2: UDP packet of %d bytes needs too many fragments", int(m.Data.size())));
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    UDPMessage f;
    f.SessionID = m.SessionID;
    f.PacketID = m.PacketID;
    f.FragID = uint8_t(i);
    f.FragCount = uint8_t(count);
    f.Addr = m.Addr;
    size_t from = i * room, to = std::min(m.Data.size(), from + room);
    f.Data.assign(m.Data.begin() + ptrdiff_t(from), m.Data.begin() + ptrdiff_t(to));
    out.push_back(std::move(f));
  }
  return out;
}

Defragger::Defragger(std::function<Clock::time_point()> clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return Clock::now(); };
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  if (m.FragCount <= 1) return m;
  const auto now = clock_();
  std::erase_if(pending_, [&](const auto& kv) { return now - kv.second.first > kFragmentWait; });
  auto it = pending_.find(m.PacketID);
  if (it != pending_.end() && it->second.count != m.FragCount) {
    // Another packet reuses the id: the old one cannot complete any more.
    pending_.erase(it);
    it = pending_.end();
  }
  if (it == pending_.end()) {
    if (pending_.size() >= kMaxPendingPackets) {
      auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                     [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
      pending_.erase(oldest);
    }
    Partial p;
    p.first = now;
    p.count = m.FragCount;
    p.frags.resize(m.FragCount);
    it = pending_.emplace(m.PacketID, std::move(p)).first;
  }
  auto& p = it->second;
  if (m.FragID >= p.count || p.frags[m.FragID]) return std::nullopt;  // out of range or a duplicate
  p.bytes += m.Data.size();
  if (p.bytes > kMaxReassembledSize) {
    pending_.erase(it);
    return std::nullopt;
  }
  const uint8_t id = m.FragID;
  p.frags[id] = std::move(m);
  if (++p.have < p.count) return std::nullopt;
  UDPMessage whole = std::move(*p.frags[0]);
  whole.Data.reserve(p.bytes);
  for (size_t i = 1; i < p.frags.size(); ++i)
    whole.Data.insert(whole.Data.end(), p.frags[i]->Data.begin(), p.frags[i]->Data.end());
  whole.FragID = 0;
  whole.FragCount = 1;
  pending_.erase(it);
  return whole;
}

std::string AddrText(const NetAddr& a) {
  if (a.ap.IsValid()) return a.ap.String();
  return JoinHostPort(a.host, std::to_string(a.hostPort));
}

std::optional<NetAddr> ParseAddrText(std::string_view s) {
  auto hp = SplitHostPort(s);
  if (!hp || hp->host.empty()) return std::nullopt;
  uint32_t port = 0;
  // Five digits give at most 99999, so the sum cannot overflow before the check against 65535.
  if (hp->port.empty() || hp->port.size() > 5) return std::nullopt;
  for (char ch : hp->port) {
    if (ch < '0' || ch > '9') return std::nullopt;
    port = port * 10 + uint32_t(ch - '0');
  }
  if (port > 65535) return std::nullopt;
  // A host that is not an IP literal is kept as a name, without resolving it here.
  if (auto ip = IPAddr::Parse(hp->host)) return NetAddr::Udp(AddrPort{*ip, uint16_t(port)});
  return NetAddr{"udp", {}, hp->host, uint16_t(port)};
}

}  // namespace vantorel::hysteria2
