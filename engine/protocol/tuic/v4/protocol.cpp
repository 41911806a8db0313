#include "protocol/tuic/v4/protocol.h"

#include <cstdio>
#include <cstring>

#include "common/net/buffered_conn.h"
#include "common/net/conn.h"
#include "component/crypto/blake3.h"
#include "constant/metadata.h"

namespace vantorel::tuic::v4 {

namespace {

void put8(buf::Buffer& b, uint8_t v) {
  std::byte x{v};
  b.Write({&x, 1});
}
// Shifting the value out byte by byte gives network order on any host: 443 is 0x01bb and goes out
// as 01 bb.
void put16(buf::Buffer& b, uint16_t v) {
  std::byte x[2] = {std::byte(v >> 8), std::byte(v)};
  b.Write(x);
}
void put32(buf::Buffer& b, uint32_t v) {
  std::byte x[4] = {std::byte(v >> 24), std::byte(v >> 16), std::byte(v >> 8), std::byte(v)};
  b.Write(x);
}
void putHead(buf::Buffer& b, CommandType t) { CommandHead{kVersion, t}.WriteTo(b); }

Error wrongType(const CommandHead& head) { return Errorf("error command type: %s", String(head.TYPE)); }

// Stores the length byte in front of the name, so "abc" becomes 03 'a' 'b' 'c' and an empty host a
// single 00. The length is narrowed to one byte, so callers must refuse names over 255 bytes
// first.
Address domainAddress(std::string_view host, uint16_t port) {
  Address a;
  a.TYPE = kAddrDomain;
  a.ADDR.reserve(host.size() + 1);
  a.ADDR.push_back(char(uint8_t(host.size())));
  a.ADDR.append(host);
  a.PORT = port;
  return a;
}

Task<Result<uint16_t>> read16(Reader& r) {
  std::array<std::byte, 2> b{};
  auto res = co_await r.ReadFull(b);
  if (!res) co_return Fail(res.error());
  co_return uint16_t(uint16_t(b[0]) << 8 | uint16_t(b[1]));
}

Task<Result<uint32_t>> read32(Reader& r) {
  std::array<std::byte, 4> b{};
  auto res = co_await r.ReadFull(b);
  if (!res) co_return Fail(res.error());
  co_return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

}  // namespace

const Error& ErrDomainTooLong() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are being destroyed at exit.
  static const Error& e = *new Error(Error::New("tuic: domain name longer than 255 bytes"));
  return e;
}

std::string String(CommandType t) {
  switch (t) {
    case CommandType::Authenticate: return "Authenticate";
    case CommandType::Connect: return "Connect";
    case CommandType::Packet: return "Packet";
    case CommandType::Dissociate: return "Dissociate";
    case CommandType::Heartbeat: return "Heartbeat";
    case CommandType::Response: return "Response";
  }
  char s[32];
  std::snprintf(s, sizeof s, "UnknowCommand: %#x", unsigned(t));
  return s;
}

void CommandHead::WriteTo(buf::Buffer& b) const {
  put8(b, VER);
  put8(b, uint8_t(TYPE));
}

void Address::WriteTo(buf::Buffer& b) const {
  put8(b, TYPE);
  // For a domain, ADDR already holds its length byte, so one write serves all address types.
  b.Write(std::as_bytes(std::span(ADDR)));
  put16(b, PORT);
}

std::optional<AddrPort> Address::IPPort() const {
  // Type and size must both match: the type alone does not prove that ADDR holds enough bytes for
  // the fixed-size copy.
  if (TYPE == kAddrIPv4 && ADDR.size() == 4) {
    std::array<uint8_t, 4> a{};
    std::memcpy(a.data(), ADDR.data(), 4);
    return AddrPort{IPAddr::V4(a), PORT};
  }
  if (TYPE == kAddrIPv6 && ADDR.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), ADDR.data(), 16);
    return AddrPort{IPAddr::V6(a), PORT};
  }
  return std::nullopt;
}

std::string Address::String() const {
  const std::string port = std::to_string(PORT);
  if (TYPE == kAddrDomain) {
    // substr(1) throws on an empty string, and a default-constructed domain Address has an empty
    // ADDR, so that case is handled apart.
    std::string_view name = ADDR.empty() ? std::string_view{} : std::string_view(ADDR).substr(1);
    return JoinHostPort(name, port);
  }
  IPAddr ip;
  // The form is chosen by the number of bytes, not by TYPE; any other size leaves ip
  // default-constructed.
  if (ADDR.size() == 4) {
    std::array<uint8_t, 4> a{};
    std::memcpy(a.data(), ADDR.data(), 4);
    ip = IPAddr::V4(a);
  } else if (ADDR.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), ADDR.data(), 16);
    ip = IPAddr::V6(a);
  }
  return AddrPort{ip, PORT}.String();
}

std::string Address::SocksAddr() const {
  std::string s;
  s.reserve(BytesLen());
  switch (TYPE) {
    case kAddrDomain: s.push_back(3); break;
    case kAddrIPv4: s.push_back(1); break;
    case kAddrIPv6: s.push_back(4); break;
    default: s.push_back(0);
  }
  s += ADDR;
  s.push_back(char(PORT >> 8));
  s.push_back(char(PORT));
  return s;
}

Result<Address> NewAddress(const constant::Metadata& m) {
  // A host name wins over an IP that is also set, so the name is what reaches the other end.
  if (!m.Host.empty()) {
    if (m.Host.size() > 255) return Fail(ErrDomainTooLong());
    return domainAddress(m.Host, m.DstPort);
  }
  if (m.DstIP.Is4()) {
    auto b = m.DstIP.As4();
    return Address{kAddrIPv4, std::string(reinterpret_cast<const char*>(b.data()), 4), m.DstPort};
  }
  if (m.DstIP.IsValid()) {
    auto b = m.DstIP.As16();
    return Address{kAddrIPv6, std::string(reinterpret_cast<const char*>(b.data()), 16), m.DstPort};
  }
  return domainAddress({}, m.DstPort);
}

Address NewAddressAddrPort(const AddrPort& ap) {
  IPAddr ip = ap.addr.Unmap();
  if (ip.Is4()) {
    auto b = ip.As4();
    return Address{kAddrIPv4, std::string(reinterpret_cast<const char*>(b.data()), 4), ap.port};
  }
  if (ip.IsValid()) {
    auto b = ip.As16();
    return Address{kAddrIPv6, std::string(reinterpret_cast<const char*>(b.data()), 16), ap.port};
  }
  return Address{kAddrIPv6, {}, ap.port};
}

Result<Address> NewAddressNetAddr(const NetAddr& a) {
  if (a.ap.IsValid()) return NewAddressAddrPort(a.ap);
  if (!a.host.empty()) {
    // A host that is itself an IP literal is sent as an IP address; only real names go out as
    // domains. The length check can wait until after the parse because it matters only for names.
    if (auto ip = IPAddr::Parse(a.host)) return NewAddressAddrPort(AddrPort{*ip, a.hostPort});
    if (a.host.size() > 255) return Fail(ErrDomainTooLong());
    return domainAddress(a.host, a.hostPort);
  }
  return Fail(Errorf("address %s: missing port in address", a.String()));
}

void Authenticate::WriteTo(buf::Buffer& b) const {
  putHead(b, CommandType::Authenticate);
  b.Write(TKN);
}

void Connect::WriteTo(buf::Buffer& b) const {
  putHead(b, CommandType::Connect);
  ADDR.WriteTo(b);
}

void Packet::WriteTo(buf::Buffer& b) const {
  putHead(b, CommandType::Packet);
  put32(b, ASSOC_ID);
  // LEN is written as it stands and is not derived from DATA, so whoever fills the record must
  // keep it equal to DATA.size(); the reader takes exactly LEN bytes as payload.
  put16(b, LEN);
  ADDR.WriteTo(b);
  b.Write(DATA);
}

void Dissociate::WriteTo(buf::Buffer& b) const {
  putHead(b, CommandType::Dissociate);
  put32(b, ASSOC_ID);
}

void Response::WriteTo(buf::Buffer& b) const {
  putHead(b, CommandType::Response);
  put8(b, REP);
}

Token GenTKN(std::string_view token) {
  crypto::Blake3 h;
  h.Update(std::as_bytes(std::span(token)));
  Token t{};
  h.Finalize(t);
  return t;
}

// ---- Reading ------------------------------------------------------------------------------------

Task<Result<void>> Reader::ReadFull(std::span<std::byte> b) {
  // In memory, a request for more than is left fails without a partial copy and also drops the
  // remainder, so later reads of one or more bytes fail too instead of starting in the middle of a
  // field. The stream branch below loops because one Read may return fewer bytes than asked for.
  if (!conn_) {
    if (mem_.size() < b.size()) {
      mem_ = {};
      co_return Fail(net::ErrEOF());
    }
    if (!b.empty()) std::memcpy(b.data(), mem_.data(), b.size());
    mem_ = mem_.subspan(b.size());
    co_return Result<void>{};
  }
  size_t got = 0;
  while (got < b.size()) {
    auto n = co_await conn_->Read(b.subspan(got));
    if (!n) co_return Fail(n.error());
    got += *n;
  }
  co_return Result<void>{};
}

Task<Result<uint8_t>> Reader::ReadByte() {
  if (!conn_) {
    if (mem_.empty()) co_return Fail(net::ErrEOF());
    uint8_t v = uint8_t(mem_[0]);
    mem_ = mem_.subspan(1);
    co_return v;
  }
  // A buffered connection can hand out a single byte itself; any other connection goes through
  // ReadFull with a one-byte span.
  if (auto* bc = dynamic_cast<net::BufferedConn*>(conn_)) {
    auto r = co_await bc->ReadByte();
    if (!r) co_return Fail(r.error());
    co_return uint8_t(*r);
  }
  std::array<std::byte, 1> one{};
  auto r = co_await ReadFull(one);
  if (!r) co_return Fail(r.error());
  co_return uint8_t(one[0]);
}

// The returned view lasts only as long as its source: the datagram's memory in one case, storage
// in the other. A caller reading from a stream must therefore keep storage together with the view.
Task<Result<std::span<const std::byte>>> Reader::Take(size_t n, buf::Buffer& storage) {
  if (!conn_) {
    if (mem_.size() < n) {
      mem_ = {};
      co_return Fail(net::ErrEOF());
    }
    auto v = mem_.first(n);
    mem_ = mem_.subspan(n);
    co_return v;
  }
  // Asks for at least one byte of room even when n is 0. Extend then sets the length to n, so that
  // Bytes() spans exactly the part ReadFull has to fill.
  storage = buf::NewSize(n == 0 ? 1 : n);
  storage.Extend(n);
  auto r = co_await ReadFull(storage.Bytes());
  if (!r) co_return Fail(r.error());
  co_return std::span<const std::byte>(storage.Bytes());
}

Task<Result<CommandHead>> ReadCommandHead(Reader& r) {
  auto ver = co_await r.ReadByte();
  if (!ver) co_return Fail(ver.error());
  auto type = co_await r.ReadByte();
  if (!type) co_return Fail(type.error());
  co_return CommandHead{*ver, CommandType(*type)};
}

Task<Result<Address>> ReadAddress(Reader& r) {
  Address a;
  auto type = co_await r.ReadByte();
  if (!type) co_return Fail(type.error());
  a.TYPE = *type;
  size_t n = 0;
  switch (a.TYPE) {
    case kAddrDomain: {
      auto len = co_await r.ReadByte();
      if (!len) co_return Fail(len.error());
      a.ADDR.push_back(char(*len));
      n = *len;
      break;
    }
    case kAddrIPv4: n = 4; break;
    case kAddrIPv6: n = 16; break;
    default: break;
  }
  if (n > 0) {
    const size_t at = a.ADDR.size();
    a.ADDR.resize(at + n);
    auto res = co_await r.ReadFull(std::as_writable_bytes(std::span(a.ADDR)).subspan(at));
    if (!res) co_return Fail(res.error());
  }
  auto port = co_await read16(r);
  if (!port) co_return Fail(port.error());
  a.PORT = *port;
  co_return a;
}

Task<Result<Authenticate>> ReadAuthenticateWithHead(const CommandHead& head, Reader& r) {
  // The type is checked before anything is read, so after a mismatch the reader still stands right
  // behind the head. The other body readers do the same.
  if (head.TYPE != CommandType::Authenticate) co_return Fail(wrongType(head));
  Authenticate a;
  auto res = co_await r.ReadFull(a.TKN);
  if (!res) co_return Fail(res.error());
  co_return a;
}

Task<Result<Connect>> ReadConnectWithHead(const CommandHead& head, Reader& r) {
  if (head.TYPE != CommandType::Connect) co_return Fail(wrongType(head));
  auto addr = co_await ReadAddress(r);
  if (!addr) co_return Fail(addr.error());
  co_return Connect{std::move(*addr)};
}

Task<Result<Packet>> ReadPacketWithHead(const CommandHead& head, Reader& r) {
  if (head.TYPE != CommandType::Packet) co_return Fail(wrongType(head));
  Packet p;
  auto id = co_await read32(r);
  if (!id) co_return Fail(id.error());
  p.ASSOC_ID = *id;
  auto len = co_await read16(r);
  if (!len) co_return Fail(len.error());
  p.LEN = *len;
  auto addr = co_await ReadAddress(r);
  if (!addr) co_return Fail(addr.error());
  p.ADDR = std::move(*addr);
  // LEN has 16 bits, which caps the payload taken here at 65535 bytes. Passing p.storage keeps the
  // bytes from a stream in the same record as the view on them.
  auto data = co_await r.Take(p.LEN, p.storage);
  if (!data) co_return Fail(data.error());
  p.DATA = *data;
  co_return p;
}

Task<Result<Dissociate>> ReadDissociateWithHead(const CommandHead& head, Reader& r) {
  if (head.TYPE != CommandType::Dissociate) co_return Fail(wrongType(head));
  auto id = co_await read32(r);
  if (!id) co_return Fail(id.error());
  co_return Dissociate{*id};
}

Task<Result<Response>> ReadResponseWithHead(const CommandHead& head, Reader& r) {
  if (head.TYPE != CommandType::Response) co_return Fail(wrongType(head));
  auto rep = co_await r.ReadByte();
  if (!rep) co_return Fail(rep.error());
  co_return Response{*rep};
}

Task<Result<Connect>> ReadConnect(Reader& r) {
  auto head = co_await ReadCommandHead(r);
  if (!head) co_return Fail(head.error());
  co_return co_await ReadConnectWithHead(*head, r);
}

// Suits callers that expect a Packet and nothing else. Code that must first see which command
// arrived calls ReadCommandHead and then picks the matching body reader.
Task<Result<Packet>> ReadPacket(Reader& r) {
  auto head = co_await ReadCommandHead(r);
  if (!head) co_return Fail(head.error());
  co_return co_await ReadPacketWithHead(*head, r);
}

Task<Result<Response>> ReadResponse(Reader& r) {
  auto head = co_await ReadCommandHead(r);
  if (!head) co_return Fail(head.error());
  co_return co_await ReadResponseWithHead(*head, r);
}

}  // namespace vantorel::tuic::v4
