#include "transport/socks5/socks5.h"

#include <cstring>
#include <utility>

#include "common/net/buffered_conn.h"

namespace vantorel::socks5 {

namespace {

Error socksError(int code) { return Error::New(fmt::format("SOCKS error: {}", code)); }

std::byte b(uint8_t v) { return static_cast<std::byte>(v); }
uint8_t u(std::byte v) { return static_cast<uint8_t>(v); }

// A decimal port of 1 to 5 digits, 0..65535.
std::optional<uint16_t> parsePort(std::string_view s) {
  // Five digits reach at most 99999, so the sum below cannot overflow before the range check.
  // Leading zeros pass ("00080" is 80); signs and spaces do not.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return uint16_t(v);
}

// Words for the reply code of a refused request. ClientHandshake handles 0, success, before
// calling this.
const char* replyText(uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code";
  }
}

}  // namespace

// Like the other errors here, built on first call and never freed, so references outlive static
// destruction. The 7 is the reply code that replyText words as "command not supported".
const Error& ErrCommandNotSupported() {
  static const Error& e = *new Error(socksError(7));
  return e;
}
const Error& ErrAddressNotSupported() {
  static const Error& e = *new Error(socksError(8));
  return e;
}
const Error& ErrAuth() {
  static const Error& e = *new Error(Error::New("auth failed"));
  return e;
}
const Error& ErrVersion() {
  static const Error& e = *new Error(Error::New("SOCKS version error"));
  return e;
}
const Error& ErrNeedAuth() {
  static const Error& e = *new Error(Error::New("SOCKS need auth"));
  return e;
}
const Error& ErrRejectedUserPass() {
  static const Error& e = *new Error(Error::New("rejected username/password"));
  return e;
}
const Error& ErrAddressInvalid() {
  static const Error& e = *new Error(Error::New("address is invalid"));
  return e;
}
const Error& ErrShortBuffer() {
  static const Error& e = *new Error(Error::New("short buffer"));
  return e;
}
const Error& ErrCredentialsTooLong() {
  static const Error& e = *new Error(Error::New("SOCKS credentials longer than 255 bytes"));
  return e;
}
const Error& ErrRequestFailed() {
  static const Error& e = *new Error(Error::New("SOCKS5 request failed"));
  return e;
}
const Error& ErrPacketTooShort() {
  static const Error& e = *new Error(Error::New("insufficient length of packet"));
  return e;
}
const Error& ErrPacketReserved() {
  static const Error& e = *new Error(Error::New("reserved fields should be zero"));
  return e;
}
const Error& ErrPacketFragmented() {
  static const Error& e = *new Error(Error::New("discarding fragmented payload"));
  return e;
}
const Error& ErrPacketHeader() {
  static const Error& e = *new Error(Error::New("failed to read UDP header"));
  return e;
}

// --- Addr ---

Addr::Addr(AddrView v) {
  // An empty or oversized view leaves the address unset. The contents are not parsed here, which
  // is why the accessors check len_ themselves.
  if (v.empty() || v.size() > kMaxAddrLen) return;
  std::memcpy(data_.data(), v.data(), v.size());
  len_ = uint16_t(v.size());
}

IPAddr Addr::IP() const {
  switch (Type()) {
    case AtypIPv4:
      if (len_ < 7) return {};
      return IPAddr::V4({u(data_[1]), u(data_[2]), u(data_[3]), u(data_[4])});
    case AtypIPv6: {
      if (len_ < 19) return {};
      std::array<uint8_t, 16> a{};
      std::memcpy(a.data(), data_.data() + 1, 16);
      return IPAddr::V6(a);
    }
    default: return {};
  }
}

// The result points into data_, so it must not outlive this Addr. The 4 counts the type byte, the
// length byte and two port bytes.
std::string_view Addr::Name() const {
  if (Type() != AtypDomainName || len_ < 4) return {};
  size_t n = u(data_[1]);
  if (len_ < n + 4) return {};
  return {reinterpret_cast<const char*>(data_.data() + 2), n};
}

std::string Addr::Host() const {
  switch (Type()) {
    case AtypIPv4:
    case AtypIPv6: return IP().String();
    case AtypDomainName: return std::string(Name());
    default: return {};
  }
}

uint16_t Addr::Port() const {
  // The port is the last two bytes whatever the type: 0x1F 0x90 gives 8080. The length test also
  // keeps len_ - 2 from going below zero.
  if (len_ < 3) return 0;
  return uint16_t(u(data_[len_ - 2]) << 8 | u(data_[len_ - 1]));
}

std::string Addr::String() const {
  switch (Type()) {
    case AtypIPv4:
    case AtypIPv6:
    case AtypDomainName: return JoinHostPort(Host(), std::to_string(Port()));
    default: return ":";
  }
}

NetAddr Addr::ToNetAddr(std::string network) const {
  NetAddr a;
  a.network = std::move(network);
  switch (Type()) {
    case AtypIPv4:
    case AtypIPv6: a.ap = AddrPort{IP(), Port()}; break;
    case AtypDomainName:
      a.host = std::string(Name());
      a.hostPort = Port();
      break;
    default: break;
  }
  return a;
}

bool Addr::operator==(const Addr& o) const {
  // Lengths go first so that memcmp compares equal sizes. Equality is of the encoded bytes: names
  // differing in letter case are different addresses.
  return len_ == o.len_ && std::memcmp(data_.data(), o.data_.data(), len_) == 0;
}

size_t AddrLen(std::span<const std::byte> b) {
  if (b.empty()) return 0;
  size_t need = 0;
  switch (u(b[0])) {
    case AtypIPv4: need = 7; break;
    case AtypIPv6: need = 19; break;
    case AtypDomainName:
      if (b.size() < 2) return 0;
      need = size_t(u(b[1])) + 4;
      break;
    default: return 0;
  }
  return b.size() < need ? 0 : need;
}

// The view points into b and copies nothing; empty means no complete address was found.
AddrView SplitAddr(std::span<const std::byte> b) {
  size_t n = AddrLen(b);
  if (n == 0) return {};
  return b.first(n);
}

namespace {

Addr fromIP(const IPAddr& ip, uint16_t port) {
  std::array<std::byte, 19> out{};
  size_t n;
  IPAddr un = ip.Unmap();
  if (un.Is4()) {
    out[0] = b(AtypIPv4);
    auto a = un.As4();
    std::memcpy(out.data() + 1, a.data(), 4);
    n = 7;
  } else {
    out[0] = b(AtypIPv6);
    std::memcpy(out.data() + 1, ip.Bytes().data(), 16);
    n = 19;
  }
  out[n - 2] = b(uint8_t(port >> 8));
  out[n - 1] = b(uint8_t(port));
  return Addr(AddrView(out.data(), n));
}

Addr fromName(std::string_view name, uint16_t port) {
  // The length travels in one byte; a longer name would be cut by the cast below.
  if (name.size() > 255) return {};
  std::array<std::byte, kMaxAddrLen> out{};
  out[0] = b(AtypDomainName);
  out[1] = b(uint8_t(name.size()));
  std::memcpy(out.data() + 2, name.data(), name.size());
  out[name.size() + 2] = b(uint8_t(port >> 8));
  out[name.size() + 3] = b(uint8_t(port));
  return Addr(AddrView(out.data(), name.size() + 4));
}

}  // namespace

Addr ParseAddr(std::string_view hostPort) {
  auto hp = SplitHostPort(hostPort);
  if (!hp) return {};
  auto port = parsePort(hp->port);
  if (!port) return {};
  // A zone makes no SOCKS address: such a host is taken as a name, like any other text.
  if (auto ip = IPAddr::Parse(hp->host); ip && ip->Zone().empty()) return fromIP(*ip, *port);
  return fromName(hp->host, *port);
}

Addr ParseAddrToSocksAddr(const NetAddr& a) {
  if (!a.IsValid()) return {};
  // A known IP is encoded directly; the text route is for addresses that carry a host name.
  if (a.ap.IsValid()) return fromIP(a.ap.addr, a.ap.port);
  return ParseAddr(a.String());
}

// Unlike fromIP, this does not unmap: whatever is not plain IPv4 goes out in the 19-byte form.
Addr AddrFromStdAddrPort(const IPAddr& ip, uint16_t port) {
  if (ip.Is4()) return fromIP(ip, port);
  std::array<std::byte, 19> out{};
  out[0] = b(AtypIPv6);
  // An address of neither family leaves the zero bytes in place, which encode :: with the given
  // port.
  if (ip.Is6()) std::memcpy(out.data() + 1, ip.Bytes().data(), 16);
  out[17] = b(uint8_t(port >> 8));
  out[18] = b(uint8_t(port));
  return Addr(AddrView(out.data(), 19));
}

// --- stream reads ---

Task<Result<void>> ReadFull(net::Conn& r, std::span<std::byte> buf) {
  // An empty span succeeds without touching the connection, which the greeting relies on when it
  // lists zero methods. On failure, bytes already read are lost to the caller, so the stream
  // cannot be resumed.
  size_t got = 0;
  while (got < buf.size()) {
    // One Read may deliver less than asked, so the loop asks for the remainder.
    auto n = co_await r.Read(buf.subspan(got));
    if (!n) co_return Fail(n.error());
    got += *n;
  }
  co_return Result<void>{};
}

// A BufferedConn provides its own single-byte read; other connections get a one-byte Read, so
// nothing beyond that byte is consumed.
Task<Result<std::byte>> ReadByte(net::Conn& r) {
  if (auto* bc = dynamic_cast<net::BufferedConn*>(&r)) co_return co_await bc->ReadByte();
  std::array<std::byte, 1> one{};
  auto res = co_await ReadFull(r, one);
  if (!res) co_return Fail(res.error());
  co_return one[0];
}

Task<Result<AddrView>> ReadAddr(net::Conn& r, std::span<std::byte> buf) {
  if (buf.size() < kMaxAddrLen) co_return Fail(ErrShortBuffer());
  auto t = co_await ReadFull(r, buf.first(1));
  if (!t) co_return Fail(t.error());
  size_t n;
  switch (u(buf[0])) {
    case AtypIPv4: n = 7; break;
    case AtypIPv6: n = 19; break;
    case AtypDomainName: {
      auto l = co_await ReadFull(r, buf.subspan(1, 1));
      if (!l) co_return Fail(l.error());
      size_t nameLen = u(buf[1]);
      auto rest = co_await ReadFull(r, buf.subspan(2, nameLen + 2));
      if (!rest) co_return Fail(rest.error());
      co_return AddrView(buf.data(), nameLen + 4);
    }
    default: co_return Fail(ErrAddressNotSupported());
  }
  auto rest = co_await ReadFull(r, buf.subspan(1, n - 1));
  if (!rest) co_return Fail(rest.error());
  co_return AddrView(buf.data(), n);
}

Task<Result<Addr>> ReadAddr0(net::Conn& r) {
  std::array<std::byte, kMaxAddrLen> buf{};
  auto t = co_await ReadByte(r);
  if (!t) co_return Fail(t.error());
  buf[0] = *t;
  size_t n;
  switch (u(*t)) {
    case AtypIPv4: n = 7; break;
    case AtypIPv6: n = 19; break;
    case AtypDomainName: {
      auto l = co_await ReadByte(r);
      if (!l) co_return Fail(l.error());
      buf[1] = *l;
      size_t nameLen = u(*l);
      auto rest = co_await ReadFull(r, std::span(buf).subspan(2, nameLen + 2));
      if (!rest) co_return Fail(rest.error());
      co_return Addr(AddrView(buf.data(), nameLen + 4));
    }
    default: co_return Fail(ErrAddressNotSupported());
  }
  auto rest = co_await ReadFull(r, std::span(buf).subspan(1, n - 1));
  if (!rest) co_return Fail(rest.error());
  co_return Addr(AddrView(buf.data(), n));
}

// --- datagrams ---

Result<UDPPacketView> DecodeUDPPacket(std::span<const std::byte> packet) {
  // Three header bytes plus an address type and one more byte; whether the address is complete is
  // left to SplitAddr.
  if (packet.size() < 5) return Fail(ErrPacketTooShort());
  if (u(packet[0]) != 0 || u(packet[1]) != 0) return Fail(ErrPacketReserved());
  // Fragments are not reassembled, so a non-zero fragment number is refused.
  if (u(packet[2]) != 0) return Fail(ErrPacketFragmented());
  auto addr = SplitAddr(packet.subspan(3));
  if (addr.empty()) return Fail(ErrPacketHeader());
  // Both parts point into packet, which must outlive them. With an IPv4 address the payload starts
  // at 3 + 7 = 10, and it may be empty.
  return UDPPacketView{addr, packet.subspan(3 + addr.size())};
}

Result<buf::Buffer> EncodeUDPPacket(const Addr& addr, std::span<const std::byte> payload) {
  if (!addr.IsValid()) return Fail(ErrAddressInvalid());
  // Sized exactly: an IPv4 address and 100 payload bytes need 3 + 7 + 100 = 110.
  auto out = buf::NewSize(3 + addr.Len() + payload.size());
  // Two reserved bytes and the fragment number, all zero, as DecodeUDPPacket requires.
  const std::byte head[3] = {};
  out.Write(head);
  out.Write(addr.Bytes());
  out.Write(payload);
  return out;
}

// --- handshakes ---

Task<Result<ServerRequest>> ServerHandshake(net::Conn& conn, VerifyFunc verify,
                                            std::function<void(const ServerRequest&)> beforeReply) {
  std::array<std::byte, kMaxAddrLen> buf{};
  auto sp = std::span(buf);
  ServerRequest req;

  // Greeting: version (not checked) and the offered methods.
  if (auto r = co_await ReadFull(conn, sp.first(2)); !r) co_return Fail(r.error());
  // Saved first, because the method list overwrites buf from its start.
  size_t nMethods = u(buf[1]);
  if (auto r = co_await ReadFull(conn, sp.first(nMethods)); !r) co_return Fail(r.error());

  // A client that insists on user/password against a server without users is let through with
  // any pair, so that its user name can still be recorded.
  if (!verify && nMethods == 1 && u(buf[0]) == 2) {
    // Setting verify sends the client through the branch below, so even here an empty user name or
    // password fails.
    verify = [](std::string_view, std::string_view) { return true; };
  }

  if (verify) {
    const std::byte choose[2] = {b(5), b(2)};
    if (auto r = co_await conn.Write(choose); !r) co_return Fail(r.error());
    // These replies start with 1, the version of the user/password exchange, not 5; a non-zero
    // second byte means failure.
    const std::byte failReply[2] = {b(1), b(1)};
    if (auto r = co_await ReadFull(conn, sp.first(2)); !r) co_return Fail(r.error());
    size_t userLen = u(buf[1]);
    if (userLen == 0) {
      (void)co_await conn.Write(failReply);
      co_return Fail(ErrAuth());
    }
    if (auto r = co_await ReadFull(conn, sp.first(userLen)); !r) co_return Fail(r.error());
    // Copied now, since the password is read into the same bytes.
    req.user.assign(reinterpret_cast<const char*>(buf.data()), userLen);
    auto pl = co_await ReadByte(conn);
    if (!pl) co_return Fail(pl.error());
    size_t passLen = u(*pl);
    if (passLen == 0) {
      (void)co_await conn.Write(failReply);
      co_return Fail(ErrAuth());
    }
    if (auto r = co_await ReadFull(conn, sp.first(passLen)); !r) co_return Fail(r.error());
    std::string pass(reinterpret_cast<const char*>(buf.data()), passLen);
    if (!verify(req.user, pass)) {
      (void)co_await conn.Write(failReply);
      co_return Fail(ErrAuth());
    }
    const std::byte okReply[2] = {b(1), b(0)};
    if (auto r = co_await conn.Write(okReply); !r) co_return Fail(r.error());
  } else {
    const std::byte noAuth[2] = {b(5), b(0)};
    if (auto r = co_await conn.Write(noAuth); !r) co_return Fail(r.error());
  }

  // Request: version, command, reserved, then the destination.
  if (auto r = co_await ReadFull(conn, sp.first(3)); !r) co_return Fail(r.error());
  // Must be taken before ReadAddr, which fills the same buffer from the start.
  uint8_t cmd = u(buf[1]);
  auto addr = co_await ReadAddr(conn, sp);
  if (!addr) co_return Fail(addr.error());
  req.addr = Addr(*addr);
  req.command = Command(cmd);

  // Checked after the address has been read, so req is already complete. Of the commands, connect
  // and UDP associate are served.
  if (cmd != uint8_t(Command::Connect) && cmd != uint8_t(Command::UDPAssociate)) {
    co_return Fail(ErrCommandNotSupported());
  }
  // The reply names this connection's own local address as the bound one.
  Addr bound = ParseAddrToSocksAddr(conn.LocalAddr());
  if (!bound) co_return Fail(ErrAddressNotSupported());
  // Runs before the client learns of success, so what the callback sets up is in place before the
  // client acts on the reply.
  if (beforeReply) beforeReply(req);
  // The zero fill supplies the success code and the reserved byte, leaving the version and address
  // to write.
  std::array<std::byte, 3 + kMaxAddrLen> reply{};
  reply[0] = b(5);
  std::memcpy(reply.data() + 3, bound.Bytes().data(), bound.Len());
  if (auto r = co_await conn.Write(std::span(reply).first(3 + bound.Len())); !r) co_return Fail(r.error());
  co_return req;
}

Task<Result<Addr>> ClientHandshake(net::Conn& conn, Addr addr, Command command,
                                   std::optional<Credentials> credentials) {
  // Address and credentials are checked before anything is sent, so these failures leave the
  // connection untouched.
  if (!addr) co_return Fail(ErrAddressInvalid());
  if (credentials && (credentials->username.size() > 255 || credentials->password.size() > 255)) {
    co_return Fail(ErrCredentialsTooLong());
  }
  std::array<std::byte, kMaxAddrLen> buf{};
  auto sp = std::span(buf);

  // Exactly one method is offered: user/password when there are credentials, otherwise no
  // authentication.
  const std::byte hello[3] = {b(5), b(1), b(credentials ? 2 : 0)};
  if (auto r = co_await conn.Write(hello); !r) co_return Fail(r.error());
  if (auto r = co_await ReadFull(conn, sp.first(2)); !r) co_return Fail(r.error());
  if (u(buf[0]) != 5) co_return Fail(ErrVersion());

  uint8_t method = u(buf[1]);
  if (method == 2) {
    // The server picked user/password though it was not offered, and there is nothing to send.
    if (!credentials) co_return Fail(ErrAuth());
    const auto& user = credentials->username;
    const auto& pass = credentials->password;
    std::vector<std::byte> msg;
    // The 3 is the version and two length bytes: "bob" with "secret" makes 3 + 3 + 6 = 12. The
    // message goes out in a single write.
    msg.reserve(3 + user.size() + pass.size());
    msg.push_back(b(1));
    msg.push_back(b(uint8_t(user.size())));
    for (char c : user) msg.push_back(std::byte(c));
    msg.push_back(b(uint8_t(pass.size())));
    for (char c : pass) msg.push_back(std::byte(c));
    if (auto r = co_await conn.Write(msg); !r) co_return Fail(r.error());
    if (auto r = co_await ReadFull(conn, sp.first(2)); !r) co_return Fail(r.error());
    if (u(buf[1]) != 0) co_return Fail(ErrRejectedUserPass());
  } else if (method != 0) {
    co_return Fail(ErrNeedAuth());
  }

  // Zero-filled, so the reserved third byte needs no assignment.
  std::array<std::byte, 3 + kMaxAddrLen> req{};
  req[0] = b(5);
  req[1] = b(uint8_t(command));
  std::memcpy(req.data() + 3, addr.Bytes().data(), addr.Len());
  if (auto r = co_await conn.Write(std::span(req).first(3 + addr.Len())); !r) co_return Fail(r.error());

  if (auto r = co_await ReadFull(conn, sp.first(3)); !r) co_return Fail(r.error());
  uint8_t code = u(buf[1]);
  // A refusing server closes the connection after its reply, so there is nothing to read on.
  if (code != 0) co_return Fail(Errorf("%w: %s (%d)", ErrRequestFailed(), replyText(code), int(code)));
  // The bound address has to be read even if the caller ignores it; left behind, its bytes would
  // be taken for the first data from the destination.
  auto bound = co_await ReadAddr(conn, sp);
  if (!bound) co_return Fail(bound.error());
  // Copies the address out of buf, which ends with this coroutine.
  co_return Addr(*bound);
}

}  // namespace vantorel::socks5
