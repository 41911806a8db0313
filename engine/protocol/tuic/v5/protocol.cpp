/*
 * Turns commands into bytes and bytes back into commands. Each WriteTo appends its fields to a
 * buffer in wire order, and the Decode functions read the same order back through a Cursor. For a
 * datagram one decoding attempt must succeed, while readRecord repeats the attempt over a growing
 * peek of a stream. A caller reads the command head first and passes it to a reader for that
 * command, which checks the type before it touches the body. Addresses are also built here from
 * destinations, and the token is derived from the TLS exporter.
 */
#include "protocol/tuic/v5/protocol.h"

#include <cstring>

#include <fmt/format.h>

#include "common/net/buffered_conn.h"
#include "constant/metadata.h"
#include "protocol/tuic/common/types.h"
#include "transport/quic/quic.h"

namespace vantorel::tuic::v5 {

std::string CommandTypeString(uint8_t type) {
  switch (CommandType(type)) {
    case CommandType::Authenticate: return "Authenticate";
    case CommandType::Connect: return "Connect";
    case CommandType::Packet: return "Packet";
    case CommandType::Dissociate: return "Dissociate";
    case CommandType::Heartbeat: return "Heartbeat";
  }
  return fmt::format("UnknowCommand: {:#x}", type);
}

namespace {

void putU8(pool::ByteBuffer& w, uint8_t v) { w.WriteByte(std::byte(v)); }
void putU16(pool::ByteBuffer& w, uint16_t v) {
  putU8(w, uint8_t(v >> 8));
  putU8(w, uint8_t(v));
}
void putBytes(pool::ByteBuffer& w, std::span<const uint8_t> b) { w.Write(std::as_bytes(b)); }

}  // namespace

void CommandHead::WriteTo(pool::ByteBuffer& w) const {
  putU8(w, VER);
  putU8(w, TYPE);
}

// A domain's length byte is already the first byte of Addr(), so it needs no step of its own:
// "abc" with port 443 goes out as 00 03 61 62 63 01 BB. A none address is the single byte FF
// without a port, and DecodeAddress relies on that.
void Address::WriteTo(pool::ByteBuffer& w) const {
  putU8(w, TYPE);
  if (TYPE == kAtypNone) return;
  putBytes(w, Addr());
  putU16(w, PORT);
}

// Goes by the length alone, so TYPE must be checked first: the name "abc" also occupies 4 bytes,
// its length byte included.
IPAddr Address::IP() const {
  if (ADDRLen == 4) return IPAddr::V4({ADDR[0], ADDR[1], ADDR[2], ADDR[3]});
  if (ADDRLen == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), ADDR.data(), 16);
    return IPAddr::V6(b);
  }
  return {};
}

std::string Address::String() const {
  auto port = std::to_string(PORT);
  if (TYPE == kAtypDomain) {
    std::string_view name;
    // Skips the length byte; without the guard, ADDRLen - 1 would turn into a huge size for an
    // address with no bytes.
    if (ADDRLen > 0) name = std::string_view(reinterpret_cast<const char*>(ADDR.data()) + 1, ADDRLen - 1);
    return JoinHostPort(name, port);
  }
  if (ADDRLen == 4 || ADDRLen == 16) return JoinHostPort(IP().String(), port);
  return JoinHostPort(IPAddr().String(), port);
}

socks5::Addr Address::SocksAddr() const {
  // Room for the type, the longest stored address (length byte plus 255) and the port, so the last
  // index written below is at most 258.
  std::array<std::byte, 1 + 256 + 2> b{};
  uint8_t t = 0;
  switch (TYPE) {
    case kAtypDomain: t = 3; break;
    case kAtypIPv4: t = 1; break;
    case kAtypIPv6: t = 4; break;
    default: t = 0; break;
  }
  b[0] = std::byte(t);
  std::memcpy(b.data() + 1, ADDR.data(), ADDRLen);
  b[1 + ADDRLen] = std::byte(PORT >> 8);
  b[2 + ADDRLen] = std::byte(PORT & 0xff);
  // socks5::Addr keeps only well-formed addresses; a type it does not know stays none.
  return socks5::Addr(std::span<const std::byte>(b.data(), 3 + size_t(ADDRLen)));
}

namespace {

// The name must be at most 255 bytes, or the length byte wraps and the copy overruns ADDR;
// nameAddress checks this for its callers.
Address domainAddress(std::string_view name, uint16_t port) {
  Address a;
  a.TYPE = kAtypDomain;
  a.ADDR[0] = uint8_t(name.size());
  if (!name.empty()) std::memcpy(a.ADDR.data() + 1, name.data(), name.size());
  a.ADDRLen = uint16_t(1 + name.size());
  a.PORT = port;
  return a;
}

Result<Address> nameAddress(std::string_view name, uint16_t port) {
  if (name.size() > 255) return Fail(Errorf("tuic: domain name longer than 255 bytes: %d", int(name.size())));
  return domainAddress(name, port);
}

Address ipAddress(const IPAddr& ip, uint16_t port) {
  Address a;
  a.PORT = port;
  if (ip.Is4()) {
    a.TYPE = kAtypIPv4;
    auto b = ip.As4();
    std::memcpy(a.ADDR.data(), b.data(), 4);
    a.ADDRLen = 4;
  } else {
    a.TYPE = kAtypIPv6;
    if (ip.IsValid()) {
      std::memcpy(a.ADDR.data(), ip.Bytes().data(), 16);
      a.ADDRLen = 16;
    }
  }
  return a;
}

}  // namespace

Result<Address> NewAddress(const constant::Metadata& metadata) {
  // The host name wins over the IP when both are set. With neither, the result is an empty name,
  // whose only address byte is the zero length.
  if (!metadata.Host.empty()) return nameAddress(metadata.Host, metadata.DstPort);
  if (metadata.DstIP.IsValid()) return ipAddress(metadata.DstIP, metadata.DstPort);
  return domainAddress({}, metadata.DstPort);
}

Address NewAddressAddrPort(const AddrPort& ap) { return ipAddress(ap.addr.Unmap(), ap.port); }

Result<Address> NewAddressNetAddr(const NetAddr& addr) {
  if (addr.ap.IsValid()) return NewAddressAddrPort(addr.ap);
  auto text = addr.String();
  // Text that parses as an IP endpoint must be tried before the name path, or an IP would be sent
  // as a domain.
  if (auto ap = AddrPort::Parse(text)) return NewAddressAddrPort(*ap);
  constant::Metadata m;
  if (auto r = m.SetRemoteAddress(text); !r) return Fail(r.error());
  return NewAddress(m);
}

void Authenticate::WriteTo(pool::ByteBuffer& w) const {
  head.WriteTo(w);
  putBytes(w, UUID);
  putBytes(w, TOKEN);
}

void Connect::WriteTo(pool::ByteBuffer& w) const {
  head.WriteTo(w);
  ADDR.WriteTo(w);
}

void Packet::WriteTo(pool::ByteBuffer& w) const { WriteTo(w, DATA.Bytes()); }

// The size on the wire comes from `data`, not from SIZE or DATA, and is cut to 16 bits, so `data`
// must not exceed 65535 bytes. The fields before the address take 10 bytes, a number that
// quicStreamPacketConn::send also counts on.
void Packet::WriteTo(pool::ByteBuffer& w, std::span<const std::byte> data) const {
  head.WriteTo(w);
  putU16(w, ASSOC_ID);
  putU16(w, PKT_ID);
  putU8(w, FRAG_TOTAL);
  putU8(w, FRAG_ID);
  putU16(w, uint16_t(data.size()));
  ADDR.WriteTo(w);
  w.Write(data);
}

void Dissociate::WriteTo(pool::ByteBuffer& w) const {
  head.WriteTo(w);
  putU16(w, ASSOC_ID);
}

bool Cursor::Take(size_t n, std::span<const std::byte>& out) {
  // off_ never passes the end, so this subtraction cannot wrap. A failed take moves nothing, and
  // need_ counts from the start of the span: with 5 bytes held and 4 consumed, Take(2) records 6.
  // On success `out` is a view of the caller's bytes, not a copy.
  if (b_.size() - off_ < n) {
    need_ = off_ + n;
    return false;
  }
  out = b_.subspan(off_, n);
  off_ += n;
  return true;
}

bool Cursor::U8(uint8_t& v) {
  std::span<const std::byte> b;
  if (!Take(1, b)) return false;
  v = uint8_t(b[0]);
  return true;
}

bool Cursor::U16(uint16_t& v) {
  std::span<const std::byte> b;
  if (!Take(2, b)) return false;
  v = uint16_t((uint8_t(b[0]) << 8) | uint8_t(b[1]));
  return true;
}

namespace {
bool copyTo(Cursor& c, uint8_t* dst, size_t n) {
  std::span<const std::byte> b;
  if (!c.Take(n, b)) return false;
  std::memcpy(dst, b.data(), n);
  return true;
}
}  // namespace

bool DecodeAddress(Cursor& c, Address& a) {
  a = Address{};
  if (!c.U8(a.TYPE)) return false;
  size_t n = 0;
  switch (a.TYPE) {
    case kAtypDomain: {
      uint8_t l = 0;
      if (!c.U8(l)) return false;
      a.ADDR[0] = l;
      // The length byte limits the copy to 255 bytes, which just fits behind it in ADDR.
      if (!copyTo(c, a.ADDR.data() + 1, l)) return false;
      a.ADDRLen = uint16_t(1 + l);
      break;
    }
    case kAtypIPv4: n = 4; break;
    case kAtypIPv6: n = 16; break;
    default: break;
  }
  if (n) {
    if (!copyTo(c, a.ADDR.data(), n)) return false;
    a.ADDRLen = uint16_t(n);
  }
  // An unknown type takes no address bytes but still has its port read.
  if (a.TYPE != kAtypNone && !c.U16(a.PORT)) return false;
  return true;
}

bool DecodeAuthenticateBody(Cursor& c, Authenticate& a) {
  return copyTo(c, a.UUID.data(), 16) && copyTo(c, a.TOKEN.data(), 32);
}

bool DecodeConnectBody(Cursor& c, Connect& a) { return DecodeAddress(c, a.ADDR); }

bool DecodePacketHeader(Cursor& c, Packet& p) {
  // The order of the calls is the wire order, and && stops at the first short field, so Need()
  // describes that field.
  return c.U16(p.ASSOC_ID) && c.U16(p.PKT_ID) && c.U8(p.FRAG_TOTAL) && c.U8(p.FRAG_ID) && c.U16(p.SIZE) &&
         DecodeAddress(c, p.ADDR);
}

bool DecodeDissociateBody(Cursor& c, Dissociate& d) { return c.U16(d.ASSOC_ID); }

Result<void> CheckType(const CommandHead& head, CommandType want) {
  if (head.TYPE != uint8_t(want)) return Fail(Errorf("error command type: %s", CommandTypeString(head.TYPE)));
  return {};
}

Result<CommandHead> ReadCommandHead(Cursor& c) {
  CommandHead h;
  if (!c.U8(h.VER) || !c.U8(h.TYPE)) return Fail(ErrUnexpectedEOF());
  return h;
}

Result<Packet> ReadPacketWithHead(const CommandHead& head, Cursor& c) {
  if (auto r = CheckType(head, CommandType::Packet); !r) return Fail(r.error());
  Packet p;
  p.head = head;
  std::span<const std::byte> data;
  // The view ends with the datagram's bytes, hence the copy into DATA. Bytes beyond SIZE are
  // ignored.
  if (!DecodePacketHeader(c, p) || !c.Take(p.SIZE, data)) return Fail(ErrUnexpectedEOF());
  p.DATA = buf::Buffer::New(p.SIZE);
  p.DATA.Write(data);
  return p;
}

namespace {

// Decodes one record from the front of the stream's buffered bytes, asking for more until the
// decoder has what it needs, then consumes it. Records here are at most a few hundred bytes,
// well inside the reader's buffer.
template <class T, class F>
Task<Result<T>> readRecord(net::BufferedConn& r, F decode) {
  size_t want = 1;
  for (;;) {
    auto pk = co_await r.Peek(want);
    Cursor c(pk.data);
    // Each pass decodes from the first byte into a fresh value, so nothing half-read carries over.
    T v{};
    // Decoding comes before the error check because bytes peeked together with an end of stream
    // may still hold a whole record.
    if (decode(c, v)) {
      // Takes just the decoded bytes, leaving what follows, such as a packet's DATA, for the next
      // read.
      auto d = co_await r.Discard(c.Offset());
      if (!d) co_return Fail(d.error());
      co_return v;
    }
    if (pk.err) {
      // An end inside a record is unexpected; an end before its first byte stays a plain EOF, so
      // callers can tell the two apart.
      if (!pk.data.empty() && pk.err->Is(net::ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(*pk.err);
    }
    // Larger than what was peeked, so each pass makes progress. If each peek yields just what was
    // asked, the body for "abc" is tried with 1, 2, 5 and then 7 bytes.
    want = c.Need();
  }
}

// One Read may give fewer bytes than asked, so this repeats until the span is full. As in
// readRecord, an EOF is unexpected only after some bytes came.
Task<Result<void>> readFull(net::BufferedConn& r, std::span<std::byte> b) {
  size_t done = 0;
  while (done < b.size()) {
    auto n = co_await r.Read(b.subspan(done));
    if (!n) {
      if (done > 0 && n.error().Is(net::ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(n.error());
    }
    done += *n;
  }
  co_return Result<void>{};
}

}  // namespace

Task<Result<CommandHead>> ReadCommandHead(net::BufferedConn& r) {
  auto decode = [](Cursor& c, CommandHead& h) { return c.U8(h.VER) && c.U8(h.TYPE); };
  co_return co_await readRecord<CommandHead>(r, decode);
}

Task<Result<Authenticate>> ReadAuthenticateWithHead(const CommandHead& head, net::BufferedConn& r) {
  if (auto ok = CheckType(head, CommandType::Authenticate); !ok) co_return Fail(ok.error());
  auto a = co_await readRecord<Authenticate>(r, DecodeAuthenticateBody);
  // The decoder fills the body alone; the head was consumed earlier and is put back here.
  if (a) a->head = head;
  co_return a;
}

Task<Result<Connect>> ReadConnectWithHead(const CommandHead& head, net::BufferedConn& r) {
  if (auto ok = CheckType(head, CommandType::Connect); !ok) co_return Fail(ok.error());
  auto a = co_await readRecord<Connect>(r, DecodeConnectBody);
  if (a) a->head = head;
  co_return a;
}

Task<Result<Packet>> ReadPacketWithHead(const CommandHead& head, net::BufferedConn& r) {
  if (auto ok = CheckType(head, CommandType::Packet); !ok) co_return Fail(ok.error());
  auto p = co_await readRecord<Packet>(r, DecodePacketHeader);
  if (!p) co_return p;
  p->head = head;
  p->DATA = buf::Buffer::New(p->SIZE);
  if (p->SIZE > 0) {
    // Reads straight into the buffer's free space; Extend counts the bytes as content only once
    // all have arrived.
    auto rd = co_await readFull(r, p->DATA.Free().first(p->SIZE));
    if (!rd) co_return Fail(rd.error());
    p->DATA.Extend(p->SIZE);
  }
  co_return p;
}

Task<Result<Dissociate>> ReadDissociateWithHead(const CommandHead& head, net::BufferedConn& r) {
  if (auto ok = CheckType(head, CommandType::Dissociate); !ok) co_return Fail(ok.error());
  auto d = co_await readRecord<Dissociate>(r, DecodeDissociateBody);
  if (d) d->head = head;
  co_return d;
}

Task<Result<Connect>> ReadConnect(net::BufferedConn& r) {
  auto h = co_await ReadCommandHead(r);
  if (!h) co_return Fail(h.error());
  co_return co_await ReadConnectWithHead(*h, r);
}

Task<Result<Packet>> ReadPacket(net::BufferedConn& r) {
  auto h = co_await ReadCommandHead(r);
  if (!h) co_return Fail(h.error());
  co_return co_await ReadPacketWithHead(*h, r);
}

Result<std::array<uint8_t, 32>> GenToken(const Exporter& exporter, const std::array<uint8_t, 16>& uuid,
                                         std::string_view password) {
  // The raw UUID may contain zero bytes, so the label is given an explicit length.
  std::string_view label(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  auto ctx = std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  auto km = exporter(label, ctx, 32);
  if (!km) return Fail(km.error());
  std::array<uint8_t, 32> out{};
  // An exporter is any callable, so its length is checked before the fixed-size copy.
  if (km->size() != out.size()) return Fail(Errorf("tuic: exporter gave %d bytes", int(km->size())));
  std::memcpy(out.data(), km->data(), out.size());
  return out;
}

Result<std::array<uint8_t, 32>> GenToken(const quic::Connection& conn, const std::array<uint8_t, 16>& uuid,
                                         std::string_view password) {
  // Holding conn by reference is enough, since the exporter is called before GenToken returns.
  return GenToken([&conn](std::string_view label, std::span<const uint8_t> context,
                          size_t length) { return conn.ExportKeyingMaterial(label, context, length); },
                  uuid, password);
}

}  // namespace vantorel::tuic::v5
