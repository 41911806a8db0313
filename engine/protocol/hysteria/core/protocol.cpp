#include "protocol/hysteria/core/protocol.h"

#include <cstring>

#include "transport/socks5/socks5.h"

namespace vantorel::hysteria::core {

namespace {

void put16(std::vector<std::byte>& o, uint16_t v) {
  o.push_back(std::byte(v >> 8));
  o.push_back(std::byte(v));
}
void put32(std::vector<std::byte>& o, uint32_t v) {
  put16(o, uint16_t(v >> 16));
  put16(o, uint16_t(v));
}
void put64(std::vector<std::byte>& o, uint64_t v) {
  put32(o, uint32_t(v >> 32));
  put32(o, uint32_t(v));
}
void putBytes(std::vector<std::byte>& o, std::span<const std::byte> b) { o.insert(o.end(), b.begin(), b.end()); }
void putText(std::vector<std::byte>& o, std::string_view s) {
  putBytes(o, std::as_bytes(std::span(s.data(), s.size())));
}

uint16_t get16(const std::byte* p) { return uint16_t(uint16_t(p[0]) << 8 | uint16_t(p[1])); }
uint32_t get32(const std::byte* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
uint64_t get64(const std::byte* p) { return uint64_t(get32(p)) << 32 | get32(p + 4); }

const Error& errTooLong() {
  static const Error& e = *new Error(Error::New("hysteria: field too long to encode"));
  return e;
}

// The bytes are taken by value so that the coroutine owns them while the write is suspended.
Task<Result<void>> writeAll(net::Conn& w, std::vector<std::byte> b) {
  auto r = co_await w.Write(b);
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

// Reads a text of `len` bytes.
Task<Result<std::string>> readText(net::Conn& r, uint16_t len) {
  std::string s(len, '\0');
  if (len) {
    auto rr = co_await socks5::ReadFull(r, std::as_writable_bytes(std::span(s.data(), s.size())));
    if (!rr) co_return Fail(rr.error());
  }
  co_return s;
}

// Reads the fixed part `head` of a message whose last two bytes give the length of the text that
// follows, and that text.
Task<Result<std::string>> readHeadAndText(net::Conn& r, std::span<std::byte> head) {
  auto rr = co_await socks5::ReadFull(r, head);
  if (!rr) co_return Fail(rr.error());
  // For a client request the head is 3 bytes: 01 00 0B means UDP and 11 bytes of host to read. The
  // head must have at least two bytes.
  co_return co_await readText(r, get16(head.data() + head.size() - 2));
}

// A bounded reader over one datagram.
struct Cursor {
  std::span<const std::byte> b;
  size_t off = 0;
  // off must not pass the end of b, or the subtraction would wrap around and accept nearly any n;
  // Unpack therefore moves it only over bytes a Need has covered.
  bool Need(size_t n) const { return b.size() - off >= n; }
};

const Error& errEOF() { return net::ErrEOF(); }

}  // namespace

std::optional<std::vector<std::byte>> EncodeClientHello(uint64_t sendBPS, uint64_t recvBPS,
                                                        std::span<const std::byte> auth) {
  // The length field has 16 bits; without this test 65,536 bytes would be announced as 0.
  if (auth.size() > 0xFFFF) return std::nullopt;
  std::vector<std::byte> o;
  o.reserve(kClientHelloFixed + auth.size());
  o.push_back(std::byte{kProtocolVersion});
  put64(o, sendBPS);
  put64(o, recvBPS);
  put16(o, uint16_t(auth.size()));
  putBytes(o, auth);
  return o;
}

std::optional<std::vector<std::byte>> EncodeClientRequest(bool udp, std::string_view host, uint16_t port) {
  if (host.size() > 0xFFFF) return std::nullopt;
  std::vector<std::byte> o;
  // 5 is the flag byte, the two-byte host length and the two-byte port.
  o.reserve(5 + host.size());
  o.push_back(std::byte{udp ? uint8_t(1) : uint8_t(0)});
  put16(o, uint16_t(host.size()));
  putText(o, host);
  put16(o, port);
  return o;
}

Task<Result<void>> WriteClientHello(net::Conn& w, uint64_t sendBPS, uint64_t recvBPS, std::span<const std::byte> auth) {
  auto b = EncodeClientHello(sendBPS, recvBPS, auth);
  if (!b) co_return Fail(errTooLong());
  co_return co_await writeAll(w, std::move(*b));
}

Task<Result<ServerHello>> ReadServerHello(net::Conn& r) {
  std::byte h[kServerHelloFixed];
  auto msg = co_await readHeadAndText(r, h);
  if (!msg) co_return Fail(msg.error());
  ServerHello out;
  // Only 1 counts as success; any other value is a refusal.
  out.OK = uint8_t(h[0]) == 1;
  out.SendBPS = get64(h + 1);
  out.RecvBPS = get64(h + 9);
  out.Message = std::move(*msg);
  co_return out;
}

Task<Result<void>> WriteClientRequest(net::Conn& w, bool udp, std::string_view host, uint16_t port) {
  auto b = EncodeClientRequest(udp, host, port);
  if (!b) co_return Fail(errTooLong());
  co_return co_await writeAll(w, std::move(*b));
}

Task<Result<ServerResponse>> ReadServerResponse(net::Conn& r) {
  std::byte h[kServerResponseFixed];
  auto msg = co_await readHeadAndText(r, h);
  if (!msg) co_return Fail(msg.error());
  ServerResponse out;
  out.OK = uint8_t(h[0]) == 1;
  out.UDPSessionID = get32(h + 1);
  out.Message = std::move(*msg);
  co_return out;
}

Task<Result<ClientHello>> ReadClientHello(net::Conn& r) {
  std::byte h[kClientHelloFixed];
  auto rr = co_await socks5::ReadFull(r, h);
  if (!rr) co_return Fail(rr.error());
  if (uint8_t(h[0]) != kProtocolVersion) co_return Fail(Errorf("unsupported protocol version %d", int(h[0])));
  ClientHello out;
  out.SendBPS = get64(h + 1);
  out.RecvBPS = get64(h + 9);
  // The length follows the version byte and two 8-byte rates, at 1 + 8 + 8 = 17, and cannot ask
  // for more than 65,535 bytes.
  out.Auth.resize(get16(h + 17));
  if (!out.Auth.empty()) {
    auto ar = co_await socks5::ReadFull(r, out.Auth);
    if (!ar) co_return Fail(ar.error());
  }
  co_return out;
}

Task<Result<void>> WriteServerHello(net::Conn& w, const ServerHello& h) {
  if (h.Message.size() > 0xFFFF) co_return Fail(errTooLong());
  std::vector<std::byte> o;
  o.push_back(std::byte{h.OK ? uint8_t(1) : uint8_t(0)});
  put64(o, h.SendBPS);
  put64(o, h.RecvBPS);
  put16(o, uint16_t(h.Message.size()));
  putText(o, h.Message);
  co_return co_await writeAll(w, std::move(o));
}

Task<Result<ClientRequest>> ReadClientRequest(net::Conn& r) {
  std::byte h[3];
  auto host = co_await readHeadAndText(r, h);
  if (!host) co_return Fail(host.error());
  ClientRequest out;
  out.UDP = uint8_t(h[0]) == 1;
  out.Host = std::move(*host);
  // The port comes after the variable-length host, so it needs a read of its own.
  std::byte p[2];
  auto pr = co_await socks5::ReadFull(r, p);
  if (!pr) co_return Fail(pr.error());
  out.Port = get16(p);
  co_return out;
}

Task<Result<void>> WriteServerResponse(net::Conn& w, const ServerResponse& resp) {
  if (resp.Message.size() > 0xFFFF) co_return Fail(errTooLong());
  std::vector<std::byte> o;
  o.push_back(std::byte{resp.OK ? uint8_t(1) : uint8_t(0)});
  put32(o, resp.UDPSessionID);
  put16(o, uint16_t(resp.Message.size()));
  putText(o, resp.Message);
  co_return co_await writeAll(w, std::move(o));
}

UDPMessage& UDPMessage::operator=(const UDPMessage& o) {
  if (this == &o) return *this;
  SessionID = o.SessionID;
  Host = o.Host;
  Port = o.Port;
  MsgID = o.MsgID;
  FragID = o.FragID;
  FragCount = o.FragCount;
  owned = o.owned;
  // A plain copy of Data would still point into the other message's buffer. When it lies inside
  // o.owned, the same range of the new buffer is taken: offset 4 and length 3 there become offset
  // 4 and length 3 here. Otherwise the view is shared, and the outside buffer must outlive both
  // messages.
  const bool ownsData = !o.owned.empty() && o.Data.data() >= o.owned.data() &&
                        o.Data.data() + o.Data.size() <= o.owned.data() + o.owned.size();
  Data = ownsData ? std::span<const std::byte>(owned).subspan(size_t(o.Data.data() - o.owned.data()), o.Data.size())
                  : o.Data;
  return *this;
}

Result<std::vector<std::byte>> UDPMessage::Pack() const {
  if (Host.size() > 0xFFFF || Data.size() > 0xFFFF) return Fail(errTooLong());
  std::vector<std::byte> o;
  // Besides the data there are 14 fixed bytes and the host, so a 9-character host makes a 23-byte
  // header.
  o.reserve(Size());
  put32(o, SessionID);
  put16(o, uint16_t(Host.size()));
  putText(o, Host);
  put16(o, Port);
  put16(o, MsgID);
  o.push_back(std::byte{FragID});
  o.push_back(std::byte{FragCount});
  put16(o, uint16_t(Data.size()));
  putBytes(o, Data);
  return o;
}

Result<void> UDPMessage::Unpack(std::span<const std::byte> b) {
  // Data will be a view into b, which must outlive its use. Fields are filled in as parsing goes,
  // so after an error the message may be partly overwritten.
  Cursor c{b};
  if (!c.Need(6)) return Fail(errEOF());
  SessionID = get32(b.data());
  const uint16_t hl = get16(b.data() + 4);
  c.off = 6;
  // One test covers the host and the 8 fixed bytes after it: port, message id, fragment id and
  // count, data length.
  if (!c.Need(size_t(hl) + 8)) return Fail(errEOF());
  Host.assign(reinterpret_cast<const char*>(b.data() + c.off), hl);
  c.off += hl;
  Port = get16(b.data() + c.off);
  MsgID = get16(b.data() + c.off + 2);
  FragID = uint8_t(b[c.off + 4]);
  FragCount = uint8_t(b[c.off + 5]);
  const uint16_t dl = get16(b.data() + c.off + 6);
  c.off += 8;
  // The length must match exactly, so both a cut-off datagram and one with trailing bytes are
  // rejected.
  if (size_t(dl) != b.size() - c.off) return Fail(Error::New("invalid data length"));
  Data = b.subspan(c.off);
  owned.clear();
  return {};
}

Result<std::vector<UDPMessage>> FragUDPMessage(size_t maxSize, const UDPMessage& m) {
  std::vector<UDPMessage> out;
  if (m.Size() <= maxSize) {
    out.push_back(m);
    return out;
  }
  // Without this test the room per fragment below would be zero, a division by zero, or wrap
  // around to a huge number.
  if (maxSize <= m.HeaderSize()) {
    return Fail(Errorf("hysteria: a datagram of %d bytes leaves no room for data after a %d-byte header", maxSize,
                       m.HeaderSize()));
  }
  const size_t f = maxSize - m.HeaderSize();
  // Rounded up: with a limit of 1,200 and a 23-byte header f is 1,177, and 3,000 bytes need 3
  // fragments of 1,177, 1,177 and 646 bytes.
  const size_t count = (m.Data.size() + f - 1) / f;
  // FragCount is a single byte on the wire.
  if (count > 255) return Fail(Errorf("hysteria: %d fragments exceed the limit of 255", count));
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    UDPMessage frag;
    frag.SessionID = m.SessionID;
    frag.Host = m.Host;
    frag.Port = m.Port;
    frag.MsgID = m.MsgID;
    frag.FragID = uint8_t(i);
    frag.FragCount = uint8_t(count);
    // Fragments only view m's data, so those bytes must stay alive until the fragments are packed.
    frag.Data = m.Data.subspan(i * f, std::min(f, m.Data.size() - i * f));
    out.push_back(std::move(frag));
  }
  return out;
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  // A whole message passes straight through and leaves a partly collected one untouched.
  if (m.FragCount <= 1) return m;
  if (m.FragID >= m.FragCount) return std::nullopt;
  // Only one message is collected at a time: if id 9 arrives while id 7 has 2 of its 3 fragments,
  // those of 7 are discarded. An empty table means nothing is pending, whatever msgID_ holds.
  if (m.MsgID != msgID_ || frags_.empty()) {
    msgID_ = m.MsgID;
    frags_.assign(m.FragCount, std::nullopt);
    const uint8_t id = m.FragID;
    // The fragment must own its bytes: the datagram it came in goes away.
    m.owned.assign(m.Data.begin(), m.Data.end());
    m.Data = m.owned;
    frags_[id] = std::move(m);
    count_ = 1;
    return std::nullopt;
  }
  // A fragment id beyond the table (its count differs from the first fragment's) is dropped.
  if (m.FragID >= frags_.size() || frags_[m.FragID]) return std::nullopt;
  const uint8_t id = m.FragID;
  m.owned.assign(m.Data.begin(), m.Data.end());
  m.Data = m.owned;
  frags_[id] = std::move(m);
  // Duplicates were dropped above, so count_ equals the number of filled slots, and reaching the
  // table size means that every slot has a value.
  if (++count_ < frags_.size()) return std::nullopt;
  size_t total = 0;
  for (const auto& f : frags_) total += f->Data.size();
  // The last fragment to arrive supplies the session id, host and port of the result. Its slot is
  // moved from here, so the loop below takes that part from done instead.
  UDPMessage done = std::move(*frags_[id]);
  std::vector<std::byte> joined;
  joined.reserve(total);
  // Joined in order of fragment id, whatever order they arrived in.
  for (size_t i = 0; i < frags_.size(); ++i) {
    const auto& d = i == id ? done.Data : frags_[i]->Data;
    joined.insert(joined.end(), d.begin(), d.end());
  }
  // Replaced only after joining, because until then done.Data still views the fragment's own
  // bytes.
  done.owned = std::move(joined);
  done.Data = done.owned;
  // Marks the result as a whole message.
  done.FragID = 0;
  done.FragCount = 1;
  frags_.clear();
  count_ = 0;
  return done;
}

}  // namespace vantorel::hysteria::core
