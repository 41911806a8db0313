#include "transport/socks4/socks4.h"

#include <array>
#include <cstring>

namespace vantorel::socks4 {

const Error& ErrVersionMismatched() {
  static const Error& e = *new Error(Error::New("version code mismatched"));
  return e;
}
const Error& ErrCommandNotSupported() {
  static const Error& e = *new Error(Error::New("command not supported"));
  return e;
}
const Error& ErrRequestRejected() {
  static const Error& e =
      *new Error(Error::New("request rejected because the client program and identd report different user-ids"));
  return e;
}
const Error& ErrFieldTooLong() {
  static const Error& e = *new Error(Error::New("SOCKS4 user id or host name too long"));
  return e;
}

bool IsReservedIP(const IPAddr& ip) {
  if (!ip.Is4()) return false;
  auto a = ip.As4();
  return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] != 0;
}

namespace {

// The bytes before the next zero byte (which is consumed). A field that does not end within
// kMaxFieldLen bytes is refused, so a client cannot make us buffer without end.
Task<Result<std::string>> readUntilNull(net::Conn& r) {
  std::string out;
  for (;;) {
    auto c = co_await socks5::ReadByte(r);
    if (!c) co_return Fail(c.error());
    if (*c == std::byte{0}) co_return out;
    // Tested after the terminator, so 255 bytes plus the zero pass and a 256th non-zero byte
    // fails.
    if (out.size() == kMaxFieldLen) co_return Fail(ErrFieldTooLong());
    out.push_back(static_cast<char>(*c));
  }
}

}  // namespace

Task<Result<ServerRequest>> ServerHandshake(net::Conn& conn, socks5::VerifyFunc verify) {
  std::array<std::byte, 8> head{};
  if (auto r = co_await socks5::ReadFull(conn, head); !r) co_return Fail(r.error());
  if (static_cast<uint8_t>(head[0]) != kVersion) co_return Fail(ErrVersionMismatched());
  uint8_t cmd = static_cast<uint8_t>(head[1]);
  if (cmd != CmdConnect) co_return Fail(ErrCommandNotSupported());

  ServerRequest req;
  req.command = cmd;
  uint16_t port = uint16_t(static_cast<uint8_t>(head[2]) << 8 | static_cast<uint8_t>(head[3]));
  IPAddr ip = IPAddr::V4({static_cast<uint8_t>(head[4]), static_cast<uint8_t>(head[5]), static_cast<uint8_t>(head[6]),
                          static_cast<uint8_t>(head[7])});

  auto user = co_await readUntilNull(conn);
  if (!user) co_return Fail(user.error());
  req.user = std::move(*user);

  std::string host;
  if (IsReservedIP(ip)) {
    auto name = co_await readUntilNull(conn);
    if (!name) co_return Fail(name.error());
    host = std::move(*name);
  }
  if (host.empty()) host = ip.String();
  req.addr = JoinHostPort(host, std::to_string(port));

  bool granted = !verify || verify(req.user, "");
  std::array<std::byte, 8> reply = head;
  reply[0] = std::byte{0};
  reply[1] = static_cast<std::byte>(granted ? kRequestGranted : kRequestRejected);
  auto w = co_await conn.Write(reply);
  if (!granted) co_return Fail(ErrRequestRejected());
  if (!w) co_return Fail(w.error());
  co_return req;
}

}  // namespace vantorel::socks4
